// The image-library layer: load, prepare and save carrier images, and the picture the
// run has open.
#pragma once

#include "payload.h"

#include <IL/il.h>
#include <cstdint>

// Which answer the picture's worker gives: a carrier whole as 8-bit RGB, top row first,
// or a picture to decode in the layout its loader made, rows on request.
enum PictureUse { PICTURE_CARRIER, PICTURE_ROWS };

// Opens the picture (a regular file, or the run ends with "could not load image" and the
// path) and starts the worker that reads it; then, where the run is to be confined (see
// sandbox.h), confines it to making its files beneath the folder output_folder names
// (null: left as it is). The first call of the process initialises the library. No name
// is opened after it, and this process reads no byte of the picture: the worker parses
// it, locked down, and its answers are checked here. The path is the picture's from now
// on: every error about the picture names it.
void open_picture(const char *path, PictureUse use, const char *output_folder);

// The worker's answer. take_carrier: the picture whole, 8-bit RGB, top row first, into a
// new library image left bound (this process then loads the library). take_rows: the
// picture's geometry, in this process's own memory, its rows made on demand by
// ready_colour_bytes; no library is loaded. Both end the run with "could not load image"
// and the path when the file cannot be loaded, the worker fails or its answer is not one
// a loader gives. A file whose extension names the wrong format is loaded by its content.
ILuint take_carrier();
void take_rows();

// open_picture (the run left as it is) and take_carrier, or take_rows, in one call.
ILuint open_image(const char *path);
void open_image_rows(const char *path);

// The picture's pixels, below: a picture to decode's own memory once take_rows made it,
// the bound library image otherwise.

// Makes the first count colour bytes of the picture (whole rows, top row first) hold
// the picture's values; nothing to do for a whole image. Ends the run with
// "could not load image" and the path when the picture's data fails within them.
void ready_colour_bytes(uint64_t count);

// Tells ready_colour_bytes that the walk reads no more than the first count colour bytes:
// rows up to there may be made ahead, a batch at a time; none past them ever is.
void walk_will_reach(uint64_t count);

// Hands back to the system the whole pages of the picture's colour bytes before
// position, which the walk has passed and reads no more (they read as zeros afterwards);
// the last row made stays. Nothing to do for a picture loaded whole. Neither this nor
// ready_colour_bytes ever moves the picture's memory: the walk's pointers stay valid.
void release_colour_bytes_before(const uint8_t *position);

// A cursor at the picture's first colour byte, with its rows as the library lays them
// out (width * 3 colour bytes, rows SIZE_OF_DATA / HEIGHT apart).
PixelCursor picture_cursor();

// The picture's colour bytes in 8-bit RGB form, width * height * 3.
uint64_t picture_colour_bytes();

// True when a walk over width * 3 bytes a row, rows SIZE_OF_DATA / HEIGHT apart, stays
// inside the picture's pixel data and reaches at least the payload's two lengths.
bool picture_walk_fits();

// Grows the bound carrier, 8-bit RGB top row first as the worker made it, until it holds
// a payload of payload_size bytes (four colour bytes each). Ends the run with "could not
// convert image" and the picture's path when it is not such a carrier or the library
// fails, and with "file is too large to hide" and hidden_path when the grown image could
// not be held.
void fit_carrier(uint64_t payload_size, const char *hidden_path);

// The carrier's size once grown to hold a payload of payload_size bytes: both sides one
// growth step at a time (+1 below 16, otherwise +1/16 rounded down) until it holds four
// colour bytes a payload byte; the size itself when it holds them. False when the grown
// image could not be held.
bool grown_carrier_size(uint64_t width, uint64_t height, uint64_t payload_size,
                        uint64_t *grown_width, uint64_t *grown_height);

// The source pixel (column or row) a grown carrier's pixel index takes when from_size
// pixels grow to to_size: nearest, in the library's own arithmetic, so that the grown
// carrier is the one its scaling makes.
uint32_t scaled_source(uint32_t index, uint32_t from_size, uint32_t to_size);

// Called for each band of the encoded picture, in order: the band's colour bytes, size of
// them, the first of them first colour bytes into the picture. It may change them.
typedef void (*BandFill)(void *context, uint8_t *band, uint64_t first, uint64_t size);

// The open carrier (PICTURE_CARRIER) written to path as a PNG a band at a time: the
// worker's rows, grown as fit_carrier grows them to hold payload_size bytes, each band
// handed to fill before it is compressed, while the worker makes the next. Neither
// process holds the whole picture. Ends the run as take_carrier, fit_carrier and
// store_png do; the file at path changes only once the new one is whole.
void stream_carrier_png(const char *path, uint64_t payload_size, const char *hidden_path,
                        BandFill fill, void *context);

// Where a stream's time went, in seconds summed over its bands: waiting for the worker's
// rows, resampling a grown carrier, the fill, and the writer (its filters and coders in
// processor time besides). For the benchmark.
struct StreamSteps {
    double read, resample, fill, write, filter, code;
};
// Added to when not null.
extern StreamSteps *stream_steps;

// Tests only: the encoded picture's writer threads (0: the machine's), which also set how
// many of the writer's blocks a band holds.
extern unsigned stream_writer_threads;

// Writes the bound 8-bit RGB image with the given handle as a PNG file at path, replacing
// a file there only once the new one is whole on disk, then deletes the image. Ends the
// run with "could not save image to" and the path on failure.
void store_png(ILuint handle, const char *path);

// The image-library layer: load, prepare and save carrier images.
#pragma once

#include "bound_image.h"

#include <IL/il.h>
#include <cstdint>

// Loads the image file into a new library image and leaves it bound; the first call of
// the process initialises the library. Ends the run with "could not load image" when the
// file cannot be loaded or its size cannot be held. A file whose extension names the
// wrong format is loaded by its content. The library's loaders run in a child process,
// so that a picture that crashes one cannot take the run with it.
ILuint open_image(const char *path);

// The same for decoding: an 8-bit RGB PNG that the in-process reader takes (its
// structure and every chunk's CRC checked now) gets its geometry here and its rows on
// demand; any other picture is loaded whole.
ILuint open_image_rows(const char *path);

// The same two, split where the run confines itself: open_picture opens the picture (a
// regular file, or the run ends with "could not load image" and the path); the _at forms
// load what it opened and take over the descriptor. No name is opened after it.
int open_picture(const char *path);
ILuint open_image_at(int fd, const char *path);
ILuint open_image_rows_at(int fd, const char *path);

// Makes the first count colour bytes of the bound image (whole rows, top row first) hold
// the picture's values; nothing to do for a picture loaded whole. Ends the run with
// "could not load image" and the path when the picture's data fails within them.
void ready_colour_bytes(uint64_t count, const char *path);

// Tells ready_colour_bytes that the walk reads no more than the first count colour bytes:
// rows up to there may be made ahead, a batch at a time; none past them ever is.
void walk_will_reach(uint64_t count);

// Hands back to the system the whole pages of the bound image's colour bytes before
// position, which the walk has passed and reads no more (they read as zeros afterwards);
// the last row made stays. Nothing to do for a picture loaded whole. Neither this nor
// ready_colour_bytes ever moves the image's buffer: the walk's pointers stay valid.
void release_colour_bytes_before(const uint8_t *position);

// Converts the bound image to 8-bit RGB and grows it until it holds a payload of
// payload_size bytes (four colour bytes each). Ends the run with "could not convert
// image" and carrier_path when the library fails, and with "file is too large to hide"
// and hidden_path when the grown image could not be held.
void fit_carrier(uint64_t payload_size, const char *carrier_path, const char *hidden_path);

// Puts the bound image's rows in the order a PNG file holds them, top row first.
void order_rows_top_down(const char *carrier_path);

// Writes the bound 8-bit RGB image with the given handle as a PNG file at path, replacing
// a file there only once the new one is whole on disk, then deletes the image. Ends the
// run with "could not save image to" and the path on failure.
void store_png(ILuint handle, const char *path);

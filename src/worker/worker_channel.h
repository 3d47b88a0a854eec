// The channel between the monitor and the picture's worker: fixed-size messages on a
// socket pair, the rows' bytes down a pipe. The conversation, in order:
//
//   monitor: WORKER_START, once its own walls are up: the worker, confined already, may
//            read the picture from now on.
//   worker:  WORKER_LAYOUT, once, before any row: the picture's layout.
//   monitor: WORKER_MAKE: make the rows up to rows; the walk reads no rows past the first
//            reach (rows up to there may be made ahead, none past them).
//   worker:  WORKER_ROWS_MADE: the rows up to rows are made, at least those asked for
//            and none past the reach; then, down the pipe, exactly the bytes of those
//            the monitor does not have yet.
//   ... requests and answers alternate until the monitor has what it needs; it then
//   ends the worker, which also ends once it has sent the last row.
//
// The worker reads with vesker's own reader alone. Where the reader does not take the
// picture, at its start or on the way, the worker answers WORKER_LIBRARY in place of the
// layout or the rows and ends. The library's worker, forked with it and waiting
// unconfined, with nothing of the run's, then takes its place: the monitor sends it
// WORKER_START with the rows it holds already; it loads the image library, confines
// itself as the worker did, loads the picture with the library and answers from the
// layout on, with the rows from there (its layout must then be the one taken). The
// monitor asks it again what it asked the worker.
//
// Every message from the worker is hostile: the monitor checks each with the pure
// checks below before it uses a field, and names the reason of any refusal.
#pragma once

#include <IL/il.h>
#include <cstdint>

// The worker's descriptors once it is confined.
constexpr int worker_channel_fd = 3;
constexpr int worker_picture_fd = 4;
constexpr int worker_pixels_fd = 5;

// The layout of the pixel data the worker makes: width * height pixels of channels *
// bytes a channel, rows SIZE_OF_DATA / HEIGHT apart.
struct PictureLayout {
    uint32_t width, height, depth, channels;
    ILenum format, type, origin;
};

enum WorkerKind : uint32_t {
    WORKER_LAYOUT = 1,
    WORKER_ROWS_MADE = 2,
    WORKER_MAKE = 3,
    WORKER_START = 4,
    WORKER_LIBRARY = 5,
};
struct WorkerMessage {
    uint32_t kind;
    uint32_t rows;
    uint64_t reach;
    PictureLayout layout;
};

// Why the monitor refused what the worker sent, or stopped waiting for it.
enum WorkerRefusal {
    REFUSED_NONE,
    REFUSED_SIZE,       // a message that is not one whole message
    REFUSED_KIND,       // a message of another kind than the conversation's next
    REFUSED_LAYOUT,     // a layout no loader makes, or more than the file can make
    REFUSED_CARRIER,    // a carrier that is not 8-bit RGB, top row first
    REFUSED_ROW_COUNT,  // a count short of the rows asked for, or past the picture
    REFUSED_SHORT_ROWS, // the pipe ended before the rows' bytes did
    REFUSED_TIME,       // its budget spent, or silent and idle too long
    REFUSED_GONE,       // the channel ended: the worker is gone
};

// The layout's pixel data in *bytes when a loader makes it (format, type, channels and
// origin from the loaders' list, depth 1, not empty) within ceiling bytes, and, for a
// carrier, 8-bit RGB top row first. Every field is the worker's word.
WorkerRefusal check_layout(const PictureLayout *layout, uint64_t ceiling, bool carrier,
                           uint64_t *bytes);

// An answer of rows made to a request for the rows up to asked, with the walk reaching
// reach rows, of a picture of height: the rows asked for, and none past the reach.
WorkerRefusal check_row_count(uint32_t rows, uint32_t asked, uint64_t reach, uint32_t height);

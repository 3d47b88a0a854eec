// The picture's worker: every parse of a picture's bytes runs in a process of its own
// that holds nothing else (no password, no file to hide, no output, no terminal), and
// answers the monitor, the run's own process, through fixed-size messages on a channel
// and the rows' bytes down a pipe, which the monitor reads into memory of its own. The
// monitor checks every message before it uses it and reads no byte of the picture.
#pragma once

#include <IL/il.h>
#include <cstdint>

// What the worker says of the picture before its pixels: the layout of the pixel data it
// makes in the shared memory, width * height pixels of channels * bytes a channel, rows
// SIZE_OF_DATA / HEIGHT apart.
struct PictureLayout {
    uint32_t width, height, depth, channels;
    ILenum format, type, origin;
};

// Readies the worker for the open regular file fd (its channel and pipe, made before the
// run confines itself); the worker itself starts at the first request,
// and the descriptor becomes its own (closed here). A carrier comes back whole as 8-bit
// RGB, top row first; otherwise the picture comes in the layout its loader made, rows
// on request. False when the worker cannot be started.
bool prepare_picture_worker(int fd, const char *path, bool carrier);

// The worker's layout, checked: a layout a loader makes, of depth 1, within the sizes
// the file's size allows (8-bit RGB top row first for a carrier); null when the worker
// fails, lies or stalls.
const PictureLayout *picture_layout();

// Makes the worker make the rows up to row_end, the walk reading no more than reach
// colour bytes in all (rows up to there may be made ahead, none past them), and copies
// the rows it did not have yet into data, the picture's memory in this process (rows
// SIZE_OF_DATA / HEIGHT apart); rows_made is set to how far they are there. False when
// the worker fails, lies or stalls.
bool picture_rows(uint8_t *data, uint32_t row_end, uint64_t reach, uint32_t *rows_made);

// The rows the monitor has of the picture so far, from the top.
uint32_t picture_rows_made();

// A carrier's rows, all of them, into data: picture_rows in batches of 64 MiB, so that
// the worker hands back the pages of the rows it sent. False as picture_rows.
bool picture_all_rows(uint8_t *data);

// Hands back to the system the whole pages of [base + *released, base + end), once they
// make at least step bytes (each call costs more than the pages it frees); *released
// moves to where they end. Both processes free the rows they are done with this way.
void release_pages(const uint8_t *base, uint64_t *released, uint64_t end, uint64_t step);

// Ends the worker, where one runs.
void stop_picture_worker();

// Tests only: called in the worker once it is confined, before it reads a byte.
extern void (*worker_confined_hook)();
// Tests only: when set, the worker answers with what this does on its channel and its
// pipe for the rows instead of reading the picture, as a worker taken over by a hostile
// picture could.
extern void (*worker_answer_hook)(int channel_fd, int pixels_fd);

// The messages of the channel, each sent whole.
enum WorkerKind : uint32_t {
    WORKER_LAYOUT = 1,    // worker: the layout, before any row
    WORKER_ROWS_MADE = 2, // worker: the rows up to rows are made; those not sent follow
    WORKER_MAKE = 3,      // monitor: make the rows up to rows; the walk reaches reach
};
struct WorkerMessage {
    uint32_t kind;
    uint32_t rows;
    uint64_t reach;
    PictureLayout layout;
};

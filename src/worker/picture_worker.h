// The picture's worker, as the monitor sees it: every parse of a picture's bytes runs in
// a process of its own that holds nothing else (no password, no file to hide, no output,
// no terminal), and answers the monitor, the run's own process, on the channel that
// worker_channel.h describes. The monitor checks every message before it uses it and
// reads no byte of the picture.
#pragma once

#include "sandbox.h"
#include "worker_channel.h"

#include <cstdint>

// Readies the worker for the open regular file fd (its channel and pipe, made before the
// run confines itself) and forks it; the descriptor becomes the worker's (closed here).
// A carrier comes back whole as 8-bit RGB, top row first; otherwise the picture comes in
// the layout its loader made, rows on request. False when the worker cannot be started.
bool prepare_picture_worker(int fd, const char *path, bool carrier);

// Lets the worker read the picture: called once this process's own walls are up, or
// where it is left unconfined. False when the worker is gone already.
bool start_picture_worker();

// The worker's layout, checked: a layout a loader makes, of depth 1, within the sizes
// the file's size allows (8-bit RGB top row first for a carrier); null when the worker
// fails, lies or stalls.
const PictureLayout *picture_layout();

// The pixel data of the layout taken, in bytes: its geometry's, once picture_layout gave it.
uint64_t picture_layout_bytes();

// Makes the worker make the rows up to row_end, the walk reading none past the first
// reach_rows (rows up to there may be made ahead, none past them), and copies
// the rows it did not have yet into data, the picture's memory in this process (rows
// SIZE_OF_DATA / HEIGHT apart); rows_made is set to how far they are there. False when
// the worker fails, lies or stalls.
bool picture_rows(uint8_t *data, uint32_t row_end, uint64_t reach_rows, uint32_t *rows_made);

// A carrier's rows, all of them, into data: picture_rows in batches of 64 MiB, so that
// the worker hands back the pages of the rows it sent. False as picture_rows.
bool picture_all_rows(uint8_t *data);

// The rows as bands of a stream, the next band asked for ahead so that the worker makes
// it while the monitor works on the last: picture_band_ask asks for the rows from the
// first not taken up to row_end, and none past it; picture_band_take copies them into
// into, the first of them there. One band is asked for at a time. False when the worker
// fails, lies or stalls, or a band is asked for out of turn.
bool picture_band_ask(uint32_t row_end);
bool picture_band_take(uint8_t *into);

// Ends the worker, where one runs.
void stop_picture_worker();

// Why the worker's last answer was refused (REFUSED_NONE: none was); the user sees one
// line whatever the reason.
WorkerRefusal picture_refusal();

// Tests only: called in the worker once it is confined, before it reads a byte.
extern void (*worker_confined_hook)();
// Tests only: when set, the worker answers with what this does on its channel and its
// pipe for the rows instead of reading the picture, as a worker taken over by a hostile
// picture could.
extern void (*worker_answer_hook)(int channel_fd, int pixels_fd);
// Tests only: likewise for the library's worker, once it is started and confined.
extern void (*spare_answer_hook)(int channel_fd, int pixels_fd);
// Tests only: the wall the library's worker alone fails to raise (see wall_fault).
extern WallFault spare_wall_fault;

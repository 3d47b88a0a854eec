// The file a run makes: where it may go, the temporary file it is written to, the modes
// it takes over and the atomic replace of the name. One file is in progress at a time,
// and this room holds its one record; the ending road removes it through
// abandon_output_file.
//
// Two kinds of name reach it. The user's own path (the encoded picture's name) is opened
// as typed, links and all: create_output_file_or. A name stored in a picture comes from
// a stranger: place_stored_name keeps it beneath the current folder, then
// create_output_file_at.
#pragma once

#include <cstdio>

// Where an output file goes: a folder held open and the last component of the name.
struct OutputPlace {
    int folder;       // descriptor of the folder, owned by the place
    const char *leaf; // points into the name the place was found for
};

enum PlaceResult { PLACE_OK, PLACE_UNSAFE, PLACE_CANNOT_CREATE };

// The place for a name read from a picture. Leading '/', "." and ".." components are
// dropped, so that a file hidden from a parent folder comes back here; *name is then
// what is left. Unsafe: a later ".." component, or a folder component that is a symbolic
// link (the last component may be a link: it is replaced, not followed). Cannot create:
// a component too long, a folder missing, or a last component that is empty, "." or
// "..", too long for its folder, or a folder or other non-file in its place.
PlaceResult place_stored_name(const char *stored, OutputPlace *place, const char **name);

// Opens a new file in the place for writing; the name itself changes only when
// finish_output_file succeeds, so a failed run leaves a file already there untouched. A
// file that is replaced passes its permission bits on (its owner and group too, where
// the run may set them). Takes the place's folder; null when the file cannot be made.
FILE *create_output_file_at(OutputPlace *place);

// The same for a path as the user typed it (links followed); ends the run with message
// and the path when the file cannot be made.
FILE *create_output_file_or(const char *path, const char *message);

// Starts the disk's writing of what the stream has handed to the system, some megabytes
// at a time, so that finish_output_file waits for less of it.
void push_output_file(FILE *stream);

// Flushes, syncs and closes the stream from create_output_file_at and moves it to its
// name. False on any failure; the new file is then removed.
bool finish_output_file(FILE *stream);

// Removes the file in progress, if any, and forgets it. From a signal handler
// (from_signal) it only unlinks the temporary name, which is async-signal-safe;
// otherwise the stream is also closed without writing out what it still buffers.
void abandon_output_file(bool from_signal);

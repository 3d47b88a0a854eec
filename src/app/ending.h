// What a run must undo when it ends before its work is done: the temporary file being
// written and the loader child being waited for. Undone on the fatal road, before the
// error line, and by every signal whose default action ends the process.
#pragma once

#include <csignal>
#include <sys/types.h>

// Installs the ending handler, once, for each ending signal whose disposition is still
// the default: a signal the caller ignores stays ignored.
void install_ending_handlers();

// Blocks the ending signals around a change of what is tracked; restores the old mask.
void block_ending_signals(sigset_t *saved);
void unblock_ending_signals(const sigset_t *saved);

// The temporary file name_in_folder inside the folder descriptor; -1 and null forget it.
// The name must stay valid while it is tracked.
void track_temporary_file(int folder, const char *name_in_folder);

// The loader child to kill when the run ends; 0 forgets it.
void track_child(pid_t child);

// Removes the tracked temporary file and kills the tracked child (async-signal-safe).
void undo_pending_work();

// Resets the ending signals to their defaults, in a child that must not run the handler.
void reset_ending_handlers();

// What a run must undo when it ends before its work is done: the output file in progress
// and the picture's worker. Undone on the fatal road, before the error
// line, and by every signal whose default action ends the process (the terminal's
// settings are restored there too).
#pragma once

#include <csignal>
#include <sys/types.h>

// Installs the ending handler for each ending signal whose disposition is still the
// default (a signal the caller ignores stays ignored), once, at the start of the run.
// abandon_output removes the output file in progress; with from_signal it must be
// async-signal-safe.
void install_ending_handlers(void (*abandon_output)(bool from_signal));

// Blocks the ending signals around a change of what is tracked; restores the old mask.
void block_ending_signals(sigset_t *saved);
void unblock_ending_signals(const sigset_t *saved);

// The picture's worker to kill when the run ends, as a pidfd; -1 forgets it.
void track_child(int pidfd);

// The library's worker, waiting to take the worker's place, likewise.
void track_spare(int pidfd);

// Kills the tracked child and spare and reaps them: every road's end, success included.
void end_tracked_child();

// Kills the tracked child and spare and leaves them tracked: they end while the run goes
// on with its work, and end_tracked_child reaps them.
void kill_tracked_child();

// Kills and reaps the tracked child; the spare is the tracked child from now on.
void end_child_for_spare();

// Removes the output file in progress and kills the tracked child: the fatal road's undo.
void undo_pending_work();

// Resets the ending signals to their defaults, in a child that must not run the handler.
void reset_ending_handlers();

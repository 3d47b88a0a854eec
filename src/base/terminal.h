// Temporary terminal modes on standard input, restored on every road out.
#pragma once

// Saves the terminal settings of standard input and applies the given mode; false when
// standard input is not a terminal. While a mode is active, the signals that end the
// process restore the saved settings first.
bool terminal_hide_echo();
bool terminal_raw_key();

// Restores the saved settings, if a mode is active.
void terminal_restore();

// Restores the saved settings from a signal handler (async-signal-safe).
void terminal_restore_from_signal();

// Console output, the key wait and the single road out of the process.
#pragma once

// Exit status of every failure road.
constexpr int EXIT_FATAL = 1;

// printf-style write to standard output; the only way the tool writes text.
int console_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Undoes the pending work (temporary file, the picture's worker), writes the error line (message,
// and the path in quotes when not null), waits for a key when standard input is a terminal,
// releases the run state and exits with status 1.
[[noreturn]] void report_fatal(const char *message, const char *path);

// The same for a name read from a picture: bytes below 0x20, 0x7F, C1 controls, bytes
// that are not valid UTF-8 and the backslash are shown as C escapes, so that the line
// stays one line of printable text on any terminal.
[[noreturn]] void report_fatal_name(const char *message, const char *name);

// Releases the run state (the password wiped) and ends the process with the given status.
[[noreturn]] void release_and_exit(int status);
[[noreturn]] void exit_process(int status);

// Waits for one key press when standard input is a terminal; returns at once otherwise.
void pause_console();

// When set, report_fatal calls it after writing the error line instead of waiting and
// exiting; it must not return (a test harness jumps back to its own frame).
extern void (*fatal_intercept)(void *context, const char *message, const char *path);
extern void *fatal_intercept_context;

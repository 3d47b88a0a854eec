#include "console.h"

#include "run_state.h"
#include "terminal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void (*fatal_intercept)(void *context, const char *message, const char *path) = nullptr;
void *fatal_intercept_context = nullptr;

int console_print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int written = vprintf(format, args);
    va_end(args);
    return written;
}

void pause_console() {
    fflush(stdout);
    if (!terminal_raw_key()) {
        return; // nobody to press a key: a pipe or a file
    }
    console_print("press any key to continue . . .");
    fflush(stdout);
    char key;
    ssize_t got = read(STDIN_FILENO, &key, 1);
    (void)got;
    terminal_restore();
    console_print("\n");
}

void report_fatal(const char *message, const char *path) {
    terminal_restore();
    if (path != nullptr) {
        console_print("\nerror: %s \"%s\"\n", message, path);
    } else {
        console_print("\nerror: %s\n", message);
    }
    if (fatal_intercept != nullptr) {
        fatal_intercept(fatal_intercept_context, message, path);
    }
    pause_console();
    release_and_exit(EXIT_FATAL);
}

void release_and_exit(int status) {
    if (run_mode == MODE_ENCODE) {
        free(output_path);
        output_path = nullptr;
    }
    free(password);
    password = nullptr;
    exit_process(status);
}

void exit_process(int status) {
    exit(status);
}

/*
 * Prints the tool's text and carries a failure from its error line to the end of the process. Both
 * fatal reporters end in release_and_exit, which clears the shared output path and password before
 * exiting.
 */
#include "console.h"

#include "ending.h"
#include "password.h"
#include "run_state.h"
#include "terminal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // The prompt has no line feed, so buffered output could hold it back while read, which
    // bypasses stdio, blocks.
    fflush(stdout);
    char key;
    ssize_t got = read(STDIN_FILENO, &key, 1);
    (void)got;
    terminal_restore();
    console_print("\n");
}

void report_fatal(const char *message, const char *path) {
    undo_pending_work(); // a key wait or a closed output must not keep the half-made file
    // The failure may come while echo is still hidden, as with a password that is too long.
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

// C escapes for the bytes that would move the cursor or start a terminal sequence.
static char *escape_name(const char *name) {
    size_t length = strlen(name);
    char *escaped = static_cast<char *>(malloc(length * 4 + 1)); // "\xHH" at most a byte
    if (escaped == nullptr) {
        return nullptr;
    }
    static const char letters[] = "abtnvfr"; // \a is 7 ... \r is 13
    char *out = escaped;
    // Read as unsigned, bytes from 0x80 up reach the last branch unchanged; as signed char they
    // would be negative and pass for control bytes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
        if (*p == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (*p >= 7 && *p <= 13) {
            *out++ = '\\';
            *out++ = letters[*p - 7];
        } else if (*p < 0x20 || *p == 0x7F) {
            // The high four bits pick the first digit and the low four the second: 0x1B becomes
            // \x1b.
            static const char hex[] = "0123456789abcdef";
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[*p >> 4];
            *out++ = hex[*p & 15];
        } else {
            *out++ = static_cast<char>(*p);
        }
    }
    *out = '\0';
    return escaped;
}

void report_fatal_name(const char *message, const char *name) {
    char *escaped = escape_name(name);
    if (escaped == nullptr) {
        report_fatal("out of memory", nullptr);
    }
    // The copy must stay allocated through this call, which prints it and hands it to the
    // intercept.
    report_fatal(message, escaped);
}

void release_and_exit(int status) {
    // Only encoding gives output_path a heap string; if its allocation failed, free receives null,
    // which is harmless.
    if (run_mode == MODE_ENCODE) {
        free(output_path);
        output_path = nullptr;
    }
    forget_password();
    password = nullptr;
    exit_process(status);
}

void exit_process(int status) {
    // exit, unlike _exit, flushes stdout, so text still buffered for a pipe or file is written.
    exit(status);
}

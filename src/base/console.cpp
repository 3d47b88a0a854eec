#include "console.h"

#include "ending.h"
#include "run_state.h"
#include "secret.h"
#include "terminal.h"

#include <cstdarg>
#include <cstdint>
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
    fflush(stdout);
    char key;
    ssize_t got = read(STDIN_FILENO, &key, 1);
    (void)got;
    terminal_restore();
    console_print("\n");
}

void report_fatal(const char *message, const char *path) {
    undo_pending_work(); // a key wait or a closed output must not keep the half-made file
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

// The length of the valid UTF-8 sequence at p when it is a printable character (no C1
// control, U+0080 to U+009F); 0 otherwise. The string's end stops it like any bad byte.
static size_t printable_sequence(const unsigned char *p) {
    size_t length;
    uint32_t code;
    uint32_t least;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2, code = p[0] & 0x1Fu, least = 0x80;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3, code = p[0] & 0x0Fu, least = 0x800;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4, code = p[0] & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (p[i] & 0x3Fu);
    }
    bool valid = code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid && code > 0x9F ? length : 0;
}

// C escapes for the bytes that would move the cursor or start a terminal sequence: C0
// and C1 controls, DEL, and every byte that is not part of valid UTF-8.
static char *escape_name(const char *name) {
    size_t length = strlen(name);
    char *escaped = static_cast<char *>(malloc(length * 4 + 1)); // "\xHH" at most a byte
    if (escaped == nullptr) {
        return nullptr;
    }
    static const char letters[] = "abtnvfr"; // \a is 7 ... \r is 13
    char *out = escaped;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
        size_t sequence = *p >= 0x80 ? printable_sequence(p) : 0;
        if (*p == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (*p >= 7 && *p <= 13) {
            *out++ = '\\';
            *out++ = letters[*p - 7];
        } else if (sequence != 0) {
            memcpy(out, p, sequence);
            out += sequence;
            p += sequence - 1;
        } else if (*p < 0x20 || *p >= 0x7F) {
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
    report_fatal(message, escaped);
}

void release_and_exit(int status) {
    if (run_mode == MODE_ENCODE) {
        free(output_path);
        output_path = nullptr;
    }
    forget_password();
    password = nullptr;
    end_tracked_child();
    exit_process(status);
}

void exit_process(int status) {
    exit(status);
}

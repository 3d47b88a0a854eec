#include "password.h"

#include "console.h"
#include "secret.h"
#include "terminal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

bool read_console_char(char *character) {
    ssize_t got;
    do {
        got = read(STDIN_FILENO, character, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

// On a terminal, drops what is left of the typed line, so that none of it reaches the key
// wait or the shell after the run: what is waiting is read without blocking, then the
// queue is flushed. A pipe or a file may never end a line, so nothing more is read there.
static void discard_rest_of_line(bool on_terminal) {
    if (!on_terminal) {
        return;
    }
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
        char character;
        while (read_console_char(&character) && character != '\n') {
        }
        fcntl(STDIN_FILENO, F_SETFL, flags);
    }
    tcflush(STDIN_FILENO, TCIFLUSH);
}

char *prompt_password() {
    // Echo goes off before the prompt shows, so that nothing typed after it is shown.
    bool on_terminal = terminal_hide_echo();
    console_print("enter password: ");
    fflush(stdout);
    uint32_t count = 0;
    // Each byte goes straight to its place, the line feed too, where the end replaces it.
    while (read_console_char(&password_buffer[count]) && password_buffer[count] != '\n') {
        count++;
        if (count >= password_limit) {
            forget_password();
            discard_rest_of_line(on_terminal);
            report_fatal("password is too long, must be under 256 characters", nullptr);
        }
    }
    password_buffer[count] = '\0';
    if (on_terminal) {
        terminal_restore();
        console_print("\n");
    }
    return count > 0 ? password_buffer : nullptr;
}

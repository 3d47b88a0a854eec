#include "password.h"

#include "console.h"
#include "terminal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

static const uint32_t password_limit = 256;

bool read_console_char(char *character) {
    return scanf("%c", character) == 1;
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
        clearerr(stdin);
    }
    tcflush(STDIN_FILENO, TCIFLUSH);
}

char *prompt_password() {
    // Echo goes off before the prompt shows, so that nothing typed after it is shown.
    bool on_terminal = terminal_hide_echo();
    console_print("enter password: ");
    fflush(stdout);
    uint32_t count = 0;
    char *buffer = nullptr;
    char character;
    while (read_console_char(&character) && character != '\n') {
        count++;
        if (count >= password_limit) {
            free(buffer);
            discard_rest_of_line(on_terminal);
            report_fatal("password is too long, must be under 256 characters", nullptr);
        }
        char *grown = static_cast<char *>(realloc(buffer, count + 1));
        if (grown == nullptr) {
            free(buffer);
            report_fatal("out of memory", nullptr);
        }
        buffer = grown;
        buffer[count - 1] = character;
    }
    if (on_terminal) {
        terminal_restore();
        console_print("\n");
    }
    if (buffer != nullptr) {
        buffer[count] = '\0';
    }
    return buffer;
}

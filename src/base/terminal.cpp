/*
 * Changes standard input's terminal flags and puts back the settings saved on entry, with
 * mode_active telling both restore paths whether there is anything to undo. Restore before
 * entering another mode, or the changed settings are saved as the originals.
 */
#include "terminal.h"

#include <csignal>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

static struct termios saved_settings;
static volatile sig_atomic_t mode_active = 0;

void terminal_restore_from_signal() {
    if (mode_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    }
}

static bool enter_mode(tcflag_t cleared_flags) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_settings) != 0) {
        return false;
    }
    struct termios changed = saved_settings;
    changed.c_lflag &= ~cleared_flags;
    // Without ICANON, a read waits for one byte, with no timeout.
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
    // Set before the change, so that a signal arriving just after it still restores the terminal.
    mode_active = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &changed) != 0) {
        mode_active = 0;
        return false;
    }
    return true;
}

bool terminal_hide_echo() {
    return enter_mode(ECHO | ECHOE | ECHOK | ECHONL);
}

bool terminal_raw_key() {
    return enter_mode(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
}

void terminal_restore() {
    if (!mode_active) {
        return;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    mode_active = 0;
}

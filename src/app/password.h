// The password prompt.
#pragma once

#include "secret.h"

// Writes the prompt and reads one line from standard input, a byte at a time with read,
// so that no copy of it stays in a stream's buffer or behind a reallocation: the
// password's one home is password_buffer, 1 to 255 bytes then a zero byte, and the
// result points there, or is null for an empty line (or input that ends before any character). The
// 256th character ends the run. On a terminal the typed characters are not shown.
char *prompt_password();

// The next byte of standard input; false at its end or on a read error.
bool read_console_char(char *character);

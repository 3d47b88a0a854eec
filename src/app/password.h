// The password prompt.
#pragma once

// Writes the prompt and reads one line from standard input, a byte at a time with read,
// so that no copy of it stays in a stream's buffer or behind a reallocation: the
// password's one home is a fixed buffer of this room, 1 to 255 bytes then a zero byte,
// or null for an empty line (or input that ends before any character). The 256th
// character ends the run. On a terminal the typed characters are not shown.
char *prompt_password();

// Wipes the password's buffer: at the end of the run, and in a child that runs code
// which must never see it.
void forget_password();

// The next byte of standard input; false at its end or on a read error.
bool read_console_char(char *character);

// The password prompt.
#pragma once

// Writes the prompt and reads one line from standard input: a heap string of 1 to 255
// bytes, or null for an empty line (or input that ends before any character). The 256th
// character ends the run. On a terminal the typed characters are not shown.
char *prompt_password();

// The next byte of standard input; false at its end or on a read error.
bool read_console_char(char *character);

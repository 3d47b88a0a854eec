// Banner, argument classification and the name of the encoded image.
#pragma once

void show_banner();

// Fills the run state from the arguments (count alone decides the mode), echoes them,
// derives output_path when encoding and reads the password.
void parse_command_line(char **argv, int argc);

// Heap string: the carrier's path without the extension of its last component, followed
// by ".vesker.png"; null when no memory is left.
char *make_output_path(const char *target);

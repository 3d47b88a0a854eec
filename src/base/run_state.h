// Process-wide run state: written once by the command-line parser, read afterwards.
#pragma once

enum RunMode { MODE_NONE = 0, MODE_DECODE = 1, MODE_ENCODE = 2 };

extern int run_mode;
extern const char *input_path;  // argv entry: file to hide, or the encoded image
extern const char *target_path; // argv entry: the carrier image (encode only)
extern char *output_path;       // heap: name of the encoded PNG (encode only)
extern char *password;          // the prompt's buffer: 1 to 255 bytes, or null for none

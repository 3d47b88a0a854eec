// The two operations of a run. Each returns only on success; failures end the run.
#pragma once

#include "image_limits.h"

#include <cstdint>

// Hides the file at input_path in the carrier at target_path and writes the result to
// output_path; the file's bytes are scrambled with password when it is not null.
void encode_file(const char *input_path, const char *target_path, const char *password,
                 const char *output_path);

// Takes the hidden file out of the image at image_path and writes it under its stored
// name, unscrambled with password when it is not null.
void decode_image(const char *image_path, const char *password);

// The same for the image already loaded and bound; image_path is named in messages.
void decode_bound_image(const char *image_path, const char *password);

/*
 * Defines the run's shared settings, starting with no mode and null pointers.
 */
#include "run_state.h"

#include <cstddef>

int run_mode = MODE_NONE;
const char *input_path = nullptr;
const char *target_path = nullptr;
char *output_path = nullptr;
char *password = nullptr;

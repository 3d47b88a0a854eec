#include "command_line.h"
#include "console.h"
#include "ending.h"
#include "ops.h"
#include "output_file.h"
#include "run_state.h"
#include "sandbox.h"

#include <cstdlib>
#include <unistd.h>

static void dispatch_mode() {
    if (run_mode == MODE_DECODE) {
        decode_image(input_path, password);
    } else if (run_mode == MODE_ENCODE) {
        encode_file(input_path, target_path, password, output_path);
    }
}

int main(int argc, char **argv) {
    // Descriptors the caller left open (a connected socket, a file) are not the run's.
    close_range(3, ~0u, 0);
    install_ending_handlers(abandon_output_file);
    show_banner();
    parse_command_line(argv, argc);
    run_confined = true;
    dispatch_mode();
    release_and_exit(EXIT_SUCCESS);
}

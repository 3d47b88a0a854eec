/*
 * Turns the argument count into a run mode and fills the shared run state that encoding or
 * decoding then works from. The input and target paths stay borrowed pointers into argv, while the
 * output path is a heap string that release_and_exit frees in encode mode. The password is asked
 * for last, once the mode and paths are settled.
 */
#include "command_line.h"

#include "console.h"
#include "password.h"
#include "run_state.h"

#include <cstdlib>
#include <cstring>

static const char output_suffix[] = ".vesker.png";

void show_banner() {
    console_print("vesker  version 0.1  March 8th 2010\nimage steganography tool\n\n");
    console_print(
        "usage:\nencoding: vesker input_file target_image\ndecoding: vesker output_file\n\n");
    console_print("encoded output is saved as target.vesker.png\n"
                  "do not save/convert to another format or data will be lost\n\n");
}

char *make_output_path(const char *target) {
    size_t length = strlen(target);
    const char *slash = strrchr(target, '/');
    const char *component = slash != nullptr ? slash + 1 : target;
    // Searching only the last component keeps dots in folder names out of it: "a.b/pic.tar.jpg" is
    // cut to 11 characters, "a.b/pic" keeps all 7.
    const char *dot = strrchr(component, '.');
    // A leading '.' names a hidden file, not an extension: keep it.
    if (dot != nullptr && dot != component) {
        length = static_cast<size_t>(dot - target);
    }
    size_t suffix_length = strlen(output_suffix);
    char *name = static_cast<char *>(malloc(length + suffix_length + 1));
    if (name == nullptr) {
        return nullptr;
    }
    memcpy(name, target, length);
    // The extra byte brings the terminating zero; "pic.jpg" needs 3 + 11 + 1 = 15 bytes.
    memcpy(name + length, output_suffix, suffix_length + 1);
    return name;
}

void parse_command_line(char **argv, int argc) {
    if (argc == 2) {
        run_mode = MODE_DECODE;
        input_path = argv[1];
        console_print("arguments:\n");
        console_print("input: %s\n", input_path);
    } else if (argc == 3) {
        run_mode = MODE_ENCODE;
        input_path = argv[1];
        target_path = argv[2];
        console_print("arguments:\n");
        console_print("input: %s\n", input_path);
        console_print("target: %s\n", target_path);
        output_path = make_output_path(target_path);
        if (output_path == nullptr) {
            report_fatal("out of memory", nullptr);
        }
        console_print("output: %s\n", output_path);
    } else {
        // Set before the fatal call, because release_and_exit frees output_path only in encode
        // mode.
        run_mode = MODE_NONE;
        report_fatal("incorrect number of command line arguments", nullptr);
    }
    password = prompt_password();
}

// Runs every file of the given corpus folders through the fuzz target once.
#include "fuzz_support.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

// Takes the folders in the order given. A target reports a finding by aborting, which ends this
// process too, so the summary is reached when no input caused one.
int main(int argc, char **argv) {
    size_t runs = 0;
    // Paths are resolved first: the targets change the current folder.
    std::vector<std::string> folders;
    for (int a = 1; a < argc; a++) {
        char *resolved = realpath(argv[a], nullptr);
        if (resolved == nullptr) {
            fprintf(stderr, "cannot find corpus folder %s\n", argv[a]);
            return 1;
        }
        folders.push_back(resolved);
        free(resolved);
    }
    for (const std::string &folder : folders) {
        std::vector<std::string> files;
        DIR *dir = opendir(folder.c_str());
        if (dir == nullptr) {
            fprintf(stderr, "cannot read corpus folder %s\n", folder.c_str());
            return 1;
        }
        while (struct dirent *entry = readdir(dir)) {
            // Skips "." and ".." along with hidden files.
            if (entry->d_name[0] != '.') {
                files.push_back(folder + "/" + entry->d_name);
            }
        }
        closedir(dir);
        // readdir promises no order; sorting makes the inputs run in the same sequence each time,
        // which matters as the targets keep state within the process.
        std::sort(files.begin(), files.end());
        for (const std::string &file : files) {
            std::vector<uint8_t> bytes;
            FILE *f = fopen(file.c_str(), "rb");
            if (f == nullptr) {
                fprintf(stderr, "cannot read %s\n", file.c_str());
                return 1;
            }
            int c;
            while ((c = fgetc(f)) != EOF) {
                bytes.push_back(static_cast<uint8_t>(c));
            }
            fclose(f);
            // An empty file is passed on as well, with size 0.
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            runs++;
        }
    }
    fprintf(stderr, "%zu passed, 0 failed\n", runs);
    // A run that found no files counts as a failure, so an empty corpus cannot pass unnoticed.
    return runs > 0 ? 0 : 1;
}

/*
 * Lets a fuzz target run in a throwaway folder and carry on after a fatal error. fuzz_setup has to
 * come first, since fuzz_clean empties the current folder and checks the one around it. fuzz_run
 * hooks the fatal road for the length of one call and jumps back with the message. The jump target
 * and message are shared statics, so calls of fuzz_run must not nest or overlap.
 */
#include "fuzz_support.h"

#include "console.h"

#include <IL/il.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::string outer_dir;
static jmp_buf fatal_jump;
static const char *fatal_message = nullptr;

// Does not return to the code that failed: longjmp resumes at the setjmp in fuzz_run. Just the
// message's pointer is kept, so its text must outlast the jump.
static void jump_back(void *, const char *message, const char *) {
    fatal_message = message;
    longjmp(fatal_jump, 1);
}

void fuzz_setup() {
    static bool ready = false;
    if (ready) {
        return;
    }
    ready = true;
    char pattern[] = "/tmp/vesker-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        abort();
    }
    outer_dir = pattern;
    std::string work = outer_dir + "/work";
    if (mkdir(work.c_str(), 0700) != 0 || chdir(work.c_str()) != 0) {
        abort();
    }
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
}

const char *fuzz_run(void (*fn)(void *), void *context) {
    fatal_intercept = jump_back;
    fatal_message = nullptr;
    if (setjmp(fatal_jump) != 0) {
        // The hook is cleared on both ways out, since a later fatal would otherwise jump into a
        // call of fuzz_run that has ended.
        fatal_intercept = nullptr;
        return fatal_message;
    }
    fn(context);
    fatal_intercept = nullptr;
    return nullptr;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void fuzz_clean(const char *const *keep, size_t keep_count) {
    DIR *dir = opendir(".");
    while (struct dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
        const char *name = entry->d_name;
        bool kept = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
        for (size_t i = 0; i < keep_count && !kept; i++) {
            kept = strcmp(name, keep[i]) == 0;
        }
        if (!kept) {
            // FTW_DEPTH visits a folder's contents before the folder, which remove needs to find
            // empty; FTW_PHYS removes a link itself instead of following it.
            nftw(name, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    DIR *outer = opendir(outer_dir.c_str());
    while (struct dirent *entry = outer != nullptr ? readdir(outer) : nullptr) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            strcmp(entry->d_name, "work") != 0) {
            fprintf(stderr, "a file was written outside the working folder: %s\n", entry->d_name);
            abort();
        }
    }
    if (outer != nullptr) {
        closedir(outer);
    }
}

void fuzz_release_images() {
    // Image 0 is the library's default image, so there is nothing to delete then.
    ILuint current = static_cast<ILuint>(ilGetInteger(IL_CUR_IMAGE));
    if (current != 0) {
        ilDeleteImages(1, &current);
    }
}

bool fuzz_library_pixels(const uint8_t *data, size_t size, std::vector<uint8_t> *pixels) {
    static bool ready = false;
    if (!ready) {
        ilInit();
        ready = true;
    }
    ILuint image;
    ilGenImages(1, &image);
    ilBindImage(image);
    // The format and type are asked for after a successful load, when they describe this picture.
    bool ok = ilLoadL(IL_PNG, data, static_cast<ILuint>(size)) &&
              ilGetInteger(IL_IMAGE_FORMAT) == IL_RGB &&
              ilGetInteger(IL_IMAGE_TYPE) == IL_UNSIGNED_BYTE;
    if (ok) {
        // The pixels belong to the image, so they are copied out before it is deleted.
        const uint8_t *p = ilGetData();
        pixels->assign(p, p + static_cast<uint32_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA)));
    }
    ilDeleteImages(1, &image);
    return ok;
}

#include "devil_calls.h"

#include <dlfcn.h>

DevilCalls devil = {};

namespace {

int state = 0; // 0 not tried, 1 ready, -1 failed

// The call's address into slot; false when the library has no such call.
template <typename Call> bool find(void *library, const char *name, Call *slot) {
    void *found = library != nullptr ? dlsym(library, name) : nullptr;
    *slot = reinterpret_cast<Call>(found);
    return found != nullptr;
}

} // namespace

bool devil_ready() {
    if (state != 0) {
        return state > 0;
    }
    // By soname, as the loader would: the package depends on the library's package.
    void *il = dlopen("libIL.so.1", RTLD_NOW | RTLD_LOCAL);
    void *ilu = il != nullptr ? dlopen("libILU.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    bool found =
        find(il, "ilBindImage", &devil.ilBindImage) &&
        find(il, "ilConvertImage", &devil.ilConvertImage) &&
        find(il, "ilDeleteImages", &devil.ilDeleteImages) &&
        find(il, "ilDetermineTypeL", &devil.ilDetermineTypeL) &&
        find(il, "ilGenImages", &devil.ilGenImages) && find(il, "ilGetData", &devil.ilGetData) &&
        find(il, "ilGetInteger", &devil.ilGetInteger) &&
        find(il, "ilGetPalette", &devil.ilGetPalette) && find(il, "ilInit", &devil.ilInit) &&
        find(il, "ilLoadF", &devil.ilLoadF) &&
        find(il, "ilRegisterOrigin", &devil.ilRegisterOrigin) &&
        find(il, "ilRegisterPal", &devil.ilRegisterPal) &&
        find(il, "ilSetRead", &devil.ilSetRead) && find(il, "ilTexImage", &devil.ilTexImage) &&
        find(il, "ilTypeFromExt", &devil.ilTypeFromExt) && find(ilu, "iluInit", &devil.iluInit) &&
        find(ilu, "iluScale", &devil.iluScale);
    if (!found) {
        devil = DevilCalls();
        state = -1;
        return false;
    }
    devil.ilInit();
    devil.iluInit();
    state = 1;
    return true;
}

// The image library's calls as a table, filled when a process first needs the library.
// Code calls them by their own names through devil.h.
#pragma once

#include <IL/il.h>
#include <IL/ilu.h>

struct DevilCalls {
    decltype(&::ilBindImage) ilBindImage;
    decltype(&::ilConvertImage) ilConvertImage;
    decltype(&::ilDeleteImages) ilDeleteImages;
    decltype(&::ilDetermineTypeL) ilDetermineTypeL;
    decltype(&::ilGenImages) ilGenImages;
    decltype(&::ilGetData) ilGetData;
    decltype(&::ilGetInteger) ilGetInteger;
    decltype(&::ilGetPalette) ilGetPalette;
    decltype(&::ilInit) ilInit;
    decltype(&::ilLoadF) ilLoadF;
    decltype(&::ilRegisterOrigin) ilRegisterOrigin;
    decltype(&::ilRegisterPal) ilRegisterPal;
    decltype(&::ilSetRead) ilSetRead;
    decltype(&::ilTexImage) ilTexImage;
    decltype(&::ilTypeFromExt) ilTypeFromExt;
    decltype(&::iluInit) iluInit;
    decltype(&::iluScale) iluScale;
};

extern DevilCalls devil;

// Loads DevIL and ILU (the system's libIL.so.1 and libILU.so.1) and starts them (ilInit,
// iluInit), once a process: true when every call is there. It opens the libraries' files:
// a process calls it before it confines itself.
bool devil_ready();

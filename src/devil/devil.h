// The image library, DevIL with ILU, mapped only by a process that needs it: a run whose
// pictures vesker's own reader reads never loads it, nor the dozen codecs it links. Code
// that calls the library includes this header and calls it by the library's own names,
// which go through the table devil_ready fills.
#pragma once

#include "devil_calls.h"

#define ilBindImage devil.ilBindImage
#define ilConvertImage devil.ilConvertImage
#define ilDeleteImages devil.ilDeleteImages
#define ilDetermineTypeL devil.ilDetermineTypeL
#define ilGenImages devil.ilGenImages
#define ilGetData devil.ilGetData
#define ilGetInteger devil.ilGetInteger
#define ilGetPalette devil.ilGetPalette
#define ilInit devil.ilInit
#define ilLoadF devil.ilLoadF
#define ilRegisterOrigin devil.ilRegisterOrigin
#define ilRegisterPal devil.ilRegisterPal
#define ilSetRead devil.ilSetRead
#define ilTexImage devil.ilTexImage
#define ilTypeFromExt devil.ilTypeFromExt
#define iluInit devil.iluInit
#define iluScale devil.iluScale

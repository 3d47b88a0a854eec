// The picture as the library's loaders read it, in the loading child: its open
// descriptor behind a buffer of our own, through the library's read callbacks. Reading
// then needs no call but read and lseek on that descriptor (a stream of the C library
// would also ask fstat, for a seek from the end). Every format this library build reads
// loads this way (ilLoadF gives the same verdicts as ilLoad for each type; the types the
// build lacks, such as JPEG 2000, EXR and HD Photo, fail in both alike). Loading from
// memory instead (ilLoadL) was measured at 1.5 to 2 times the load of a BMP or TGA: the
// faults of the mapped or read pages cost more than the copies.
#pragma once

#include <IL/il.h>
#include <cstdint>

// Hands the loaders the picture at fd, of size bytes; false when no buffer can be had.
bool read_picture_through(int fd, uint64_t size);

// Loads the picture handed over, as type, into the bound image.
bool load_picture(ILenum type);

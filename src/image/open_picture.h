// Within the image layer: the picture the run has open, as its other files see it.
#pragma once

// The open picture's path, for the error lines about it.
const char *open_picture_path();

// Ends the run with "could not load image" and the picture's path, its worker ended.
[[noreturn]] void open_picture_failed();

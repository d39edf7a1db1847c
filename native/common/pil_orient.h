#pragma once
// Decoded images the right way up. Phones store a photo as the sensor saw it and record the
// turn in the EXIF orientation tag; a plate photographed on its side must read like the upright
// one, so every decode of an uploaded, fetched or file image goes through here.

#include <pybind11/pybind11.h>

namespace zv::py {

namespace pyb = pybind11;

// The Pillow image turned as its EXIF orientation tag says (2 to 8); the same object when the
// tag is absent, 1 or unreadable; an upright image costs no copy.
// Decodes the pixels first, so a broken image raises here. Needs the GIL.
pyb::object upright(pyb::object image);

// The image in mode RGB with 8 bits a channel: the same object when it is RGB already; 16-bit
// grey scaled down to 8 bits rather than clipped. Needs the GIL.
pyb::object as_rgb(pyb::object image);

}  // namespace zv::py

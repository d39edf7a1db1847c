#pragma once
// Decoded images the right way up. Phones store a photo as the sensor saw it and record the
// turn in the EXIF orientation tag; a plate photographed on its side must read like the upright
// one, so every decode of an uploaded, fetched or file image goes through here.

#include <pybind11/pybind11.h>

namespace zv::py {

namespace pyb = pybind11;

// The Pillow image turned as its EXIF orientation tag says (2 to 8); the same object when the
// tag is absent, 1 or unreadable. Reads only the header to decide, so an upright image costs
// no copy. Needs the GIL.
pyb::object upright(pyb::object image);

}  // namespace zv::py

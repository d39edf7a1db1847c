#pragma once
// JPEG files of stored detections, encoded and written without the GIL. The image library's own
// writer keeps the GIL for the whole encode (a few milliseconds for a camera frame), so under
// load every worker that stores an image stalls every other thread. This writer takes the
// pixels of a Pillow RGB image where they lie (common/pil_pixels.h) and encodes them with libjpeg as
// the image library would with no option but the quality: baseline, 4:2:0 chroma, JFIF header.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>

#include "common/pil_pixels.h"

namespace zv::server {

namespace py = pybind11;
using ::zv::py::Pixels;
using ::zv::py::rgb_pixels;

// One JPEG file to write: the pixels, the path as the file system takes it, the quality.
struct JpegJob {
  Pixels pixels;
  std::string path;
  int quality = 75;
};

// Encodes and writes the jobs in order, replacing files of the same names, with the GIL
// released. Stops at the first failure and returns its index, with `error_number` (an errno
// value, or 0 for an encoder failure) and `message` set; returns -1 when all were written.
// Call with the GIL held. `prepare`, when given, runs first in the same stretch without the GIL
// (to fill in pixels the jobs point to); it must not touch Python objects.
long write_jpegs(const JpegJob* jobs, std::size_t count, int& error_number, std::string& message,
                 const std::function<void()>& prepare = {});

}  // namespace zv::server

#pragma once
// The thumbnail of a stored detection, made without the GIL: the image library's
// `resize(size, LANCZOS, reducing_gap=1.0)` reproduced step by step (a box reduction by whole
// factors, then a two-pass Lanczos filter in the library's fixed-point arithmetic), so the
// pixels are the library's own while no Python object is touched.

#include <cstdint>
#include <vector>

#include "common/pil_pixels.h"

namespace zv::server {

// Packed RGB pixels, three bytes each, rows without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> data;
};

// `src` (RGB or RGBX) resized to width x height as described above. Needs no GIL.
RgbImage lanczos_thumbnail(const ::zv::py::Pixels& src, int width, int height);

}  // namespace zv::server

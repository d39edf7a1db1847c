#pragma once
// The pixels of a Pillow RGB image, read where they lie: Pillow lends an image held in one block
// through the Arrow C data interface (four bytes a pixel: red, green, blue and padding), so
// native code can read it without the GIL and without a copy. Where it does not, one copy
// (tobytes) stands in.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zv::py {

namespace pyb = pybind11;

// Packed 8-bit pixels: `channels` bytes per pixel (3 RGB or 4 RGB and a padding byte), rows
// `stride` bytes apart. `owner` keeps the memory alive.
struct Pixels {
  const unsigned char* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  int channels = 0;
  pyb::object owner;

  // The rectangle [left, right) x [top, bottom) of these pixels, sharing their memory. The
  // rectangle must lie inside.
  Pixels region(int left, int top, int right, int bottom) const;
};

// The pixels of a Pillow image in mode "RGB"; nothing for any other mode or object. Needs the
// GIL; the pixels may be read without it while `owner` lives.
std::optional<Pixels> rgb_pixels(pyb::handle img);

// The pixels as a new height x width x 3 array of blue, green, red, copied without the GIL.
pyb::array_t<uint8_t> bgr_array(const Pixels& px);

}  // namespace zv::py

#pragma once
// Crop resizing for the recogniser: Pillow's bilinear resize of an 8-bit, 3-channel image,
// pixel for pixel, written straight into the network's float planes.
//
// Matches Image.resize(size, BILINEAR) of Pillow 13: the filter support widens by the scale
// when shrinking, coefficients are fixed point with 22 fractional bits, each pass rounds to 8
// bits, and the passes run horizontal first unless the height shrinks by more than twice as
// many pixels as the width does (then vertical first; the two orders round differently).

#include <cstdint>
#include <vector>

#include "common/image.h"

namespace zv::engine {

// True when Pillow resizes in_width x in_height to out_width x out_height horizontal first.
bool pillow_horizontal_first(int in_width, int in_height, int out_width, int out_height);

// Scratch buffers of a resize, reused across crops.
struct ResizeScratch {
  std::vector<uint8_t> pass;  // the intermediate 8-bit image
  std::vector<int32_t> acc;   // one row of accumulators
  std::vector<uint8_t> line;  // one finished 8-bit row
  std::vector<uint8_t> row;   // a packed copy of a strided source row
};

// Resizes a 3-channel crop (channels in blue, green, red order) to width x height and writes
// red, green and blue planes (each height x width float32, value / 255) at planes[0..2].
void resize_to_planes(const zv::image::ConstView& src, int width, int height, float* planes,
                      ResizeScratch& scratch);

}  // namespace zv::engine

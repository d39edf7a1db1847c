#pragma once
// Pillow's bilinear resize of packed 3-channel 8-bit images with AVX2 kernels, row by row into
// a caller's sink. Same integer arithmetic as the portable passes in image.cpp (22-bit weights,
// sums from one half, each pass rounded to 8 bits, Pillow's pass order), so the results are
// identical; only the order of the work differs.
//
// The horizontal pass is the costly one: it filters along the contiguous axis, where a vector
// holds neighbouring pixels of different channels. So eight rows are transposed at a time (a
// byte transpose: column j of the block holds byte j of each of the eight rows), and each
// output pixel becomes three vectors of eight rows, one per channel, summed tap by tap with
// whole-vector multiplies, then transposed back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/image.h"

namespace zv::image {

// True when this machine runs the kernels below (x86-64 with AVX2).
bool fast_resize_available();

// Runs fn(first, end) over chunks covering [0, count); a caller may spread the chunks over
// threads. `chunk` is the preferred chunk size.
using ChunkRunner = std::function<void(int count, int chunk, const std::function<void(int, int)>&)>;

// Called once per output row y with the row's packed 3-channel pixels (out_width of them);
// rows may arrive from several threads, each row once.
using RowSink = std::function<void(int y, const uint8_t* row)>;

// Resizes `src` (3 channels, pixel_stride 3, rows any stride) to out_width x out_height with
// Pillow's bilinear filter. `between` holds the image between the two passes; callers may reuse
// it between calls. Requires fast_resize_available().
void fast_resize_rows(const ConstView& src, int out_width, int out_height, const RowSink& sink,
                      std::vector<uint8_t>& between, const ChunkRunner& run);

// Packed blue-green-red pixels into red, green and blue float planes, each value v / 255 in
// single precision. Requires fast_resize_available().
void bgr_to_unit_planes(const uint8_t* bgr, int pixels, float* red, float* green, float* blue);

}  // namespace zv::image

#pragma once
// Image operations shared by the engine modules. All of them work on plain interleaved
// 8-bit buffers and never touch Python, so callers run them with the GIL released.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::image {

// A read-only view of an interleaved 8-bit image (height x width x channels). `row_stride`
// is in bytes, so views of crops inside a larger frame need no copy.
struct ConstView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t pixel_stride = 0;  // bytes between neighbouring pixels (= channels when packed)
};

// Pillow's fixed point for 8-bit resampling: 22 fractional bits; sums start at one half.
inline constexpr int kResizePrecisionBits = 32 - 8 - 2;
inline constexpr int32_t kResizeHalf = 1 << (kResizePrecisionBits - 1);

// Rounds a fixed-point sum to 8 bits as Pillow does.
inline uint8_t resize_clip8(int32_t v) {
  if (v >= (1 << kResizePrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(v >> kResizePrecisionBits);
}

// The filters of Pillow's resampling that are reproduced here.
enum class ResizeFilter { Bilinear, Lanczos };

// The source taps of every output index along one axis, exactly as Pillow computes its
// coefficients: the support widens by the scale when shrinking, weights are normalised in
// double, then rounded to fixed point. The span [in0, in1) of the in_size source pixels is
// what is resampled (Pillow's box, in single precision).
struct ResizeTaps {
  int ksize = 0;
  std::vector<int> first;   // first source index per output index
  std::vector<int> count;   // number of taps per output index
  std::vector<int32_t> k;   // out_size * ksize fixed-point weights
};
ResizeTaps filter_taps(int in_size, float in0, float in1, int out_size, ResizeFilter filter);
ResizeTaps bilinear_taps(int in_size, int out_size);

// Whether Pillow resamples along x before y for this size change: it goes vertical first when
// the height shrinks by more than twice as many pixels as the width.
bool horizontal_first(int in_width, int in_height, int out_width, int out_height);

// Bilinear resize that gives exactly what Pillow's Image.resize(..., BILINEAR) gives for 8-bit
// images: the filter support widens by the scale when shrinking, coefficients are fixed point
// with 22 fractional bits, and the first pass (in Pillow's order) is rounded to 8 bits before
// the second. `dst` is packed out_height x out_width x channels. `threads` <= 0 picks a
// count from the amount of work.
void resize_bilinear(const ConstView& src, int out_width, int out_height, uint8_t* dst,
                     int threads = 0);

}  // namespace zv::image

/*
 * Resizes a blue-green-red 8-bit crop by weighted sums in fixed point and writes the result as
 * float planes. resize_to_planes skips a pass whose size does not change; otherwise it computes
 * the coefficient tables and runs horizontal and vertical in the order Pillow would use. The first
 * of two passes writes 8-bit rows to scratch.pass through PackedSink, and the last one fills the
 * network's planes through PlaneSink. Working rows sit in the caller's ResizeScratch, so resizes
 * running at the same time need separate ones.
 */
#include "engine/recognizer_resize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace zv::engine {
namespace {

constexpr int kPrecisionBits = zv::image::kResizePrecisionBits;
constexpr int32_t kHalf = zv::image::kResizeHalf;
using Taps = zv::image::ResizeTaps;

inline Taps precompute(int in_size, int out_size) {
  return zv::image::bilinear_taps(in_size, out_size);
}
inline uint8_t clip8(int32_t v) { return zv::image::resize_clip8(v); }

// The same without branches, for whole rows: the shifted sum clamped to 0..255 equals clip8
// for every int32 input, and the loop vectorises.
inline uint8_t clip8_flat(int32_t v) {
  return static_cast<uint8_t>(std::clamp(v >> kPrecisionBits, 0, 255));
}

// a[i] += row[i] * w over n values, in fixed-size blocks the compiler vectorises.
void multiply_add(int32_t* __restrict a, const uint8_t* __restrict row, int32_t w, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) a[i + j] += row[i + j] * w;
  }
  // Takes the rest when n is not a multiple of 16: 40 values are two blocks and 8 single steps.
  for (; i < n; ++i) a[i] += row[i] * w;
}

void clip_row(const int32_t* __restrict a, uint8_t* __restrict out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t j = 0; j < 16; ++j) out[i + j] = clip8_flat(a[i + j]);
  }
  for (; i < n; ++i) out[i] = clip8(a[i]);
}

const std::array<float, 256>& unit_scale() {
  static const std::array<float, 256> lut = [] {
    std::array<float, 256> t{};
    // A byte has just 256 values, so a lookup replaces the division for each sample.
    for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
    return t;
  }();
  return lut;
}

// Where a pass writes: a packed 8-bit image, or the network's planes (blue-green-red turned
// into red, green, blue and scaled to 0..1).
struct PackedSink {
  uint8_t* data;
  std::ptrdiff_t row_stride;
  void put_row(int y, const uint8_t* bgr, int width) const {
    std::memcpy(data + y * row_stride, bgr, static_cast<size_t>(width) * 3);
  }
};

struct PlaneSink {
  float* planes;
  int width;
  int height;
  void put_row(int y, const uint8_t* bgr, int w) const {
    const auto& lut = unit_scale();
    // The three planes follow one another, so planes must hold 3 * width * height floats. A pixel
    // stored as (0, 51, 255) gives red 1.0, green 0.2 and blue 0.0.
    const size_t plane = static_cast<size_t>(width) * height;
    float* r = planes + static_cast<size_t>(y) * width;
    float* g = r + plane;
    float* b = g + plane;
    for (int x = 0; x < w; ++x, bgr += 3) {
      r[x] = lut[bgr[2]];
      g[x] = lut[bgr[1]];
      b[x] = lut[bgr[0]];
    }
  }
};

const uint8_t* pixel_at(const zv::image::ConstView& v, int y, int x) {
  return v.data + static_cast<std::ptrdiff_t>(y) * v.row_stride +
         static_cast<std::ptrdiff_t>(x) * v.pixel_stride;
}

// Horizontal pass over `rows` source rows starting at `row0`; output row r is source row
// row0 + r.
template <typename Sink>
void horizontal(const zv::image::ConstView& src, int row0, int rows, const Taps& t, int out_w,
                const Sink& sink, ResizeScratch& scratch) {
  scratch.line.resize(static_cast<size_t>(out_w) * 3);
  scratch.row.resize(static_cast<size_t>(src.width) * 3);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = pixel_at(src, row0 + r, 0);
    // Pixels not spaced three bytes apart are gathered into scratch.row, so the summing loop can
    // step by 3 in both cases.
    if (src.pixel_stride != 3) {
      for (int x = 0; x < src.width; ++x) {
        std::memcpy(&scratch.row[3 * static_cast<size_t>(x)],
                    row + static_cast<std::ptrdiff_t>(x) * src.pixel_stride, 3);
      }
      row = scratch.row.data();
    }
    uint8_t* out = scratch.line.data();
    for (int xx = 0; xx < out_w; ++xx, out += 3) {
      // Each output column has a slot of ksize coefficients in t.k, of which the first count[xx]
      // are used.
      const int32_t* k = &t.k[static_cast<size_t>(xx) * t.ksize];
      const uint8_t* p = row + static_cast<std::ptrdiff_t>(t.first[xx]) * 3;
      const int n = t.count[xx];
      // Starting at half a unit makes the right shift round to nearest instead of down.
      int32_t s0 = kHalf, s1 = kHalf, s2 = kHalf;
      for (int x = 0; x < n; ++x, p += 3) {
        s0 += p[0] * k[x];
        s1 += p[1] * k[x];
        s2 += p[2] * k[x];
      }
      out[0] = clip8(s0);
      out[1] = clip8(s1);
      out[2] = clip8(s2);
    }
    sink.put_row(r, scratch.line.data(), out_w);
  }
}

// Vertical pass: output row yy sums source rows t.first[yy] - row_shift onwards.
template <typename Sink>
void vertical(const zv::image::ConstView& src, int row_shift, const Taps& t, int out_h,
              const Sink& sink, ResizeScratch& scratch) {
  std::vector<int32_t>& acc = scratch.acc;
  std::vector<uint8_t>& line = scratch.line;
  const int width = src.width;
  const size_t n = static_cast<size_t>(width) * 3;
  acc.resize(n);
  line.resize(n);
  // With three-byte pixels a row is n adjacent bytes that share one weight, so the loop can ignore
  // channels; row_stride may still include padding.
  const bool packed = src.pixel_stride == 3;
  for (int yy = 0; yy < out_h; ++yy) {
    const int32_t* k = &t.k[static_cast<size_t>(yy) * t.ksize];
    // The taps count rows of the full source, while src may begin further down: first 12 with
    // row_shift 10 reads row 2 of src.
    const int ymin = t.first[yy] - row_shift;
    std::fill(acc.begin(), acc.end(), kHalf);
    int32_t* a = acc.data();
    for (int y = 0; y < t.count[yy]; ++y) {
      const int32_t w = k[y];
      const uint8_t* row = pixel_at(src, ymin + y, 0);
      if (packed) {
        multiply_add(a, row, w, n);
      } else {
        for (int x = 0; x < width; ++x) {
          const uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * src.pixel_stride;
          a[3 * x] += p[0] * w;
          a[3 * x + 1] += p[1] * w;
          a[3 * x + 2] += p[2] * w;
        }
      }
    }
    clip_row(a, line.data(), n);
    sink.put_row(yy, line.data(), width);
  }
}

zv::image::ConstView packed_view(const uint8_t* data, int width, int height) {
  zv::image::ConstView v;
  v.data = data;
  v.width = width;
  v.height = height;
  v.channels = 3;
  v.pixel_stride = 3;
  v.row_stride = static_cast<std::ptrdiff_t>(width) * 3;
  return v;
}

}  // namespace

bool pillow_horizontal_first(int in_width, int in_height, int out_width, int out_height) {
  // 64-bit differences keep the doubling from overflowing. 100x60 to 90x32 has dh 28 > 2 * 10, so
  // vertical goes first; 100x50 to 90x32 has dh 18, so horizontal does. The dh > 0 test matters
  // when both sides grow: dh -5 exceeds 2 * -10, yet the order stays horizontal first.
  const long long dh = static_cast<long long>(in_height) - out_height;
  const long long dw = static_cast<long long>(in_width) - out_width;
  return !(dh > 0 && dh > dw * 2);
}

void resize_to_planes(const zv::image::ConstView& src, int width, int height, float* planes,
                      ResizeScratch& scratch) {
  const PlaneSink planes_sink{planes, width, height};
  const bool need_h = src.width != width;
  const bool need_v = src.height != height;
  std::vector<uint8_t>& line = scratch.line;
  // With both sizes unchanged the pixels are only reordered and scaled, with no filtering or
  // rounding pass.
  if (!need_h && !need_v) {
    line.resize(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) std::memcpy(&line[3 * x], pixel_at(src, y, x), 3);
      planes_sink.put_row(y, line.data(), width);
    }
    return;
  }
  if (!need_v) {
    horizontal(src, 0, height, precompute(src.width, width), width, planes_sink, scratch);
    return;
  }
  const Taps tv = precompute(src.height, height);
  if (!need_h) {
    vertical(src, 0, tv, height, planes_sink, scratch);
    return;
  }
  const Taps th = precompute(src.width, width);
  if (pillow_horizontal_first(src.width, src.height, width, height)) {
    // Only the source rows the vertical pass reads go through the horizontal pass.
    const int y_first = tv.first.front();
    // The taps of the first and last output rows bound the source rows needed, so height must be
    // at least 1. y_last is exclusive: first 85 with count 15 ends at 100.
    const int y_last = tv.first.back() + tv.count.back();
    const int rows = y_last - y_first;
    scratch.pass.resize(static_cast<size_t>(rows) * width * 3);
    horizontal(src, y_first, rows, th, width,
               PackedSink{scratch.pass.data(), static_cast<std::ptrdiff_t>(width) * 3}, scratch);
    // Row 0 of scratch.pass is source row y_first, so y_first goes in as row_shift. vertical
    // writes only to acc and line of the scratch, which leaves its input intact.
    vertical(packed_view(scratch.pass.data(), width, rows), y_first, tv, height, planes_sink,
             scratch);
  } else {
    // Here the intermediate image keeps the source width and already has the final height.
    scratch.pass.resize(static_cast<size_t>(src.width) * height * 3);
    vertical(src, 0, tv, height,
             PackedSink{scratch.pass.data(), static_cast<std::ptrdiff_t>(src.width) * 3},
             scratch);
    horizontal(packed_view(scratch.pass.data(), src.width, height), 0, height, th, width,
               planes_sink, scratch);
  }
}

}  // namespace zv::engine

/*
 * Resizes interleaved 8-bit images in one-dimensional passes with fixed-point weights. filter_taps
 * builds a table giving, for each output index, where its source span starts, how long it is and
 * the integer weights; horizontal_pass and vertical_pass apply such a table along one axis.
 * resize_bilinear decides which passes are needed and in what order, with an 8-bit temporary
 * between them when both run. Threads split the output rows into disjoint ranges, so they share
 * the source and tables without locks.
 */
#include "common/image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zv::image {
namespace {

constexpr int kPrecisionBits = kResizePrecisionBits;
using Taps = ResizeTaps;

inline uint8_t clip8(int32_t v) { return resize_clip8(v); }

// Calls fn(begin, end) on half-open row ranges, the first of them on the calling thread. With 10
// rows and 4 threads the step is 3: the caller takes 0-3 and three workers take 3-6, 6-9 and 9-10.
// `fn` must tolerate concurrent calls.
template <typename Fn>
void parallel_rows(int rows, int threads, Fn&& fn) {
  // With fewer than two rows per thread, starting threads is skipped.
  if (threads <= 1 || rows < 2 * threads) {
    fn(0, rows);
    return;
  }
  std::vector<std::thread> pool;
  const int step = (rows + threads - 1) / threads;
  for (int start = step; start < rows; start += step) {
    // `start` is copied because the loop changes it while workers run; `fn` can be a reference
    // because the joins below come before the return.
    pool.emplace_back([&fn, start, step, rows] { fn(start, std::min(rows, start + step)); });
  }
  fn(0, std::min(rows, step));
  for (auto& th : pool) th.join();
}

}  // namespace

namespace {

double filter_weight(ResizeFilter filter, double x) {
  if (filter == ResizeFilter::Bilinear) {
    const double d = std::fabs(x);
    return d < 1.0 ? 1.0 - d : 0.0;
  }
  // Lanczos: the sinc truncated by a sinc three times as wide
  auto sinc = [](double v) {
    // Avoids 0/0 at the centre, where the limit is 1.
    if (v == 0.0) return 1.0;
    v *= M_PI;
    return std::sin(v) / v;
  };
  return -3.0 <= x && x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// Half-width of the filter in source pixels, before any widening for shrinking.
double filter_support(ResizeFilter filter) { return filter == ResizeFilter::Bilinear ? 1.0 : 3.0; }

}  // namespace

// Example: bilinear from 4 to 2 pixels gives scale 2, support 2 and ksize 5. Output 0 is centred
// at 1.0 and takes source pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25, normalised to 3/7,
// 3/7 and 1/7. out_size must be positive, as it is a divisor.
ResizeTaps filter_taps(int in_size, float in0, float in1, int out_size, ResizeFilter filter) {
  ResizeTaps t;
  // Pillow measures the box in single precision, then works in double.
  const double scale = static_cast<double>(in1 - in0) / out_size;
  // When enlarging, the scale is below 1 and the filter keeps its natural width; narrowing it
  // could leave an output pixel with no source pixel in reach.
  const double filterscale = std::max(scale, 1.0);
  const double support = filter_support(filter) * filterscale;
  t.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(out_size);
  t.count.resize(out_size);
  // Rows have a fixed length of ksize; slots beyond `count` stay zero and are not read by the
  // passes.
  t.k.assign(static_cast<size_t>(out_size) * t.ksize, 0);
  std::vector<double> w(t.ksize);
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    // The halves here and in the weight below place pixels at their centres, so output 0 maps to
    // the middle of its source span, not its edge.
    const double center = in0 + (xx + 0.5) * scale;
    // Adding 0.5 before the truncating cast rounds to the nearest index; the clamps then cut the
    // span to the image.
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[x] = filter_weight(filter, (x + xmin - center + 0.5) * ss);
      ww += w[x];
    }
    for (int x = 0; x < xmax; ++x) {
      // Dividing by the sum keeps flat areas at their own value, even at borders where part of the
      // filter was cut off.
      const double v = ww != 0.0 ? w[x] / ww : w[x];
      // The cast truncates towards zero, so the half takes the sign of the weight; Lanczos has
      // negative ones. In the example, 3/7 becomes 1797559.
      t.k[static_cast<size_t>(xx) * t.ksize + x] = static_cast<int32_t>(
          v < 0 ? -0.5 + v * (1 << kResizePrecisionBits) : 0.5 + v * (1 << kResizePrecisionBits));
    }
    t.first[xx] = xmin;
    t.count[xx] = xmax;
  }
  return t;
}

ResizeTaps bilinear_taps(int in_size, int out_size) {
  return filter_taps(in_size, 0.0f, static_cast<float>(in_size), out_size,
                     ResizeFilter::Bilinear);
}

// Shrinking 1000x1000 to 900x700 gives dh 300 and dw 100; 300 exceeds 200, so vertical goes first.
// For 800x700 dw is 200, and horizontal goes first. The wide type keeps dw * 2 from overflowing.
bool horizontal_first(int in_width, int in_height, int out_width, int out_height) {
  const long long dh = static_cast<long long>(in_height) - out_height;
  const long long dw = static_cast<long long>(in_width) - out_width;
  return !(dh > 0 && dh > dw * 2);
}

namespace {

// Borrows `data` without copying, so the buffer must outlive the view.
ConstView packed(const uint8_t* data, int width, int height, int channels) {
  ConstView v;
  v.data = data;
  v.width = width;
  v.height = height;
  v.channels = channels;
  v.pixel_stride = channels;
  v.row_stride = static_cast<std::ptrdiff_t>(width) * channels;
  return v;
}

// Offsets are computed in ptrdiff_t because row times stride can exceed an int for large images.
inline const uint8_t* pixel(const ConstView& v, int y, int x) {
  return v.data + static_cast<std::ptrdiff_t>(y) * v.row_stride +
         static_cast<std::ptrdiff_t>(x) * v.pixel_stride;
}

// Resamples source rows [row0, row0 + rows) along x into `rows` packed rows of out_width.
void horizontal_pass(const ConstView& src, int row0, int rows, const Taps& t, int out_width,
                     uint8_t* dst, int threads) {
  const int ch = src.channels;
  parallel_rows(rows, threads, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      uint8_t* out = dst + static_cast<size_t>(r) * out_width * ch;
      for (int xx = 0; xx < out_width; ++xx) {
        const int32_t* k = &t.k[static_cast<size_t>(xx) * t.ksize];
        // Four slots are why more than four channels are rejected. Bilinear weights are
        // non-negative and total about 4194304, so a sum peaks near 255 * 4194304 = 1069547520,
        // which fits in int32_t.
        int32_t ss[4] = {1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1),
                         1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1)};
        const uint8_t* p = pixel(src, r + row0, t.first[xx]);
        for (int x = 0; x < t.count[xx]; ++x, p += src.pixel_stride)
          for (int c = 0; c < ch; ++c) ss[c] += p[c] * k[x];
        for (int c = 0; c < ch; ++c) out[xx * ch + c] = clip8(ss[c]);
      }
    }
  });
}

// Resamples along y into out_height packed rows; output row yy reads source rows from
// t.first[yy] - row_shift.
void vertical_pass(const ConstView& src, int row_shift, const Taps& t, int out_height,
                   uint8_t* dst, int threads) {
  const int ch = src.channels;
  const int width = src.width;
  parallel_rows(out_height, threads, [&](int r0, int r1) {
    for (int yy = r0; yy < r1; ++yy) {
      const int32_t* k = &t.k[static_cast<size_t>(yy) * t.ksize];
      // The table counts rows of the full image, while `src` may begin at row row_shift of it.
      const int ymin = t.first[yy] - row_shift;
      uint8_t* out = dst + static_cast<size_t>(yy) * width * ch;
      for (int xx = 0; xx < width; ++xx) {
        int32_t ss[4] = {1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1),
                         1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1)};
        const uint8_t* p = pixel(src, ymin, xx);
        for (int y = 0; y < t.count[yy]; ++y, p += src.row_stride)
          for (int c = 0; c < ch; ++c) ss[c] += p[c] * k[y];
        for (int c = 0; c < ch; ++c) out[xx * ch + c] = clip8(ss[c]);
      }
    }
  });
}

}  // namespace

void resize_bilinear(const ConstView& src, int out_width, int out_height, uint8_t* dst,
                     int threads) {
  // Must come before the tables are built, which divide by the output size and are later read
  // through front() and back().
  if (src.width <= 0 || src.height <= 0 || out_width <= 0 || out_height <= 0) {
    throw std::invalid_argument("resize: image and target sizes must be positive");
  }
  const int ch = src.channels;
  if (ch < 1 || ch > 4) throw std::invalid_argument("resize: 1 to 4 channels expected");

  const bool need_h = out_width != src.width;
  const bool need_v = out_height != src.height;
  if (threads <= 0) {
    // Estimates the samples written by both passes. For 300x300 output with 3 channels from 600
    // rows it is 270000 + 540000 = 810000, enough for up to 4 threads.
    const double work = static_cast<double>(out_width) * out_height * ch +
                        static_cast<double>(out_width) * src.height * ch;
    // hardware_concurrency may return 0 when the count is unknown.
    const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = work > 400000 ? std::min(hw, 4) : 1;
  }

  if (!need_h && !need_v) {
    // Copied pixel by pixel because the source may have padded rows or spaced pixels, while dst is
    // packed.
    for (int y = 0; y < out_height; ++y)
      for (int x = 0; x < out_width; ++x)
        std::copy_n(pixel(src, y, x), ch, dst + (static_cast<size_t>(y) * out_width + x) * ch);
    return;
  }
  if (!need_v) {
    horizontal_pass(src, 0, out_height, bilinear_taps(src.width, out_width), out_width, dst,
                    threads);
    return;
  }
  const Taps tv = bilinear_taps(src.height, out_height);
  if (!need_h) {
    vertical_pass(src, 0, tv, out_height, dst, threads);
    return;
  }
  const Taps th = bilinear_taps(src.width, out_width);
  std::vector<uint8_t> temp;
  // Pillow runs the vertical pass first when the height shrinks much more than the width;
  // the intermediate is rounded to 8 bits either way, so the order changes the result.
  if (horizontal_first(src.width, src.height, out_width, out_height)) {
    // Only the source rows that the vertical pass reads go through the horizontal pass.
    const int y_first = tv.first.front();
    // Source spans move forward with the output index, so the first and last entries bound the
    // rows needed.
    const int rows = tv.first.back() + tv.count.back() - y_first;
    temp.resize(static_cast<size_t>(rows) * out_width * ch);
    horizontal_pass(src, y_first, rows, th, out_width, temp.data(), threads);
    // y_first is passed as the shift because row 0 of the temporary holds source row y_first.
    vertical_pass(packed(temp.data(), out_width, rows, ch), y_first, tv, out_height, dst,
                  threads);
  } else {
    // In this order the temporary has the source width and the final height, so the horizontal
    // pass needs no row offset.
    temp.resize(static_cast<size_t>(src.width) * out_height * ch);
    vertical_pass(src, 0, tv, out_height, temp.data(), threads);
    horizontal_pass(packed(temp.data(), src.width, out_height, ch), 0, out_height, th,
                    out_width, dst, threads);
  }
}

}  // namespace zv::image

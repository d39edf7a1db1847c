#include "server/thumbnail.h"

#include <algorithm>
#include <cstddef>

#include "common/image.h"

namespace zv::server {

namespace {

using ::zv::py::Pixels;
using Taps = ::zv::image::ResizeTaps;

// ---------------------------------------------------------------- box reduction

// The library's reciprocal of a block's pixel count: 2^24 / n, worked out in single precision
// and cut to a whole number, so that (sum + n / 2) * m >> 24 is its rounded mean.
std::uint32_t block_multiplier(int n) {
  const float max_int = 4294967296.0f;
  const auto max_dividend = static_cast<std::uint32_t>(256 * n);
  return static_cast<std::uint32_t>(max_int / static_cast<float>(max_dividend));
}

// Each fx x fy block of `src` averaged into one pixel; the blocks at the right and bottom edges
// hold what is left of the image and are averaged over the pixels they have.
template <int C>
void reduce_rows(const Pixels& src, int fx, int fy, RgbImage& out) {
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(out.width) * 3);
  for (int oy = 0; oy < out.height; ++oy) {
    const int y0 = oy * fy;
    const int y1 = std::min(y0 + fy, src.height);
    std::fill(sums.begin(), sums.end(), 0u);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* p = src.data + static_cast<std::size_t>(y) * src.stride;
      std::uint32_t* s = sums.data();
      for (int ox = 0; ox < out.width; ++ox, s += 3) {
        const int n = std::min(fx, src.width - ox * fx);
        for (int k = 0; k < n; ++k, p += C) {
          s[0] += p[0];
          s[1] += p[1];
          s[2] += p[2];
        }
      }
    }
    std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(oy) * out.width * 3;
    const int rows = y1 - y0;
    const int full = rows * fx;
    const std::uint32_t m_full = block_multiplier(full);
    const auto a_full = static_cast<std::uint32_t>(full / 2);
    for (int ox = 0; ox < out.width; ++ox) {
      const int cols = std::min(fx, src.width - ox * fx);
      std::uint32_t m = m_full, amend = a_full;
      if (cols != fx) {
        m = block_multiplier(rows * cols);
        amend = static_cast<std::uint32_t>(rows * cols / 2);
      }
      for (int c = 0; c < 3; ++c) {
        dst[ox * 3 + c] = static_cast<std::uint8_t>(((sums[ox * 3 + c] + amend) * m) >> 24);
      }
    }
  }
}

RgbImage reduce_blocks(const Pixels& src, int fx, int fy) {
  RgbImage out;
  out.width = (src.width + fx - 1) / fx;
  out.height = (src.height + fy - 1) / fy;
  out.data.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  if (src.channels == 4) {
    reduce_rows<4>(src, fx, fy, out);
  } else {
    reduce_rows<3>(src, fx, fy, out);
  }
  return out;
}

// ---------------------------------------------------------------- Lanczos passes

// A view of packed or padded pixels: row r starts at data + r * stride.
struct View {
  const std::uint8_t* data;
  int width, height, channels;
  std::size_t stride;
};

template <int C>
void horizontal_rows(const View& in, int row0, const Taps& t, RgbImage& out) {
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* src = in.data + static_cast<std::size_t>(y + row0) * in.stride;
    std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(y) * out.width * 3;
    for (int xx = 0; xx < out.width; ++xx, dst += 3) {
      const int32_t* k = t.k.data() + static_cast<std::size_t>(xx) * t.ksize;
      const std::uint8_t* p = src + static_cast<std::size_t>(t.first[xx]) * C;
      int32_t s0 = zv::image::kResizeHalf, s1 = s0, s2 = s0;
      const int n = t.count[xx];
      for (int x = 0; x < n; ++x, p += C) {
        s0 += p[0] * k[x];
        s1 += p[1] * k[x];
        s2 += p[2] * k[x];
      }
      dst[0] = zv::image::resize_clip8(s0);
      dst[1] = zv::image::resize_clip8(s1);
      dst[2] = zv::image::resize_clip8(s2);
    }
  }
}

RgbImage horizontal(const View& in, int row0, int rows, const Taps& t, int out_w) {
  RgbImage out;
  out.width = out_w;
  out.height = rows;
  out.data.resize(static_cast<std::size_t>(out_w) * rows * 3);
  if (in.channels == 4) {
    horizontal_rows<4>(in, row0, t, out);
  } else {
    horizontal_rows<3>(in, row0, t, out);
  }
  return out;
}

// Row by row: each output row is the weighted sum of its input rows, added up a whole row at a
// time (exact integer sums, so the order does not change the result).
RgbImage vertical(const View& in, const Taps& t, int row_shift, int out_h) {
  RgbImage out;
  out.width = in.width;
  out.height = out_h;
  out.data.resize(static_cast<std::size_t>(in.width) * out_h * 3);
  std::vector<int32_t> acc(static_cast<std::size_t>(in.width) * 3);
  for (int yy = 0; yy < out_h; ++yy) {
    const int32_t* k = t.k.data() + static_cast<std::size_t>(yy) * t.ksize;
    const int first = t.first[yy] - row_shift;
    std::fill(acc.begin(), acc.end(), zv::image::kResizeHalf);
    for (int y = 0; y < t.count[yy]; ++y) {
      const std::uint8_t* p = in.data + static_cast<std::size_t>(first + y) * in.stride;
      const int32_t w = k[y];
      if (in.channels == 3) {
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += p[i] * w;
      } else {
        for (int x = 0; x < in.width; ++x, p += in.channels) {
          acc[x * 3 + 0] += p[0] * w;
          acc[x * 3 + 1] += p[1] * w;
          acc[x * 3 + 2] += p[2] * w;
        }
      }
    }
    std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(yy) * in.width * 3;
    for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = zv::image::resize_clip8(acc[i]);
  }
  return out;
}

RgbImage copy_packed(const View& in) {
  RgbImage out;
  out.width = in.width;
  out.height = in.height;
  out.data.resize(static_cast<std::size_t>(in.width) * in.height * 3);
  for (int y = 0; y < in.height; ++y) {
    const std::uint8_t* p = in.data + static_cast<std::size_t>(y) * in.stride;
    std::uint8_t* dst = out.data.data() + static_cast<std::size_t>(y) * in.width * 3;
    for (int x = 0; x < in.width; ++x, p += in.channels, dst += 3) {
      dst[0] = p[0];
      dst[1] = p[1];
      dst[2] = p[2];
    }
  }
  return out;
}

// Lanczos from `in` (the span box[0..2) x box[1..3) of it) to out_w x out_h; a pass that changes
// nothing is skipped, and the passes run in the library's order (columns first for images that
// lose far more height than width, otherwise rows first over just the rows the second pass reads).
RgbImage resample(const View& in, const float box[4], int out_w, int out_h) {
  using zv::image::ResizeFilter;
  const bool need_h = out_w != in.width || box[0] != 0 || box[2] != out_w;
  const bool need_v = out_h != in.height || box[1] != 0 || box[3] != out_h;
  if (!need_h && !need_v) return copy_packed(in);
  const Taps th = zv::image::filter_taps(in.width, box[0], box[2], out_w, ResizeFilter::Lanczos);
  if (!need_v) return horizontal(in, 0, in.height, th, out_w);
  const Taps tv = zv::image::filter_taps(in.height, box[1], box[3], out_h, ResizeFilter::Lanczos);
  if (!need_h) return vertical(in, tv, 0, out_h);
  if (!zv::image::horizontal_first(in.width, in.height, out_w, out_h)) {
    RgbImage mid = vertical(in, tv, 0, out_h);
    const View m{mid.data.data(), mid.width, mid.height, 3, static_cast<std::size_t>(mid.width) * 3};
    return horizontal(m, 0, out_h, th, out_w);
  }
  const int row_first = tv.first[0];
  const int row_last = tv.first[out_h - 1] + tv.count[out_h - 1];
  RgbImage mid = horizontal(in, row_first, row_last - row_first, th, out_w);
  const View m{mid.data.data(), mid.width, mid.height, 3, static_cast<std::size_t>(mid.width) * 3};
  return vertical(m, tv, row_first, out_h);
}

}  // namespace

RgbImage lanczos_thumbnail(const Pixels& src, int width, int height) {
  // The whole-number factors the library reduces by first with a reducing gap of 1.
  const int fx = std::max(1, static_cast<int>(static_cast<double>(src.width) / width));
  const int fy = std::max(1, static_cast<int>(static_cast<double>(src.height) / height));
  float box[4] = {0.0f, 0.0f, static_cast<float>(src.width), static_cast<float>(src.height)};
  if (fx > 1 || fy > 1) {
    RgbImage reduced = reduce_blocks(src, fx, fy);
    box[2] = static_cast<float>(static_cast<double>(src.width) / fx);
    box[3] = static_cast<float>(static_cast<double>(src.height) / fy);
    const View v{reduced.data.data(), reduced.width, reduced.height, 3,
                 static_cast<std::size_t>(reduced.width) * 3};
    return resample(v, box, width, height);
  }
  const View v{src.data, src.width, src.height, src.channels, src.stride};
  return resample(v, box, width, height);
}

}  // namespace zv::server

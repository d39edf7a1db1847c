#include "common/image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zv::image {
namespace {

constexpr int kPrecisionBits = 32 - 8 - 2;

// One output coordinate's taps into the source axis.
struct Taps {
  int ksize = 0;
  std::vector<int> first;   // first source index per output index
  std::vector<int> count;   // number of taps per output index
  std::vector<int32_t> k;   // out_size * ksize fixed-point weights
};

double bilinear(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

Taps precompute(int in_size, int out_size) {
  Taps t;
  const double scale = static_cast<double>(static_cast<float>(in_size)) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 1.0 * filterscale;
  t.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.k.assign(static_cast<size_t>(out_size) * t.ksize, 0);
  std::vector<double> w(t.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[x] = bilinear((x + xmin - center + 0.5) * ss);
      ww += w[x];
    }
    for (int x = 0; x < xmax; ++x) {
      const double v = ww != 0.0 ? w[x] / ww : w[x];
      t.k[static_cast<size_t>(xx) * t.ksize + x] =
          static_cast<int32_t>(v < 0 ? -0.5 + v * (1 << kPrecisionBits)
                                     : 0.5 + v * (1 << kPrecisionBits));
    }
    t.first[xx] = xmin;
    t.count[xx] = xmax;
  }
  return t;
}

inline uint8_t clip8(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(v >> kPrecisionBits);
}

template <typename Fn>
void parallel_rows(int rows, int threads, Fn&& fn) {
  if (threads <= 1 || rows < 2 * threads) {
    fn(0, rows);
    return;
  }
  std::vector<std::thread> pool;
  const int step = (rows + threads - 1) / threads;
  for (int start = step; start < rows; start += step) {
    pool.emplace_back([&fn, start, step, rows] { fn(start, std::min(rows, start + step)); });
  }
  fn(0, std::min(rows, step));
  for (auto& th : pool) th.join();
}

}  // namespace

void resize_bilinear(const ConstView& src, int out_width, int out_height, uint8_t* dst,
                     int threads) {
  if (src.width <= 0 || src.height <= 0 || out_width <= 0 || out_height <= 0) {
    throw std::invalid_argument("resize: image and target sizes must be positive");
  }
  const int ch = src.channels;
  if (ch < 1 || ch > 4) throw std::invalid_argument("resize: 1 to 4 channels expected");

  const bool need_h = out_width != src.width;
  const bool need_v = out_height != src.height;
  const Taps th = precompute(src.width, out_width);
  Taps tv = precompute(src.height, out_height);

  if (threads <= 0) {
    const double work = static_cast<double>(out_width) * out_height * ch +
                        static_cast<double>(out_width) * src.height * ch;
    const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = work > 400000 ? std::min(hw, 4) : 1;
  }

  auto pixel = [&](int y, int x) {
    return src.data + static_cast<std::ptrdiff_t>(y) * src.row_stride +
           static_cast<std::ptrdiff_t>(x) * src.pixel_stride;
  };

  if (!need_h && !need_v) {
    for (int y = 0; y < out_height; ++y)
      for (int x = 0; x < out_width; ++x)
        std::copy_n(pixel(y, x), ch, dst + (static_cast<size_t>(y) * out_width + x) * ch);
    return;
  }

  // Horizontal pass over the source rows the vertical pass will read.
  const int y_first = tv.first[0];
  const int y_last = tv.first[out_height - 1] + tv.count[out_height - 1];
  std::vector<uint8_t> temp;
  const uint8_t* vin = nullptr;  // input of the vertical pass, packed rows of out_width
  std::ptrdiff_t vin_stride = 0, vin_pixel = 0;
  int vin_row0 = 0;
  if (need_h) {
    const int rows = y_last - y_first;
    temp.resize(static_cast<size_t>(rows) * out_width * ch);
    parallel_rows(rows, threads, [&](int r0, int r1) {
      for (int r = r0; r < r1; ++r) {
        uint8_t* out = temp.data() + static_cast<size_t>(r) * out_width * ch;
        for (int xx = 0; xx < out_width; ++xx) {
          const int32_t* k = &th.k[static_cast<size_t>(xx) * th.ksize];
          const int xmin = th.first[xx], n = th.count[xx];
          int32_t ss[4] = {1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1),
                           1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1)};
          const uint8_t* p = pixel(r + y_first, xmin);
          for (int x = 0; x < n; ++x, p += src.pixel_stride)
            for (int c = 0; c < ch; ++c) ss[c] += p[c] * k[x];
          for (int c = 0; c < ch; ++c) out[xx * ch + c] = clip8(ss[c]);
        }
      }
    });
    if (!need_v) {
      std::copy(temp.begin(), temp.end(), dst);
      return;
    }
    for (int i = 0; i < out_height; ++i) tv.first[i] -= y_first;
    vin = temp.data();
    vin_stride = static_cast<std::ptrdiff_t>(out_width) * ch;
    vin_pixel = ch;
  } else {
    vin = src.data;
    vin_stride = src.row_stride;
    vin_pixel = src.pixel_stride;
    vin_row0 = 0;
  }

  parallel_rows(out_height, threads, [&](int r0, int r1) {
    for (int yy = r0; yy < r1; ++yy) {
      const int32_t* k = &tv.k[static_cast<size_t>(yy) * tv.ksize];
      const int ymin = tv.first[yy] + vin_row0, n = tv.count[yy];
      uint8_t* out = dst + static_cast<size_t>(yy) * out_width * ch;
      for (int xx = 0; xx < out_width; ++xx) {
        int32_t ss[4] = {1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1),
                         1 << (kPrecisionBits - 1), 1 << (kPrecisionBits - 1)};
        const uint8_t* p = vin + static_cast<std::ptrdiff_t>(ymin) * vin_stride + xx * vin_pixel;
        for (int y = 0; y < n; ++y, p += vin_stride)
          for (int c = 0; c < ch; ++c) ss[c] += p[c] * k[y];
        for (int c = 0; c < ch; ++c) out[xx * ch + c] = clip8(ss[c]);
      }
    }
  });
}

}  // namespace zv::image

/*
 * Turns a BGR image into the network's planar RGB float input and the network's output rows into
 * plate boxes. fill_input_tensor picks one of three routes by pixel layout, processor and resize
 * order, and spreads the rows over threads with for_row_chunks. On the way back, decode_rows
 * filters and scales the rows, and suppress_overlaps takes such boxes and returns the indices of
 * those to keep. The only state that changes between calls is the kernel cap, which is read at
 * each kernel choice; the other buffers belong to the caller or to a single call.
 */
#include "engine/detector_tensor.h"

#include "engine/detector_rows.h"

#include "common/resize_rows.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The kernels rely on GCC and Clang features: per-function target attributes let them be compiled
// into a baseline x86-64 build, and the processor is asked at run time before one is used.
#define ZV_DETECTOR_SSE41 1
#else
#define ZV_DETECTOR_SSE41 0
#endif
#include <stdexcept>

namespace zv::engine {
namespace {

// Weights are fixed-point integers with this many fraction bits. Each accumulator starts at kHalf,
// so that the final shift rounds instead of truncating.
constexpr int kPrecisionBits = image::kResizePrecisionBits;
constexpr int32_t kHalf = image::kResizeHalf;
using AxisTaps = image::ResizeTaps;

// For output position i, the taps give the first source index first[i], the number of sources
// count[i], and their weights from k[i * ksize] on. Both passes read them this way.
inline AxisTaps axis_taps(int in_size, int out_size) {
  return image::bilinear_taps(in_size, out_size);
}
inline uint8_t clip8(int32_t v) { return image::resize_clip8(v); }

// v / 255 for every 8-bit value, in single precision exactly as the division gives it.
const std::array<float, 256>& unit_scale_table() {
  // Built once, on first use, and only read afterwards, so the pool threads can share it without a
  // lock.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
    return t;
  }();
  return table;
}


// Starts at the highest level, meaning no cap. Relaxed access is enough, as no other data is
// published through this value.
std::atomic<KernelLevel> g_kernel_cap{KernelLevel::kAvx2};

// Portable kernels. Horizontal: blue and green share one 64-bit accumulator (green in the
// upper half): bilinear weights are non-negative and a channel's sum stays below 2^31, so the
// lower half never carries into the upper one and both sums are exact.
void resample_row_portable(const uint8_t* src, std::ptrdiff_t pixel_stride, int src_width,
                           const AxisTaps& t, int out_width, uint8_t* out) {
  (void)src_width;
  // Puts the rounding half into both halves of the accumulator, one for blue and one for green.
  constexpr uint64_t kHalfPair =
      static_cast<uint64_t>(kHalf) | (static_cast<uint64_t>(kHalf) << 32);
  for (int xx = 0; xx < out_width; ++xx) {
    const int32_t* k = &t.k[static_cast<std::size_t>(xx) * t.ksize];
    const uint8_t* p = src + static_cast<std::ptrdiff_t>(t.first[xx]) * pixel_stride;
    const int n = t.count[xx];
    uint64_t s01 = kHalfPair;
    uint32_t s2 = kHalf;
    for (int x = 0; x < n; ++x, p += pixel_stride) {
      const auto w = static_cast<uint32_t>(k[x]);
      // One multiplication weights two channels: with p[0] = 10, p[1] = 20 and w = 3 the product
      // holds 30 in the lower half and 60 in the upper.
      s01 += (static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 32)) * w;
      s2 += p[2] * w;
    }
    out[3 * xx] = clip8(static_cast<int32_t>(s01 & 0xffffffffu));
    out[3 * xx + 1] = clip8(static_cast<int32_t>(s01 >> 32));
    out[3 * xx + 2] = clip8(static_cast<int32_t>(s2));
  }
}

// Weights n rows, vin_row bytes apart, into one packed output row. Any pixel stride works, so this
// also serves frames with extra bytes between pixels, and it reads only three bytes per pixel.
void vertical_row_portable(const uint8_t* col0, std::ptrdiff_t vin_row,
                           std::ptrdiff_t vin_pixel, const int32_t* k, int n, int width,
                           uint8_t* out) {
  for (int xx = 0; xx < width; ++xx) {
    const uint8_t* p = col0 + static_cast<std::ptrdiff_t>(xx) * vin_pixel;
    int32_t s0 = kHalf, s1 = kHalf, s2 = kHalf;
    for (int y = 0; y < n; ++y, p += vin_row) {
      s0 += p[0] * k[y];
      s1 += p[1] * k[y];
      s2 += p[2] * k[y];
    }
    out[3 * xx] = clip8(s0);
    out[3 * xx + 1] = clip8(s1);
    out[3 * xx + 2] = clip8(s2);
  }
}

#if ZV_DETECTOR_SSE41
// SSE4.1 kernels: a pixel's three channels (and one ignored byte) widened to four 32-bit
// lanes, multiplied by the tap's weight and summed, all exact in 32-bit integers.
__attribute__((target("sse4.1"))) inline __m128i load4(const uint8_t* p) {
  int32_t v;
  // memcpy allows a read from any address; a pixel is rarely aligned to four bytes.
  std::memcpy(&v, p, 4);
  return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
}

__attribute__((target("sse4.1"))) inline __m128i load3(const uint8_t* p) {
  // Reads exactly three bytes, for the pixel that may have nothing readable behind it.
  return _mm_setr_epi32(p[0], p[1], p[2], 0);
}

__attribute__((target("sse4.1"))) inline void store3(__m128i acc, uint8_t* out) {
  // Pillow's clip: negative sums give 0, sums of 255.5 and more give 255.
  __m128i v = _mm_srai_epi32(acc, kPrecisionBits);
  // Clamped before packing because the second pack reads its 16-bit input as signed. Lanes 300, -5
  // and 17 become the bytes 255, 0 and 17; the fourth lane is never written out.
  v = _mm_min_epi32(_mm_max_epi32(v, _mm_setzero_si128()), _mm_set1_epi32(255));
  const uint32_t packed = static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(v, v), _mm_setzero_si128())));
  out[0] = static_cast<uint8_t>(packed);
  out[1] = static_cast<uint8_t>(packed >> 8);
  out[2] = static_cast<uint8_t>(packed >> 16);
}

// Output pixels [x_begin, x_end) of one packed row.
__attribute__((target("sse4.1"))) void resample_row_sse41(const uint8_t* src,
                                                          std::ptrdiff_t pixel_stride,
                                                          int src_width, const AxisTaps& t,
                                                          int x_begin, int x_end, uint8_t* out) {
  for (int xx = x_begin; xx < x_end; ++xx) {
    const int32_t* k = &t.k[static_cast<std::size_t>(xx) * t.ksize];
    const int first = t.first[xx], n = t.count[xx];
    // The step is fixed at 3 because resample_row calls this kernel for packed pixels only.
    const uint8_t* p = src + static_cast<std::ptrdiff_t>(first) * 3;
    __m128i acc = _mm_set1_epi32(kHalf);
    // Every pixel but the row's last has a readable byte after it.
    const int fast = first + n == src_width ? n - 1 : n;
    for (int x = 0; x < fast; ++x) {
      acc = _mm_add_epi32(acc, _mm_mullo_epi32(load4(p + 3 * x), _mm_set1_epi32(k[x])));
    }
    if (fast < n) {
      acc = _mm_add_epi32(acc, _mm_mullo_epi32(load3(p + 3 * fast), _mm_set1_epi32(k[fast])));
    }
    store3(acc, out + 3 * xx);
  }
  (void)pixel_stride;
}

// `col0` rows are packed pixels followed by at least one readable byte.
__attribute__((target("sse4.1"))) void vertical_row_sse41(const uint8_t* col0,
                                                          std::ptrdiff_t vin_row,
                                                          const int32_t* k, int n, int width,
                                                          uint8_t* out) {
  for (int xx = 0; xx < width; ++xx) {
    const uint8_t* p = col0 + 3 * static_cast<std::ptrdiff_t>(xx);
    __m128i acc = _mm_set1_epi32(kHalf);
    for (int y = 0; y < n; ++y, p += vin_row) {
      acc = _mm_add_epi32(acc, _mm_mullo_epi32(load4(p), _mm_set1_epi32(k[y])));
    }
    store3(acc, out + 3 * xx);
  }
}

bool has_avx2() {
  // The processor is asked once, while the cap is read on every call so that limit_kernels takes
  // effect at once. The comparison relies on KernelLevel's values rising from portable to AVX2.
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && g_kernel_cap.load(std::memory_order_relaxed) >= KernelLevel::kAvx2;
}

// Also true under the AVX2 cap, so a processor without AVX2 still gets these kernels.
bool has_sse41() {
  static const bool supported = __builtin_cpu_supports("sse4.1");
  return supported && g_kernel_cap.load(std::memory_order_relaxed) >= KernelLevel::kSse41;
}
#endif

// Horizontal pass of one row.
#if ZV_DETECTOR_SSE41
void resample_row(const uint8_t* src, std::ptrdiff_t pixel_stride, int src_width,
                  const AxisTaps& t, int out_width, uint8_t* out) {
  // Frames with any other pixel stride take the portable kernel.
  if (pixel_stride == 3 && has_sse41()) {
    resample_row_sse41(src, pixel_stride, src_width, t, 0, out_width, out);
    return;
  }
  resample_row_portable(src, pixel_stride, src_width, t, out_width, out);
}
#else
void resample_row(const uint8_t* src, std::ptrdiff_t pixel_stride, int src_width,
                  const AxisTaps& t, int out_width, uint8_t* out) {
  resample_row_portable(src, pixel_stride, src_width, t, out_width, out);
}
#endif

// Vertical pass for output row `yy` into `out` (packed 8-bit). `padded` says that a fourth
// byte after every pixel of `vin` is readable.
void vertical_row(const uint8_t* vin, std::ptrdiff_t vin_row, std::ptrdiff_t vin_pixel,
                  bool padded, const AxisTaps& tv, int yy, int row_offset, int width,
                  uint8_t* out) {
  const int32_t* k = &tv.k[static_cast<std::size_t>(yy) * tv.ksize];
  const int n = tv.count[yy];
  // `vin` may start partway down the source: if the first tap is source row 40 and row_offset is
  // 38, the reading starts at row 2 of `vin`.
  const uint8_t* col0 = vin + static_cast<std::ptrdiff_t>(tv.first[yy] - row_offset) * vin_row;
#if ZV_DETECTOR_SSE41
  if (padded && vin_pixel == 3 && has_sse41()) {
    vertical_row_sse41(col0, vin_row, k, n, width, out);
    return;
  }
#endif
  (void)padded;
  vertical_row_portable(col0, vin_row, vin_pixel, k, n, width, out);
}

}  // namespace

// Writes 3 * size * size floats to `out`, which the caller must provide. `scratch` is resized as
// needed and can be passed again to save allocations. The lambdas may capture locals by reference
// because for_row_chunks returns only when every chunk is done; they must not throw.
void fill_input_tensor(const image::ConstView& bgr, int size, float* out,
                       std::vector<uint8_t>& scratch, int threads) {
  if (bgr.channels != 3 || bgr.width <= 0 || bgr.height <= 0 || size <= 0) {
    throw std::invalid_argument("fill_input_tensor: a non-empty 3-channel image is required");
  }
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  // Indexed by source channel. For size 640 a plane has 409600 values, so blue, source channel 0,
  // starts at out + 819200.
  float* planes[3] = {out + 2 * plane, out + plane, out};  // B, G, R source order -> R, G, B
  const auto& lut = unit_scale_table();

#if ZV_DETECTOR_SSE41
  if (bgr.pixel_stride == 3 && has_avx2() && image::fast_resize_available()) {
    // Adapts for_row_chunks to the resize's callback form by adding the thread limit.
    const image::ChunkRunner run = [threads](int count, int chunk, const auto& fn) {
      for_row_chunks(count, chunk, threads, fn);
    };
    image::fast_resize_rows(
        bgr, size, size,
        [&](int y, const uint8_t* row) {
          // Each row has its own range in every plane, so rows can be finished in any order and on
          // different threads.
          const std::size_t at = static_cast<std::size_t>(y) * size;
          image::bgr_to_unit_planes(row, size, out + at, out + plane + at, out + 2 * plane + at);
        },
        scratch, run);
    return;
  }
#endif

  const bool need_h = bgr.width != size;
  const bool need_v = bgr.height != size;
  // The order of the passes matters only when both axes change size; with one axis unchanged its
  // pass is skipped below.
  if (need_h && need_v && !image::horizontal_first(bgr.width, bgr.height, size, size)) {
    // Tall frames: Pillow resamples vertically first here. The fast kernels below only do
    // the horizontal-first order, so take the shared resize and convert its result.
    scratch.resize(plane * 3);
    image::resize_bilinear(bgr, size, size, scratch.data(), std::min(threads, 4));
    // A chunk of `size` rows covers everything, so for_row_chunks makes a single chunk and the
    // conversion stays on the calling thread.
    for_row_chunks(size, size, threads, [&](int r0, int r1) {
      for (std::size_t i = static_cast<std::size_t>(r0) * size;
           i < static_cast<std::size_t>(r1) * size; ++i) {
        const uint8_t* p = scratch.data() + i * 3;
        planes[0][i] = lut[p[0]];
        planes[1][i] = lut[p[1]];
        planes[2][i] = lut[p[2]];
      }
    });
    return;
  }

  // Pillow's two-pass resample, horizontal first, then vertical.
  const AxisTaps th = axis_taps(bgr.width, size);
  const AxisTaps tv = axis_taps(bgr.height, size);
  // Rows [y_first, y_last) are all that the vertical pass reads, so the horizontal pass below
  // resamples no others.
  const int y_first = tv.first[0];
  const int y_last = tv.first[size - 1] + tv.count[size - 1];

  const uint8_t* vin = bgr.data;  // input of the vertical pass
  std::ptrdiff_t vin_row = bgr.row_stride, vin_pixel = bgr.pixel_stride;
  int row_offset = 0;  // source row that row 0 of `vin` holds
  if (need_h) {
    const int rows = need_v ? y_last - y_first : bgr.height;
    const int first = need_v ? y_first : 0;
    // One spare byte at the end lets the vertical pass read every pixel as four bytes.
    scratch.resize(static_cast<std::size_t>(rows) * size * 3 + 1);
    const double work = static_cast<double>(rows) * size * th.ksize;
    // Small jobs stay in one chunk, on the calling thread. With size 640 and ksize 5, 50 rows make
    // 160,000 steps and are not split; 100 rows make 320,000 and become 7 chunks.
    for_row_chunks(rows, work < 2.0e5 ? rows : 16, threads, [&](int r0, int r1) {
      for (int r = r0; r < r1; ++r) {
        resample_row(bgr.data + static_cast<std::ptrdiff_t>(r + first) * bgr.row_stride,
                     bgr.pixel_stride, bgr.width, th, size,
                     scratch.data() + static_cast<std::size_t>(r) * size * 3);
      }
    });
    // The vertical pass now reads the resampled rows, so `scratch` must not be resized from here
    // on.
    vin = scratch.data();
    vin_row = static_cast<std::ptrdiff_t>(size) * 3;
    vin_pixel = 3;
    row_offset = first;
  }

  const double work = static_cast<double>(size) * size * (need_v ? tv.ksize : 1);
  for_row_chunks(size, work < 2.0e5 ? size : 16, threads, [&](int r0, int r1) {
    // Each chunk has its own buffer, because chunks can run at the same time.
    std::vector<uint8_t> row_buf(static_cast<std::size_t>(size) * 3);
    for (int yy = r0; yy < r1; ++yy) {
      const std::size_t base = static_cast<std::size_t>(yy) * size;
      // With the height unchanged, rows are converted directly from `vin`, which is the caller's
      // image itself if the width is unchanged too. row_offset is 0 in both cases.
      if (!need_v) {
        const uint8_t* p = vin + static_cast<std::ptrdiff_t>(yy - row_offset) * vin_row;
        for (int xx = 0; xx < size; ++xx, p += vin_pixel) {
          planes[0][base + xx] = lut[p[0]];
          planes[1][base + xx] = lut[p[1]];
          planes[2][base + xx] = lut[p[2]];
        }
        continue;
      }
      uint8_t* row = row_buf.data();
      // need_h doubles as the padding flag: only `scratch` has the spare byte, while the caller's
      // image may end right after its last pixel.
      vertical_row(vin, vin_row, vin_pixel, need_h, tv, yy, row_offset, size, row);
      for (int xx = 0; xx < size; ++xx, row += 3) {
        planes[0][base + xx] = lut[row[0]];
        planes[1][base + xx] = lut[row[1]];
        planes[2][base + xx] = lut[row[2]];
      }
    }
  });
}

void limit_kernels(KernelLevel level) { g_kernel_cap.store(level, std::memory_order_relaxed); }

// Each row holds centre x, centre y, width, height and score, the first four as fractions of the
// image size. Further columns are ignored, fewer than five give an empty result, and the boxes
// kept stay in row order.
std::vector<PlateCandidate> decode_rows(const float* rows, std::size_t n_rows,
                                        std::size_t n_cols, float conf_thres,
                                        long long image_width, long long image_height) {
  std::vector<PlateCandidate> kept;
  if (n_cols < 5) return kept;
  const double W = static_cast<double>(image_width);
  const double H = static_cast<double>(image_height);
  // Box edges: computed in double from the single-precision row values, rounded to single,
  // then clamped into [0, limit].
  auto edge = [](float centre, float extent, double sign, double limit) {
    // Centre 0.5 and extent 0.2 on a 1000-pixel side give edges at about 400 and 600.
    const double v =
        (static_cast<double>(centre) + sign * static_cast<double>(extent) * 0.5) * limit;
    const float f = static_cast<float>(v);
    // A NaN edge passes through both clamps in this argument order and is then dropped by the size
    // tests below.
    return std::max(std::min(f, static_cast<float>(limit)), 0.0f);
  };
  for (std::size_t i = 0; i < n_rows; ++i) {
    const float* row = rows + i * n_cols;
    const float score = row[4];
    // NaN scores fail this test too, like any comparison with NaN.
    if (!(score >= conf_thres)) continue;
    PlateCandidate c;
    c.x1 = edge(row[0], row[2], -1.0, W);
    c.x2 = edge(row[0], row[2], +1.0, W);
    // Drops empty boxes too, including those wholly outside the image: centre 1.2 and width 0.2 at
    // W = 1000 give 1100 and 1300, both clamped to 1000.
    if (!(c.x2 > c.x1)) continue;
    c.y1 = edge(row[1], row[3], -1.0, H);
    c.y2 = edge(row[1], row[3], +1.0, H);
    if (!(c.y2 > c.y1)) continue;
    c.score = score;
    kept.push_back(c);
  }
  return kept;
}

// Greedy suppression: returns indices into `boxes`, best score first, and an empty list for no
// boxes. Scores must not be NaN, which would break the sort's ordering; decode_rows lets none
// through.
std::vector<int64_t> suppress_overlaps(const std::vector<PlateCandidate>& boxes,
                                       float iou_thres) {
  std::vector<int64_t> order(boxes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
  // Stable, so boxes with equal scores keep their input order and the result is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return boxes[static_cast<std::size_t>(a)].score > boxes[static_cast<std::size_t>(b)].score;
  });
  // The overlap in the array code's order of single-precision operations.
  auto overlap = [](const PlateCandidate& a, const PlateCandidate& b) {
    const float ix1 = std::max(a.x1, b.x1), iy1 = std::max(a.y1, b.y1);
    const float ix2 = std::min(a.x2, b.x2), iy2 = std::min(a.y2, b.y2);
    const float inter = std::max(ix2 - ix1, 0.0f) * std::max(iy2 - iy1, 0.0f);
    const float area = (a.x2 - a.x1) * (a.y2 - a.y1);
    const float areas = (b.x2 - b.x1) * (b.y2 - b.y1);
    const float uni = area + areas - inter;
    // Two 10 x 10 boxes shifted by 5 share 50 of 150, about 0.33. The test avoids dividing by zero
    // for boxes without area.
    return uni > 0.0f ? inter / uni : 0.0f;
  };
  std::vector<int64_t> keep;
  while (!order.empty()) {
    const int64_t i = order.front();
    keep.push_back(i);
    std::vector<int64_t> rest;
    const auto& best = boxes[static_cast<std::size_t>(i)];
    for (std::size_t j = 1; j < order.size(); ++j) {
      const int64_t other = order[j];
      // An overlap exactly at the threshold is kept. The best box is not copied to `rest`, so the
      // list shrinks each round and the loop ends.
      if (overlap(best, boxes[static_cast<std::size_t>(other)]) <= iou_thres) rest.push_back(other);
    }
    order = std::move(rest);
  }
  return keep;
}

}  // namespace zv::engine

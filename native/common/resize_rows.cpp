#include "common/resize_rows.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZV_FAST_RESIZE 1
#define ZV_AVX2 __attribute__((target("avx2")))
#else
#define ZV_FAST_RESIZE 0
#endif

namespace zv::image {
namespace {

constexpr int kBits = kResizePrecisionBits;
constexpr int kBlock = 8;  // rows per transposed block: one 32-bit lane each

#if ZV_FAST_RESIZE

// Eight rows of 16 bytes from offset `off` into 16 columns of 8 bytes at `out`.
ZV_AVX2 inline void transpose_8x16(const uint8_t* const* rows, std::size_t off, uint8_t* out) {
  __m128i r[kBlock];
#pragma GCC unroll 8
  for (int i = 0; i < kBlock; ++i) {
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + off));
  }
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpackhi_epi8(r[0], r[1]);
  const __m128i b0 = _mm_unpacklo_epi8(r[2], r[3]), b1 = _mm_unpackhi_epi8(r[2], r[3]);
  const __m128i c0 = _mm_unpacklo_epi8(r[4], r[5]), c1 = _mm_unpackhi_epi8(r[4], r[5]);
  const __m128i d0 = _mm_unpacklo_epi8(r[6], r[7]), d1 = _mm_unpackhi_epi8(r[6], r[7]);
  // Rows 0-3 and rows 4-7 of columns 0-3, 4-7, 8-11, 12-15.
  const __m128i e[4] = {_mm_unpacklo_epi16(a0, b0), _mm_unpackhi_epi16(a0, b0),
                        _mm_unpacklo_epi16(a1, b1), _mm_unpackhi_epi16(a1, b1)};
  const __m128i f[4] = {_mm_unpacklo_epi16(c0, d0), _mm_unpackhi_epi16(c0, d0),
                        _mm_unpacklo_epi16(c1, d1), _mm_unpackhi_epi16(c1, d1)};
  auto* o = reinterpret_cast<__m128i*>(out);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(o + 2 * i, _mm_unpacklo_epi32(e[i], f[i]));
    _mm_storeu_si128(o + 2 * i + 1, _mm_unpackhi_epi32(e[i], f[i]));
  }
}

// The same for 32 bytes per row: columns 0-15 come from the low 128-bit lanes, 16-31 from the
// high ones, regrouped to four consecutive columns per store.
ZV_AVX2 inline void transpose_8x32(const uint8_t* const* rows, std::size_t off, uint8_t* out) {
  __m256i r[kBlock];
#pragma GCC unroll 8
  for (int i = 0; i < kBlock; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + off));
  }
  const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpackhi_epi8(r[0], r[1]);
  const __m256i b0 = _mm256_unpacklo_epi8(r[2], r[3]), b1 = _mm256_unpackhi_epi8(r[2], r[3]);
  const __m256i c0 = _mm256_unpacklo_epi8(r[4], r[5]), c1 = _mm256_unpackhi_epi8(r[4], r[5]);
  const __m256i d0 = _mm256_unpacklo_epi8(r[6], r[7]), d1 = _mm256_unpackhi_epi8(r[6], r[7]);
  const __m256i e[4] = {_mm256_unpacklo_epi16(a0, b0), _mm256_unpackhi_epi16(a0, b0),
                        _mm256_unpacklo_epi16(a1, b1), _mm256_unpackhi_epi16(a1, b1)};
  const __m256i f[4] = {_mm256_unpacklo_epi16(c0, d0), _mm256_unpackhi_epi16(c0, d0),
                        _mm256_unpacklo_epi16(c1, d1), _mm256_unpackhi_epi16(c1, d1)};
  auto* o = reinterpret_cast<__m256i*>(out);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m256i lo = _mm256_unpacklo_epi32(e[i], f[i]);  // columns 4i, 4i+1 | 16 + the same
    const __m256i hi = _mm256_unpackhi_epi32(e[i], f[i]);  // columns 4i+2, 4i+3 | ...
    _mm256_storeu_si256(o + i, _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(o + 4 + i, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

// Eight columns of 8 bytes, at cols + offsets[i], into 8 bytes at `at` of each of the eight
// rows.
ZV_AVX2 inline void transpose_8x8(const uint8_t* cols, const int* offsets, uint8_t* const* rows,
                                  std::size_t at) {
  __m128i q[kBlock];
#pragma GCC unroll 8
  for (int i = 0; i < kBlock; ++i) {
    q[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cols + offsets[i]));
  }
  const __m128i a = _mm_unpacklo_epi8(q[0], q[1]), b = _mm_unpacklo_epi8(q[2], q[3]);
  const __m128i c = _mm_unpacklo_epi8(q[4], q[5]), d = _mm_unpacklo_epi8(q[6], q[7]);
  const __m128i e0 = _mm_unpacklo_epi16(a, b), e1 = _mm_unpackhi_epi16(a, b);
  const __m128i f0 = _mm_unpacklo_epi16(c, d), f1 = _mm_unpackhi_epi16(c, d);
  const __m128i g[4] = {_mm_unpacklo_epi32(e0, f0), _mm_unpackhi_epi32(e0, f0),
                        _mm_unpacklo_epi32(e1, f1), _mm_unpackhi_epi32(e1, f1)};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2 * i] + at), g[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[2 * i + 1] + at),
                     _mm_unpackhi_epi64(g[i], g[i]));
  }
}

// Where byte j of eight output pixels (j = 3 * pixel + channel) sits in a horizontal block's
// result: 32 bytes per pixel, 8 per channel.
constexpr std::array<int, 24> kPixelColumns = [] {
  std::array<int, 24> a{};
  for (int j = 0; j < 24; ++j) a[j] = (j / 3) * 32 + (j % 3) * 8;
  return a;
}();

// Eight 32-bit sums shifted to 8 bits, clamped to 0..255 by the saturating packs (a sum of
// non-negative terms stays below 2^31, so the shifted value is below 512).
ZV_AVX2 inline __m256i shifted(__m256i acc) { return _mm256_srai_epi32(acc, kBits); }

// Eight bytes widened to eight 32-bit lanes.
ZV_AVX2 inline __m256i load8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Eight bytes to v / 255 in single precision (a true division, as the array code does).
ZV_AVX2 inline __m256 unit8(__m128i v) {
  return _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), _mm256_set1_ps(255.0f));
}

// Horizontal pass of eight rows of `width` pixels into eight rows of out_width pixels.
// `cols` and `outcols` are the transposed blocks, reused between calls.
ZV_AVX2 void horizontal_block(const uint8_t* const* rows, int width, const ResizeTaps& t,
                              int out_width, uint8_t* const* out, std::vector<uint8_t>& cols,
                              std::vector<uint8_t>& outcols) {
  const std::size_t n = static_cast<std::size_t>(width) * 3;
  cols.resize(n * kBlock);
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) transpose_8x32(rows, j, cols.data() + j * kBlock);
  for (; j + 16 <= n; j += 16) transpose_8x16(rows, j, cols.data() + j * kBlock);
  for (; j < n; ++j) {
    for (int r = 0; r < kBlock; ++r) cols[j * kBlock + r] = rows[r][j];
  }

  // Per output pixel 32 bytes: 8 blue, 8 green, 8 red (one per row), 8 unused.
  outcols.resize(static_cast<std::size_t>(out_width) * 32);
  const __m256i half = _mm256_set1_epi32(kResizeHalf);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int xx = 0; xx < out_width; ++xx) {
    const int32_t* k = &t.k[static_cast<std::size_t>(xx) * t.ksize];
    const uint8_t* p = cols.data() + static_cast<std::size_t>(t.first[xx]) * 24;
    __m256i acc0 = half, acc1 = half, acc2 = half;
    for (int i = 0, count = t.count[xx]; i < count; ++i, p += 24) {
      const __m256i w = _mm256_set1_epi32(k[i]);
      acc0 = _mm256_add_epi32(acc0, _mm256_mullo_epi32(load8(p), w));
      acc1 = _mm256_add_epi32(acc1, _mm256_mullo_epi32(load8(p + 8), w));
      acc2 = _mm256_add_epi32(acc2, _mm256_mullo_epi32(load8(p + 16), w));
    }
    // Lanes: b0-3 g0-3 r0-3 r0-3 | b4-7 g4-7 r4-7 r4-7, in 32-bit groups; reordered to
    // b0-7 g0-7 r0-7.
    const __m256i bg = _mm256_packus_epi32(shifted(acc0), shifted(acc1));
    const __m256i rr = _mm256_packus_epi32(shifted(acc2), shifted(acc2));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(bg, rr), order);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(outcols.data() + static_cast<std::size_t>(xx) * 32), bytes);
  }

  const std::size_t m = static_cast<std::size_t>(out_width) * 3;
  std::size_t q = 0;
  for (; q + 24 <= m; q += 24) {
    const uint8_t* group = outcols.data() + q / 3 * 32;
    for (int i = 0; i < 3; ++i) transpose_8x8(group, &kPixelColumns[8 * i], out, q + 8 * i);
  }
  for (; q < m; ++q) {
    const uint8_t* col = outcols.data() + (q / 3) * 32 + (q % 3) * 8;
    for (int r = 0; r < kBlock; ++r) out[r][q] = col[r];
  }
}

// out[i] = Pillow's rounding of (half + sum over y of k[y] * rows[y][i]), for i < n.
ZV_AVX2 void vertical_bytes(const uint8_t* const* rows, const int32_t* k, int taps,
                            std::size_t n, uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(kResizeHalf);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i a0 = half, a1 = half, a2 = half, a3 = half;
    for (int y = 0; y < taps; ++y) {
      const __m256i w = _mm256_set1_epi32(k[y]);
      const uint8_t* p = rows[y] + i;
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(load8(p), w));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(load8(p + 8), w));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(load8(p + 16), w));
      a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(load8(p + 24), w));
    }
    const __m256i lo = _mm256_packus_epi32(shifted(a0), shifted(a1));
    const __m256i hi = _mm256_packus_epi32(shifted(a2), shifted(a3));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  for (; i + 8 <= n; i += 8) {
    __m256i a = half;
    for (int y = 0; y < taps; ++y) {
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(load8(rows[y] + i), _mm256_set1_epi32(k[y])));
    }
    const __m256i w = _mm256_packus_epi32(shifted(a), shifted(a));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
  }
  for (; i < n; ++i) {
    int32_t s = kResizeHalf;
    for (int y = 0; y < taps; ++y) s += rows[y][i] * k[y];
    out[i] = resize_clip8(s);
  }
}

ZV_AVX2 void bgr_to_unit_planes_avx2(const uint8_t* bgr, int pixels, float* red, float* green,
                                     float* blue) {
  // Eight pixels (24 bytes) per step: 16 bytes and 8 bytes, each channel gathered from both.
  const __m128i b_lo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g_lo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r_lo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const uint8_t* p = bgr + 3 * static_cast<std::ptrdiff_t>(x);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i b = _mm_or_si128(_mm_shuffle_epi8(lo, b_lo), _mm_shuffle_epi8(hi, b_hi));
    const __m128i g = _mm_or_si128(_mm_shuffle_epi8(lo, g_lo), _mm_shuffle_epi8(hi, g_hi));
    const __m128i r = _mm_or_si128(_mm_shuffle_epi8(lo, r_lo), _mm_shuffle_epi8(hi, r_hi));
    _mm256_storeu_ps(blue + x, unit8(b));
    _mm256_storeu_ps(green + x, unit8(g));
    _mm256_storeu_ps(red + x, unit8(r));
  }
  for (; x < pixels; ++x) {
    const uint8_t* p = bgr + 3 * static_cast<std::ptrdiff_t>(x);
    blue[x] = static_cast<float>(p[0]) / 255.0f;
    green[x] = static_cast<float>(p[1]) / 255.0f;
    red[x] = static_cast<float>(p[2]) / 255.0f;
  }
}

#endif

}  // namespace

bool fast_resize_available() {
#if ZV_FAST_RESIZE
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

void bgr_to_unit_planes(const uint8_t* bgr, int pixels, float* red, float* green, float* blue) {
#if ZV_FAST_RESIZE
  bgr_to_unit_planes_avx2(bgr, pixels, red, green, blue);
#else
  (void)bgr, (void)pixels, (void)red, (void)green, (void)blue;
#endif
}

void fast_resize_rows(const ConstView& src, int out_width, int out_height, const RowSink& sink,
                      std::vector<uint8_t>& between, const ChunkRunner& run) {
#if ZV_FAST_RESIZE
  const std::size_t in_row = static_cast<std::size_t>(src.width) * 3;
  const std::size_t out_row = static_cast<std::size_t>(out_width) * 3;
  auto src_row = [&](int y) { return src.data + static_cast<std::ptrdiff_t>(y) * src.row_stride; };
  const bool need_h = src.width != out_width;
  const bool need_v = src.height != out_height;
  if (!need_h && !need_v) {
    for (int y = 0; y < out_height; ++y) sink(y, src_row(y));
    return;
  }

  // Where a pass puts a finished row: into the image between the passes, or to the sink
  // through a row buffer of the pass.
  struct ToImage {
    uint8_t* base;
    std::size_t stride;
    uint8_t* target(int y, uint8_t*) const { return base + static_cast<std::size_t>(y) * stride; }
    void done(int, const uint8_t*) const {}
  };
  struct ToSink {
    const RowSink& sink;
    uint8_t* target(int, uint8_t* local) const { return local; }
    void done(int y, const uint8_t* row) const { sink(y, row); }
  };

  // Vertical pass of every output row of `taps`, reading rows through row_at.
  auto vertical = [&](const ResizeTaps& taps, auto row_at, std::size_t bytes, auto emit) {
    run(static_cast<int>(taps.first.size()), 16, [&](int y0, int y1) {
      std::vector<uint8_t> line(bytes);
      std::vector<const uint8_t*> rows(static_cast<std::size_t>(taps.ksize));
      for (int yy = y0; yy < y1; ++yy) {
        const int n = taps.count[yy];
        for (int y = 0; y < n; ++y) rows[y] = row_at(taps.first[yy] + y);
        uint8_t* out = emit.target(yy, line.data());
        vertical_bytes(rows.data(), &taps.k[static_cast<std::size_t>(yy) * taps.ksize], n,
                       bytes, out);
        emit.done(yy, out);
      }
    });
  };
  // Horizontal pass of `count` rows read through row_at, in blocks of eight; a block short of
  // rows repeats its last one and drops the repeats' results.
  auto horizontal = [&](const ResizeTaps& taps, auto row_at, int count, auto emit) {
    const int blocks = (count + kBlock - 1) / kBlock;
    run(blocks, 2, [&](int b0, int b1) {
      std::vector<uint8_t> cols, outcols, lines(out_row * kBlock);
      for (int b = b0; b < b1; ++b) {
        const uint8_t* in[kBlock];
        uint8_t* out[kBlock];
        const int r0 = b * kBlock, n = std::min(kBlock, count - r0);
        for (int r = 0; r < kBlock; ++r) {
          uint8_t* local = lines.data() + static_cast<std::size_t>(r) * out_row;
          in[r] = row_at(r0 + std::min(r, n - 1));
          out[r] = r < n ? emit.target(r0 + r, local) : local;
        }
        horizontal_block(in, src.width, taps, out_width, out, cols, outcols);
        for (int r = 0; r < n; ++r) emit.done(r0 + r, out[r]);
      }
    });
  };

  const ToSink to_sink{sink};
  if (!need_v) {
    horizontal(bilinear_taps(src.width, out_width), src_row, src.height, to_sink);
    return;
  }
  const ResizeTaps tv = bilinear_taps(src.height, out_height);
  if (!need_h) {
    vertical(tv, src_row, in_row, to_sink);
    return;
  }
  const ResizeTaps th = bilinear_taps(src.width, out_width);
  if (horizontal_first(src.width, src.height, out_width, out_height)) {
    // Only the source rows the vertical pass reads go through the horizontal pass.
    const int y_first = tv.first.front();
    const int rows = tv.first.back() + tv.count.back() - y_first;
    between.resize(static_cast<std::size_t>(rows) * out_row);
    horizontal(th, [&](int r) { return src_row(y_first + r); }, rows,
               ToImage{between.data(), out_row});
    auto between_row = [&](int y) {
      return between.data() + static_cast<std::size_t>(y - y_first) * out_row;
    };
    vertical(tv, between_row, out_row, to_sink);
  } else {
    between.resize(static_cast<std::size_t>(out_height) * in_row);
    vertical(tv, src_row, in_row, ToImage{between.data(), in_row});
    horizontal(th, [&](int r) { return between.data() + static_cast<std::size_t>(r) * in_row; },
               out_height, to_sink);
  }
#else
  (void)src, (void)out_width, (void)out_height, (void)sink, (void)between, (void)run;
#endif
}

}  // namespace zv::image

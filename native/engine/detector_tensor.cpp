#include "engine/detector_tensor.h"

#include <algorithm>
#include <array>

namespace zv::engine {
namespace {

// v / 255 for every 8-bit value, computed once in single precision exactly as the division
// would give it.
const std::array<float, 256>& unit_scale_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
    return t;
  }();
  return table;
}

// Box edges: computed in double from the single-precision row values, rounded to single, then
// clamped into [0, limit].
float edge(float centre, float extent, double sign, double limit) {
  const double v = (static_cast<double>(centre) + sign * static_cast<double>(extent) * 0.5) * limit;
  const float f = static_cast<float>(v);
  const float lim = static_cast<float>(limit);
  return std::max(std::min(f, lim), 0.0f);
}

}  // namespace

void fill_input_tensor(const image::ConstView& bgr, int size, float* out,
                       std::vector<uint8_t>& scratch) {
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  scratch.resize(plane * 3);
  image::resize_bilinear(bgr, size, size, scratch.data());
  const auto& lut = unit_scale_table();
  float* r = out;
  float* g = out + plane;
  float* b = out + 2 * plane;
  const uint8_t* px = scratch.data();
  for (std::size_t i = 0; i < plane; ++i, px += 3) {
    b[i] = lut[px[0]];
    g[i] = lut[px[1]];
    r[i] = lut[px[2]];
  }
}

std::vector<PlateCandidate> decode_rows(const float* rows, std::size_t n_rows,
                                        std::size_t n_cols, float conf_thres,
                                        long long image_width, long long image_height) {
  std::vector<PlateCandidate> kept;
  if (n_cols < 5) return kept;
  const double W = static_cast<double>(image_width);
  const double H = static_cast<double>(image_height);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const float* row = rows + i * n_cols;
    const float score = row[4];
    // NaN scores fail this test too, like any comparison with NaN.
    if (!(score >= conf_thres)) continue;
    PlateCandidate c;
    c.x1 = edge(row[0], row[2], -1.0, W);
    c.x2 = edge(row[0], row[2], +1.0, W);
    if (!(c.x2 > c.x1)) continue;
    c.y1 = edge(row[1], row[3], -1.0, H);
    c.y2 = edge(row[1], row[3], +1.0, H);
    if (!(c.y2 > c.y1)) continue;
    c.score = score;
    kept.push_back(c);
  }
  return kept;
}

}  // namespace zv::engine

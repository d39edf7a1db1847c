#pragma once
// The detector's native hot paths: building the network input from a blue-green-red frame and
// turning the network's candidate rows into plate boxes. Plain C++, no Python: callers run them
// with the GIL released.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/image.h"

namespace zv::engine {

// Stretches `bgr` (3 channels) to size x size with Pillow's bilinear filter and writes the
// 1 x 3 x size x size input: planes red, green, blue, each value v / 255 in single precision.
// `scratch` is reused between calls to hold the resized 8-bit frame. At most `threads`
// threads share the work, the caller included.
void fill_input_tensor(const image::ConstView& bgr, int size, float* out,
                       std::vector<uint8_t>& scratch, int threads);

// The most capable resize kernels the machine may use; the best the CPU supports is chosen
// among them. Lowering the cap lets tests run the kernels that other machines use.
enum class KernelLevel { kPortable = 0, kSse41 = 1, kAvx2 = 2 };
void limit_kernels(KernelLevel level);

struct PlateCandidate {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float score = 0;
};

// Greedy non-maximum suppression of `boxes`, computed as zentrova_anpr.utils.nms computes it
// (single precision throughout): indices of the kept boxes, best score first, equal scores in
// input order; a box whose overlap with a kept one is at most `iou_thres` stays.
std::vector<int64_t> suppress_overlaps(const std::vector<PlateCandidate>& boxes, float iou_thres);

// Decodes `n_rows` rows of `n_cols` (>= 5) float values, each cx, cy, w, h, score as fractions
// of the image, into pixel boxes of an image_width x image_height frame. Rows below
// `conf_thres`, and rows whose box is empty once clamped to the frame, are dropped.
std::vector<PlateCandidate> decode_rows(const float* rows, std::size_t n_rows,
                                        std::size_t n_cols, float conf_thres,
                                        long long image_width, long long image_height);

}  // namespace zv::engine

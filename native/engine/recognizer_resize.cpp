#include "engine/recognizer_resize.h"

namespace zv::engine {

bool pillow_horizontal_first(int in_width, int in_height, int out_width, int out_height) {
  const long long dh = static_cast<long long>(in_height) - out_height;
  const long long dw = static_cast<long long>(in_width) - out_width;
  return !(dh > 0 && dh > dw * 2);
}

void resize_bilinear_pillow(const zv::image::ConstView& src, int out_width, int out_height,
                            uint8_t* dst, std::vector<uint8_t>& scratch) {
  const bool both = src.width != out_width && src.height != out_height;
  if (!both || pillow_horizontal_first(src.width, src.height, out_width, out_height)) {
    zv::image::resize_bilinear(src, out_width, out_height, dst, 1);
    return;
  }
  // Vertical pass over full rows, then the horizontal pass on its 8-bit result.
  scratch.resize(static_cast<size_t>(src.width) * out_height * src.channels);
  zv::image::resize_bilinear(src, src.width, out_height, scratch.data(), 1);
  zv::image::ConstView mid;
  mid.data = scratch.data();
  mid.width = src.width;
  mid.height = out_height;
  mid.channels = src.channels;
  mid.pixel_stride = src.channels;
  mid.row_stride = static_cast<std::ptrdiff_t>(src.width) * src.channels;
  zv::image::resize_bilinear(mid, out_width, out_height, dst, 1);
}

}  // namespace zv::engine

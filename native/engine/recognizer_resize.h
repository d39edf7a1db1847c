#pragma once
// Bilinear resize with the pass order Pillow (13 and later) uses. Pillow runs the vertical pass
// first when the height shrinks by more than twice as many pixels as the width does; the two
// orders round their 8-bit intermediate differently, so matching Pillow needs the same order.
// Each single-axis pass is the shared Pillow-exact resize.

#include <cstdint>
#include <vector>

#include "common/image.h"

namespace zv::engine {

// True when Pillow resizes `in` to `out` with the horizontal pass first.
bool pillow_horizontal_first(int in_width, int in_height, int out_width, int out_height);

// `dst` is packed out_height x out_width x channels; `scratch` holds the intermediate image of
// the vertical-first order.
void resize_bilinear_pillow(const zv::image::ConstView& src, int out_width, int out_height,
                            uint8_t* dst, std::vector<uint8_t>& scratch);

}  // namespace zv::engine

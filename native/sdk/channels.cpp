/*
 * Swaps the outer bytes of each pixel in one pass, leaving the middle byte.
 */
#include "sdk/channels.h"

namespace zv::sdk {

void reverse_channels3(const uint8_t* src, uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
}

}  // namespace zv::sdk

#pragma once
// Channel order flips of packed 8-bit three-channel images (red-green-blue <-> blue-green-red).
// Plain memory work: callers run it with the GIL released.

#include <cstddef>
#include <cstdint>

namespace zv::sdk {

// dst[i] = src[i] with the first and third byte of every 3-byte pixel swapped. `src` and `dst`
// must not overlap.
void reverse_channels3(const uint8_t* src, uint8_t* dst, std::size_t pixels);

}  // namespace zv::sdk

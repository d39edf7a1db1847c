#pragma once
// The thumbnail of a stored detection, made without the GIL: the image library's
// `resize(size, LANCZOS, reducing_gap=1.0)` reproduced step by step (a box reduction by whole
// factors, then its two-pass Lanczos filter, common/image.h), so the pixels are the library's
// own while no Python object is touched.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/pil_pixels.h"

namespace zv::server {

// An allocator that leaves new elements uninitialised: every pixel buffer here is written whole
// before it is read, so zero-filling megabytes first would only cost time.
template <typename T>
struct Uninitialised : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <typename U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Packed RGB pixels, three bytes each, rows without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t, Uninitialised<std::uint8_t>> data;
};

// `src` (RGB or RGBX) resized to width x height as described above. Needs no GIL.
RgbImage lanczos_thumbnail(const ::zv::py::Pixels& src, int width, int height);

}  // namespace zv::server

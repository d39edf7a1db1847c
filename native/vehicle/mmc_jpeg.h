#pragma once
// Frame preparation for the cloud service: whatever the caller hands to `enrich` becomes the
// JPEG bytes of the request's image part, long side capped and size kept within the budget.

#include <pybind11/pybind11.h>

#include <cstddef>

namespace zv::vehicle {

namespace py = pybind11;

inline constexpr std::size_t kRawMaxBytes = 5242880;  // byte strings up to this pass unchanged
inline constexpr int kMaxSide = 640;
inline constexpr int kJpegQuality = 70;
inline constexpr int kJpegMinQuality = 35;
inline constexpr std::size_t kJpegMaxBytes = 204800;

// `_to_jpeg_bytes(image)`: never raises for ordinary errors; failure gives b"". Every encoding
// goes through `owner._jpeg_encode`, looked up at call time.
py::bytes to_jpeg_bytes(const py::object& owner, const py::object& image);

// `_jpeg_encode(pil_img, quality)`: baseline JPEG at that quality, library defaults otherwise.
py::bytes jpeg_encode(const py::object& pil_img, const py::object& quality);

}  // namespace zv::vehicle

#pragma once
// The three SDK entry points: argument layouts, image conversion to the pipeline's
// blue-green-red array, then the pipeline run.

#include <pybind11/pybind11.h>

namespace zv::sdk {

namespace pyb = pybind11;

// What the second argument must be for the (detector, image, ...) layout.
enum class ImageKind { Array, PilImage, Path };

bool is_detector(const pyb::handle& obj);   // not None and has `detector`
bool is_recogniser(const pyb::handle& obj);  // not None and has `predict`

// (detector or None, recogniser or None, image, client or None) for the entry point's four
// arguments. Raises TypeError when the first is neither model.
pyb::tuple resolve_args(ImageKind kind, const pyb::object& a, const pyb::object& b,
                        const pyb::object& c, const pyb::object& d);

// New contiguous array with the last axis reversed (red-green-blue -> blue-green-red). Packed
// 8-bit three-channel arrays are flipped here with the GIL released; anything else goes
// through NumPy.
pyb::object reversed_channels(const pyb::object& array);

pyb::dict from_cv2(const pyb::object& a, const pyb::object& b, const pyb::object& c,
                   const pyb::object& d);
pyb::dict from_pil(const pyb::object& a, const pyb::object& b, const pyb::object& c,
                   const pyb::object& d);
pyb::dict from_image_file(const pyb::object& a, const pyb::object& b, const pyb::object& c,
                          const pyb::object& d);

}  // namespace zv::sdk

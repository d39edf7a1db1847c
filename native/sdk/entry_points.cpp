#include "sdk/entry_points.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <exception>
#include <optional>

#include "common/pil_orient.h"
#include "common/pil_pixels.h"
#include "common/pyutil.h"
#include "sdk/channels.h"
#include "sdk/pipeline.h"
#include "sdk/pyops.h"

namespace zv::sdk {

namespace {

bool passes_image_test(ImageKind kind, const pyb::handle& obj) {
  switch (kind) {
    case ImageKind::Array:
      return pyb::isinstance(obj, pyb::module_::import("numpy").attr("ndarray"));
    case ImageKind::PilImage:
      return pyb::isinstance(obj, pyb::module_::import("PIL.Image").attr("Image"));
    case ImageKind::Path:
      return pyb::isinstance<pyb::str>(obj);
  }
  return false;
}

pyb::dict run(const pyb::tuple& resolved, const pyb::object& image) {
  return run_pipeline(resolved[0], resolved[1], image, resolved[3]);
}

pyb::object rgb_to_bgr(pyb::object rgb_image) {
  // An RGB image is read where Pillow keeps it, without the copy numpy.asarray makes.
  if (std::optional<zv::py::Pixels> px = zv::py::rgb_pixels(rgb_image)) return zv::py::bgr_array(*px);
  pyb::object rgb = pyb::module_::import("numpy").attr("asarray")(rgb_image);
  return reversed_channels(rgb);
}

// The PIL entry reads Pillow images only; anything else (None, an array meant for the cv2
// entry) is named in a TypeError rather than failing later on a missing attribute.
void check_pil_image(const pyb::tuple& resolved) {
  pyb::object image = resolved[2];
  if (passes_image_test(ImageKind::PilImage, image)) return;
  // After a detector, an image that fails the test was taken as the recogniser: name that one.
  pyb::object culprit = image;
  if (image.is_none() && !resolved[1].is_none() && !is_recogniser(resolved[1])) {
    culprit = resolved[1];
  }
  std::string message = "Expected a PIL image, got " + type_name(culprit);
  if (passes_image_test(ImageKind::Array, culprit)) {
    message += " (use zentrova_anpr_from_cv2 for arrays)";
  }
  raise(PyExc_TypeError, message);
}

// "Failed to load image '<path>': <reason>", the reason being the error that stopped the load.
std::string load_failure(const pyb::object& path, const pyb::object& error) {
  std::string reason = pyb::str(error).cast<std::string>();
  if (reason.empty()) reason = type_name(error);
  return "Failed to load image " + pyb::repr(path).cast<std::string>() + ": " + reason;
}

}  // namespace

bool is_detector(const pyb::handle& obj) { return !obj.is_none() && has_attr(obj, "detector"); }

bool is_recogniser(const pyb::handle& obj) { return !obj.is_none() && has_attr(obj, "predict"); }

pyb::tuple resolve_args(ImageKind kind, const pyb::object& a, const pyb::object& b,
                        const pyb::object& c, const pyb::object& d) {
  // A model with both operations counts as a detector.
  if (is_detector(a)) {
    if (passes_image_test(kind, b)) return pyb::make_tuple(a, pyb::none(), b, c);
    return pyb::make_tuple(a, b, c, d);
  }
  if (is_recogniser(a)) return pyb::make_tuple(pyb::none(), a, b, c);
  raise(PyExc_TypeError, "First arg must be a detector or OCR model");
}

pyb::object reversed_channels(const pyb::object& array) {
  using u8array = pyb::array_t<uint8_t>;
  if (pyb::isinstance<u8array>(array)) {
    auto src = pyb::reinterpret_borrow<u8array>(array);
    const bool packed = src.ndim() == 3 && src.shape(2) == 3 &&
                        (src.flags() & pyb::array::c_style) == pyb::array::c_style;
    if (packed) {
      const Py_ssize_t height = src.shape(0), width = src.shape(1);
      u8array out({height, width, Py_ssize_t{3}});
      const uint8_t* from = src.data();
      uint8_t* to = out.mutable_data();
      {
        pyb::gil_scoped_release release;
        reverse_channels3(from, to, static_cast<size_t>(height) * static_cast<size_t>(width));
      }
      return out;
    }
  }
  pyb::module_ np = pyb::module_::import("numpy");
  pyb::object ellipsis = pyb::reinterpret_borrow<pyb::object>(Py_Ellipsis);
  pyb::object flip = pyb::reinterpret_steal<pyb::object>(PySlice_New(nullptr, nullptr,
                                                                     pyb::int_(-1).ptr()));
  return np.attr("ascontiguousarray")(array[pyb::make_tuple(ellipsis, flip)]);
}

pyb::dict from_cv2(const pyb::object& a, const pyb::object& b, const pyb::object& c,
                   const pyb::object& d) {
  pyb::tuple resolved = resolve_args(ImageKind::Array, a, b, c, d);
  // The caller's array goes through untouched and uncopied (views included), once it is known
  // to be one the models can read.
  check_image(resolved[2], resolved[0].is_none());
  return run(resolved, resolved[2]);
}

pyb::dict from_pil(const pyb::object& a, const pyb::object& b, const pyb::object& c,
                   const pyb::object& d) {
  pyb::tuple resolved = resolve_args(ImageKind::PilImage, a, b, c, d);
  pyb::object image = resolved[2];
  check_pil_image(resolved);
  return run(resolved, rgb_to_bgr(zv::py::as_rgb(image)));
}

pyb::dict from_image_file(const pyb::object& a, const pyb::object& b, const pyb::object& c,
                          const pyb::object& d) {
  pyb::tuple resolved = resolve_args(ImageKind::Path, a, b, c, d);
  pyb::object bgr;
  try {
    pyb::object opened = pyb::module_::import("PIL.Image").attr("open")(resolved[2]);
    pyb::object rgb;
    try {
      // A phone photo taken on its side reads like the upright one.
      rgb = zv::py::as_rgb(zv::py::upright(opened));
      // Read before the file is closed: an RGB image is the opened one itself.
      bgr = rgb_to_bgr(rgb);
    } catch (...) {
      opened.attr("close")();
      throw;
    }
    // Release the file now rather than when the image object happens to be collected.
    opened.attr("close")();
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    zv::py::raise_unchained(PyExc_ValueError, load_failure(resolved[2], e.value()));
  } catch (std::exception& e) {
    zv::py::raise_unchained(PyExc_ValueError,
                            "Failed to load image " + pyb::repr(resolved[2]).cast<std::string>() +
                                ": " + e.what());
  }
  return run(resolved, bgr);
}

}  // namespace zv::sdk

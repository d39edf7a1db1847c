/*
 * Turns byte strings, PIL images or arrays into image bytes by trying ever stronger reductions:
 * cap the long side, lower the quality, then shrink the picture. prepare does the work and stops
 * at the first encoding within the budget; to_jpeg_bytes wraps it and turns ordinary failures into
 * empty bytes.
 */
#include "vehicle/mmc_jpeg.h"

#include <algorithm>
#include <cmath>

namespace zv::vehicle {

namespace {

std::size_t byte_len(const py::handle& b) { return static_cast<std::size_t>(py::len(b)); }

py::object lanczos(const py::module_& image_mod) {
  return image_mod.attr("Resampling").attr("LANCZOS");
}

// The whole ladder; any Python error escapes to the caller's guard.
py::bytes prepare(const py::object& owner, const py::object& image) {
  py::module_ image_mod = py::module_::import("PIL.Image");
  py::object pil;
  if (PyBytes_Check(image.ptr())) {
    // Returned without being opened, so the steps below do not apply to these bytes.
    if (byte_len(image) <= kRawMaxBytes) return py::reinterpret_borrow<py::bytes>(image);
    py::object stream = py::module_::import("io").attr("BytesIO")(image);
    pil = image_mod.attr("open")(stream);
  } else if (py::hasattr(image, "save")) {
    pil = image;
  } else if (py::hasattr(image, "shape")) {
    py::object arr = image;
    py::object shape = image.attr("shape");
    // Only arrays with exactly three channels are reversed; grey or four-channel ones keep their
    // order.
    if (image.attr("ndim").cast<long>() == 3 && py::int_(shape[py::int_(2)]).cast<long>() == 3) {
      // Blue-green-red to red-green-blue as a reversed view; the caller's array stays as it is.
      py::slice rev(py::none(), py::none(), py::int_(-1));
      arr = image[py::make_tuple(py::ellipsis(), rev)];
    }
    pil = image_mod.attr("fromarray")(arr);
  } else {
    return py::bytes("", 0);
  }

  if (py::str(pil.attr("mode")).cast<std::string>() != "RGB") pil = pil.attr("convert")("RGB");

  auto size_of = [](const py::object& img) {
    py::tuple sz = img.attr("size");
    return std::pair<long, long>(sz[0].cast<long>(), sz[1].cast<long>());
  };
  auto [w, h] = size_of(pil);
  if (std::max(w, h) > kMaxSide) {
    // A 1280x720 picture gives ratio 0.5 and becomes 640x360; fractions are cut off.
    double ratio = 640.0 / static_cast<double>(std::max(w, h));
    long nw = static_cast<long>(static_cast<double>(w) * ratio);
    long nh = static_cast<long>(static_cast<double>(h) * ratio);
    pil = pil.attr("resize")(py::make_tuple(nw, nh), lanczos(image_mod));
  }

  py::object encode = owner.attr("_jpeg_encode");
  py::object result = encode(pil, kJpegQuality);
  if (byte_len(result) <= kJpegMaxBytes) return result;

  int lo = kJpegMinQuality;
  int hi = kJpegQuality;
  // Gives best a value even if no trial fits. The binary search over 35 to 70 starts at 52, then
  // tries 61 if that fits or 43 if not. It ends at the highest fitting quality, provided size
  // grows with quality.
  py::object best = encode(pil, kJpegMinQuality);
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    py::object trial = encode(pil, mid);
    if (byte_len(trial) <= kJpegMaxBytes) {
      best = trial;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (byte_len(best) <= kJpegMaxBytes) return best;

  // File size goes roughly with area, so each side shrinks by the square root, with 0.9 as margin.
  // For 320000 bytes the ratio is 0.8 * 0.9 = 0.72, and 640x360 becomes 460x259.
  double ratio = std::sqrt(static_cast<double>(kJpegMaxBytes) /
                           static_cast<double>(std::max<std::size_t>(byte_len(best), 1))) *
                 0.9;
  std::tie(w, h) = size_of(pil);
  long nw = std::max<long>(1, static_cast<long>(static_cast<double>(w) * ratio));
  long nh = std::max<long>(1, static_cast<long>(static_cast<double>(h) * ratio));
  pil = pil.attr("resize")(py::make_tuple(nw, nh), lanczos(image_mod));
  result = encode(pil, kJpegQuality);
  if (byte_len(result) <= kJpegMaxBytes) return result;
  return encode(pil, kJpegMinQuality);
}

}  // namespace

py::bytes to_jpeg_bytes(const py::object& owner, const py::object& image) {
  try {
    return prepare(owner, image);
  } catch (py::error_already_set& e) {
    // Interrupts go on to the caller; the C++ exceptions caught below also end in empty bytes.
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const py::cast_error&) {
  } catch (const std::exception&) {
  }
  return py::bytes("", 0);
}

py::bytes jpeg_encode(const py::object& pil_img, const py::object& quality) {
  py::object buf = py::module_::import("io").attr("BytesIO")();
  // The format must be named, since a memory stream has no file extension to infer it from.
  pil_img.attr("save")(buf, "JPEG", py::arg("quality") = quality);
  return buf.attr("getvalue")();
}

}  // namespace zv::vehicle

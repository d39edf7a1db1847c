#include "common/pil_orient.h"

#include <string>

namespace zv::py {

namespace {
constexpr int kOrientationTag = 0x0112;
}

pyb::object upright(pyb::object image) {
  // The pixels first, and their errors with them: reading the EXIF of a PNG decodes the whole
  // image, and a broken stream that failed there would be swallowed below and leave the
  // half-decoded (black) pixels for the next load to hand out as if they were good.
  image.attr("load")();
  long orientation = 1;
  try {
    pyb::object exif = image.attr("getexif")();
    pyb::object tag = exif.attr("get")(kOrientationTag);
    if (!tag.is_none()) orientation = tag.cast<long>();
  } catch (pyb::error_already_set& e) {
    // A broken EXIF block says nothing about the turn; the pixels were decoded above.
    if (!e.matches(PyExc_Exception)) throw;
    return image;
  } catch (const pyb::cast_error&) {
    return image;
  }
  if (orientation < 2 || orientation > 8) return image;
  return pyb::module_::import("PIL.ImageOps").attr("exif_transpose")(image);
}

}  // namespace zv::py

namespace zv::py {

pyb::object as_rgb(pyb::object image) {
  const std::string mode = pyb::str(image.attr("mode")).cast<std::string>();
  if (mode == "RGB") return image;
  if (mode.rfind("I;16", 0) == 0) {
    // 16-bit grey: converting straight to RGB clips every value above 255 to white. Scaled to
    // 8 bits (65535 to 255, to the nearest step) it reads as the 8-bit image would.
    pyb::module_ np = pyb::module_::import("numpy");
    pyb::object wide = np.attr("asarray")(image).attr("astype")(np.attr("uint32"));
    pyb::object eight = ((wide * pyb::int_(255) + pyb::int_(32767)).attr("__floordiv__")(
                             pyb::int_(65535)))
                            .attr("astype")(np.attr("uint8"));
    return pyb::module_::import("PIL.Image").attr("fromarray")(eight).attr("convert")("RGB");
  }
  return image.attr("convert")("RGB");
}

}  // namespace zv::py

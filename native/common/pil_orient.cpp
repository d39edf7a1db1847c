#include "common/pil_orient.h"

namespace zv::py {

namespace {
constexpr int kOrientationTag = 0x0112;
}

pyb::object upright(pyb::object image) {
  long orientation = 1;
  try {
    pyb::object exif = image.attr("getexif")();
    pyb::object tag = exif.attr("get")(kOrientationTag);
    if (!tag.is_none()) orientation = tag.cast<long>();
  } catch (pyb::error_already_set& e) {
    // A broken EXIF block says nothing about the turn; the pixels are still good.
    if (!e.matches(PyExc_Exception)) throw;
    return image;
  } catch (const pyb::cast_error&) {
    return image;
  }
  if (orientation < 2 || orientation > 8) return image;
  return pyb::module_::import("PIL.ImageOps").attr("exif_transpose")(image);
}

}  // namespace zv::py

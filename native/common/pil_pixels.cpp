/*
 * Gives native code a view of an RGB Pillow image and can turn that view into a BGR array.
 * rgb_pixels first asks for an Arrow export, which arrow_rgbx accepts only in one exact layout,
 * and otherwise packs the image with tobytes. Either way the result holds the Python object that
 * owns the memory, so readers must go by `stride` and `channels` and not assume three bytes a
 * pixel.
 */
#include "common/pil_pixels.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace zv::py {

namespace {

// The Arrow C data interface (a fixed ABI): what a Pillow image exports through
// `__arrow_c_array__`. RGB images come as fixed-size lists of 4 bytes per pixel (R, G, B and a
// padding byte) over one child array of bytes.
struct ArrowSchema {
  // The order and types of the fields in both structs are the ABI; changing them would make every
  // read below hit the wrong memory.
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

// The RGBX bytes of an exported RGB image when the export is one plain block of w * h pixels.
const unsigned char* arrow_rgbx(const pyb::object& capsules, int width, int height) {
  pyb::tuple pair = pyb::reinterpret_borrow<pyb::tuple>(capsules);
  if (pair.size() != 2) return nullptr;
  // A capsule of another name gives null with a Python error already set, which the throw passes
  // on.
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(pair[0].ptr(), "arrow_schema"));
  if (schema == nullptr) throw pyb::error_already_set();
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(pair[1].ptr(), "arrow_array"));
  if (array == nullptr) throw pyb::error_already_set();
  // Widened before multiplying: 50000 x 50000 is 2.5 billion, too much for a 32-bit int.
  const int64_t pixels = int64_t{width} * height;
  // A null release callback marks a structure already released, whose other fields must not be
  // used.
  if (schema->release == nullptr || array->release == nullptr) return nullptr;
  // "+w:4" is a fixed-size list of four and "C" an unsigned byte. The child count is tested before
  // children[0] is touched.
  if (schema->format == nullptr || std::strcmp(schema->format, "+w:4") != 0 ||
      schema->n_children != 1 || schema->children[0]->format == nullptr ||
      std::strcmp(schema->children[0]->format, "C") != 0) {
    return nullptr;
  }
  if (array->length != pixels || array->offset != 0 || array->null_count != 0 ||
      array->n_children != 1) {
    return nullptr;
  }
  const ArrowArray* bytes = array->children[0];
  // The child counts bytes, not pixels: 640 x 480 gives 307200 lists and 1228800 bytes. Buffer 0
  // is the validity bitmap and buffer 1 the values.
  if (bytes->length != 4 * pixels || bytes->offset != 0 || bytes->null_count != 0 ||
      bytes->n_buffers != 2 || bytes->buffers[1] == nullptr) {
    return nullptr;
  }
  return static_cast<const unsigned char*>(bytes->buffers[1]);
}

}  // namespace

// The stride stays that of the full image, so rows of the region are not adjacent. With stride 400
// and 4 channels, left 10 and top 2 start at byte 840. Copying `owner` touches a reference count,
// so hold the GIL.
Pixels Pixels::region(int left, int top, int right, int bottom) const {
  Pixels out = *this;
  out.data = data + static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(left) * channels;
  out.width = right - left;
  out.height = bottom - top;
  return out;
}

std::optional<Pixels> rgb_pixels(pyb::handle img) {
  if (!pyb::hasattr(img, "mode") || !pyb::hasattr(img, "size")) return std::nullopt;
  pyb::object mode = img.attr("mode");
  if (!pyb::isinstance<pyb::str>(mode) || mode.cast<std::string>() != "RGB") return std::nullopt;
  pyb::tuple size = img.attr("size");
  Pixels px;
  px.width = size[0].cast<int>();
  px.height = size[1].cast<int>();
  if (pyb::hasattr(img, "__arrow_c_array__")) {
    try {
      pyb::object capsules = img.attr("__arrow_c_array__")();
      if (const unsigned char* data = arrow_rgbx(capsules, px.width, px.height)) {
        px.data = data;
        px.channels = 4;
        px.stride = static_cast<std::size_t>(px.width) * 4;
        // The capsules own the exported memory; without this reference `data` would dangle on
        // return.
        px.owner = std::move(capsules);
        return px;
      }
    } catch (pyb::error_already_set& e) {
      // An image held in several blocks is not exported in one piece: it is copied below.
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  pyb::bytes packed = img.attr("tobytes")();
  px.data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(packed.ptr()));
  // Guards later reads against a size that does not match: 640 x 480 must give 921600 bytes.
  if (static_cast<std::size_t>(PyBytes_GET_SIZE(packed.ptr())) !=
      static_cast<std::size_t>(px.width) * px.height * 3) {
    return std::nullopt;
  }
  px.channels = 3;
  px.stride = static_cast<std::size_t>(px.width) * 3;
  px.owner = std::move(packed);
  return px;
}

pyb::array_t<uint8_t> bgr_array(const Pixels& px) {
  pyb::array_t<uint8_t> out({static_cast<pyb::ssize_t>(px.height),
                             static_cast<pyb::ssize_t>(px.width), pyb::ssize_t{3}});
  unsigned char* dst = out.mutable_data();
  {
    // The array was allocated and its pointer taken while the GIL was held; the loop touches only
    // raw memory.
    pyb::gil_scoped_release nogil;
    for (int y = 0; y < px.height; ++y) {
      // The source restarts at each row by its stride, while `dst` just runs on, since the new
      // array has no gaps between rows.
      const unsigned char* s = px.data + static_cast<std::size_t>(y) * px.stride;
      for (int x = 0; x < px.width; ++x, s += px.channels, dst += 3) {
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
      }
    }
  }
  return out;
}

}  // namespace zv::py

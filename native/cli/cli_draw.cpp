/*
 * Draws plate records onto a copy of a blue-green-red image and picks the label font. Pillow works
 * in red-green-blue, so the copy has its channels reversed on the way in and again on the way out.
 * In between, each record gets a frame, then a filled band, then the label text on that band, an
 * order that keeps the text visible.
 */
#include "cli/cli_draw.h"

#include <array>
#include <string>

#include "cli/cli_support.h"

namespace zv::cli::entry {

namespace {

constexpr int kFontSize = 16;
constexpr int kBoxWidth = 2;
constexpr int kLabelGap = 10;  // between the box's top edge and the label's baseline
constexpr int kBandPad = 5;    // band above the text and below the baseline

py::tuple green() { return py::make_tuple(0, 255, 0); }
py::tuple black() { return py::make_tuple(0, 0, 0); }

// Order matters: get_cli_font returns the first path that loads. Any system other than Windows or
// Darwin gets the Linux paths.
std::array<const char*, 2> font_candidates(const std::string& system) {
  if (system == "Windows") return {"C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/consola.ttf"};
  if (system == "Darwin") {
    return {"/System/Library/Fonts/Helvetica.ttc", "/System/Library/Fonts/SFNSMono.ttf"};
  }
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
          "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"};
}

// The ellipsis leaves rows and columns alone and reverses the last axis only, so applying this
// twice restores the order. The reversed view has a negative stride, hence the contiguous copy.
py::object channels_reversed(const py::object& array) {
  py::object flip = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)));
  return py::module_::import("numpy").attr("ascontiguousarray")(array[flip]);
}

long as_int(const py::handle& value) {
  // int() truncates a decimal toward zero and raises on anything that is not a number.
  return py::module_::import("builtins").attr("int")(value).cast<long>();
}

}  // namespace

py::object get_cli_font(const py::object& font_size) {
  auto font_module = py::module_::import("PIL.ImageFont");
  std::string system = py::str(py::module_::import("platform").attr("system")());
  for (const char* candidate : font_candidates(system)) {
    try {
      return font_module.attr("truetype")(candidate, font_size);
    } catch (py::error_already_set& e) {
      // A missing or unreadable file: try the next one. Other errors reach the caller.
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  return font_module.attr("load_default")();
}

py::object draw_results(const py::object& image, const py::object& results) {
  auto np = py::module_::import("numpy");
  auto Image = py::module_::import("PIL.Image");
  auto ImageDraw = py::module_::import("PIL.ImageDraw");

  py::object copy = np.attr("array")(image, py::arg("copy") = true);
  py::object canvas = Image.attr("fromarray")(channels_reversed(copy));
  py::object draw = ImageDraw.attr("Draw")(canvas);
  // Looked up on the module at call time, so a replaced _get_cli_font takes effect here.
  py::object font = module_attr("_get_cli_font")(kFontSize);

  for (const auto& record : results) {
    py::object bbox = record[py::str("bbox")];
    const long x1 = as_int(bbox[py::int_(0)]);
    const long y1 = as_int(bbox[py::int_(1)]);
    const long x2 = as_int(bbox[py::int_(2)]);
    const long y2 = as_int(bbox[py::int_(3)]);
    draw.attr("rectangle")(py::make_tuple(x1, y1, x2, y2), py::arg("outline") = green(),
                           py::arg("width") = kBoxWidth);

    // A record without these keys is labelled "N/A (0.00)". The confidence is a fraction, so 0.987
    // shows as 0.99.
    py::str label = py::str("{} ({})").format(
        record.attr("get")("ocr_text", "N/A"),
        format_value(record.attr("get")("ocr_conf", 0.0), ".2f"));
    // Measured with the font actually loaded, so the band fits the fallback font too.
    py::tuple box = font.attr("getbbox")(label);
    const long tw = as_int(box[2]) - as_int(box[0]);
    const long th = as_int(box[3]) - as_int(box[1]);
    // Above the box when there is room, else just inside its top edge.
    const long ly = (y1 - kLabelGap > th) ? y1 - kLabelGap : y1 + th + kLabelGap;
    // With th = 12, y1 = 100 gives ly = 90 and a band from 73 to 95, above the box. y1 = 15 leaves
    // only 5, so ly = 37 and the band runs from 20 to 42.
    draw.attr("rectangle")(py::make_tuple(x1, ly - th - kBandPad, x1 + tw, ly + kBandPad),
                           py::arg("fill") = green());
    draw.attr("text")(py::make_tuple(x1, ly - th), label, py::arg("fill") = black(),
                      py::arg("font") = font);
  }
  return channels_reversed(np.attr("asarray")(canvas)).attr("copy")();
}

}  // namespace zv::cli::entry

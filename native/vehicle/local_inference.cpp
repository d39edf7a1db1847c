// Attribute inference: one chat-completions request per plate crop, the answer read leniently
// into the fourteen attribute fields.

#include <algorithm>
#include <cmath>
#include <string>

#include "vehicle/local.h"
#include "vehicle/pycall.h"

namespace zv::vehicle::local {

// to_mmc looks up each name in the module's _FIELDS and the same name with "_conf" added, so the
// keys asked for here must agree with that list; a key that differs is read as missing and gets
// the default.
const char* const kPrompt =
    "Look at the vehicle around the licence plate in this image. Answer with one JSON object "
    "and nothing else. Use exactly these keys, in this order: \"make\" (the vehicle make), "
    "\"model\" (its model), \"color\" (its main colour), \"type\" (its body type, such as sedan, "
    "hatchback, SUV, pickup, van, truck, bus or motorcycle), \"plate\" (the plate text as you "
    "read it), \"plate_nation\" (the country that issued the plate), \"vehicle_side\" (the side "
    "of the vehicle in view: front or rear). Each value is a short text; write \"unknown\" when "
    "you cannot tell. After each of them add the key with \"_conf\" appended (\"make_conf\", "
    "\"model_conf\", \"color_conf\", \"type_conf\", \"plate_conf\", \"plate_nation_conf\", "
    "\"vehicle_side_conf\") holding your confidence in that value as a number from 0 to 1.";

namespace {

py::object lanczos() {
  return py::module_::import("PIL.Image").attr("Resampling").attr("LANCZOS");
}

// Pillow gives the size as width, then height.
std::pair<long, long> size_of(const py::object& img) {
  py::tuple sz = img.attr("size");
  return {sz[0].cast<long>(), sz[1].cast<long>()};
}

// An empty sequence counts as no box, just like None, and the whole frame is used.
bool has_box(const py::object& ltrb) { return !ltrb.is_none() && py::len(ltrb) > 0; }

}  // namespace

// Cuts the surroundings of a plate out of the frame. ltrb holds fractions of the frame, and
// expand10 is the margin per side in tenths of the box size. With a 1000x500 frame, box (0.25,
// 0.5, 0.5, 0.75) and expand10 10, the box is 250x125 pixels, the crop runs from (0, 125) to (750,
// 500), and a target_long of 1500 doubles it to 1500x750.
py::object expand_crop(py::object img, py::object ltrb, py::object expand10,
                       py::object target_long) {
  auto [iw, ih] = size_of(img);
  double w = static_cast<double>(iw);
  double h = static_cast<double>(ih);
  double e = expand10.cast<double>() / 10.0;
  double x1 = py::float_(ltrb[py::int_(0)]).cast<double>() * w;
  double y1 = py::float_(ltrb[py::int_(1)]).cast<double>() * h;
  double x2 = py::float_(ltrb[py::int_(2)]).cast<double>() * w;
  double y2 = py::float_(ltrb[py::int_(3)]).cast<double>() * h;
  // A side under one pixel, or a reversed one, counts as one pixel when the margin is worked out.
  double pw = std::max(1.0, x2 - x1);
  double ph = std::max(1.0, y2 - y1);
  long left = static_cast<long>(std::trunc(std::max(0.0, x1 - e * pw)));
  long top = static_cast<long>(std::trunc(std::max(0.0, y1 - e * ph)));
  long right = static_cast<long>(std::trunc(std::min(w, x2 + e * pw)));
  long bottom = static_cast<long>(std::trunc(std::min(h, y2 + e * ph)));
  long cw = right - left;
  long ch = bottom - top;
  // A box that is empty (or turned inside out by reversed corners) falls back to the frame.
  if (cw <= 0 || ch <= 0) return img;
  py::object crop = img.attr("crop")(py::make_tuple(left, top, right, bottom));
  // Scales in both directions, so small crops are enlarged until their longer side meets the
  // target.
  double s = target_long.cast<double>() / static_cast<double>(std::max(cw, ch));
  if (s == 1.0) return crop;
  // Truncation could bring the short side of a very thin crop to 0, which is no valid image size.
  long nw = std::max<long>(1, static_cast<long>(std::trunc(static_cast<double>(cw) * s)));
  long nh = std::max<long>(1, static_cast<long>(std::trunc(static_cast<double>(ch) * s)));
  return crop.attr("resize")(py::make_tuple(nw, nh), lanczos());
}

// Takes the span from the first opening brace to the last closing one, so prose or code fences
// around the object are dropped. Empty text, missing braces and malformed JSON all surface as
// ValueError, since Python's JSON decoding error derives from it.
py::object extract_json(py::object text) {
  if (!is_text_or_none(text)) raise_type("text", "str or None", text);
  if (text.is_none() || py::len(text) == 0) throw py::value_error("empty");
  py::str s = text;
  long i = s.attr("find")("{").cast<long>();
  long j = s.attr("rfind")("}").cast<long>();
  if (!(i >= 0 && j > i)) throw py::value_error("no json");
  py::object part = s[py::slice(i, j + 1, 1)];
  return py::module_::import("json").attr("loads")(part);
}

// Builds the complete set of output fields whatever d contains; runner_enrich relies on this when
// it passes an empty dict for an unreadable answer.
py::dict to_mmc(py::object d) {
  py::module_ builtins = py::module_::import("builtins");
  py::dict out;
  for (py::handle field : constant("_FIELDS")) {
    py::str k = py::reinterpret_borrow<py::str>(field);
    std::string name = k.cast<std::string>();
    py::object fallback = name == "plate" ? py::str("") : py::str("unknown");
    py::object v = d.attr("get")(k, fallback);
    // The model may answer with a bare number, so a plate of 1234 becomes the text "1234".
    py::str text = PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::str>(v) : py::str(v);
    text = text.attr("replace")("\n", " ").attr("replace")("\r", " ").attr("strip")();
    out[py::str("mmc_" + name)] = text;
    py::object raw = d.attr("get")(py::str(name + "_conf"), 0.0);
    double conf = 0.0;
    try {
      // Python's float also accepts numeric text, so "0.876" gives 0.88. The range is not
      // enforced: 95 stays 95.0.
      conf = builtins.attr("round")(builtins.attr("float")(raw), 2).cast<double>();
    } catch (py::error_already_set& e) {
      // A null or a word such as "high" counts as confidence 0; other errors pass through.
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
      conf = 0.0;
    }
    out[py::str("mmc_" + name + "_conf")] = conf;
  }
  return out;
}

py::tuple runner_generate(py::object self, py::object pil_img) {
  py::module_ json = py::module_::import("json");
  // JPEG cannot store transparency or a palette, so the image is brought to RGB first.
  py::object img = pil_img.attr("convert")("RGB");
  auto [w, h] = size_of(img);
  double s = self.attr("_target_long").cast<double>() / static_cast<double>(std::max(w, h));
  // Shrinks but does not enlarge: with a target of 1000, a 4000x2000 frame becomes 1000x500. A
  // crop already scaled by expand_crop passes unchanged.
  if (s < 1.0) {
    long nw = std::max<long>(1, static_cast<long>(std::trunc(static_cast<double>(w) * s)));
    long nh = std::max<long>(1, static_cast<long>(std::trunc(static_cast<double>(h) * s)));
    img = img.attr("resize")(py::make_tuple(nw, nh));
  }
  py::object buf = py::module_::import("io").attr("BytesIO")();
  img.attr("save")(buf, "JPEG", py::arg("quality") = self.attr("_jpeg_q"));
  py::object b64 =
      py::module_::import("base64").attr("b64encode")(buf.attr("getvalue")()).attr("decode")("ascii");

  py::dict image_url;
  image_url["url"] = py::str("data:image/jpeg;base64,") + b64;
  py::dict image_part;
  image_part["type"] = "image_url";
  image_part["image_url"] = image_url;
  py::dict text_part;
  text_part["type"] = "text";
  text_part["text"] = self.attr("_prompt");
  py::list content;
  content.append(image_part);
  content.append(text_part);
  py::dict message;
  message["role"] = "user";
  message["content"] = content;
  py::list messages;
  messages.append(message);
  py::dict body;
  body["messages"] = messages;
  // Temperature 0 favours the likeliest token, which keeps answers for the same crop steady.
  body["temperature"] = 0;
  body["max_tokens"] = self.attr("_max_tok");
  py::object data = json.attr("dumps")(body).attr("encode")("utf-8");

  py::dict headers;
  headers["Content-Type"] = "application/json";
  py::object req = py::module_::import("urllib.request")
                       .attr("Request")(py::object(self.attr("server_url")) + py::str("/v1/chat/completions"),
                                        py::arg("data") = data, py::arg("headers") = headers,
                                        py::arg("method") = "POST");
  // The clock starts after encoding, so the reported seconds cover the request and reading the
  // answer.
  double t0 = perf_seconds();
  // The 180 seconds limit each blocking socket operation, not the request as a whole.
  py::object resp = direct_opener().attr("open")(req, py::arg("timeout") = 180);
  py::object answer;
  try {
    answer = json.attr("loads")(resp.attr("read")());
  } catch (...) {
    resp.attr("close")();
    throw;
  }
  resp.attr("close")();
  double secs = perf_seconds() - t0;
  py::object content_text =
      answer[py::str("choices")][py::int_(0)][py::str("message")][py::str("content")];
  return py::make_tuple(content_text, secs);
}

py::dict runner_enrich(py::object self, py::object img, py::object anpr_results) {
  double t0 = perf_seconds();
  py::module_ np = py::module_::import("numpy");
  py::module_ m = module();
  if (!py::hasattr(img, "ndim") || img.attr("ndim").cast<long>() != 3) {
    throw py::value_error("img must be a height x width x 3 array");
  }
  // Reverses the channel axis, turning BGR input into the RGB that Pillow expects. The result is a
  // view with a negative stride, which ascontiguousarray copies into plain layout.
  py::slice rev(py::none(), py::none(), py::int_(-1));
  py::object rgb = np.attr("ascontiguousarray")(img[py::make_tuple(py::ellipsis(), rev)]);
  py::object frame = py::module_::import("PIL.Image").attr("fromarray")(rgb);
  py::list results;
  double model_sec = 0.0;
  for (py::handle item : anpr_results) {
    py::object ltrb = item.attr("get")("ltrb");
    py::object image =
        has_box(ltrb)
            ? m.attr("_expand_crop")(frame, ltrb, self.attr("_expand10"), self.attr("_target_long"))
            : frame;
    // This call sits outside the try below, so a failed request ends the whole batch, while an
    // unreadable answer costs one item its attributes. Results keep the order of anpr_results.
    py::tuple out = self.attr("_generate")(image);
    model_sec += out[1].cast<double>();
    py::object attrs;
    try {
      attrs = m.attr("_to_mmc")(m.attr("_extract_json")(out[0]));
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they still stop the run.
      if (!e.matches(PyExc_Exception)) throw;
      attrs = m.attr("_to_mmc")(py::dict());
    }
    results.append(attrs);
  }
  py::dict answer;
  answer["results"] = results;
  answer["mmc_model_sec"] = py_round(model_sec, 3);
  // Covers the whole call, cropping and encoding included, unlike the model time summed above.
  answer["mmc_request_sec"] = py_round(perf_seconds() - t0, 3);
  answer["mmc_backend"] = "local";
  return answer;
}

}  // namespace zv::vehicle::local

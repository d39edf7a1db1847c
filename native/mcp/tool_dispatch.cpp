// What each tool does against the running server, and the compact detection record.
//
// Nothing slow runs on the event loop: recognition goes to the server's worker pool, like a
// REST request, and the history query to the loop's own thread pool; the URL tool's download
// waits without holding the loop.

#include <functional>
#include <utility>

#include "common/flow.h"
#include "common/pyutil.h"
#include "common/region_names.h"
#include "mcp/mcp_tools.h"

namespace zv::mcp {

namespace {

using zv::flow::flow;
using zv::flow::FlowStep;

constexpr const char* kClientAddress = "mcp-agent";

py::object get(const py::handle& mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, std::move(fallback));
}

// Seconds to milliseconds with one decimal, as Python computes round(sec * 1000, 1).
py::object milliseconds(const py::handle& result, const char* key) {
  py::object sec = get(result, key, py::int_(0));
  PyObject* product = PyNumber_Multiply(sec.ptr(), py::int_(1000).ptr());
  if (product == nullptr) throw py::error_already_set();
  return py_round(py::reinterpret_steal<py::object>(product), 1);
}

// The region hint of a detection tool, when the agent gave one: recognition then runs for that
// region alone; without it the server's own region choice applies. A name the server does not
// know is refused, as over HTTP, instead of being read in "univ".
py::object region_hint(const py::handle& arguments, const py::object& st) {
  py::object region = get(arguments, "region", py::none());
  if (!py::isinstance<py::str>(region)) return py::none();
  if (region.attr("strip")().cast<std::string>().empty()) return py::none();
  if (!zv::regions::is_known_region(region, st.attr("ocr"))) {
    throw py::value_error(zv::regions::unsupported_message(region.cast<std::string>()));
  }
  return region;
}

// The image bytes of `image_base64`. Agents often hand over a data URL
// ("data:image/jpeg;base64,...") as they have it; its header is not image data, and the lenient
// decoder would otherwise read its letters as the first bytes of the image.
py::object decode_image(const py::object& encoded) {
  py::object text = encoded;
  if (py::isinstance<py::str>(text)) {
    py::object stripped = text.attr("lstrip")();
    if (py::bool_(stripped.attr("lower")().attr("startswith")("data:"))) {
      py::tuple parts = stripped.attr("partition")(",");
      std::string header = parts[0].attr("lower")().cast<std::string>();
      if (py::len(parts[1]) == 0 || header.size() < 7 ||
          header.compare(header.size() - 7, 7, ";base64") != 0) {
        throw py::value_error("image_base64 is a data URL without base64 data");
      }
      text = parts[2];
    }
  }
  return py::module_::import("base64").attr("b64decode")(text);
}

// Awaitable of fn(*args, **kwargs) run on `pool` (None: the loop's default pool).
py::object off_loop(const py::object& pool, const py::object& fn, py::tuple args,
                    py::dict kwargs) {
  py::object call = py::module_::import("functools").attr("partial")(fn, *args, **kwargs);
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  return loop.attr("run_in_executor")(pool, call);
}

// Awaitable of the recognition on the server's worker pool.
py::object recognise(const py::object& process, const py::object& image_bytes,
                     const py::object& region) {
  py::dict kwargs;
  kwargs["client_ip"] = kClientAddress;
  if (!region.is_none()) kwargs["region"] = region;
  return off_loop(server_module().attr("executor"), process, py::make_tuple(image_bytes), kwargs);
}

// Every region name the server accepts, as /api/regions lists them: the major regions, the
// alias table (country codes, country names and region names to region keys), the region
// groups and the regions of the loaded model.
py::dict region_list(const py::object& st) {
  py::list major;
  for (const char* r : {"euplus", "na", "korea", "china", "japan", "univ"}) major.append(r);
  py::dict countries;
  for (const auto& [alias, key] : zv::regions::alias_table()) countries[py::str(alias)] = key;
  py::list groups;
  for (const auto& g : zv::regions::group_names()) groups.append(g);
  py::list model_regions;
  py::object ocr = st.attr("ocr");
  if (!ocr.is_none() && py::hasattr(ocr, "available_regions")) {
    for (py::handle region : py::object(ocr.attr("available_regions"))) {
      model_regions.append(region);
    }
  }
  py::dict answer;
  answer["major_regions"] = major;
  answer["country_codes"] = countries;
  answer["region_groups"] = groups;
  answer["model_regions"] = model_regions;
  return answer;
}

py::object package_version() {
  py::module_ package = py::module_::import("zentrova_anpr");
  return py::getattr(package, "__version__", py::str("unknown"));
}

py::dict server_status(const py::object& st, const py::object& monitor) {
  py::object config = st.attr("config");
  py::object models = config.is_none() ? py::none() : get(config, "models", py::none());
  if (models.is_none()) models = py::dict();

  py::object now = py::module_::import("time").attr("time")();
  PyObject* elapsed = PyNumber_Subtract(now.ptr(), py::object(st.attr("start_time")).ptr());
  if (elapsed == nullptr) throw py::error_already_set();

  py::dict status;
  status["status"] = "online";
  status["sdk_version"] = package_version();
  status["models_loaded"] = py::bool_(!py::object(st.attr("detector")).is_none());
  status["uptime_seconds"] = py_round(py::reinterpret_steal<py::object>(elapsed), 2);
  status["requests_served"] = st.attr("request_count");
  status["errors"] = st.attr("error_count");
  for (const char* key : {"detector_version", "ocr_version", "region"}) {
    status[key] = get(models, key, py::str("?"));
  }
  if (!monitor.is_none()) status["health"] = monitor.attr("check")();
  return status;
}

// The most rows one history call answers, as the HTTP listing.
constexpr long long kMaxHistory = 1000;

// Awaitable of the history rows, read on the loop's thread pool.
py::object history(const py::object& st, const py::object& arguments) {
  py::object given = get(arguments, "limit", py::none());
  py::object limit = given.is_none() ? py::int_(20) : integer_argument(given, "limit");
  if (limit < py::int_(1)) limit = py::int_(1);
  if (limit > py::int_(kMaxHistory)) limit = py::int_(kMaxHistory);
  py::object db = st.attr("db");
  if (db.is_none()) return zv::flow::ready(py::list());
  py::dict kwargs;
  kwargs["limit"] = limit;
  return off_loop(py::none(), db.attr("get_history"), py::tuple(), kwargs);
}

FlowStep finish_with(py::object awaitable, std::function<py::object(py::object)> shape) {
  return FlowStep::await(std::move(awaitable),
                         [shape](py::object value) { return FlowStep::finish(shape(value)); });
}

}  // namespace

py::object integer_argument(py::handle value, const std::string& name) {
  py::object builtins = py::module_::import("builtins");
  try {
    if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
      return py::reinterpret_borrow<py::object>(value);
    }
    if (py::isinstance<py::float_>(value) && py::bool_(value.attr("is_integer")())) {
      return builtins.attr("int")(value);
    }
    if (py::isinstance<py::str>(value)) {
      std::string text = value.attr("strip")().cast<std::string>();
      std::size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
      bool decimal = text.size() > digits &&
                     text.find_first_not_of("0123456789", digits) == std::string::npos;
      if (decimal) return builtins.attr("int")(text);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
  }
  throw py::value_error(name + " must be an integer");
}

py::dict format_detection(py::object result) {
  py::list plates;
  for (py::handle entry : get(result, "results", py::list())) {
    py::object text = entry["ocr"];
    py::object conf = entry["ocr_conf"];
    py::object det_conf = entry["ltrb_conf"];
    py::object box = entry["ltrb"];
    py::list bbox;
    for (py::handle v : box) bbox.append(py_round(v, 1));
    py::dict plate;
    plate["plate_text"] = text;
    plate["confidence"] = py_round(conf, 2);
    plate["detection_confidence"] = py_round(det_conf, 2);
    plate["bbox"] = bbox;
    plates.append(plate);
  }
  py::dict summary;
  summary["plates"] = plates;
  summary["count"] = py::int_(py::len(plates));
  summary["processing_time_ms"] = milliseconds(result, "processing_sec");
  summary["detector_time_ms"] = milliseconds(result, "detector_sec");
  summary["ocr_time_ms"] = milliseconds(result, "ocr_sec");
  return summary;
}

py::object dispatch_tool(py::object name, py::object arguments) {
  return flow([name, arguments](py::object) -> FlowStep {
    // The server's shared objects as they are now, whatever the tool.
    py::module_ srv = server_module();
    py::object st = srv.attr("state");
    py::object process = srv.attr("process_image");
    py::object monitor = srv.attr("health_monitor");

    std::string tool = py::isinstance<py::str>(name) ? name.cast<std::string>() : std::string();
    if (tool == "detect_plate") {
      py::object encoded = arguments[py::str("image_base64")];
      py::object region = region_hint(arguments, st);
      py::object image_bytes = decode_image(encoded);
      return finish_with(recognise(process, image_bytes, region), format_detection);
    }
    if (tool == "detect_plate_url") {
      py::object url = arguments[py::str("image_url")];
      py::object region = region_hint(arguments, st);
      return FlowStep::await(download_image(url), [process, region](py::object body) {
        return finish_with(recognise(process, body, region), format_detection);
      });
    }
    if (tool == "list_regions") return FlowStep::finish(region_list(st));
    if (tool == "server_status") return FlowStep::finish(server_status(st, monitor));
    if (tool == "get_history") {
      // Old rows may hold NaN or infinity; JSON has no such numbers, so they read as null.
      return finish_with(history(st, arguments),
                         [](py::object rows) { return ::zv::py::finite_or_none(rows); });
    }
    throw py::value_error("Unknown tool: " + text_of(name));
  });
}

}  // namespace zv::mcp

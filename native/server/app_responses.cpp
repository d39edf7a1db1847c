// The recognition answers: a ProcessImageResult becomes an ANPRResponse, a failure text the
// failed one.

#include <cmath>
#include <string>

#include "server/app_module.h"
#include "server/app_recognition.h"
#include "server/core_log.h"
#include "server/core_module.h"

namespace zv::server::app {

namespace {

const char* const kAttributeFields[] = {
    "mmc_make",  "mmc_make_conf",  "mmc_model",        "mmc_model_conf",
    "mmc_color", "mmc_color_conf", "mmc_type",         "mmc_type_conf",
    "mmc_plate", "mmc_plate_conf", "mmc_plate_nation", "mmc_plate_nation_conf",
    "mmc_vehicle_side", "mmc_vehicle_side_conf"};

const char* const kMetaFields[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                   "mmc_calls_today", "mmc_request_id",  "mmc_error"};

py::object get_item(py::handle mapping, const char* key) {
  return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

bool is_number(py::handle v) {
  return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}

// A vehicle-attribute value as its answer field's type. The attribute service is outside this
// server: a value of an unexpected type (a numeric request id, a numeric make) is converted when
// it reads plainly as the field's type and dropped otherwise, so a detection already stored is
// never answered as a failure.
py::object as_text(py::handle v) {
  if (py::isinstance<py::str>(v)) return py::reinterpret_borrow<py::object>(v);
  return is_number(v) ? py::object(py::str(v)) : py::object(py::none());
}

py::object as_number(py::handle v) {
  if (is_number(v)) return py::reinterpret_borrow<py::object>(v);
  if (!py::isinstance<py::str>(v)) return py::none();
  try {
    py::object f = py::module_::import("builtins").attr("float")(v);
    return std::isfinite(f.cast<double>()) ? f : py::object(py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return py::none();
  }
}

py::object as_integer(py::handle v) {
  py::object n = as_number(v);
  if (n.is_none()) return n;
  if (PyLong_Check(n.ptr())) return n;
  double d = n.cast<double>();
  if (d != std::floor(d) || std::fabs(d) > 9.0e15) return py::none();
  return py::int_(static_cast<long long>(d));
}

// The field's type by its name: confidences and timings are numbers, the two counters whole
// numbers, everything else text.
py::object fitted(const std::string& field, py::handle v) {
  if (v.is_none()) return py::none();
  auto ends_with = [&field](const char* tail) {
    std::string t(tail);
    return field.size() >= t.size() && field.compare(field.size() - t.size(), t.size(), t) == 0;
  };
  if (ends_with("_conf") || ends_with("_sec")) return as_number(v);
  if (field == "mmc_daily_limit" || field == "mmc_calls_today") return as_integer(v);
  return as_text(v);
}

}  // namespace

py::object build_response(py::object result) {
  py::object detection = schema("DetectionResult");
  py::list plates;
  for (py::handle record : get_item(result, "results")) {
    py::dict attrs;
    for (py::handle key : record) {
      if (py::isinstance<py::str>(key) && key.cast<std::string>().rfind("mmc_", 0) == 0) {
        attrs[key] = get_item(record, key.cast<std::string>().c_str());
      }
    }
    py::dict fields;
    fields["plate_text"] = get_item(record, "ocr");
    fields["confidence"] = get_item(record, "ocr_conf");
    fields["bbox"] = get_item(record, "ltrb");
    fields["detection_confidence"] = get_item(record, "ltrb_conf");
    for (const char* name : kAttributeFields) fields[name] = fitted(name, attrs.attr("get")(name));
    plates.append(detection(**fields));
  }
  py::dict fields;
  fields["success"] = true;
  fields["detection_id"] = result.attr("get")("detection_id");
  fields["timestamp"] = now_stamps().iso;
  fields["results"] = plates;
  fields["processing_sec"] = py_round(get_item(result, "processing_sec"), 3);
  fields["detector_sec"] = py_round(get_item(result, "detector_sec"), 3);
  fields["ocr_sec"] = py_round(get_item(result, "ocr_sec"), 3);
  for (const char* name : kMetaFields) fields[name] = fitted(name, result.attr("get")(name));
  return schema("ANPRResponse")(**fields);
}

py::object error_response(py::object error) {
  py::dict fields;
  fields["success"] = false;
  fields["timestamp"] = now_stamps().iso;
  fields["results"] = py::list();
  fields["processing_sec"] = 0;
  fields["detector_sec"] = 0;
  fields["ocr_sec"] = 0;
  fields["error"] = error;
  return schema("ANPRResponse")(**fields);
}

void register_responses(py::module_& m) {
  m.def("_build_response", &build_response, py::arg("result"),
        "The successful recognition answer for a process_image result.");
  m.def("_error_response", &error_response, py::arg("error"),
        "The failed recognition answer carrying the error text.");
}

}  // namespace zv::server::app

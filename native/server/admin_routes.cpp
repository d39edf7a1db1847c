// Route declaration and small helpers shared by the history, watchlist and alert endpoints.

#include "server/admin_routes.h"

namespace zv::server::records {

void add_route(py::object app, const char* method, const char* path, const char* name,
               const char* tag, py::list params, Handler handler, const char* description) {
  py::dict options;
  py::list methods;
  methods.append(method);
  options["methods"] = methods;
  py::list tags;
  tags.append(tag);
  options["tags"] = tags;
  if (description != nullptr) options["description"] = description;
  app.attr("add_api_route")(path, app::endpoint(name, params, std::move(handler), true),
                            **options);
}

py::object kw(const py::dict& kwargs, const char* name) {
  return kwargs.contains(name) ? py::reinterpret_borrow<py::object>(kwargs[name]) : py::none();
}

py::object database() {
  py::object db = py::getattr(state(), "db", py::none());
  return py::bool_(db) ? db : py::none();
}

py::object clamp(py::handle value, long long lo, long long hi) {
  py::object v = py::reinterpret_borrow<py::object>(value);
  py::int_ low(lo);
  if (hi >= 0) {
    py::int_ high(hi);
    if (v > high) v = high;
  }
  if (v < low) v = low;
  return v;
}

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

py::object decode_json_or(py::handle text, py::object fallback) {
  try {
    return py::module_::import("json").attr("loads")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return fallback;
  }
}

py::object int_type() { return py::module_::import("builtins").attr("int"); }
py::object float_type() { return py::module_::import("builtins").attr("float"); }
py::object str_type() { return py::module_::import("builtins").attr("str"); }

}  // namespace zv::server::records

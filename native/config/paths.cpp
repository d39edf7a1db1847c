/*
 * Builds the per-user paths as pathlib objects, each getter extending the one before: home, then
 * "server", then "api_token".
 */
#include "config/paths.h"

#include "config/pyhelpers.h"

namespace zv::config {

py::object joined(const py::object& base, const char* name) {
  py::str part(name);
  PyObject* result = PyNumber_TrueDivide(base.ptr(), part.ptr());
  // Null means Python has already set an exception, which is rethrown here; otherwise the new
  // reference is owned by the returned object.
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object get_anpr_home() {
  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object value = env_get("ZENTROVA_ANPR_HOME");
  // Taken as given: no blank stripping, no ~ expansion, a relative value stays relative.
  if (!value.is_none() && truthy(value)) return path_type(value);
  return joined(joined(path_type.attr("home")(), ".zentrova"), "anpr");
}

py::object get_config_dir() { return joined(module_attr("get_anpr_home")(), "server"); }

py::object get_api_token_path() { return joined(module_attr("get_config_dir")(), "api_token"); }

}  // namespace zv::config

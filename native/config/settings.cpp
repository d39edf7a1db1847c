/*
 * Builds the server configuration as Python dicts in three layers, each overwriting the one
 * before, and writes it back as YAML. Loading starts from fresh defaults, merges the parsed file
 * into them in place, then stores converted environment values on top. Its main steps are looked
 * up by name in the Python module when called, so a replacement installed there takes effect. Both
 * save functions hand a YAML-writing callback to write_private_file, one replacing an existing
 * file and the other yielding to it.
 */
#include "config/settings.h"

#include <array>
#include <functional>

#include "config/paths.h"
#include "config/private_file.h"
#include "config/pyhelpers.h"

namespace zv::config {

using namespace pybind11::literals;

namespace {

constexpr const char* kConfigFileName = "server_config.yaml";

enum class Conversion { kText, kInteger, kFloat, kFlag };

struct EnvOverride {
  const char* variable;
  const char* section;
  const char* key;
  Conversion conversion;
};

// The size must equal the number of rows: surplus slots would hold null names that env_get would
// then receive. Each section must already exist in the mapping being overridden, as the lookup
// does not create one.
constexpr std::array<EnvOverride, 13> kEnvOverrides = {{
    {"ANPR_HOST", "server", "host", Conversion::kText},
    {"ANPR_PORT", "server", "port", Conversion::kInteger},
    {"ANPR_THREADS", "server", "threads", Conversion::kInteger},
    {"ANPR_DETECTOR_VERSION", "models", "detector_version", Conversion::kText},
    {"ANPR_DETECTOR", "models", "detector_model", Conversion::kText},
    {"ANPR_OCR_VERSION", "models", "ocr_version", Conversion::kText},
    {"ANPR_OCR", "models", "ocr_model", Conversion::kText},
    {"ANPR_REGION", "models", "region", Conversion::kText},
    {"ANPR_BACKEND", "models", "backend", Conversion::kText},
    {"ANPR_CONFIDENCE", "models", "confidence", Conversion::kFloat},
    {"ANPR_MMC_ENABLED", "mmc", "enabled", Conversion::kFlag},
    {"ANPR_MMC_BACKEND", "mmc", "backend", Conversion::kText},
    {"ANPR_MMC_SECRET", "mmc", "api_secret", Conversion::kText},
}};

py::object convert(const py::object& raw, Conversion conversion) {
  py::module_ builtins = py::module_::import("builtins");
  switch (conversion) {
    case Conversion::kText:
      return raw;  // exactly as the environment holds it
    case Conversion::kInteger:
      return builtins.attr("int")(raw);
    case Conversion::kFloat:
      return builtins.attr("float")(raw);
    case Conversion::kFlag: {
      // Not stripped: " yes" is false.
      py::object lowered = raw.attr("lower")();
      // Case is folded first, so "TRUE" and "Yes" give true; other text, such as "on", gives false
      // and raises nothing.
      return py::bool_(lowered.equal(py::str("1")) || lowered.equal(py::str("true")) ||
                       lowered.equal(py::str("yes")));
    }
  }
  return raw;
}

void set_item(const py::handle& mapping, const py::handle& key, const py::handle& value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object get_item(const py::handle& mapping, const py::handle& key) {
  PyObject* value = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// Walks the override's pairs and descends only where both sides hold dicts. With base {"mmc":
// {"enabled": true, "backend": "cloud"}} and override {"mmc": {"backend": "local"}}, the inner
// call changes backend and enabled stays true. Changes are applied as they are found, so an error
// midway leaves the earlier ones in base.
void merge_level(const py::handle& base, const py::handle& override_) {
  // items() of anything that is not a mapping fails with the host's AttributeError.
  py::object items = override_.attr("items")();
  for (py::handle item : items) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    int present = PySequence_Contains(base.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 1) {
      py::object current = get_item(base, key);
      if (PyDict_Check(current.ptr()) && PyDict_Check(value.ptr())) {
        // A self-referencing mapping must end in RecursionError, not a crash.
        if (Py_EnterRecursiveCall(" while merging the configuration") != 0) {
          throw py::error_already_set();
        }
        try {
          merge_level(current, value);
        } catch (...) {
          // A successful enter needs one leave on either exit, or the interpreter's recursion
          // count would stay raised after an error.
          Py_LeaveRecursiveCall();
          throw;
        }
        Py_LeaveRecursiveCall();
        continue;
      }
    }
    // Reached for a new key or when either side is not a dict. The value is stored by reference,
    // so base then shares nested objects with the override.
    set_item(base, key, value);
  }
}

py::object default_config_path() {
  return joined(module_attr("get_config_dir")(), kConfigFileName);
}

// The callback refers to the caller's object and holds no copy, so config must outlive it; both
// callers use it up within the write_private_file call.
std::function<void(const py::object&)> yaml_writer(const py::object& config) {
  return [&config](const py::object& stream) {
    // Block style, keys in their mapping order.
    py::module_::import("yaml").attr("dump")(config, stream, "default_flow_style"_a = false,
                                             "sort_keys"_a = false);
  };
}

}  // namespace

py::dict get_default_config() {
  py::object dir = module_attr("get_config_dir")();

  py::dict server;
  server["host"] = "127.0.0.1";
  server["port"] = 8000;
  server["cors_origins"] = py::list();
  server["threads"] = 4;

  py::dict models;
  models["detector_version"] = "v17";
  models["detector_model"] = "640p_fp32";
  models["ocr_version"] = "v17";
  models["ocr_model"] = "fp32";
  models["region"] = "univ";
  models["backend"] = "cpu";
  models["confidence"] = 0.25;

  py::dict storage;
  storage["save_images"] = true;
  storage["max_history"] = 1000;
  storage["max_logs"] = 500;
  // Kept as text: yaml.dump would give a path object a Python-specific tag, which safe_load
  // refuses on the next read.
  storage["database"] = py::str(joined(dir, "server_history.db"));

  py::dict health;
  health["enabled"] = true;
  health["interval"] = 30;
  health["max_failures"] = 3;

  py::dict local;
  local["model_path"] = "";
  local["mmproj_path"] = "";
  local["server_url"] = "";
  local["n_gpu_layers"] = 99;
  local["ctx"] = 4096;
  local["mmc_expand"] = 12.0;
  local["target_long"] = 1280;
  local["hf_endpoint"] = "";
  local["allow_download"] = true;

  py::dict mmc;
  mmc["enabled"] = true;
  mmc["backend"] = "cloud";
  mmc["api_secret"] = "";  // never built in: it comes from the file or ANPR_MMC_SECRET
  mmc["local"] = local;

  py::dict logging;
  logging["level"] = "info";
  logging["file"] = py::str(joined(joined(dir, "logs"), "server.log"));

  py::dict config;
  config["server"] = server;
  config["models"] = models;
  config["storage"] = storage;
  config["health"] = health;
  config["mmc"] = mmc;
  config["logging"] = logging;
  return config;
}

void deep_merge(const py::object& base, const py::object& override_) {
  merge_level(base, override_);
}

void apply_env_overrides(const py::object& config) {
  for (const EnvOverride& row : kEnvOverrides) {
    py::object raw = env_get(row.variable);
    if (raw.is_none()) continue;  // set to "" still counts
    py::object value = convert(raw, row.conversion);
    py::object section = get_item(config, py::str(row.section));
    set_item(section, py::str(row.key), value);
  }
}

py::object load_config(py::object config_path) {
  py::object config = module_attr("get_default_config")();
  if (config_path.is_none()) config_path = default_config_path();
  if (truthy(config_path.attr("exists")())) {
    try {
      py::object file = py::module_::import("builtins").attr("open")(config_path);
      py::object data;
      try {
        data = py::module_::import("yaml").attr("safe_load")(file);
      } catch (py::error_already_set&) {
        try {
          file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
      }
      file.attr("close")();
      // An empty file parses to None, which has no items(); an empty dict makes the merge a no-op.
      // A non-empty list or scalar still fails in the merge and ends in the warning below.
      if (!truthy(data)) data = py::dict();
      module_attr("_deep_merge")(config, data);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      // Carry on with what we have: defaults plus whatever the merge had applied.
      py::print(py::str("Warning: Could not load {}: {}").format(config_path, e.value()));
    }
  }
  // Runs after the merge so the environment has the last word, and outside the try, so a value
  // that cannot be converted reaches the caller instead of becoming a warning.
  module_attr("_apply_env_overrides")(config);
  return config;
}

py::object save_config(const py::object& config, py::object config_path) {
  if (config_path.is_none()) config_path = default_config_path();
  config_path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  // A configuration file linked from elsewhere stays linked: the new content goes to the
  // file the link points at.
  py::object target = config_path;
  // write_private_file finishes by moving a temporary file over the target name, which would
  // replace the link itself, hence the resolved path.
  if (truthy(config_path.attr("is_symlink")())) {
    target = py::module_::import("pathlib").attr("Path")(
        os_module().attr("path").attr("realpath")(config_path));
  }
  write_private_file(target, yaml_writer(config), /*keep_existing=*/false);
  return config_path;
}

py::object save_default_config() {
  py::object dir = module_attr("get_config_dir")();
  dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  py::object path = joined(dir, kConfigFileName);
  // Skips building the defaults when a file is there. The write's result is ignored because the
  // same path is returned whether or not another file got there first.
  if (!truthy(path.attr("exists")())) {
    py::object defaults = module_attr("get_default_config")();
    // A file that appears meanwhile (the user, another process) is left alone.
    write_private_file(path, yaml_writer(defaults), /*keep_existing=*/true);
  }
  return path;
}

}  // namespace zv::config

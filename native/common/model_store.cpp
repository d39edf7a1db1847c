/*
 * Maps a short model name to fixed file names and hands the file contents to Python as bytes. The
 * name functions act as the whitelist: an unknown name gives an empty string, which the
 * ModelSource methods turn into an error before any path is built. The folder is worked out
 * through Python and so needs the GIL, while read_file uses no Python and runs with the GIL
 * released.
 */
#include "common/model_store.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zv::models {
namespace fs = std::filesystem;
namespace pyb = pybind11;

// Whole-name comparison: "640p_trt_fp8" gives "detector_640p_trt_fp8.engine", while "640p_int8" or
// a name with a path in it gives "".
std::string detector_file_name(const std::string& name) {
  for (const char* res : {"320p", "640p"}) {
    const std::string r = res;
    if (name == r + "_fp32") return "detector_" + name + ".onnx";
    if (name == r + "_trt_fp16" || name == r + "_trt_fp8") return "detector_" + name + ".engine";
  }
  return {};
}

std::pair<std::string, std::string> recogniser_file_names(const std::string& key) {
  if (key == "fp32" || key == "int8") {
    return {"recognizer_" + key + ".onnx", "recognizer_" + key + ".json"};
  }
  // Both names are empty together, so a caller needs to test only one.
  return {};
}

std::string read_file(const fs::path& path) {
  std::error_code ec;
  // With the error_code overload a failed lookup counts as "not a regular file" and does not throw
  // filesystem_error; a folder ends here too.
  if (!fs::is_regular_file(path, ec)) {
    throw std::invalid_argument("Model file not found: " + path.string() + " (set " +
                                kModelDirEnv + " to the folder that holds the model files)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read model file: " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string data = std::move(buf).str();
  if (data.empty()) throw std::runtime_error("Model file is empty: " + path.string());
  return data;
}

namespace {

// Folder to read from: the environment override when set and non-empty, else the package's
// own models/ folder. Read on every request so a changed environment takes effect.
fs::path model_dir() {
  pyb::object env = pyb::module_::import("os").attr("environ").attr("get")(kModelDirEnv, "");
  std::string dir = env.cast<std::string>();
  if (!dir.empty()) return fs::path(dir);
  pyb::object pkg_file = pyb::module_::import("zentrova_anpr").attr("__file__");
  return fs::path(pkg_file.cast<std::string>()).parent_path() / "models";
}

struct ModelSource {
  pyb::bytes load_detector_model(const std::string& name) const {
    const std::string file = detector_file_name(name);
    if (file.empty()) throw std::invalid_argument("Unknown detector model: " + name);
    const fs::path path = model_dir() / file;
    std::string data;
    {
      // The folder was resolved above because that calls Python. The GIL is back when this scope
      // ends, also when read_file throws, so the bytes object and the Python error are made with
      // it held.
      pyb::gil_scoped_release release;
      data = read_file(path);
    }
    return pyb::bytes(data);
  }

  pyb::tuple load_recogniser_model(const std::string& key) const {
    const auto [net, cfg] = recogniser_file_names(key);
    if (net.empty()) throw std::invalid_argument("Unknown recogniser model: " + key);
    // Asked for once, so both files come from the same folder even if the environment changes in
    // between.
    const fs::path dir = model_dir();
    std::string net_data, cfg_data;
    {
      pyb::gil_scoped_release release;
      net_data = read_file(dir / net);
      cfg_data = read_file(dir / cfg);
    }
    return pyb::make_tuple(pyb::bytes(net_data), pyb::bytes(cfg_data));
  }
};

}  // namespace

void bind_model_source(pyb::module_& m) {
  pyb::class_<ModelSource>(m, "ModelSource",
                           "Serves the engine's model files by name from the model folder.")
      .def(pyb::init<>())
      .def("load_detector_model", &ModelSource::load_detector_model, pyb::arg("model_filename"))
      .def("load_recogniser_model", &ModelSource::load_recogniser_model, pyb::arg("model_key"))
      .def_static("model_dir", [] { return model_dir().string(); });
  // Must follow the class registration above, which the conversion of the instance to Python
  // relies on.
  m.attr("model_source") = ModelSource();
}

}  // namespace zv::models

// Start-up and `main` of zv-anpr: the parser, the implicit `read`, dispatch and exit statuses.

#include <string>

#include "cli/cli_draw.h"
#include "cli/cli_info.h"
#include "cli/cli_module.h"
#include "cli/cli_read.h"
#include "cli/cli_support.h"
#include "cli/cli_table.h"

namespace zv::cli {

namespace entry {

namespace {

constexpr const char* kImageSuffixes[] = {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};

constexpr const char* kEngineNames[] = {"zentrova_anpr_from_image_file", "zv_anpr_detector_v17",
                                        "zv_anpr_ocr_v17"};

// First words that are never taken as an image path, even when a file of that name exists:
// every command name, so that a stray file in the working directory cannot hijack a command.
constexpr const char* kNeverImplicit[] = {"gpu-info",    "gpu-setup",   "model-info",
                                          "version",     "server",      "read",
                                          "mmc-setup",   "mmc-backend", "mmc-uninstall"};

// On Windows the console's code page cannot show the status marks or every plate text: write
// UTF-8, and escape what still cannot be encoded rather than failing the command.
void prepare_console_streams() {
  auto sys = py::module_::import("sys");
  if (py::str(sys.attr("platform")).equal(py::str("win32"))) zv::py::utf8_console_streams();
}

bool contains(const py::object& word, const char* part) {
  return truthy(word.attr("__contains__")(part));
}

// `zv-anpr car.jpg --region kr` means `zv-anpr read car.jpg --region kr`.
void insert_implicit_read(const py::object& argv) {
  if (py::len(argv) < 2) return;
  py::object word = argv[py::int_(1)];
  if (!py::isinstance<py::str>(word)) return;
  if (truthy(word.attr("startswith")("-"))) return;
  for (const char* name : kNeverImplicit) {
    if (word.equal(py::str(name))) return;
  }
  const bool looks_like_path = contains(word, ".") || contains(word, "/") ||
                               contains(word, "\\") || contains(word, "*") ||
                               truthy(py::module_::import("os").attr("path").attr("exists")(word));
  if (looks_like_path) argv.attr("insert")(1, "read");
}

// Attributes `read` needs when the record was built some other way than by its sub-parser.
void fill_read_defaults(const py::object& args) {
  struct Fallback {
    const char* name;
    py::object value;
  };
  const Fallback fallbacks[] = {
      {"detector_model", py::str("640p_fp32")}, {"ocr_model", py::str("fp32")},
      {"detector_version", py::str("v17")},     {"ocr_version", py::str("v17")},
      {"confidence", py::float_(0.5)},          {"output", py::none()},
      {"json", py::none()},                     {"backend", py::str("cpu")},
  };
  for (const auto& fallback : fallbacks) {
    if (!py::hasattr(args, fallback.name)) py::setattr(args, fallback.name, fallback.value);
  }
}

// The command functions live in three parts of the module; each is reached by name at call
// time so that a replaced function is the one that runs.
void dispatch(const py::object& command, const py::object& args) {
  auto is = [&](const char* name) { return command.equal(py::str(name)); };
  if (is("gpu-info")) {
    module_attr("cmd_gpu_info")(args);
  } else if (is("gpu-setup")) {
    py::object result = module_attr("cmd_gpu_setup")(args);
    if (result.ptr() == Py_False) exit_with(1);
  } else if (is("mmc-setup")) {
    module_attr("cmd_mmc_setup")(args);
  } else if (is("mmc-backend")) {
    module_attr("cmd_mmc_backend")(args);
  } else if (is("mmc-uninstall")) {
    module_attr("cmd_mmc_uninstall")(args);
  } else if (is("model-info")) {
    module_attr("cmd_model_info")(args);
  } else if (is("version")) {
    module_attr("cmd_version")(args);
  } else if (is("server")) {
    module_attr("cmd_server")(args);
  } else if (is("read")) {
    fill_read_defaults(args);
    module_attr("cmd_read")(args);
  }
}

// The reader of standard output went away (`zv-anpr ... | head`): nothing more can be shown.
// Point the descriptor at the null device so that the flush at interpreter exit does not
// report the same broken pipe again, and end without a message.
[[noreturn]] void end_on_closed_pipe() {
  auto os = py::module_::import("os");
  try {
    py::object devnull = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
    os.attr("dup2")(devnull, py::module_::import("sys").attr("stdout").attr("fileno")());
    os.attr("close")(devnull);
  } catch (py::error_already_set&) {
    // A replaced stream without a descriptor: nothing to redirect.
  }
  exit_with(1);
}

void run_main() {
  auto sys = py::module_::import("sys");
  py::object parser = build_parser(version_line());
  insert_implicit_read(sys.attr("argv"));
  py::object args = parser.attr("parse_args")();
  py::object command = py::getattr(args, "command", py::none());
  if (!truthy(command)) {
    parser.attr("print_help")();
    exit_with(0);
  }
  try {
    dispatch(command, args);
  } catch (py::error_already_set& e) {
    if (is_broken_pipe(e)) end_on_closed_pipe();
    if (e.matches(PyExc_KeyboardInterrupt)) {
      warn("\nOperation cancelled.");
      exit_with(1);
    }
    // Exit requests (a command's own status) pass through unchanged.
    if (!is_ordinary(e)) throw;
    warn(py::str("Error: {}").format(e.value()));
    exit_with(1);
  } catch (std::exception& e) {
    warn(std::string("Error: ") + e.what());
    exit_with(1);
  }
}

// Module attributes resolved from the package on first access, then kept on the module.
py::object engine_attr(const py::str& name) {
  for (const char* lazy : kEngineNames) {
    if (name.equal(py::str(lazy))) {
      py::object value = py::module_::import("zentrova_anpr").attr(name);
      this_module.module().attr(name) = value;
      return value;
    }
  }
  PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'",
               this_module.module().attr("__name__").ptr(), name.ptr());
  throw py::error_already_set();
}

void main_entry() {
  try {
    run_main();
  } catch (py::error_already_set& e) {
    // Help or usage text cut short by a closed pipe.
    if (is_broken_pipe(e)) end_on_closed_pipe();
    throw;
  }
}

py::set image_suffixes() {
  py::set suffixes;
  for (const char* suffix : kImageSuffixes) suffixes.add(suffix);
  return suffixes;
}

}  // namespace

}  // namespace entry

void register_entry(py::module_& m) {
  using namespace entry;

  // Host facilities every command relies on; a failed import ends the load.
  for (const char* name : {"argparse", "json", "os", "sys", "pathlib", "time", "urllib.request",
                           "urllib.error"}) {
    py::module_::import(name);
  }
  prepare_console_streams();
  for (const char* name : {"PIL.Image", "PIL.ImageDraw", "PIL.ImageFont", "numpy", "platform"}) {
    py::module_::import(name);
  }

  // The engine and the SDK file pipeline are bound on first use (see engine_attr): loading
  // them loads ONNX Runtime, and gpu-setup must still start when that runtime is broken.
  m.def("__getattr__", &engine_attr, py::arg("name"),
        "Binds the engine names on first use.");
  m.attr("__version__") = py::module_::import("zentrova_anpr._version").attr("__version__");
  m.attr("to_internal_region") =
      py::module_::import("zentrova_anpr.area_aliases").attr("to_internal_region");

  m.attr("ALLOWED_IMAGE_EXTENSIONS") = image_suffixes();
  m.attr("_SERVER_HELP") = kServerHelp;

  m.def("main", &main_entry, "Runs one zv-anpr command line and sets the exit status.");
  m.def("cmd_read", &cmd_read, py::arg("args"), "Reads the plates in image files.");
  m.def("validate_file_path", &validate_file_path, py::arg("path"),
        "The resolved path of a directory or accepted image file, else None.");
  m.def("process_image", &process_image, py::arg("image_path"), py::arg("args"),
        "The plate records of one image, confidences as fractions.");
  m.def("draw_results", &draw_results, py::arg("image"), py::arg("results"),
        "A copy of a BGR image with every plate framed and labelled.");
  m.def("_get_cli_font", &get_cli_font, py::arg("font_size") = 16,
        "The label font for annotated images.");
  m.def("cmd_version", &cmd_version, py::arg("args"), "Prints the version line.");
  m.def("cmd_model_info", &cmd_model_info, py::arg("args"),
        "Prints the models, regions and back-ends that read accepts.");
}

}  // namespace zv::cli

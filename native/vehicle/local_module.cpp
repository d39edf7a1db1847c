// Python surface of zentrova_anpr.zentrova_anpr_mmc_local: the runner class, its module
// constants, and the installer and removal functions.

#include <pybind11/pybind11.h>

#include <string>

#include "common/typing.h"
#include "vehicle/local.h"

namespace py = pybind11;
namespace lc = zv::vehicle::local;

namespace {

// Assembles the Python module at import time: settings become module attributes, the runner class
// is built with Python's `type`, and native functions are registered beside them. The home
// directory and the two environment settings used here are read once, so changing them after
// import has no effect on the constants. Native code later looks up these constants, and many of
// the underscore functions, by name on the module, so replacing an attribute from Python also
// changes what native callers use. The class keeps its state in ordinary instance attributes, and
// its methods reach one another through `self`.
void set_constants(py::module_& m) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object home = path.attr("expanduser")("~");
  py::object environ = os.attr("environ");
  m.attr("_MODEL_DIR") = path.attr("join")(home, ".zentrova", "models", "vlm");
  m.attr("_LLM_FILE") = "Qwen3VL-2B-Instruct-Q4_K_M.gguf";
  m.attr("_MMPROJ_FILE") = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
  m.attr("_HF_REPO") = "Qwen/Qwen3-VL-2B-Instruct-GGUF";
  m.attr("_HF_REV") = "main";
  m.attr("_HF_MIRROR") = "https://hf-mirror.com";
  // The download bucket is a setting: its base address (ending in /data/vlm/) comes from
  // ZENTROVA_VLM_BUCKET; without it the bucket attempt finds nothing.
  py::object bucket = environ.attr("get")("ZENTROVA_VLM_BUCKET", "").attr("strip")();
  // Adds the slash that the setting may lack: "x/data/vlm" becomes "x/data/vlm/", while
  // "x/data/vlm/" is kept. An empty value stays empty instead of turning into "/".
  if (py::len(bucket) > 0 && !bucket.attr("endswith")("/").cast<bool>()) {
    bucket = bucket + py::str("/");
  }
  m.attr("_S3_BASE") = bucket;
  // The "" default keeps this attribute a string when the variable is unset.
  m.attr("_DEV_DIR") = environ.attr("get")("ZENTROVA_VLM_DIR", "");
  py::object bin_dir = path.attr("join")(home, ".zentrova", "bin");
  m.attr("_BIN_DIR") = bin_dir;
  // The marker lives inside `_BIN_DIR`, so deleting that directory also forgets the recorded
  // program.
  m.attr("_BIN_MARKER") = path.attr("join")(bin_dir, "llama_server_path.txt");
  m.attr("_LLAMA_API_LATEST") = "https://api.github.com/repos/ggml-org/llama.cpp/releases/latest";
  m.attr("_LLAMA_DL_BASE") = "https://github.com/ggml-org/llama.cpp/releases/download";
  m.attr("_FIELDS") =
      py::make_tuple("make", "model", "color", "type", "plate", "plate_nation", "vehicle_side");
  m.attr("_PROMPT") = lc::kPrompt;
}

// Binds `f` as method `name` of the plain class `cls`. pybind11 treats a function called
// "__init__" as a constructor of its own classes, so that one is bound under another name.
template <typename F, typename... Extra>
void method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  // Only the function's own name changes. The class attribute is still "__init__", so Python finds
  // and calls it when an instance is created.
  const bool init = std::string(name) == "__init__";
  // `is_method` must come before `extra`: it makes pybind11 add the implicit `self` ahead of the
  // first py::arg, which is why the argument lists below name just the remaining parameters.
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(init ? "initialise" : name),
                                    py::is_method(cls), extra...);
}

// A plain class (no base besides object) whose methods are implemented here.
py::object make_runner_class(py::module_& m) {
  py::module_ builtins = py::module_::import("builtins");
  py::dict ns;
  // Without an explicit `__module__`, `type` would take the name from whichever Python frame is
  // running the import.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "zv_anpr_mmc_local";
  ns["__doc__"] =
      "Local vehicle-attribute back-end: a vision-language model served by llama-server.\n\n"
      "Starts and owns a llama-server child (or talks to `server_url`), answers `enrich(img, "
      "plates)` with one chat request per plate crop, and stops the child on `close`, on "
      "leaving a `with` block and at interpreter exit.";
  // A class made by `type` gives its instances a `__dict__`, which the runner needs because its
  // initialiser stores `_proc`, `_owns`, `server_url` and the rest as plain attributes.
  py::object cls =
      builtins.attr("type")("zv_anpr_mmc_local", py::make_tuple(builtins.attr("object")), ns);

  using zv::typing::Named;
  using OptText = Named<"str | None">;
  using Int = Named<"int">;
  using Float = Named<"float">;
  // The lambda's parameters, the call to runner_init and the py::arg list are matched by position,
  // so a new option has to be inserted at the same place in the three of them.
  method(
      cls, "__init__",
      [](py::object self, const OptText& model_path, const OptText& mmproj_path,
         const OptText& server_url, const OptText& server_bin, const Int& n_gpu_layers,
         const Int& ctx, const Named<"str">& host, const Named<"int | None">& port,
         const Float& startup_timeout, const Float& mmc_expand, const Int& target_long,
         const Int& max_new_tokens, const Int& jpeg_quality, const OptText& sha256_llm,
         const OptText& sha256_mmproj, const OptText& hf_endpoint,
         const Named<"bool">& allow_download) {
        lc::runner_init(self, model_path, mmproj_path, server_url, server_bin, n_gpu_layers, ctx,
                        host, port, startup_timeout, mmc_expand, target_long, max_new_tokens,
                        jpeg_quality, sha256_llm, sha256_mmproj, hf_endpoint, allow_download);
      },
      py::arg("model_path") = py::none(), py::arg("mmproj_path") = py::none(),
      py::arg("server_url") = py::none(), py::arg("server_bin") = py::none(),
      py::arg("n_gpu_layers") = 99, py::arg("ctx") = 4096, py::arg("host") = "127.0.0.1",
      py::arg("port") = py::none(), py::arg("startup_timeout") = 180.0,
      py::arg("mmc_expand") = 12.0, py::arg("target_long") = 1280,
      py::arg("max_new_tokens") = 160, py::arg("jpeg_quality") = 90,
      py::arg("sha256_llm") = py::none(), py::arg("sha256_mmproj") = py::none(),
      py::arg("hf_endpoint") = py::none(), py::arg("allow_download") = true);
  // Has to follow the binding above, since it works on the attribute that the binding creates.
  zv::typing::publish_signature(cls.attr("__init__"), "__init__");
  method(cls, "close", &lc::runner_close, "Stops the owned llama-server child, if any.");
  // Returns the runner itself, so `with ... as r` binds `r` to the same object that `__exit__`
  // closes.
  method(cls, "__enter__", [](py::object self) { return self; });
  // Accepts whatever exception details Python passes and returns None, which is false, so an
  // exception raised inside the `with` block carries on to the caller after the child is stopped.
  method(cls, "__exit__", [](py::object self, py::args, py::kwargs) {
    self.attr("close")();
    return py::none();
  });
  // A finaliser may run on an instance whose initialiser failed part way; runner_close copes by
  // reading its attributes with defaults.
  method(cls, "__del__", [](py::object self) {
    try {
      self.attr("close")();
    } catch (py::error_already_set& e) {
      // Ordinary errors are dropped because a finaliser has no caller to handle them.
      // KeyboardInterrupt and SystemExit do not derive from Exception and are rethrown.
      if (!e.matches(PyExc_Exception)) throw;
    }
  });
  method(
      cls, "enrich",
      [](py::object self, const Named<"numpy.typing.NDArray[numpy.uint8]">& img,
         const Named<"list[zentrova_anpr.types.MMCPlate]">& anpr_results)
          -> Named<"dict[str, typing.Any]"> {
        return Named<"dict[str, typing.Any]">(lc::runner_enrich(self, img, anpr_results));
      },
      py::arg("img"), py::arg("anpr_results"),
         "Vehicle attributes for each plate: one chat-completions request per plate crop.");
  // The initialiser calls `_spawn`, and that calls `_wait_ready`, through `self`, so these must be
  // class attributes under exactly these names, and a subclass can override them.
  method(cls, "_generate", &lc::runner_generate, py::arg("pil_img"));
  method(cls, "_spawn", &lc::runner_spawn, py::arg("server_bin"), py::arg("llm"),
         py::arg("mmproj"), py::arg("ngl"), py::arg("ctx"), py::arg("host"), py::arg("port"),
         py::arg("timeout"));
  method(cls, "_wait_ready", &lc::runner_wait_ready, py::arg("timeout"));
  return cls;
}

}  // namespace

PYBIND11_MODULE(zentrova_anpr_mmc_local, m) {
  m.doc() = "Local vehicle-attribute runner: llama-server child, model files, installer.";
  set_constants(m);
  // The class copies its `__module__` from `m`, so it reports this extension module as its home.
  m.attr("zv_anpr_mmc_local") = make_runner_class(m);

  m.def("_free_port", &lc::free_port);
  m.def("_expand_crop", &lc::expand_crop, py::arg("img"), py::arg("ltrb"), py::arg("expand10"),
        py::arg("target_long"));
  m.def("_extract_json", &lc::extract_json, py::arg("text"));
  m.def("_to_mmc", &lc::to_mmc, py::arg("d"));

  m.def("ensure_models", &lc::ensure_models, py::arg("hf_endpoint") = py::none(),
        py::arg("allow_download") = true,
        "Paths of the two model files, fetched into the model directory when missing.");
  m.def("_resolve_file", &lc::resolve_file, py::arg("name"), py::arg("sha256"),
        py::arg("hf_endpoint"), py::arg("allow_download"));
  m.def("_file_ok", &lc::file_ok, py::arg("path"), py::arg("sha256"));
  m.def("_sha256", &lc::sha256_of, py::arg("path"));
  m.def("_dl_hf", &lc::dl_hf, py::arg("name"), py::arg("dest"), py::arg("endpoint"));
  m.def("_dl_s3", &lc::dl_s3, py::arg("name"), py::arg("dest"));

  m.def(
      "find_server_bin",
      [](py::object override_path) {
        // Goes through the module attribute instead of calling the native function directly, so a
        // replacement of `_find_server_bin` also applies to this public entry.
        return lc::module().attr("_find_server_bin")(override_path);
      },
      py::arg("override") = py::none(), "Path of the llama-server program, or \"llama-server\".");
  m.def("_find_server_bin", &lc::find_server_bin, py::arg("override"));
  m.def("_os_arch", &lc::os_arch);
  m.def("_gpu_present", &lc::gpu_present);
  m.def("_llama_asset", &lc::llama_asset, py::arg("tag"), py::arg("s"), py::arg("arch"),
        py::arg("variant"));
  m.def("_resolve_latest_llama_tag", &lc::resolve_latest_llama_tag);
  m.def("_llama_release_digests", &lc::llama_release_digests, py::arg("tag"));
  m.def("_download_extract", &lc::download_extract, py::arg("url"), py::arg("dest_dir"),
        py::arg("sha256") = py::none());
  m.def("_find_in_tree", &lc::find_in_tree, py::arg("root"), py::arg("name"));
  // The parameter is positional only: `_server_bin_runs(x)` works, `_server_bin_runs(p=x)` raises
  // TypeError.
  m.def("_server_bin_runs", &lc::server_bin_runs, py::arg("p"), py::pos_only());
  // The defaults pick a variant for the machine, ask for the latest release tag and reuse a
  // working program if there is one.
  m.def("download_server_bin", &lc::download_server_bin, py::arg("variant") = "auto",
        py::arg("tag") = py::none(), py::arg("force") = false,
        "Installs a prebuilt llama-server release and records it; raises when none works.");

  m.def("remove_server_bin", &lc::remove_server_bin,
        "Removes the llama-server releases and the marker file.");
  m.def("remove_models", &lc::remove_models, "Removes the model directory.");
  m.def("_rm_path", &lc::rm_path, py::arg("p"));
  m.def("_dir_size", &lc::dir_size, py::arg("p"));
}

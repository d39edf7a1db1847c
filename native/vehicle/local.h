#pragma once
// The local vehicle-attribute runner: a llama-server child process serving a small
// vision-language model, its model files and program installer, and their removal.
//
// Every function works on Python objects. Module constants and helpers are looked up on the
// module at call time, so callers (and tests) can point them elsewhere.

#include <pybind11/pybind11.h>

namespace zv::vehicle::local {

namespace py = pybind11;

inline constexpr const char* kModuleName = "zentrova_anpr.zentrova_anpr_mmc_local";

// The module object, looked up by name.
py::module_ module();
// module().attr(name)
py::object constant(const char* name);

// --- runner lifecycle (local_runner.cpp) -----------------------------------------------------
void runner_init(py::object self, py::object model_path, py::object mmproj_path,
                 py::object server_url, py::object server_bin, py::object n_gpu_layers,
                 py::object ctx, py::object host, py::object port, py::object startup_timeout,
                 py::object mmc_expand, py::object target_long, py::object max_new_tokens,
                 py::object jpeg_quality, py::object sha256_llm, py::object sha256_mmproj,
                 py::object hf_endpoint, py::object allow_download);
void runner_close(py::object self);
void runner_spawn(py::object self, py::object server_bin, py::object llm, py::object mmproj,
                  py::object ngl, py::object ctx, py::object host, py::object port,
                  py::object timeout);
void runner_wait_ready(py::object self, py::object timeout);
int free_port();
// An opener that does not route loopback model-server traffic through a proxy.
py::object direct_opener();

// --- inference (local_inference.cpp) ----------------------------------------------------------
py::dict runner_enrich(py::object self, py::object img, py::object anpr_results);
py::tuple runner_generate(py::object self, py::object pil_img);
py::object expand_crop(py::object img, py::object ltrb, py::object expand10,
                       py::object target_long);
py::object extract_json(py::object text);
py::dict to_mmc(py::object d);
extern const char* const kPrompt;

// --- model files (local_models.cpp) -----------------------------------------------------------
py::dict ensure_models(py::object hf_endpoint, py::object allow_download);
py::str resolve_file(py::object name, py::object sha256, py::object hf_endpoint,
                     py::object allow_download);
bool file_ok(py::object path, py::object sha256);
py::str sha256_of(py::object path);
bool dl_hf(py::object name, py::object dest, py::object endpoint);
bool dl_s3(py::object name, py::object dest);
// Streams the body of an open answer into `path` (binary), feeding each chunk to `hasher`
// unless it is None. Returns false when fewer or more bytes came than Content-Length promised:
// the reader ends quietly when a connection drops.
bool stream_to_file(py::object resp, py::object path, py::object hasher);

// --- server program (local_server_bin.cpp) ----------------------------------------------------
py::object find_server_bin(py::object override_path);
py::tuple os_arch();
bool gpu_present();
py::tuple llama_asset(py::object tag, py::object s, py::object arch, py::object variant);
py::object resolve_latest_llama_tag();
py::object llama_release_digests(py::object tag);
void download_extract(py::object url, py::object dest_dir, py::object sha256);
py::object find_in_tree(py::object root, py::object name);
bool server_bin_runs(py::object p);
py::dict download_server_bin(py::object variant, py::object tag, py::object force);

// --- removal (local_removal.cpp) ------------------------------------------------------------
py::dict remove_server_bin();
py::dict remove_models();
bool rm_path(py::object p);
long long dir_size(py::object p);

}  // namespace zv::vehicle::local

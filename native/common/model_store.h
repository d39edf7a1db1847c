#pragma once
// The model store: the engine asks it, by name, for the bytes of its networks.
//
// Files live in the package's `models/` folder, or in the folder named by
// ZENTROVA_ANPR_MODEL_DIR. Only the names below are served, so a name can never reach a file
// outside that folder:
//   detector   320p_fp32, 640p_fp32                 -> detector_<name>.onnx
//              {320p,640p}_trt_{fp16,fp8}           -> detector_<name>.engine
//   recogniser fp32, int8                           -> recognizer_<key>.onnx + recognizer_<key>.json

#include <pybind11/pybind11.h>

#include <filesystem>
#include <string>
#include <utility>

namespace zv::models {

inline constexpr const char* kModelDirEnv = "ZENTROVA_ANPR_MODEL_DIR";

// File name for a detector model name, or "" when the name is not one the store serves.
std::string detector_file_name(const std::string& name);
// (network, configuration) file names for a recogniser key, or empty strings when unknown.
std::pair<std::string, std::string> recogniser_file_names(const std::string& key);

// Whole file as bytes; throws std::invalid_argument with the path when it is missing,
// std::runtime_error when it cannot be read, and for an empty file.
std::string read_file(const std::filesystem::path& path);

// Binds the class `ModelSource` (load_detector_model, load_recogniser_model, model_dir) and a
// module attribute `model_source`, an instance of it. Engine modules look `model_source` up in
// their own dict at call time, so tests can replace it.
void bind_model_source(pybind11::module_& m);

}  // namespace zv::models

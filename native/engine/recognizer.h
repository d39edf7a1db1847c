#pragma once
// The plate-text recogniser: construction and loading of the network and its JSON
// configuration, region selection, batch preprocessing, the session run and the greedy,
// region-masked decoding. The Python class `zv_anpr_ocr_v17_base` binds this class through a
// trampoline, so every virtual operation below can be replaced by a Python subclass and is
// reached from the C++ side too.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::engine {

namespace py = pybind11;

// Module-wide set-up done once by the module's initialiser: the name under which the module's
// own globals (model_source, the utility functions) are looked up at call time.
void set_recognizer_module_name(std::string name);

// Prints one "[OCR-V17] " line in bright cyan (no verbosity test: callers decide).
void print_ocr_v17(const std::string& message);

// The region in force: its key and the vocabulary indices it allows. Installed as a whole, so a
// reader always sees a key together with its own list.
struct RegionState {
  std::string key;
  std::vector<int64_t> allowed;
};
using RegionPtr = std::shared_ptr<const RegionState>;

class Recognizer {
 public:
  Recognizer();
  virtual ~Recognizer() = default;
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Constructor checks and field set-up before the load step (argument kinds, region and
  // back-end names, verbosity, model name). Raises before anything is loaded.
  void construct(const py::object& model_name, const py::object& region,
                 const py::object& backend);

  // Overridable operations, in the order of the class's method table.
  virtual void download_and_load_model(py::object model_name);
  virtual void set_region_internal(py::object region);
  virtual void initialize_backend();
  virtual py::object predict(py::object images);
  virtual py::object predict_batch(py::object images);
  virtual py::object preprocess_batch(py::object images);
  virtual py::object run_inference(py::object batch);
  virtual py::object postprocess_single(py::object scores);
  virtual py::object softmax(py::object x);
  virtual py::object decode_indices(py::object indices);

  // True when a Python subclass replaces the operation of that Python name.
  virtual bool overrides(const char* name) const;

  void set_region(const py::object& region);
  py::list available_regions() const;
  py::object active_backend() const { return backend_; }
  std::string current_region() const { return region_state()->key; }

 private:
  friend class RegionSnapshot;

  RegionPtr region_state() const { return region_.load(); }
  void install_region(std::string key, std::vector<int64_t> allowed);
  // The allowed list that the running prediction on this thread took when it started, or the
  // one in force when no prediction is running.
  RegionPtr region_for_decoding() const;
  void require_initialized() const;
  std::vector<int64_t> all_vocab_indices() const;

  py::object decode_batch_native(const py::object& output, std::ptrdiff_t count,
                                 const RegionState& region);
  py::tuple reading_tuple(const std::vector<int64_t>& tokens, float confidence,
                          bool native_text);

  // Fields in the order the class declares them.
  py::object session_ = py::none();
  // CPU only: the same network with its batch size fixed at one crop, for the reads of a
  // single crop (null when the network fixes the batch size itself).
  py::object single_session_;
  py::object model_name_ = py::none();
  std::atomic<RegionPtr> region_;
  py::object backend_ = py::none();
  py::object config_ = py::none();
  std::vector<std::string> vocab_;
  std::vector<std::pair<std::string, std::vector<int64_t>>> national_mappings_;
  py::object mean_ = py::none();
  py::object std_ = py::none();
  int input_height_ = 0;
  int input_width_ = 0;
  int32_t max_seq_length_ = 0;
  int32_t special_tokens_[4] = {0, 0, 0, 0};
  py::object model_data_ = py::none();
  std::atomic<int32_t> initialized_{0};
  int32_t verbose_ = 0;
};

// Pins the region of one prediction: taken once when the outermost prediction call on this
// object and thread starts, and read by every decoding step of that call, so a concurrent
// region change only applies to the calls that start after it.
class RegionSnapshot {
 public:
  explicit RegionSnapshot(const Recognizer& owner);
  ~RegionSnapshot();
  RegionSnapshot(const RegionSnapshot&) = delete;
  RegionSnapshot& operator=(const RegionSnapshot&) = delete;

 private:
  bool pushed_ = false;
};

}  // namespace zv::engine

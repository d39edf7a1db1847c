/*
 * Reads the text on plate crops with an ONNX Runtime network and returns a text and a confidence
 * percentage for each crop. An object is first constructed with its model name, region and
 * backend, then loaded, which fills the vocabulary, region tables and input size and opens the
 * sessions; predictions are refused before that. A prediction turns crops into one float tensor,
 * runs a session, applies softmax and decodes the time steps, allowing only the characters of the
 * current region. The region is an immutable shared state, replaced as a whole, and a per-thread
 * snapshot keeps it constant during a prediction. Decoding runs natively for a whole batch unless
 * a step has been overridden, in which case crops are decoded one by one through the overridable
 * methods.
 */
#include "engine/recognizer.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "common/engine_threads.h"
#include "common/image.h"
#include "common/pyutil.h"
#include "common/resize_rows.h"
#include "engine/recognizer_decode.h"
#include "engine/recognizer_regions.h"
#include "engine/recognizer_resize.h"

namespace zv::engine {
namespace {

std::string& module_name() {
  // A function-local static is built on first use, so the name is ready whatever the order in
  // which other statics are initialised.
  static std::string name = "zentrova_anpr.zentrova_anpr_r_v17";
  return name;
}

// A global of this module, read at call time so that replacements (tests, embedders) apply.
py::object module_attr(const char* name) {
  return py::module_::import(module_name().c_str()).attr(name);
}

py::module_ numpy() { return py::module_::import("numpy"); }

std::string type_name(const py::handle& obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

bool is_text_or_none(const py::handle& obj) {
  return obj.is_none() || py::isinstance<py::str>(obj);
}

std::string text_of(const py::handle& obj) { return py::str(obj).cast<std::string>(); }

std::string strip_model_prefix(const std::string& name) {
  static const std::string prefix = "v17_";
  // Removes the prefix only at the start: "v17_int8" becomes "int8", and "int8" is returned as it
  // is.
  return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

// Python's operator.index() as a 64-bit value; values beyond the range saturate (they name no
// class either way).
int64_t index_value(const py::handle& obj) {
  py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!idx) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  // -1 is both a legal value and the error signal, so the pending Python error decides which one
  // it is.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
  // Sets a real Python exception and throws it through pybind11, so callers see exactly the given
  // type, such as IndexError or OverflowError, which ordinary C++ exceptions would not all map to.
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

py::array_t<float, py::array::c_style> as_float32(const py::handle& obj) {
  py::module_ np = numpy();
  // Copies only when the input is not yet contiguous float32, so the result may share memory with
  // the caller's array and must be treated as read-only.
  py::object arr = np.attr("ascontiguousarray")(obj, py::arg("dtype") = np.attr("float32"));
  return py::reinterpret_borrow<py::array_t<float, py::array::c_style>>(arr);
}

// Rows of exponentials shifted by their maxima, normalised: NumPy's own exp is used so that the
// probabilities are exactly those of the array code (its vectorised exp rounds differently from
// the C library); everything around it runs without the GIL.
void softmax_rows_inplace(const float* x, float* out, py::array& out_array, std::ptrdiff_t rows,
                          std::ptrdiff_t cols) {
  // `out` must be the memory of `out_array`: the C++ steps write through the pointer while NumPy
  // works on the same values through the array. As an example, the row [1, 3] is shifted to [-2,
  // 0], becomes about [0.135, 1] after exp and ends as about [0.119, 0.881].
  const auto values = static_cast<std::size_t>(rows * cols);
  {
    zv::py::ReleaseGilFor release(values);
    shift_rows(x, out, rows, cols);
  }
  numpy().attr("exp")(out_array, py::arg("out") = out_array);
  {
    zv::py::ReleaseGilFor release(values);
    normalize_rows(out, rows, cols);
  }
}

// Stack of the regions pinned by predictions running on this thread. Entries are keyed by the
// recogniser's address, so nested use of two recognisers on one thread does not mix their regions.
thread_local std::vector<std::pair<const Recognizer*, RegionPtr>> t_snapshots;

}  // namespace

void set_recognizer_module_name(std::string name) { module_name() = std::move(name); }

void print_ocr_v17(const std::string& message) {
  zv::py::print_tagged("96", "[OCR-V17] ", message);
}

// --- region snapshots -------------------------------------------------------------------------

RegionSnapshot::RegionSnapshot(const Recognizer& owner) {
  for (const auto& entry : t_snapshots) {
    if (entry.first == &owner) return;  // an outer call of this prediction holds it already
  }
  // Takes a shared reference to the current state. A set_region() on another thread then affects
  // later predictions but not this one, and the old state stays alive until the entry is popped.
  t_snapshots.emplace_back(&owner, owner.region_state());
  pushed_ = true;
}

RegionSnapshot::~RegionSnapshot() {
  // Popping the last entry is right because snapshots are scoped objects and end in reverse order
  // of creation. One that found an outer entry pushed nothing and must leave the stack alone.
  if (pushed_) t_snapshots.pop_back();
}

RegionPtr Recognizer::region_for_decoding() const {
  // Searches from the newest entry. Without a snapshot, as when a single decoding step is called
  // directly, the current region is used.
  for (auto it = t_snapshots.rbegin(); it != t_snapshots.rend(); ++it) {
    if (it->first == this) return it->second;
  }
  return region_state();
}

// --- construction -------------------------------------------------------------------------------

Recognizer::Recognizer() : region_(std::make_shared<const RegionState>()) {}

// Base answer: no step is replaced, which sends predict_batch down the native decoding path.
bool Recognizer::overrides(const char*) const { return false; }

void Recognizer::construct(const py::object& model_name, const py::object& region,
                           const py::object& backend) {
  // Types are checked before any member is set, so a wrong argument leaves the object untouched.
  // None passes for all three here; a None model name is refused further down, after the region
  // and backend have been examined.
  const std::pair<const char*, const py::object*> args[] = {
      {"model_name", &model_name}, {"region", &region}, {"backend", &backend}};
  for (const auto& [name, value] : args) {
    if (!is_text_or_none(*value)) {
      throw py::type_error(std::string(name) + " must be a string or None, not " +
                           type_name(*value));
    }
  }
  model_name_ = model_name;
  // A known alias becomes its region key; any other name stays in normalised form.
  install_region(resolve_region_token(normalize_region_token(region, "region")), {});
  py::object normalized = module_attr("normalize_backend")(backend);
  if (!is_text_or_none(normalized)) {
    throw py::type_error("normalize_backend() must return a string or None, not " +
                         type_name(normalized));
  }
  // The region was stored with an empty list of allowed classes, because the vocabulary is not
  // known yet. Loading the model resolves the key again and fills the list.
  backend_ = normalized;
  initialized_ = 0;
  verbose_ = zv::py::verbose_level();
  if (model_name.is_none()) throw py::type_error("model_name must be a string, not NoneType");
  const std::string name = model_name.cast<std::string>();
  const std::string key = strip_model_prefix(name);
  // The prefix is optional, so "fp32" and "v17_fp32" name the same model. The error quotes the
  // name as the caller gave it.
  if (key != "fp32" && key != "int8") throw py::value_error("Invalid model: " + name);
  if (verbose_ >= 1) {
    print_ocr_v17("Initializing V17: " + name + ", region: " + text_of(region));
  }
}

void Recognizer::download_and_load_model(py::object model_name) {
  // Loads the model data and its configuration, checks and stores the fields, then applies the
  // region and opens the sessions. Failures surface as RuntimeError: value errors keep their own
  // text, other ordinary errors become a general message, and interruptions such as
  // KeyboardInterrupt pass through.
  const std::string model_key = strip_model_prefix(py::str(model_name).cast<std::string>());
  try {
    py::object answer = module_attr("model_source").attr("load_recogniser_model")(model_key);
    // Unpacked like a pair assignment: exactly two items.
    py::list parts = py::module_::import("builtins").attr("list")(answer);
    if (parts.size() != 2) {
      raise_python(PyExc_ValueError,
                   parts.size() > 2 ? "too many values to unpack (expected 2)"
                                    : "not enough values to unpack (expected 2, got " +
                                          std::to_string(parts.size()) + ")");
    }
    py::object net = parts[0], cfg = parts[1];
    // Both parts must be non-empty binary data before anything is stored in the object.
    for (const py::object* part : {&net, &cfg}) {
      if (!(py::isinstance<py::bytes>(*part) || PyByteArray_Check(part->ptr())) ||
          py::len(*part) == 0) {
        throw std::runtime_error("the model store gave no data");
      }
    }
    model_data_ = py::bytes(net);

    py::object text = cfg.attr("decode")("utf-8");
    py::object config = py::module_::import("json").attr("loads")(text);
    if (!py::isinstance<py::dict>(config)) throw std::runtime_error("configuration is no object");
    config_ = config;

    py::object vocab = config["vocab"];
    if (!py::isinstance<py::list>(vocab)) throw std::runtime_error("vocab is no array");
    // Built aside and moved in when complete, so a bad entry does not leave a half-filled
    // vocabulary. A word's position in the list is its class index, so the order must be kept.
    std::vector<std::string> words;
    for (auto w : vocab) {
      if (!py::isinstance<py::str>(w)) throw std::runtime_error("vocab holds a non-text entry");
      words.push_back(w.cast<std::string>());
    }
    vocab_ = std::move(words);

    py::dict mappings = normalize_national_mappings(config["national_mappings"]);
    std::vector<std::pair<std::string, std::vector<int64_t>>> regions;
    for (auto kv : mappings) {
      std::vector<int64_t> ids;
      // An id too large for 64 bits saturates instead of failing; decoding later keeps just the
      // ids that lie within the network's class count.
      for (auto v : kv.second) ids.push_back(index_value(v));
      regions.emplace_back(kv.first.cast<std::string>(), std::move(ids));
    }
    national_mappings_ = std::move(regions);

    py::object float32 = numpy().attr("float32");
    for (auto [key, field] : {std::pair{"mean", &mean_}, std::pair{"std", &std_}}) {
      py::object values = config[key];
      if (!py::isinstance<py::list>(values)) throw std::runtime_error("mean/std is no array");
      *field = numpy().attr("array")(values, py::arg("dtype") = float32);
    }

    py::object size = config["input_size"];
    if (!py::isinstance<py::list>(size) || py::len(size) != 2) {
      throw std::runtime_error("input_size is no pair");
    }
    int hw[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      py::object v = py::reinterpret_borrow<py::list>(size)[i];
      // In Python bool is a subclass of int, so without the second test a JSON true would pass as
      // the size 1.
      if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) {
        throw std::runtime_error("input_size holds a non-integer");
      }
      const int64_t n = index_value(v);
      // Checked while still 64 bits wide; after the cast to int an oversized value could wrap into
      // a plausible one.
      if (n <= 0 || n > INT_MAX) {
        throw py::value_error("input_size must hold two positive integers [height, width]");
      }
      hw[i] = static_cast<int>(n);
    }
    // The configuration gives height first: [32, 128] means 32 rows of 128 pixels. Pillow's resize
    // in preprocess_batch takes the opposite order.
    input_height_ = hw[0];
    input_width_ = hw[1];

    py::object max_len = config["max_seq_length"];
    if (!py::isinstance<py::int_>(max_len) || py::isinstance<py::bool_>(max_len)) {
      throw std::runtime_error("max_seq_length is no integer");
    }
    const int64_t max_len_value = index_value(max_len);
    if (max_len_value < INT32_MIN || max_len_value > INT32_MAX) {
      raise_python(PyExc_OverflowError, "max_seq_length is out of the 32-bit range");
    }
    max_seq_length_ = static_cast<int32_t>(max_len_value);

    for (int i = 0; i < 4; ++i) special_tokens_[i] = i;

    // Applies the region chosen at construction. It has to come after the vocabulary and the
    // national mappings are stored, since the allowed classes are taken from them.
    set_region_internal(py::str(region_state()->key));

    const auto started = std::chrono::steady_clock::now();
    if (verbose_ >= 1) print_ocr_v17("Initializing runtime...");
    initialize_backend();
    if (verbose_ >= 1) {
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      char buf[64];
      std::snprintf(buf, sizeof buf, "Ready in %.2fs", secs);
      print_ocr_v17(buf);
    }
    // Set last, so a first load that fails at any step leaves the object refusing predictions.
    initialized_ = 1;
  } catch (py::error_already_set& e) {
    // JSON and UTF-8 decoding errors are ValueErrors too, so their text also reaches the caller.
    if (e.matches(PyExc_ValueError)) {
      zv::py::raise_unchained(PyExc_RuntimeError, zv::py::exception_text(e));
    }
    if (e.matches(PyExc_Exception)) {
      zv::py::raise_unchained(PyExc_RuntimeError, "Load failed (rv17)");
    }
    throw;  // interruptions pass through unchanged
  } catch (const py::value_error& e) {
    zv::py::raise_unchained(PyExc_RuntimeError, e.what());
  } catch (const std::invalid_argument& e) {
    zv::py::raise_unchained(PyExc_RuntimeError, e.what());
  } catch (const std::exception&) {
    zv::py::raise_unchained(PyExc_RuntimeError, "Load failed (rv17)");
  }
}

// Chooses execution providers from the requested backend and from what ONNX Runtime offers, opens
// the sessions, then stores in backend_ the backend actually in use.
void Recognizer::initialize_backend() {
  py::module_ ort = py::module_::import("onnxruntime");
  std::vector<std::string> available;
  for (auto p : ort.attr("get_available_providers")()) available.push_back(py::str(p));
  auto has = [&](const char* name) {
    for (const auto& a : available) {
      if (a == name) return true;
    }
    return false;
  };
  const std::string requested = backend_.is_none() ? "" : backend_.cast<std::string>();
  std::vector<std::string> providers;
  // "cpu" uses the CPU alone and "dml" puts DirectML first if present. Other values, None
  // included, prefer CUDA, then DirectML. The CPU provider ends the list in each case, so a
  // missing accelerator leaves a usable session.
  if (!backend_.is_none() && requested == "cpu") {
    providers = {"CPUExecutionProvider"};
  } else if (!backend_.is_none() && requested == "dml") {
    if (has("DmlExecutionProvider")) providers.push_back("DmlExecutionProvider");
    providers.push_back("CPUExecutionProvider");
  } else {
    if (has("CUDAExecutionProvider")) providers.push_back("CUDAExecutionProvider");
    if (has("DmlExecutionProvider")) providers.push_back("DmlExecutionProvider");
    providers.push_back("CPUExecutionProvider");
  }
  for (const auto& p : providers) {
    if (p == "CUDAExecutionProvider") {
      // Must run before the session is created, since that is when ONNX Runtime loads the CUDA
      // provider. It is skipped when CUDA is not in the list.
      module_attr("prepare_gpu_runtime")();
      break;
    }
  }
  py::list provider_list;
  for (const auto& p : providers) provider_list.append(p);
  // Unless told otherwise the reader runs on one thread: its network is small, and measured
  // on idle and on busy cores alike, more threads only add the cost of waking them. A spinning
  // twin, as the detector keeps, read one crop no faster and the several plates of a photo
  // slower (its threads compete with the detector's), so the reader has none.
  const bool cpu_only = providers.size() == 1;
  py::object options = threads::session_options(ort, 1);
  session_ = ort.attr("InferenceSession")(model_data_, py::arg("sess_options") = options,
                                          py::arg("providers") = provider_list);
  // Cleared first, so a repeated load cannot keep a one-crop session that belongs to the previous
  // model.
  single_session_ = py::object();
  // A network whose batch size is left open computes its tensor shapes at every run: a
  // hundred small steps on the CPU. Fixed at one crop, those fold away (a crop reads in 0.77x
  // the time), and the pipeline reads one crop at a time; batches keep the open session.
  py::object batch_dim = session_.attr("get_inputs")()[py::int_(0)].attr("shape")[py::int_(0)];
  // ONNX Runtime reports a named open dimension as a string and a fixed one as an integer. Only
  // the named kind can be overridden by name, and a model with a fixed batch size needs no second
  // session.
  if (cpu_only && py::isinstance<py::str>(batch_dim)) {
    py::object single = threads::session_options(ort, 1);
    single.attr("add_free_dimension_override_by_name")(batch_dim, 1);
    single_session_ = ort.attr("InferenceSession")(model_data_, py::arg("sess_options") = single,
                                                   py::arg("providers") = provider_list);
  }

  // With two or more providers the first is an accelerator, but being listed does not prove that
  // the session uses it. The module is therefore asked what is in force, and its answer replaces
  // the request.
  if (providers.size() >= 2) {
    const char* asked = providers.front() == "DmlExecutionProvider" ? "dml" : "cuda";
    py::object in_force = module_attr("session_backend")(session_, asked);
    if (!is_text_or_none(in_force)) {
      throw py::type_error("session_backend() must return a string or None, not " +
                           type_name(in_force));
    }
    backend_ = in_force;
  } else if (backend_.is_none() || requested != "cpu") {
    // Reached when just the CPU provider is left although "cpu" was not requested. "auto" accepts
    // that silently; a named accelerator or None is reported through backend_unavailable before
    // backend_ becomes "cpu".
    if (backend_.is_none() || requested != "auto") module_attr("backend_unavailable")(backend_);
    backend_ = py::str("cpu");
  }
  if (verbose_ >= 1) {
    py::object first = session_.attr("get_providers")()[py::int_(0)];
    print_ocr_v17("Backend: " + text_of(backend_) + ", Provider: " + text_of(first));
  }
}

// --- regions ----------------------------------------------------------------------------------

void Recognizer::install_region(std::string key, std::vector<int64_t> allowed) {
  // Key and allowed classes are published together in one new object. A reader gets either the old
  // pair or the new one, not a key with the other region's classes.
  region_.store(
      std::make_shared<const RegionState>(RegionState{std::move(key), std::move(allowed)}));
}

std::vector<int64_t> Recognizer::all_vocab_indices() const {
  std::vector<int64_t> all(vocab_.size());
  // The list holds each index once, so a vocabulary of three entries gives 0, 1, 2 and the region
  // excludes no character.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
  return all;
}

void Recognizer::set_region_internal(py::object region) {
  // Resolves the token to a key, then tries the universal region, the model's national mappings
  // and finally a warning with the universal region as fallback. An unknown region is therefore no
  // error by default.
  const std::string key = resolve_region_token(normalize_region_token(region, "region"));
  const std::string vocab_count = std::to_string(vocab_.size());
  if (key == "univ" || key == "universal") {
    install_region("univ", all_vocab_indices());
    if (verbose_ >= 1) print_ocr_v17("Region set to: univ (all " + vocab_count + " chars)");
    return;
  }
  for (const auto& [name, ids] : national_mappings_) {
    if (name == key) {
      install_region(key, ids);
      if (verbose_ >= 1) {
        print_ocr_v17("Region set to: " + key + " (" + std::to_string(ids.size()) + " chars)");
      }
      return;
    }
  }
  const std::string message = "[OCR-V17] Region '" + text_of(region) + "' (resolved: '" + key +
                              "') not available in this model. Falling back to 'univ' (all " +
                              vocab_count + " chars). Available: " +
                              py::repr(available_regions()).cast<std::string>();
  // No Python frame stands for this method, so level 1 already names the caller's line.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
  install_region("univ", all_vocab_indices());
}

void Recognizer::set_region(const py::object& region) {
  // The allowed classes come from the loaded model, so a region cannot be changed through here
  // before loading has finished.
  require_initialized();
  if (!py::isinstance<py::str>(region)) {
    throw py::type_error("region must be a string, not " + type_name(region));
  }
  set_region_internal(region);
}

py::list Recognizer::available_regions() const {
  std::vector<std::string> keys;
  for (const auto& entry : national_mappings_) keys.push_back(entry.first);
  // Byte order of UTF-8 text is code point order.
  std::sort(keys.begin(), keys.end());
  py::list out;
  for (const auto& k : keys) out.append(k);
  // Added after sorting, so it closes the list whatever the other keys are; it is offered even
  // when the model has no national mappings.
  out.append("univ");
  return out;
}

void Recognizer::require_initialized() const {
  if (initialized_.load() == 0) throw std::runtime_error("Not initialized");
}

// --- inference --------------------------------------------------------------------------------

py::object Recognizer::predict(py::object images) {
  // Accepts one image or a list of them and answers in kind: a list gives a list of readings,
  // anything else a single reading. A non-list that is no array is first converted with NumPy.
  require_initialized();
  py::module_ np = numpy();
  py::list batch;
  bool single = true;
  if (py::isinstance(images, np.attr("ndarray"))) {
    batch.append(images);
  } else if (py::isinstance<py::list>(images)) {
    batch = py::reinterpret_borrow<py::list>(images);
    single = false;
  } else {
    try {
      batch.append(np.attr("array")(images));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // Chains the original error as the cause of the ValueError, so the traceback still shows why
      // the conversion failed.
      py::raise_from(e, PyExc_ValueError, "Invalid input");
      throw py::error_already_set();
    }
  }
  // An empty list returns before the network is run with a batch of zero crops.
  if (!single && batch.empty()) return py::list();
  // Pins the region for the whole call. The snapshot taken inside predict_batch finds this one and
  // adds nothing.
  RegionSnapshot region(*this);
  py::object results = predict_batch(batch);
  if (!single) return results;
  return results[py::int_(0)];
}

py::object Recognizer::predict_batch(py::object images) {
  RegionSnapshot region(*this);
  // Materialised once, because an iterator could not be read again, and the number of crops is
  // needed after preprocessing to match readings to inputs.
  py::list crops = py::module_::import("builtins").attr("list")(images);
  py::object batch = preprocess_batch(crops);
  py::object output = run_inference(batch);
  const auto count = static_cast<std::ptrdiff_t>(crops.size());
  // The native path replaces these three steps in one pass, so it may be used only when none of
  // them is overridden; otherwise an override would be bypassed without notice.
  if (!overrides("_postprocess_single") && !overrides("_softmax") &&
      !overrides("_decode_indices")) {
    return decode_batch_native(output, count, *region_for_decoding());
  }
  py::list results;
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    results.append(postprocess_single(output[py::int_(i)]));
  }
  return results;
}

py::object Recognizer::preprocess_batch(py::object images) {
  // Builds an N x 3 x H x W tensor with planes red, green, blue and values scaled by 1/255. Crops
  // that need Python are finished inside the loop; native ones are collected and resized together
  // afterwards, so the GIL is given up once and not per crop.
  py::module_ np = numpy();
  py::list crops = py::module_::import("builtins").attr("list")(images);
  const int H = input_height_, W = input_width_;
  const auto n = static_cast<py::ssize_t>(crops.size());
  // Every slot is written below, by the native resize or by the library path.
  py::array_t<float, py::array::c_style> tensor(
      {n, py::ssize_t{3}, py::ssize_t{H}, py::ssize_t{W}});

  // Plain 8-bit blue-green-red crops are resized natively; anything else goes through Pillow
  // and NumPy exactly as array code would, so it succeeds or fails the same way.
  struct NativeCrop {
    // Holds a reference to the array the view points into. This matters most when the array is a
    // contiguous copy made below, which nothing else owns.
    py::array keep;
    zv::image::ConstView view;
    py::ssize_t slot;
  };
  std::vector<NativeCrop> native;
  py::object ndarray = np.attr("ndarray");
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object crop = crops[static_cast<size_t>(i)];
    // None passes this test and goes on to Pillow, whose own error reaches the caller.
    if (!crop.is_none() && !py::isinstance(crop, ndarray)) {
      throw py::type_error("crop " + std::to_string(i) + " must be a numpy array, not " +
                           type_name(crop));
    }
    bool plain = false;
    if (!crop.is_none()) {
      py::array arr = py::reinterpret_borrow<py::array>(crop);
      plain = arr.dtype().is(py::dtype::of<uint8_t>()) && arr.ndim() == 3 && arr.shape(2) == 3 &&
              arr.shape(0) > 0 && arr.shape(1) > 0;
      if (plain) {
        // The native code needs the three channel bytes side by side, so a view with reversed
        // channels (stride -1) is copied. Other strides are carried in the view: a crop cut from a
        // 1920-pixel-wide frame keeps its row stride of 5760 bytes and needs no copy.
        if (arr.strides(2) != 1) arr = np.attr("ascontiguousarray")(arr);
        zv::image::ConstView v;
        v.data = static_cast<const uint8_t*>(arr.data());
        v.height = static_cast<int>(arr.shape(0));
        v.width = static_cast<int>(arr.shape(1));
        v.channels = 3;
        v.row_stride = arr.strides(0);
        v.pixel_stride = arr.strides(1);
        native.push_back({arr, v, i});
        continue;
      }
    }
    py::module_ image = py::module_::import("PIL.Image");
    py::object resized = image.attr("fromarray")(crop).attr("resize")(
        py::make_tuple(W, H), image.attr("BILINEAR"));
    py::object arr = np.attr("array")(resized);
    py::object builtins = py::module_::import("builtins");
    // Equals [..., ::-1]: reverses the last axis to turn blue-green-red into red-green-blue,
    // matching the plane order of the native path.
    arr = arr[py::make_tuple(builtins.attr("Ellipsis"),
                             builtins.attr("slice")(py::none(), py::none(), -1))];
    arr = arr.attr("astype")(np.attr("float32")).attr("__truediv__")(255.0);
    // Moves the channels in front of rows and columns. An 8-bit grey crop has just two axes, so
    // transpose raises here.
    tensor[py::int_(i)] = arr.attr("transpose")(2, 0, 1);
  }
  if (!native.empty()) {
    float* out = tensor.mutable_data();
    const size_t block = static_cast<size_t>(3) * H * W;
    // Until the end of this block no Python object may be touched. That is why the data pointer is
    // fetched first and the loop takes its entries by reference: copying one would change a
    // reference count without the GIL.
    zv::py::ReleaseGilFor release(block * native.size());
    const bool fast = zv::image::fast_resize_available();
    const size_t plane = static_cast<size_t>(H) * W;
    // Runs the whole range as one chunk on the calling thread, in keeping with the single-threaded
    // sessions.
    const zv::image::ChunkRunner serial = [](int count, int, const auto& fn) { fn(0, count); };
    ResizeScratch scratch;
    std::vector<uint8_t> between;
    for (const auto& c : native) {
      float* planes = out + static_cast<size_t>(c.slot) * block;
      // The fast resize is used only for tightly packed pixels, 3 bytes apart. A view that skips
      // columns, such as crop[:, ::2] with a pixel stride of 6, takes the general routine.
      if (fast && c.view.pixel_stride == 3) {
        zv::image::fast_resize_rows(
            c.view, W, H,
            [&](int y, const uint8_t* row) {
              // The same row goes to three planes H * W values apart. With H = 32 and W = 128, row
              // 2 starts at 256 in red, 4352 in green and 8448 in blue.
              float* red = planes + static_cast<size_t>(y) * W;
              zv::image::bgr_to_unit_planes(row, W, red, red + plane, red + 2 * plane);
            },
            between, serial);
      } else {
        resize_to_planes(c.view, W, H, planes, scratch);
      }
    }
  }
  return tensor;
}

py::object Recognizer::run_inference(py::object batch) {
  // The one-crop session has its batch size fixed at 1, so it may be used only when the first
  // dimension is exactly 1. A batch without a readable shape goes to the open session.
  bool one_crop = false;
  if (single_session_) {
    py::object shape = py::getattr(batch, "shape", py::none());
    one_crop = !shape.is_none() && py::len(shape) > 0 &&
               py::object(shape[py::int_(0)]).equal(py::int_(1));
  }
  const py::object& session = one_crop ? single_session_ : session_;
  py::object in_name = session.attr("get_inputs")()[py::int_(0)].attr("name");
  py::object out_name = session.attr("get_outputs")()[py::int_(0)].attr("name");
  py::dict feed;
  feed[in_name] = batch;
  py::list wanted;
  wanted.append(out_name);
  return session.attr("run")(wanted, feed)[py::int_(0)];
}

py::tuple Recognizer::reading_tuple(const std::vector<int64_t>& tokens, float confidence,
                                    bool native_text) {
  long long percent = 0;
  // Checked before the text is made, so a NaN confidence raises without calling an overridden
  // decode_indices.
  if (!confidence_percent(confidence, percent)) {
    raise_python(PyExc_ValueError, "cannot convert float NaN to integer");
  }
  py::object text;
  if (native_text) {
    text = py::str(join_tokens(tokens, vocab_));
  } else {
    py::list ids;
    for (int64_t t : tokens) ids.append(t);
    // The ids go through the overridable method as a Python list, so a replacement decides the
    // text while the confidence is still computed here.
    text = decode_indices(ids);
  }
  return py::make_tuple(text, py::int_(percent));
}

py::object Recognizer::decode_batch_native(const py::object& output, std::ptrdiff_t count,
                                           const RegionState& region) {
  py::array_t<float, py::array::c_style> scores = as_float32(output);
  if (scores.ndim() != 3) {
    raise_python(PyExc_ValueError, "recogniser output must be N x T x C, got " +
                                       std::to_string(scores.ndim()) + " dimensions");
  }
  // Fewer rows than crops is an error worded like NumPy's: two rows for three crops report index 2
  // out of bounds for size 2. Additional rows are ignored, since just the first `count` are read
  // below.
  if (scores.shape(0) < count) {
    raise_python(PyExc_IndexError, "index " + std::to_string(scores.shape(0)) +
                                       " is out of bounds for axis 0 with size " +
                                       std::to_string(scores.shape(0)));
  }
  const std::ptrdiff_t steps = scores.shape(1), classes = scores.shape(2);
  if (classes == 0 && steps > 0) {
    raise_python(PyExc_ValueError, "attempt to get argmax of an empty sequence");
  }
  // Allocated as a NumPy array because softmax_rows_inplace lets NumPy's exp write into it; being
  // separate, it leaves the network's output unchanged.
  py::array probs_array = numpy().attr("empty")(py::make_tuple(count, steps, classes),
                                                py::arg("dtype") = numpy().attr("float32"));
  auto* probs = static_cast<float*>(probs_array.mutable_data());
  softmax_rows_inplace(scores.data(), probs, probs_array, count * steps, classes);

  std::vector<Reading> readings(static_cast<size_t>(count));
  // Texts are collected as C++ strings because Python strings cannot be created without the GIL;
  // they are converted after the release has ended.
  std::vector<std::string> texts(static_cast<size_t>(count));
  {
    zv::py::ReleaseGilFor release(static_cast<std::size_t>(count * steps * classes));
    // Drops ids beyond the network's class count, which would index outside a row of
    // probabilities. Done once, as the rows of a batch have the same width.
    const std::vector<int64_t> allowed = classes_in_range(region.allowed, classes);
    for (std::ptrdiff_t i = 0; i < count; ++i) {
      auto& r = readings[static_cast<size_t>(i)];
      // Crops lie one after another in the buffer: with 10 steps of 40 classes, crop 2 starts at
      // value 800.
      r = decode_steps(probs + i * steps * classes, steps, classes, allowed);
      texts[static_cast<size_t>(i)] = join_tokens(r.tokens, vocab_);
    }
  }
  py::list results;
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    long long percent = 0;
    if (!confidence_percent(readings[static_cast<size_t>(i)].confidence, percent)) {
      // One NaN confidence fails the whole batch; readings already finished are not returned.
      raise_python(PyExc_ValueError, "cannot convert float NaN to integer");
    }
    results.append(py::make_tuple(py::str(texts[static_cast<size_t>(i)]), py::int_(percent)));
  }
  return results;
}

py::object Recognizer::postprocess_single(py::object scores) {
  py::array_t<float, py::array::c_style> s = as_float32(scores);
  if (s.ndim() != 2) {
    raise_python(PyExc_ValueError, "scores of one crop must be T x C, got " +
                                       std::to_string(s.ndim()) + " dimensions");
  }
  // Kept as a shared pointer for the length of the call, so the allowed list stays valid even if
  // the region is replaced meanwhile.
  const RegionPtr region = region_for_decoding();
  const std::ptrdiff_t steps = s.shape(0), classes = s.shape(1);
  Reading reading;
  if (!overrides("_softmax")) {
    if (classes == 0 && steps > 0) {
      raise_python(PyExc_ValueError, "attempt to get argmax of an empty sequence");
    }
    py::array probs_array = numpy().attr("empty")(py::make_tuple(steps, classes),
                                                  py::arg("dtype") = numpy().attr("float32"));
    auto* probs = static_cast<float*>(probs_array.mutable_data());
    softmax_rows_inplace(s.data(), probs, probs_array, steps, classes);
    // Covers just the decoding; the GIL is held again at the closing brace, before reading_tuple
    // creates Python objects.
    zv::py::ReleaseGilFor release(static_cast<std::size_t>(steps * classes));
    reading = decode_steps(probs, steps, classes, classes_in_range(region->allowed, classes));
  } else {
    StepScratch scratch;
    for (std::ptrdiff_t t = 0; t < steps; ++t) {
      // With an overridden softmax, steps are converted one at a time through Python. The
      // replacement may return a different number of classes, so the size is read and the allowed
      // list filtered again at each step.
      py::array_t<float, py::array::c_style> p = as_float32(softmax(s[py::int_(t)]));
      const std::ptrdiff_t c = p.size();
      if (c == 0) raise_python(PyExc_ValueError, "attempt to get argmax of an empty sequence");
      const StepChoice choice =
          choose_step(p.data(), c, classes_in_range(region->allowed, c), scratch);
      // A false answer ends the reading, and the remaining steps are not passed to the softmax at
      // all.
      if (!apply_step(choice, reading)) break;
    }
  }
  return reading_tuple(reading.tokens, reading.confidence, !overrides("_decode_indices"));
}

py::object Recognizer::softmax(py::object x) {
  py::array_t<float, py::array::c_style> a = as_float32(x);
  const std::ptrdiff_t n = a.size();
  if (n == 0) {
    raise_python(PyExc_ValueError,
                 "zero-size array to reduction operation maximum which has no identity");
  }
  py::array out = numpy().attr("empty_like")(a);
  auto* o = static_cast<float*>(out.mutable_data());
  // Treats the array as a single row whatever its shape: a 2 x 3 input is normalised over its six
  // values together. The result keeps the input's shape.
  softmax_rows_inplace(a.data(), o, out, 1, n);
  return out;
}

py::object Recognizer::decode_indices(py::object indices) {
  std::vector<int64_t> ids;
  // Accepts anything iterable whose items work as Python integers, NumPy integers included; an
  // item such as a float raises TypeError.
  for (auto v : indices) ids.push_back(index_value(v));
  return py::str(join_tokens(ids, vocab_));
}

}  // namespace zv::engine

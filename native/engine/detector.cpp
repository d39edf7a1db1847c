#include "engine/detector.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/engine_threads.h"
#include "common/pyutil.h"
#include "engine/detector_tensor.h"

namespace zv::engine {
namespace {

std::string g_module_name = "zentrova_anpr.zentrova_anpr_d_v17";

constexpr const char* kLoadFailed = "Model load failed (dv17)";

void print_detector(const std::string& message) {
  zv::py::print_tagged("92", "[DETECTOR-V17] ", message);
}

std::string text(const py::handle& obj) { return py::str(obj).cast<std::string>(); }

std::string upper(const py::handle& obj) { return text(py::str(obj).attr("upper")()); }

bool is_text(const py::handle& obj) { return PyUnicode_Check(obj.ptr()) != 0; }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void require_text_or_none(const py::object& value, const char* name) {
  if (!value.is_none() && !is_text(value)) {
    throw py::type_error(std::string(name) + " must be a string or None, not " +
                         text(py::type::handle_of(value).attr("__name__")));
  }
}

float to_single(const py::object& value, const char* name) {
  if (is_text(value) || PyBytes_Check(value.ptr()) || !PyNumber_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be a number, not " +
                         text(py::type::handle_of(value).attr("__name__")));
  }
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<float>(d);
}

// (resolution, precision) of a model name, or (None, None) when it does not split into two.
std::pair<py::object, py::object> parse_v17_model_string(const std::string& model_str) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = model_str.find('_', start);
    pieces.push_back(model_str.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  if (!pieces.empty() && pieces.front() == "v17") pieces.erase(pieces.begin());
  if (pieces.size() != 2) return {py::none(), py::none()};
  return {py::str(pieces[0]), py::str(pieces[1])};
}

std::string get_v17_model_filename(const py::object& resolution, const std::string& backend,
                                   const py::object& precision) {
  const std::string res = text(resolution);
  const std::string prec = text(precision);
  if (backend == "trt") {
    if (prec == "fp8" || prec == "fp16") return res + "_trt_" + prec;
    return res + "_trt_fp16";
  }
  return res + "_" + prec;
}

// Classifies an error raised inside the load step: value errors keep their text, everything
// else of the ordinary error family becomes the generic load failure. Neither is chained to the
// original. Interruptions (KeyboardInterrupt, SystemExit) propagate untouched.
[[noreturn]] void rethrow_load_failure() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) {
      zv::py::raise_unchained(PyExc_RuntimeError, zv::py::exception_text(e));
    }
    if (e.matches(PyExc_Exception)) zv::py::raise_unchained(PyExc_RuntimeError, kLoadFailed);
    throw;
  } catch (py::value_error& e) {
    zv::py::raise_unchained(PyExc_RuntimeError, e.what());
  } catch (std::invalid_argument& e) {
    zv::py::raise_unchained(PyExc_RuntimeError, e.what());
  } catch (std::exception&) {
    zv::py::raise_unchained(PyExc_RuntimeError, kLoadFailed);
  }
}

}  // namespace

void set_module_name(std::string name) { g_module_name = std::move(name); }

void import_dependencies(py::module_& m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("Image") = py::module_::import("PIL.Image");
  py::module_ utils = py::module_::import("zentrova_anpr.utils");
  for (const char* name : {"nms", "compute_iou", "prepare_gpu_runtime", "session_backend",
                           "normalize_backend", "backend_unavailable"}) {
    m.attr(name) = utils.attr(name);
  }
  // While `nms` is still this function, decoding runs its native twin (same results).
  m.attr("_library_nms") = utils.attr("nms");
  py::module_ ort = py::module_::import("onnxruntime");
  m.attr("ort") = ort;
  m.attr("time") = py::module_::import("time");

  try {
    ort.attr("set_default_logger_severity")(3);  // errors only
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  try {
    ort.attr("disable_telemetry_events")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }

  // Optional TensorRT support. Any failure while these modules load (not only a missing
  // module: PyCUDA raises its own errors on a machine without a usable GPU) leaves it off;
  // the names bound so far stay bound.
  bool ok = false;
  try {
    m.attr("trt") = py::module_::import("tensorrt");
    m.attr("cuda") = py::module_::import("pycuda.driver");
    py::module_::import("pycuda.autoinit");
    m.attr("pycuda") = py::module_::import("pycuda");
    ok = true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  m.attr("HAS_TENSORRT") = py::bool_(ok);
}

py::module_ detector_module() { return py::module_::import(g_module_name.c_str()); }

std::vector<std::string> detect_available_backends(const py::module_& mod) {
  std::vector<std::string> names{"cpu"};
  try {
    py::object providers = mod.attr("ort").attr("get_available_providers")();
    if (!PyList_Check(providers.ptr())) return names;
    auto offers = [&](const char* provider) {
      const int found = PySequence_Contains(providers.ptr(), py::str(provider).ptr());
      if (found < 0) throw py::error_already_set();
      return found == 1;
    };
    if (offers("DmlExecutionProvider")) names.emplace_back("dml");
    if (offers("CUDAExecutionProvider")) names.emplace_back("cuda");
    if (py::bool_(mod.attr("HAS_TENSORRT"))) {
      names.emplace_back("trt");
    } else if (offers("TensorrtExecutionProvider")) {
      names.emplace_back("trt_onnx");
    }
  } catch (py::error_already_set& e) {
    // A broken or unusual ONNX Runtime build must not stop the CPU path.
    if (!e.matches(PyExc_Exception)) throw;
  }
  return names;
}

std::string get_best_backend(const py::module_& mod, const py::object& requested) {
  const std::vector<std::string> available = detect_available_backends(mod);
  if (is_text(requested)) {
    const std::string name = requested.cast<std::string>();
    if (name == "auto") {
      if (contains(available, "cuda")) return "cuda";
      if (contains(available, "dml")) return "dml";
      return "cpu";
    }
    if (contains(available, name)) return name;
    if (name == "trt" && contains(available, "trt_onnx")) return "trt_onnx";
  }
  mod.attr("backend_unavailable")(requested);
  return "cpu";
}

py::object make_detector(const py::object& model_name, const py::object& backend,
                         const py::object& conf_thres, const py::object& iou_thres) {
  py::module_ mod = detector_module();
  const bool verbose = zv::py::verbose_level() >= 1;

  if (!is_text(model_name)) {
    if (model_name.is_none()) py::getattr(model_name, "startswith");  // AttributeError
    throw py::type_error("model_name must be a string, not " +
                         text(py::type::handle_of(model_name).attr("__name__")));
  }
  const std::string name = model_name.cast<std::string>();
  const std::string bare = name.rfind("v17_", 0) == 0 ? name.substr(4) : name;
  if (bare != "320p_fp32" && bare != "640p_fp32") {
    throw py::value_error("Invalid model: " + name);
  }
  auto [resolution, precision] = parse_v17_model_string(name);
  if (resolution.is_none()) throw py::value_error("Invalid v17 model name: " + name);

  py::object normalized = mod.attr("normalize_backend")(backend);
  if (!is_text(normalized)) {
    throw py::type_error("normalize_backend must return a string");
  }
  const std::string chosen = get_best_backend(mod, normalized);

  if (verbose) {
    print_detector("Initializing Zentrova ANPR Detector v17");
    print_detector("Model: " + name);
    print_detector("Backend: " + upper(py::str(chosen)));
    print_detector("Precision: " + text(precision));
    print_detector("Confidence threshold: " + text(conf_thres));
    print_detector("IoU threshold: " + text(iou_thres));
  }

  const char* cls = chosen == "trt"    ? "zv_anpr_detector_v17_trt"
                    : chosen == "cuda" ? "zv_anpr_detector_v17_cuda"
                    : chosen == "dml"  ? "zv_anpr_detector_v17_dml"
                                       : "zv_anpr_detector_v17_cpu";
  return mod.attr(cls)(resolution, py::str(chosen), precision, conf_thres, iou_thres);
}

// ---------------------------------------------------------------------------------------------
// Base class

Detector::Detector()
    : session_(py::none()),
      backend_(py::none()),
      precision_(py::none()),
      resolution_(py::none()),
      model_data_(py::none()) {}

Detector::~Detector() = default;

void Detector::construct(const py::object& resolution, const py::object& backend,
                         const py::object& precision, const py::object& conf_thres,
                         const py::object& iou_thres) {
  // pybind11 ignores a second __init__ on a live object; so does the detector, which never
  // changes once built.
  if (constructed_) return;
  constructed_ = true;
  require_text_or_none(resolution, "resolution");
  require_text_or_none(backend, "backend");
  require_text_or_none(precision, "precision");
  const float conf = to_single(conf_thres, "conf_thres");
  const float iou = to_single(iou_thres, "iou_thres");

  module_ = detector_module();
  resolution_ = resolution;
  conf_thres_ = conf;
  iou_thres_ = iou;
  verbose_ = zv::py::verbose_level();
  initialized_ = 0;

  const std::string chosen = get_best_backend(module_, backend);
  backend_ = py::str(chosen);
  if (is_text(precision) && precision.cast<std::string>() == "auto") {
    precision_ = py::str(chosen == "trt" ? "fp16" : "fp32");
  } else {
    precision_ = precision;
  }
  const bool small = is_text(resolution) && resolution.cast<std::string>() == "320p";
  input_height_ = input_width_ = small ? 320 : 640;
  // Fixed with the sessions, so that one detector keeps one setting for all its work.
  pool_threads_ = threads::engine_threads_or_one(threads::usable_cores());

  download_and_load_model(py::str(get_v17_model_filename(resolution_, chosen, precision_)));
}

void Detector::download_and_load_model(const py::object& model_filename) {
  try {
    py::object data = module_.attr("model_source").attr("load_detector_model")(model_filename);
    if (data.is_none() || py::len(data) == 0) throw std::runtime_error(kLoadFailed);
    model_data_ = data;

    std::chrono::steady_clock::time_point start;
    if (verbose_ >= 1) {
      print_detector("Initializing " + upper(backend_) + " backend...");
      start = std::chrono::steady_clock::now();
    }
    initialize_backend();
    if (verbose_ >= 1) {
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", secs);
      print_detector(std::string("Backend initialized in ") + buf + " seconds");
      print_detector("Model ready for inference");
    }
  } catch (...) {
    rethrow_load_failure();
  }
  initialized_ = 1;
}

void Detector::initialize_backend() {
  PyErr_SetString(PyExc_NotImplementedError, "Subclass must implement _initialize_backend");
  throw py::error_already_set();
}

py::object Detector::run_inference(const py::object&) {
  PyErr_SetString(PyExc_NotImplementedError, "Subclass must implement _run_inference");
  throw py::error_already_set();
}

py::object Detector::detector(const py::object& image) {
  if (initialized_ == 0) throw std::runtime_error("Detector not initialized");
  if (image.is_none()) return py::list();
  py::module_ np = py::module_::import("numpy");
  py::object frame = image;
  if (!py::isinstance(image, np.attr("ndarray"))) frame = np.attr("array")(image);
  // Before the preprocessing wakes the engine's own helpers: the run's choice of session must
  // not count them as other work.
  if (chooses_session_) threads::note_runnable();
  py::object input_tensor = preprocess(frame);
  py::object outputs = run_inference(input_tensor);
  py::object shape = frame.attr("shape");
  return postprocess(outputs, py::make_tuple(shape[py::int_(0)], shape[py::int_(1)]));
}

// Threads of a detector's session when none are set: the usable cores, but at most one per
// 160 x 160 block of the network's input. Measured near idle, the 320 network on sleeping
// threads gains up to 4 threads and is slower on 8 than on 1; the 640 network keeps gaining
// up to 8. Spinning threads do not pay the wake-ups, and there the 320 network too gains up to
// 8 (3.4 ms against 4.1 ms on 4), so the spinning session takes the usable cores. The resize of
// the frame in front of it is another matter: its cost follows the frame, not the input, and
// a 1080p frame still gains from every core at 320 (0.58 ms on 4 threads, 0.40 ms on 8), so
// the preprocessing pool takes the usable cores whatever the input size.
static int unset_threads(int width, int height) {
  const int blocks = std::max(1, (width / 160) * (height / 160));
  return std::min(threads::usable_cores(), blocks);
}

py::object Detector::preprocess(const py::object& image) {
  py::module_ np = py::module_::import("numpy");
  const int size = input_width_;
  // Native path for what the detector is made for: a non-empty height x width x 3 frame of
  // 8-bit values. Anything else takes the library path, which fails the way its libraries do
  // (grey images, other value types, other channel counts).
  bool native = false;
  py::array frame;
  if (py::isinstance<py::array>(image) && size == input_height_ && size > 0) {
    frame = py::reinterpret_borrow<py::array>(image);
    native = frame.ndim() == 3 && frame.shape(2) == 3 && frame.shape(0) > 0 &&
             frame.shape(1) > 0 && frame.dtype().is(py::dtype::of<uint8_t>()) &&
             frame.shape(0) <= INT32_MAX && frame.shape(1) <= INT32_MAX;
  }
  if (!native) {
    py::object pil_image = module_.attr("Image");
    py::object pil = pil_image.attr("fromarray")(image);
    pil = pil.attr("resize")(py::make_tuple(input_width_, input_height_),
                             pil_image.attr("BILINEAR"));
    py::object arr = np.attr("array")(pil);
    // [:, :, ::-1]: a grey image has no third axis and fails here.
    const py::slice all{py::none(), py::none(), py::none()};
    py::tuple flip = py::make_tuple(all, all, py::slice(py::none(), py::none(), py::int_(-1)));
    arr = arr[flip].attr("copy")();
    arr = arr.attr("astype")(np.attr("float32")).attr("__truediv__")(255.0);
    arr = arr.attr("transpose")(2, 0, 1);
    arr = np.attr("expand_dims")(arr, 0);
    return np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float32"));
  }
  if (frame.strides(2) != 1) frame = np.attr("ascontiguousarray")(frame);

  image::ConstView view;
  view.data = static_cast<const uint8_t*>(frame.data());
  view.height = static_cast<int>(frame.shape(0));
  view.width = static_cast<int>(frame.shape(1));
  view.channels = 3;
  view.row_stride = frame.strides(0);
  view.pixel_stride = frame.strides(1);

  py::array_t<float> tensor({py::ssize_t{1}, py::ssize_t{3}, py::ssize_t{size}, py::ssize_t{size}});
  float* out = tensor.mutable_data();
  const int pool_threads = pool_threads_;
  {
    py::gil_scoped_release release;
    // Reused between calls on this thread: the horizontal pass of a large frame needs megabytes.
    thread_local std::vector<uint8_t> scratch;
    fill_input_tensor(view, size, out, scratch, pool_threads);
    // Frames far beyond 4K would otherwise leave every server thread holding their buffer.
    if (scratch.capacity() > (std::size_t{32} << 20)) std::vector<uint8_t>().swap(scratch);
  }
  return tensor;
}

py::object Detector::postprocess(const py::object& outputs, const py::object& orig_shape) {
  py::module_ np = py::module_::import("numpy");
  auto as_index = [](const py::object& v) {
    PyObject* idx = PyNumber_Index(v.ptr());
    if (idx == nullptr) throw py::error_already_set();
    const long long r = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
  };
  const long long height = as_index(orig_shape[py::int_(0)]);
  const long long width = as_index(orig_shape[py::int_(1)]);

  if (!py::isinstance(outputs, np.attr("ndarray"))) {
    throw py::type_error("detector outputs must be a numpy array, not " +
                         text(py::type::handle_of(outputs).attr("__name__")));
  }
  py::object rows_obj = outputs;
  if (py::cast<int>(outputs.attr("ndim")) == 3) rows_obj = outputs[py::int_(0)];
  py::array_t<float, py::array::c_style | py::array::forcecast> rows =
      np.attr("ascontiguousarray")(rows_obj, py::arg("dtype") = np.attr("float32"));
  if (rows.ndim() != 2) {
    throw py::value_error("detector outputs must be rows of values, got " +
                          std::to_string(rows.ndim()) + " dimensions");
  }

  std::vector<PlateCandidate> found;
  {
    const float* data = rows.data();
    const auto n_rows = static_cast<std::size_t>(rows.shape(0));
    const auto n_cols = static_cast<std::size_t>(rows.shape(1));
    const float conf = conf_thres_;
    zv::py::ReleaseGilFor release(n_rows * n_cols);
    found = decode_rows(data, n_rows, n_cols, conf, width, height);
  }
  py::list plates;
  if (found.empty()) return plates;

  const auto n = static_cast<py::ssize_t>(found.size());
  py::array_t<float> boxes({n, py::ssize_t{4}});
  py::array_t<float> scores(n);
  {
    auto b = boxes.mutable_unchecked<2>();
    auto s = scores.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
      const auto& c = found[static_cast<std::size_t>(i)];
      b(i, 0) = c.x1;
      b(i, 1) = c.y1;
      b(i, 2) = c.x2;
      b(i, 3) = c.y2;
      s(i) = c.score;
    }
  }
  py::object nms = module_.attr("nms");
  py::object keep;
  if (nms.is(py::getattr(module_, "_library_nms", py::none()))) {
    const std::vector<int64_t> order = suppress_overlaps(found, iou_thres_);
    py::array_t<int64_t> kept_rows(static_cast<py::ssize_t>(order.size()));
    std::copy(order.begin(), order.end(), kept_rows.mutable_data());
    keep = kept_rows;
  } else {
    keep = nms(boxes, scores, static_cast<double>(iou_thres_));
  }
  if (!py::isinstance(keep, np.attr("ndarray")) || py::cast<int>(keep.attr("ndim")) != 1 ||
      !py::reinterpret_borrow<py::array>(keep).dtype().is(py::dtype::of<int64_t>())) {
    throw py::type_error("nms must return a one-dimensional int64 numpy array");
  }
  auto kept = py::reinterpret_borrow<py::array_t<int64_t>>(keep).unchecked<1>();
  const py::str cls("license_plate");
  for (py::ssize_t k = 0; k < kept.shape(0); ++k) {
    const int64_t i = kept(k);
    if (i < 0 || i >= n) throw py::index_error("nms returned an index out of range");
    const auto& c = found[static_cast<std::size_t>(i)];
    py::list bbox(4);
    bbox[0] = py::float_(c.x1);
    bbox[1] = py::float_(c.y1);
    bbox[2] = py::float_(c.x2);
    bbox[3] = py::float_(c.y2);
    py::dict plate;
    plate["bbox"] = bbox;
    plate["score"] = py::float_(c.score);
    plate["class"] = cls;
    plates.append(plate);
  }
  return plates;
}

// ---------------------------------------------------------------------------------------------
// ONNX Runtime back-ends

void OrtDetector::create_session(const std::vector<const char*>& providers, bool prepare_gpu,
                                 const char* requested) {
  if (prepare_gpu) module_.attr("prepare_gpu_runtime")();
  py::list names;
  for (const char* p : providers) names.append(p);
  py::object ort = module_.attr("ort");
  const int unset = unset_threads(input_width_, input_height_);
  py::object options = threads::session_options(ort, unset);
  // Sleeping threads cost a wake-up at every operator, spinning ones take cores from other
  // work: a second session spins while the machine has the cores to spare.
  py::object idle = requested == nullptr
                        ? threads::idle_session_options(ort, threads::usable_cores())
                        : py::none();
  if (!idle.is_none()) {
    threads::use_shared_arena(ort, options);
    threads::use_shared_arena(ort, idle);
  }
  session_ = ort.attr("InferenceSession")(model_data_, py::arg("sess_options") = options,
                                          py::arg("providers") = names);
  idle_session_ = py::object();
  chooses_session_ = !idle.is_none();
  if (!idle.is_none()) {
    idle_threads_ = idle.attr("intra_op_num_threads").cast<int>();
    idle_session_ = ort.attr("InferenceSession")(model_data_, py::arg("sess_options") = idle,
                                                 py::arg("providers") = names);
  }
  if (requested != nullptr) {
    py::object in_force = module_.attr("session_backend")(session_, requested);
    if (!in_force.is_none() && !is_text(in_force)) {
      throw py::type_error("session_backend must return a string or None");
    }
    backend_ = in_force;
  }
}

py::object OrtDetector::run_inference(const py::object& input_tensor) {
  const py::object& session =
      idle_session_ && threads::cores_free(idle_threads_) ? idle_session_ : session_;
  py::object input_name = session.attr("get_inputs")()[py::int_(0)].attr("name");
  py::object output_name = session.attr("get_outputs")()[py::int_(0)].attr("name");
  py::dict feed;
  feed[input_name] = input_tensor;
  py::list wanted;
  wanted.append(output_name);
  py::object result = session.attr("run")(wanted, feed);
  if (!PyList_Check(result.ptr())) {
    throw py::type_error("session run must return a list of outputs");
  }
  py::object first = py::reinterpret_borrow<py::list>(result)[0];
  if (!py::isinstance<py::array>(first)) {
    throw py::type_error("the session's first output must be a numpy array");
  }
  return first;
}

void CpuDetector::initialize_backend() {
  create_session({"CPUExecutionProvider"}, false, nullptr);
}

void CudaDetector::initialize_backend() {
  create_session({"CUDAExecutionProvider", "CPUExecutionProvider"}, true, "cuda");
}

void DmlDetector::initialize_backend() {
  create_session({"DmlExecutionProvider", "CPUExecutionProvider"}, false, "dml");
}

}  // namespace zv::engine

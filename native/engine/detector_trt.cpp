// TensorRT back-end of the detector: a serialised engine run through PyCUDA device buffers.
#include <stdexcept>
#include <string>

#include "engine/detector.h"

namespace zv::engine {
namespace {

// Stops at the first missing name. check_engine_tensors uses it to tell which generation of the
// engine API it is talking to.
bool has_attrs(const py::handle& obj, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!py::hasattr(obj, n)) return false;
  }
  return true;
}

// Number of elements of a tensor shape; -1 when a dimension is dynamic or the shape unreadable.
long long volume(const py::handle& shape) {
  // Starts at 1, so a shape without dimensions counts as one element. For example 1 x 3 x 640 x
  // 640 gives 1228800, while -1 x 3 x 640 x 640 gives -1 at its first dimension.
  long long v = 1;
  for (py::handle d : py::iter(shape)) {
    const long long n = py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(d)));
    if (n < 0) return -1;
    v *= n;
  }
  return v;
}

// Runs `call`; false when it is missing or refuses its arguments, so the caller can try the
// next API generation. Every other error propagates.
template <typename Fn>
bool accepted(Fn&& call) {
  try {
    call();
    return true;
  } catch (py::error_already_set& e) {
    // AttributeError means the method is absent, TypeError that its signature differs. A failure
    // of another type is a real run error and must not be hidden by trying an older call.
    if (e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
}

}  // namespace

std::size_t TrtDetector::input_bytes() const {
  // Widened to size_t before multiplying, so the product is not computed in int. A 640 x 640 input
  // takes 640 * 640 * 3 * 4 = 4915200 bytes.
  return static_cast<std::size_t>(input_height_) * static_cast<std::size_t>(input_width_) * 3 *
         sizeof(float);
}

// The buffers are sized for exactly one float32 input of 1 x 3 x H x W (tensor 0) and one
// float32 output of 1 x 50 x 5 (tensor 1); an engine with other tensors would make the copies
// or the engine run past them, so it is refused before anything is allocated.
void TrtDetector::check_engine_tensors(const py::object& trt) const {
  const long long want_in = static_cast<long long>(input_bytes() / sizeof(float));
  const long long want_out = kOutputValues;
  // None when the module has no such name; the type check at the end is then skipped.
  py::object float32 = py::getattr(trt, "float32", py::none());

  struct Tensor {
    bool is_input;
    long long volume;
    py::object dtype;
  };
  std::vector<Tensor> tensors;
  // The name-based API is tried first; the index-based one below is used for engines that lack it.
  // Both fill the same list in engine order, so the checks after them need not know which was
  // used.
  if (has_attrs(engine_, {"num_io_tensors", "get_tensor_name", "get_tensor_mode",
                          "get_tensor_shape"})) {
    py::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
    const int n = py::cast<int>(engine_.attr("num_io_tensors"));
    for (int i = 0; i < n; ++i) {
      py::object name = engine_.attr("get_tensor_name")(i);
      Tensor t;
      t.is_input = engine_.attr("get_tensor_mode")(name).equal(input_mode);
      t.volume = volume(engine_.attr("get_tensor_shape")(name));
      // None stands for a type the engine cannot report, and the final check lets it pass.
      t.dtype = py::hasattr(engine_, "get_tensor_dtype") ? engine_.attr("get_tensor_dtype")(name)
                                                          : py::none();
      tensors.push_back(std::move(t));
    }
  } else if (has_attrs(engine_, {"num_bindings", "binding_is_input", "get_binding_shape"})) {
    const int n = py::cast<int>(engine_.attr("num_bindings"));
    for (int i = 0; i < n; ++i) {
      Tensor t;
      t.is_input = py::cast<bool>(py::bool_(engine_.attr("binding_is_input")(i)));
      t.volume = volume(engine_.attr("get_binding_shape")(i));
      t.dtype = py::hasattr(engine_, "get_binding_dtype") ? engine_.attr("get_binding_dtype")(i)
                                                           : py::none();
      tensors.push_back(std::move(t));
    }
  } else {
    throw std::runtime_error("TensorRT engine does not describe its tensors");
  }

  // The order matters as well as the count: execute() passes the bindings as a plain list, input
  // address first and output address second.
  if (tensors.size() != 2 || !tensors[0].is_input || tensors[1].is_input) {
    throw std::runtime_error(
        "TensorRT engine must have one input tensor followed by one output tensor");
  }
  // A dynamic tensor has volume -1, which equals neither expected count, so engines with open
  // dimensions are refused here too.
  if (tensors[0].volume != want_in || tensors[1].volume != want_out) {
    throw std::runtime_error("TensorRT engine tensors do not match the detector's buffers (input " +
                             std::to_string(tensors[0].volume) + " of " +
                             std::to_string(want_in) + " values, output " +
                             std::to_string(tensors[1].volume) + " of " +
                             std::to_string(want_out) + ")");
  }
  if (!float32.is_none()) {
    for (const Tensor& t : tensors) {
      if (!t.dtype.is_none() && !t.dtype.equal(float32)) {
        throw std::runtime_error("TensorRT engine tensors must be float32");
      }
    }
  }
}

void TrtDetector::initialize_backend() {
  if (!py::bool_(module_.attr("HAS_TENSORRT"))) throw std::runtime_error("TensorRT not available");
  py::object trt = module_.attr("trt");
  py::object cuda = module_.attr("cuda");

  py::object logger = trt.attr("Logger")(trt.attr("Logger").attr("WARNING"));
  py::object runtime = trt.attr("Runtime")(logger);
  py::object engine = runtime.attr("deserialize_cuda_engine")(model_data_);
  if (engine.is_none()) throw std::runtime_error("Failed to deserialize TensorRT engine");
  // Stored before the check because check_engine_tensors reads engine_, not an argument.
  engine_ = engine;
  check_engine_tensors(trt);

  context_ = engine_.attr("create_execution_context")();
  d_input_ = cuda.attr("mem_alloc")(input_bytes());
  output_size_ = kOutputValues;
  d_output_ = cuda.attr("mem_alloc")(static_cast<std::size_t>(output_size_) * sizeof(float));
  stream_ = cuda.attr("Stream")();

  try {
    py::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
    const int n = py::cast<int>(engine_.attr("num_io_tensors"));
    // The integer value of a PyCUDA allocation is its device address, which is the form TensorRT
    // takes.
    py::int_ in_addr(d_input_);
    py::int_ out_addr(d_output_);
    for (int i = 0; i < n; ++i) {
      py::object name = engine_.attr("get_tensor_name")(i);
      const bool is_input = engine_.attr("get_tensor_mode")(name).equal(input_mode);
      // Addresses are bound once here and stay valid for later runs because the two buffers live
      // as long as the detector; execute_async_v3 is given nothing but the stream.
      context_.attr("set_tensor_address")(name, is_input ? in_addr : out_addr);
    }
  } catch (py::error_already_set& e) {
    // Older TensorRT has no name-based tensor API; its runs pass the bindings list instead.
    if (!e.matches(PyExc_AttributeError)) throw;
  }
}

// Tries the execution calls from newest to oldest and stops at the first one accepted. The v3 call
// relies on the addresses set in initialize_backend; the two older ones receive them with each
// call.
void TrtDetector::execute(const py::object& stream_handle) {
  if (accepted([&] { context_.attr("execute_async_v3")(stream_handle); })) return;
  // List position is the binding index: 0 is the input and 1 the output, as check_engine_tensors
  // has made sure.
  py::list bindings;
  bindings.append(py::int_(d_input_));
  bindings.append(py::int_(d_output_));
  if (accepted([&] {
        context_.attr("execute_async_v2")(py::arg("bindings") = bindings,
                                          py::arg("stream_handle") = stream_handle);
      })) {
    return;
  }
  if (accepted([&] {
        context_.attr("execute_async")(py::arg("batch_size") = 1, py::arg("bindings") = bindings,
                                       py::arg("stream_handle") = stream_handle);
      })) {
    return;
  }
  throw std::runtime_error("Failed to execute TensorRT inference - no compatible API found");
}

py::object TrtDetector::run_inference(const py::object& input_tensor) {
  py::module_ np = py::module_::import("numpy");
  // The device copy needs one unbroken block of memory; an array that already is one is not copied
  // again.
  py::array input = np.attr("ascontiguousarray")(input_tensor);
  // The copy takes its length from the host array, so the byte count has to equal the size of the
  // device buffer exactly.
  if (!input.dtype().is(py::dtype::of<float>()) ||
      static_cast<std::size_t>(input.nbytes()) != input_bytes()) {
    throw py::value_error("TensorRT input must be a float32 tensor of 1 x 3 x " +
                          std::to_string(input_height_) + " x " + std::to_string(input_width_) +
                          " (" + std::to_string(input_bytes()) + " bytes), got " +
                          std::to_string(input.nbytes()) + " bytes");
  }
  // A fresh array for each call, so a result handed out earlier is not overwritten by the next
  // run.
  py::array_t<float> result(
      {py::ssize_t{1}, py::ssize_t{kOutputRows}, py::ssize_t{kOutputCols}});

  // The buffers, context and stream serve one run at a time; wait for them without the GIL.
  std::unique_lock<std::mutex> lock(run_mutex_, std::defer_lock);
  {
    // Waiting with the GIL held would deadlock: the thread that owns the mutex needs the GIL to
    // finish its run.
    py::gil_scoped_release release;
    lock.lock();
  }
  if (!stream_ || stream_.is_none()) {
    throw std::runtime_error("TensorRT back-end is not initialized");
  }
  py::object cuda = module_.attr("cuda");
  py::object handle = stream_.attr("handle");
  // The upload, the run and the download are queued on the same stream and so execute in this
  // order. The result holds no usable values until synchronize() returns, and the lock is kept
  // until then.
  cuda.attr("memcpy_htod_async")(d_input_, input, stream_);
  execute(handle);
  cuda.attr("memcpy_dtoh_async")(result, d_output_, stream_);
  stream_.attr("synchronize")();
  return result;
}

TrtDetector::~TrtDetector() {
  // A destructor must not throw, so a Python error is reported as unraisable. Wrapping the steps
  // separately means a failed one does not keep the later buffers from being freed.
  auto step = [](const char* what, auto&& fn) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(what);
    }
  };
  // Work still queued may use the buffers, so the stream is drained before they are freed. The
  // null and None tests cover a detector whose set-up stopped half-way.
  if (stream_ && !stream_.is_none()) {
    step("TensorRT stream synchronize", [&] { stream_.attr("synchronize")(); });
  }
  if (d_input_ && !d_input_.is_none()) {
    step("TensorRT input buffer free", [&] { d_input_.attr("free")(); });
  }
  if (d_output_ && !d_output_.is_none()) {
    step("TensorRT output buffer free", [&] { d_output_.attr("free")(); });
  }
  // The context was created from the engine, so its reference is dropped first.
  context_ = py::none();
  engine_ = py::none();
  d_input_ = py::none();
  d_output_ = py::none();
  stream_ = py::none();
}

}  // namespace zv::engine

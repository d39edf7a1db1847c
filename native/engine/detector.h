#pragma once
// The plate detector: the base class with its construction, load step and inference flow, the
// three ONNX Runtime back-ends and the TensorRT back-end. Every overridable operation is a
// virtual function; the trampoline in detector_bindings.h sends it to a Python override.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <string>
#include <vector>

namespace zv::engine {

namespace py = pybind11;

// Name under which this extension module was loaded; set once by the module's initialiser and
// used to read the module's replaceable globals (model_source, nms, ort, trt, ...) at call time.
void set_module_name(std::string name);
py::module_ detector_module();

// Module set-up: numpy, Pillow, the package utilities and ONNX Runtime (logging to errors only,
// telemetry off), then the optional TensorRT and PyCUDA imports that decide HAS_TENSORRT.
void import_dependencies(py::module_& m);

// The back-end names this machine offers, "cpu" first.
std::vector<std::string> detect_available_backends(const py::module_& mod);
// Resolves a requested back-end name ("auto", or one of the available names) to the one used.
std::string get_best_backend(const py::module_& mod, const py::object& requested);

// The factory zv_anpr_detector_v17.
py::object make_detector(const py::object& model_name, const py::object& backend,
                         const py::object& conf_thres, const py::object& iou_thres);

class Detector {
 public:
  Detector();
  virtual ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Runs the constructor's steps on an object that pybind11 has just registered, so that the
  // load step reaches overrides of a Python subclass.
  void construct(const py::object& resolution, const py::object& backend,
                 const py::object& precision, const py::object& conf_thres,
                 const py::object& iou_thres);

  virtual void download_and_load_model(const py::object& model_filename);
  virtual void initialize_backend();
  virtual py::object detector(const py::object& image);
  virtual py::object preprocess(const py::object& image);
  virtual py::object run_inference(const py::object& input_tensor);
  virtual py::object postprocess(const py::object& outputs, const py::object& orig_shape);

  py::object active_backend() const { return backend_; }

 protected:
  py::module_ module_;
  py::object session_;
  py::object backend_;
  py::object precision_;
  py::object resolution_;
  int input_height_ = 0;
  int input_width_ = 0;
  float conf_thres_ = 0.0f;
  float iou_thres_ = 0.0f;
  py::object model_data_;
  int initialized_ = 0;
  int verbose_ = 0;
  int pool_threads_ = 1;  // of the preprocessing
  bool chooses_session_ = false;  // each run picks a sleeping or a spinning session
  bool constructed_ = false;
};

// ONNX Runtime back-ends; they differ only in their provider list and in whether the session
// decides the back-end name.
class OrtDetector : public Detector {
 public:
  py::object run_inference(const py::object& input_tensor) override;

 protected:
  void create_session(const std::vector<const char*>& providers, bool prepare_gpu,
                      const char* requested);

 private:
  // CPU only: the same network with spinning threads, for the runs made while the machine has
  // the cores free (null when the engine does not spin on its own).
  py::object idle_session_;
  int idle_threads_ = 0;
};

class CpuDetector : public OrtDetector {
 public:
  void initialize_backend() override;
};

class CudaDetector : public OrtDetector {
 public:
  void initialize_backend() override;
};

class DmlDetector : public OrtDetector {
 public:
  void initialize_backend() override;
};

// Native TensorRT engine with its own device buffers and stream (PyCUDA). One object runs one
// inference at a time: its buffers, context and stream are shared by every run.
class TrtDetector : public Detector {
 public:
  static constexpr int kOutputRows = 50;
  static constexpr int kOutputCols = 5;
  static constexpr int kOutputValues = kOutputRows * kOutputCols;

  ~TrtDetector() override;
  void initialize_backend() override;
  py::object run_inference(const py::object& input_tensor) override;

 private:
  std::size_t input_bytes() const;
  void check_engine_tensors(const py::object& trt) const;
  void execute(const py::object& stream_handle);

  py::object engine_ = py::none();
  py::object context_ = py::none();
  py::object d_input_ = py::none();
  py::object d_output_ = py::none();
  py::object stream_ = py::none();
  int output_size_ = 0;
  std::mutex run_mutex_;
};

}  // namespace zv::engine

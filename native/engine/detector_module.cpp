// Python surface of zentrova_anpr.zentrova_anpr_d_v17: module set-up, the factory and the
// detector classes. The logic lives in detector.cpp, detector_trt.cpp and detector_tensor.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "common/image.h"
#include "common/engine_threads.h"
#include "common/init_guard.h"
#include "common/model_store.h"
#include "common/typing.h"
#include "engine/detector.h"
#include "engine/detector_tensor.h"

namespace zv::engine {
namespace {

// Sends every overridable operation to a Python subclass's override when there is one.
template <class Base>
class PyDetector : public Base {
 public:
  using Base::Base;

  // The macro looks on the Python object for an override under the underscored Python name and
  // calls it. Without one it runs Base's own C++ method, so these strings must match the names
  // given to def() below.
  void download_and_load_model(const py::object& model_filename) override {
    PYBIND11_OVERRIDE_NAME(void, Base, "_download_and_load_model", download_and_load_model,
                           model_filename);
  }
  void initialize_backend() override {
    // The trailing comma passes an empty argument list, which the macro needs for a method without
    // parameters.
    PYBIND11_OVERRIDE_NAME(void, Base, "_initialize_backend", initialize_backend, );
  }
  py::object detector(const py::object& image) override {
    PYBIND11_OVERRIDE_NAME(py::object, Base, "detector", detector, image);
  }
  py::object preprocess(const py::object& image) override {
    PYBIND11_OVERRIDE_NAME(py::object, Base, "_preprocess", preprocess, image);
  }
  py::object run_inference(const py::object& input_tensor) override {
    PYBIND11_OVERRIDE_NAME(py::object, Base, "_run_inference", run_inference, input_tensor);
  }
  py::object postprocess(const py::object& outputs, const py::object& orig_shape) override {
    PYBIND11_OVERRIDE_NAME(py::object, Base, "_postprocess", postprocess, outputs, orig_shape);
  }
};

// pybind11 builds the C++ object in its own __init__; the detector's constructor then has to
// run on the registered Python object so that the load step reaches Python overrides. The
// class's __init__ is therefore replaced by one that first calls pybind11's and then
// Detector::construct.
template <class Cls>
void install_constructor(Cls& cls) {
  // Fetched before the attribute is replaced: the lambda has to hold pybind11's own __init__,
  // since looking it up later would find the replacement and recurse without end.
  py::object cpp_init = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [cpp_init](const py::object& self, const py::object& resolution, const py::object& backend,
                 const py::object& precision, const py::object& conf_thres,
                 const py::object& iou_thres) {
        // Must run first. Until pybind11's __init__ has built the C++ object, the cast on the next
        // line has no instance to refer to.
        cpp_init(self);
        // The cast to the base class serves every class bound here, because each back-end is
        // registered with Detector as its base. Virtual calls made inside construct() pass through
        // PyDetector and so reach Python overrides.
        self.cast<Detector&>().construct(resolution, backend, precision, conf_thres, iou_thres);
      },
      // Not named __init__: pybind11 would take it for a hand-written placement constructor.
      py::name("detector_init"), py::is_method(cls), py::arg("resolution"),
      py::arg("backend") = "auto", py::arg("precision") = "auto", py::arg("conf_thres") = 0.25,
      py::arg("iou_thres") = 0.5);
}

// Binds one back-end class. Detector must already be registered with pybind11, as it is named here
// as the Python base class. install_constructor comes last because it wraps the __init__ that the
// init_alias line defines.
template <class T>
void bind_backend_class(py::module_& m, const char* name, const char* doc) {
  py::class_<T, Detector, PyDetector<T>> cls(m, name, doc);
  // init_alias builds a PyDetector<T> even when Python instantiates the class directly, so the
  // object has the same C++ type with or without a Python subclass.
  cls.def(py::init_alias<>());
  // An override may call super()._initialize_backend(): pybind11 notices that the call comes from
  // the override itself and runs the C++ method instead of looping back.
  cls.def("_initialize_backend", &T::initialize_backend);
  // For the ONNX Runtime classes this names the member inherited from OrtDetector. pybind11
  // converts the pointer to T, so OrtDetector needs no registration of its own.
  cls.def("_run_inference", &T::run_inference, py::arg("input_tensor"));
  install_constructor(cls);
}

// Exposed for tests that hold the native resize against Pillow.
py::array_t<uint8_t> resize_bilinear_for_tests(const py::array& src, std::pair<int, int> size) {
  // Makes the pixels contiguous, copying only where the input is not, so the strides read below
  // describe a packed image.
  py::array frame = py::module_::import("numpy").attr("ascontiguousarray")(src);
  if (!frame.dtype().is(py::dtype::of<uint8_t>()) || frame.ndim() < 2 || frame.ndim() > 3) {
    throw py::value_error("expected an 8-bit height x width [x channels] array");
  }
  const int channels = frame.ndim() == 3 ? static_cast<int>(frame.shape(2)) : 1;
  image::ConstView view;
  view.data = static_cast<const uint8_t*>(frame.data());
  view.height = static_cast<int>(frame.shape(0));
  view.width = static_cast<int>(frame.shape(1));
  view.channels = channels;
  // For a 240 x 320 x 3 array the strides are 960 and 3 bytes; for a 240 x 320 grey one they are
  // 320 and 1.
  view.row_stride = frame.strides(0);
  view.pixel_stride = frame.strides(1);
  // The size comes as (width, height), the array shape as (height, width): (320, 240) gives an
  // output of 240 x 320, with the channel axis added only if the input had one.
  const auto [w, h] = size;
  std::vector<py::ssize_t> shape{h, w};
  if (frame.ndim() == 3) shape.push_back(channels);
  py::array_t<uint8_t> out(shape);
  uint8_t* dst = out.mutable_data();
  {
    // The resize works on raw pointers alone, and `frame` and `out` keep their memory alive, so
    // other Python threads may run meanwhile.
    py::gil_scoped_release release;
    image::resize_bilinear(view, w, h, dst);
  }
  return out;
}

}  // namespace
}  // namespace zv::engine

PYBIND11_MODULE(zentrova_anpr_d_v17, m) {
  namespace py = pybind11;
  using namespace zv::engine;
  // Taken from the loaded module rather than written out, so that detector_module() follows
  // whatever package path the extension was imported under.
  set_module_name(m.attr("__name__").cast<std::string>());

  import_dependencies(m);
  zv::models::bind_model_source(m);

  // Registered ahead of the back-end classes, which name Detector as their base; pybind11 refuses
  // a class whose base it does not know yet.
  py::class_<Detector, PyDetector<Detector>> base(
      m, "zv_anpr_detector_v17_base",
      "Plate detector: loads its network once, then finds plate boxes in BGR images.");
  base.def(py::init_alias<>())
      .def("_download_and_load_model", &Detector::download_and_load_model,
           py::arg("model_filename"))
      .def("_initialize_backend", &Detector::initialize_backend)
      .def("detector", &Detector::detector, py::arg("image"), py::pos_only(),
           "Plate boxes found in an image (height x width x 3, 8-bit, BGR).")
      .def("_preprocess", &Detector::preprocess, py::arg("image"))
      .def("_run_inference", &Detector::run_inference, py::arg("input_tensor"))
      .def("_postprocess", &Detector::postprocess, py::arg("outputs"), py::arg("orig_shape"))
      .def_property_readonly("active_backend", &Detector::active_backend);
  // Has to follow the init_alias definition, because it wraps the __init__ found on the class at
  // this moment.
  install_constructor(base);

  bind_backend_class<CpuDetector>(m, "zv_anpr_detector_v17_cpu",
                                  "Detector on ONNX Runtime's CPU provider.");
  bind_backend_class<CudaDetector>(m, "zv_anpr_detector_v17_cuda",
                                   "Detector on ONNX Runtime's CUDA provider, CPU as fallback.");
  bind_backend_class<DmlDetector>(m, "zv_anpr_detector_v17_dml",
                                  "Detector on ONNX Runtime's DirectML provider, CPU as fallback.");
  bind_backend_class<TrtDetector>(m, "zv_anpr_detector_v17_trt",
                                  "Detector on a serialised TensorRT engine.");

  using zv::typing::Named;
  m.def(
      "zv_anpr_detector_v17",
      [](const Named<"str">& model_name, const Named<"str">& backend,
         const Named<"float">& conf_thres, const Named<"float">& iou_thres) {
        return Named<"zentrova_anpr.zentrova_anpr_d_v17.zv_anpr_detector_v17_base">(
            make_detector(model_name, backend, conf_thres, iou_thres));
      },
      py::arg("model_name"), py::arg("backend") = "auto", py::arg("conf_thres") = 0.25,
      py::arg("iou_thres") = 0.5, "Builds a loaded plate detector for the model name and back-end.");
  // Looks the function up on the module, so it can only come after the def above.
  zv::typing::publish_signature(m.attr("zv_anpr_detector_v17"));
  m.def("_set_default_threads", &zv::threads::set_default_threads, py::arg("threads"),
        "Most threads the detectors built from now on take while ZENTROVA_ANPR_THREADS is "
        "not set (0: no limit of this kind). The server passes the cores its workers leave; "
        "detectors built under such a limit spin only when ZENTROVA_ANPR_SPIN is 1.");
  m.def("_read_runnable_from", &zv::threads::read_runnable_from, py::arg("path"),
        "Reads the machine's runnable tasks, which decide whether a detector's run may take its "
        "spinning session, from a file in the form of /proc/loadavg ('': that file itself).");
  m.def("_resize_bilinear", &resize_bilinear_for_tests, py::arg("image"), py::arg("size"));
  m.def(
      "_use_kernels",
      [](const std::string& level) {
        // The cap holds for the whole process until the next call. "avx2" is the highest level and
        // so lifts an earlier cap, but the processor check still applies. An unknown name raises
        // ValueError and leaves the cap as it was.
        if (level == "avx2") {
          limit_kernels(KernelLevel::kAvx2);
        } else if (level == "sse4.1") {
          limit_kernels(KernelLevel::kSse41);
        } else if (level == "portable") {
          limit_kernels(KernelLevel::kPortable);
        } else {
          throw py::value_error("kernel level must be avx2, sse4.1 or portable");
        }
      },
      py::arg("level"), "Caps the preprocessing kernels (tests run every variant with it).");

  // A star import brings in the factory alone; the classes and underscored helpers stay reachable
  // as module attributes.
  py::list all;
  all.append("zv_anpr_detector_v17");
  m.attr("__all__") = all;
  zv::py::refuse_uninitialized(m, {{"zv_anpr_detector_v17_base", "Detector not initialized"}});
}

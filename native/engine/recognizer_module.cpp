// Python surface of zentrova_anpr.zentrova_anpr_r_v17: the recogniser factory and class, the
// region table and its helpers, and the model source. The logic lives in recognizer*.cpp.

#include <pybind11/pybind11.h>

#include "common/init_guard.h"
#include "common/model_store.h"
#include "common/typing.h"
#include "common/pyutil.h"
#include "engine/recognizer.h"
#include "engine/recognizer_regions.h"

namespace py = pybind11;
using zv::engine::Recognizer;

namespace {

// Reaches Python subclasses' replacements of the recogniser's operations from the C++ side.
class PyRecognizer : public Recognizer {
 public:
  using Recognizer::Recognizer;

  // Each override below looks up the Python name given as a string, such as "_softmax" for
  // softmax, on the instance's Python type. It calls the replacement when there is one and the
  // Recognizer implementation otherwise. The string must match the name the method is bound under
  // further down, or a subclass's replacement is never found.
  void download_and_load_model(py::object model_name) override {
    PYBIND11_OVERRIDE_NAME(void, Recognizer, "_download_and_load_model", download_and_load_model,
                           model_name);
  }
  void set_region_internal(py::object region) override {
    PYBIND11_OVERRIDE_NAME(void, Recognizer, "_set_region_internal", set_region_internal, region);
  }
  void initialize_backend() override {
    // The trailing comma leaves the macro's argument list empty, so the Python method receives
    // nothing but self.
    PYBIND11_OVERRIDE_NAME(void, Recognizer, "_initialize_backend", initialize_backend, );
  }
  py::object predict(py::object images) override {
    PYBIND11_OVERRIDE_NAME(py::object, Recognizer, "predict", predict, images);
  }
  py::object predict_batch(py::object images) override {
    PYBIND11_OVERRIDE_NAME(py::object, Recognizer, "_predict_batch", predict_batch, images);
  }
  py::object preprocess_batch(py::object images) override {
    PYBIND11_OVERRIDE_NAME(py::object, Recognizer, "_preprocess_batch", preprocess_batch, images);
  }
  py::object run_inference(py::object batch) override {
    PYBIND11_OVERRIDE_NAME(py::object, Recognizer, "_run_inference", run_inference, batch);
  }
  py::object postprocess_single(py::object scores) override {
    PYBIND11_OVERRIDE_NAME(py::object, Recognizer, "_postprocess_single", postprocess_single,
                           scores);
  }
  py::object softmax(py::object x) override {
    PYBIND11_OVERRIDE_NAME(py::object, Recognizer, "_softmax", softmax, x);
  }
  py::object decode_indices(py::object indices) override {
    PYBIND11_OVERRIDE_NAME(py::object, Recognizer, "_decode_indices", decode_indices, indices);
  }
  // Takes the Python-side name, so "_predict_batch" and not "predict_batch". An empty lookup
  // result converts to false. The GIL is acquired here because the lookup touches Python objects;
  // acquiring it again on a thread that already holds it is harmless.
  bool overrides(const char* name) const override {
    py::gil_scoped_acquire gil;
    return static_cast<bool>(py::get_override(static_cast<const Recognizer*>(this), name));
  }
};

// ONNX Runtime's console logging down to errors, telemetry off; neither may stop the load.
void quiet_onnxruntime() {
  py::module_ ort = py::module_::import("onnxruntime");
  if (py::hasattr(ort, "set_default_logger_severity")) {
    ort.attr("set_default_logger_severity")(3);
  }
  // The attribute lookup happens inside the try as well, so a build without this function ends up
  // in the handler as an AttributeError.
  try {
    ort.attr("disable_telemetry_events")();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still propagate;
    // ordinary errors are dropped.
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

PYBIND11_MODULE(zentrova_anpr_r_v17, m) {
  m.doc() = "Plate-text recogniser (v17): per-region character masks and greedy decoding.";
  zv::engine::set_recognizer_module_name(m.attr("__name__").cast<std::string>());

  // The imported modules are not kept here. Importing them now makes a missing dependency fail the
  // import of this module instead of a later call.
  py::module_::import("numpy");
  py::module_::import("PIL.Image");
  py::module_::import("json");
  py::module_::import("time");
  py::module_ utils = py::module_::import("zentrova_anpr.utils");
  // These are references copied at import: replacing a function in zentrova_anpr.utils afterwards
  // leaves this module's attribute unchanged.
  for (const char* name :
       {"prepare_gpu_runtime", "session_backend", "normalize_backend", "backend_unavailable"}) {
    m.attr(name) = utils.attr(name);
  }
  quiet_onnxruntime();
  zv::models::bind_model_source(m);

  m.attr("REGION_MAPPING") = zv::engine::region_mapping_dict();
  m.def(
      "_normalize_region_token",
      [](const py::object& region) { return zv::engine::normalize_region_token(region); },
      py::arg("region"), "Lower-cased, stripped region name without '_', ' ', '-'; '+' is 'plus'.");
  m.def("_normalize_national_mappings", &zv::engine::normalize_national_mappings,
        py::arg("national_mappings"),
        "A model's region table with every name resolved to its key and the groups completed.");
  // The argument goes through Python's str(), so any object is accepted, and a call without
  // arguments prints the text "None".
  m.def(
      "print_ocr_v17",
      [](const py::object& message) { zv::engine::print_ocr_v17(py::str(message)); },
      py::arg("message") = py::none(), "Prints one [OCR-V17] line in bright cyan.");

  // Naming PyRecognizer as the second type makes it the trampoline for Python subclasses, and
  // dynamic_attr gives instances a __dict__ for attributes of their own.
  py::class_<Recognizer, PyRecognizer> cls(m, "zv_anpr_ocr_v17_base", py::dynamic_attr(),
                                           "Plate-text recogniser with per-region masks.");
  // The constructor hands the new C++ object to its Python instance first and only then runs
  // the load step, so that a subclass's replacements of the load operations are the ones that
  // run (the same steps pybind11's own factory constructors take, plus the load).
  using Class = decltype(cls);
  cls.def(
      "__init__",
      [](py::detail::value_and_holder& v_h, const py::object& model_name,
         const py::object& region, const py::object& backend) {
        // The trampoline type is built even when no subclass is involved, so virtual calls take
        // the same path for every instance. If construct raises, the unique_ptr frees the object
        // before any Python instance refers to it.
        auto self = std::make_unique<PyRecognizer>();
        self->construct(model_name, region, backend);
        // The raw pointer is taken before the move below empties self; it stays valid because the
        // Python instance then owns the object.
        Recognizer* recognizer = self.get();
        // The final false says that no check for a trampoline object is needed, since one was just
        // made.
        py::detail::initimpl::construct<Class>(v_h, std::unique_ptr<Recognizer>(std::move(self)),
                                               false);
        // This virtual call finds a subclass's replacement only because the instance was
        // registered with its C++ pointer just above. An exception here leaves __init__ as a
        // Python error, and the C++ object is freed along with the instance.
        recognizer->download_and_load_model(model_name);
      },
      py::detail::is_new_style_constructor(), py::arg("model_name"), py::arg("region"),
      py::arg("backend") = "auto");
  // These bindings also dispatch virtually. When a replacement calls the same method through
  // super(), pybind11 recognises the replacement as the calling frame and runs the C++
  // implementation, which prevents endless recursion.
  cls.def("_download_and_load_model", &Recognizer::download_and_load_model, py::arg("model_name"))
      .def("_set_region_internal", &Recognizer::set_region_internal, py::arg("region"))
      .def("_initialize_backend", &Recognizer::initialize_backend)
      .def("predict", &Recognizer::predict, py::arg("images"), py::pos_only(),
           "Reads one crop (text, percent) or a list of crops (a list of such pairs).")
      .def("_predict_batch", &Recognizer::predict_batch, py::arg("images"))
      .def("_preprocess_batch", &Recognizer::preprocess_batch, py::arg("images"))
      .def("_run_inference", &Recognizer::run_inference, py::arg("batch"))
      .def("_postprocess_single", &Recognizer::postprocess_single, py::arg("scores"))
      .def("_softmax", &Recognizer::softmax, py::arg("x"))
      .def("_decode_indices", &Recognizer::decode_indices, py::arg("indices"))
      .def("set_region", &Recognizer::set_region, py::arg("region"),
           "Narrows the output to a region's characters ('univ' when the model lacks it).")
      .def_property_readonly("active_backend", &Recognizer::active_backend)
      .def_property_readonly("current_region", &Recognizer::current_region)
      .def_property_readonly("available_regions", &Recognizer::available_regions);

  // The factory captures this reference by value, so rebinding the class name in the module does
  // not change which class it builds.
  py::object base = cls;
  using zv::typing::Named;
  m.def(
      "zv_anpr_ocr_v17",
      [base](const Named<"str">& model, const Named<"str">& region,
             const Named<"str">& backend) -> Named<"zentrova_anpr.zentrova_anpr_r_v17.zv_anpr_ocr_v17_base"> {
        // The level is tested here because print_ocr_v17 prints unconditionally. The banner comes
        // before construction, so it appears even when the arguments are then rejected.
        if (zv::py::verbose_level() >= 1) {
          zv::engine::print_ocr_v17("Initializing Zentrova ANPR OCR V17 (2026)");
          zv::engine::print_ocr_v17("Model: " + py::str(model).cast<std::string>() +
                                    ", Region: " + py::str(region).cast<std::string>() +
                                    ", Backend: " + py::str(backend).cast<std::string>());
        }
        return Named<"zentrova_anpr.zentrova_anpr_r_v17.zv_anpr_ocr_v17_base">(base(model, region, backend));
      },
      py::arg("model"), py::arg("region"), py::arg("backend") = "auto",
      "Builds and loads a v17 recogniser for a model ('fp32' or 'int8') and a region.");
  zv::typing::publish_signature(m.attr("zv_anpr_ocr_v17"));

  // A star import brings in only the factory; the class and helpers remain reachable as module
  // attributes.
  py::list all;
  all.append("zv_anpr_ocr_v17");
  m.attr("__all__") = all;
  zv::py::refuse_uninitialized(m, {{"zv_anpr_ocr_v17_base", "Not initialized"}});
}

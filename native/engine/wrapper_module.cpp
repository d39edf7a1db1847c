// zentrova_anpr.zentrova_anpr_r_wrapper: one recogniser entry point that takes the model
// generation. Only v17 is served; the removed generations are refused with an explanation.

#include <pybind11/pybind11.h>

#include "common/typing.h"
#include "engine/wrapper_version.h"

namespace py = pybind11;

PYBIND11_MODULE(zentrova_anpr_r_wrapper, m) {
  m.doc() = "Recogniser entry point by model generation (v17).";
  // Imported when the module loads; a failing import fails this module's load.
  m.attr("zv_anpr_ocr_v17") =
      py::module_::import("zentrova_anpr.zentrova_anpr_r_v17").attr("zv_anpr_ocr_v17");
  const std::string module_name = m.attr("__name__").cast<std::string>();
  using TextOrNone = zv::typing::Named<"str | None">;
  using Recognizer = zv::typing::Named<"zentrova_anpr.zentrova_anpr_r_v17.zv_anpr_ocr_v17_base">;

  m.def(
      "zv_anpr_ocr",
      [module_name](const TextOrNone& model, const TextOrNone& region, const TextOrNone& version,
                    const TextOrNone& backend) -> Recognizer {
        const std::pair<const char*, const py::object*> args[] = {{"model", &model},
                                                                  {"region", &region},
                                                                  {"version", &version},
                                                                  {"backend", &backend}};
        for (const auto& [name, value] : args) {
          if (!value->is_none() && !py::isinstance<py::str>(*value)) {
            throw py::type_error(
                std::string(name) + " must be a string or None, not " +
                py::str(py::type::handle_of(*value).attr("__name__")).cast<std::string>());
          }
        }
        // Lower-cased with Python's own case mapping; None and "" mean the current generation.
        const std::string given = version.is_none() ? "" : version.cast<std::string>();
        const std::string lowered =
            given.empty() ? "v17" : version.attr("lower")().cast<std::string>();
        switch (zv::engine::classify_version(lowered)) {
          case zv::engine::Generation::kCurrent:
            break;
          case zv::engine::Generation::kRemoved:
            throw py::value_error(zv::engine::kRemovedGenerationMessage);
          case zv::engine::Generation::kInvalid:
            throw py::value_error("Invalid version: " + given + ". Use 'v17'");
        }
        // Looked up at call time so that a replaced factory is the one called.
        py::object factory = py::module_::import(module_name.c_str()).attr("zv_anpr_ocr_v17");
        return Recognizer(factory(model, region, backend));
      },
      py::arg("model"), py::arg("region"), py::arg("version") = "v17", py::arg("backend") = "auto",
      "Builds the recogniser of a model generation; only 'v17' (or '17') is available.");
  zv::typing::publish_signature(m.attr("zv_anpr_ocr"));

  py::list all;
  all.append("zv_anpr_ocr");
  m.attr("__all__") = all;
}

// Python surface of zentrova_anpr.zentrova_anpr_sdk: the three entry points and the private
// helpers behind them. Logic lives in entry_points.cpp and pipeline.cpp.

#include <pybind11/pybind11.h>

#include "common/typing.h"
#include "sdk/entry_points.h"
#include "sdk/pipeline.h"

// Runs once, when the module is first imported. The public functions take positions that can hold
// different things, so their lambdas hand all four arguments on unchanged and the layout is worked
// out behind them.
PYBIND11_MODULE(zentrova_anpr_sdk, m) {
  namespace pyb = pybind11;
  using namespace zv::sdk;
  m.doc() = "Read the plates in one image: detector, plate cut-outs, recogniser, attributes.";

  using zv::typing::Named;
  using Model = Named<"zentrova_anpr.types.PlateDetector | zentrova_anpr.types.PlateRecognizer">;
  using Client = Named<"zentrova_anpr.types.MMCEnricher | None">;
  using Output = Named<"zentrova_anpr.types.PipelineOutput">;
  using ArrayOrModel = Named<
      "zentrova_anpr.types.PlateRecognizer | numpy.typing.NDArray[numpy.uint8] | None">;
  using ArrayOrClient =
      Named<"numpy.typing.NDArray[numpy.uint8] | zentrova_anpr.types.MMCEnricher | None">;
  using PilOrModel = Named<"zentrova_anpr.types.PlateRecognizer | PIL.Image.Image | None">;
  using PilOrClient = Named<"PIL.Image.Image | zentrova_anpr.types.MMCEnricher | None">;
  using PathOrModel = Named<"zentrova_anpr.types.PlateRecognizer | str | None">;
  using PathOrClient =
      Named<"str | os.PathLike[str] | zentrova_anpr.types.MMCEnricher | None">;

  // Default for every argument after the first, so short layouts are accepted: (recogniser, image)
  // fills two positions and leaves the last two None.
  const auto none = pyb::none();
  m.def(
      "zentrova_anpr_from_cv2",
      [](const Model& a, const ArrayOrModel& b, const ArrayOrClient& c, const Client& d) {
        return Output(from_cv2(a, b, c, d));
      },
      pyb::arg("anpr_d_or_ocr"), pyb::arg("anpr_r_or_img") = none, pyb::arg("img_or_mmc") = none,
      pyb::arg("mmc") = none,
      "Plates in a blue-green-red image array: (detector, [recogniser,] image[, client]) or "
      "(recogniser, image[, client]).");
  m.def(
      "zentrova_anpr_from_pil",
      [](const Model& a, const PilOrModel& b, const PilOrClient& c, const Client& d) {
        return Output(from_pil(a, b, c, d));
      },
      pyb::arg("anpr_d_or_ocr"), pyb::arg("anpr_r_or_img") = none, pyb::arg("img_or_mmc") = none,
      pyb::arg("mmc") = none, "Plates in a Pillow image; argument layouts as for the array.");
  // The second and third keywords here are anpr_r_or_path and path_or_mmc, not the anpr_r_or_img
  // and img_or_mmc of the other two, so keyword callers cannot switch functions without renaming
  // them.
  m.def(
      "zentrova_anpr_from_image_file",
      [](const Model& a, const PathOrModel& b, const PathOrClient& c, const Client& d) {
        return Output(from_image_file(a, b, c, d));
      },
      pyb::arg("anpr_d_or_ocr"), pyb::arg("anpr_r_or_path") = none,
      pyb::arg("path_or_mmc") = none, pyb::arg("mmc") = none,
      "Plates in an image file; argument layouts as for the array.");
  // Has to follow the definitions above, since m.attr(name) raises AttributeError for a name not
  // yet defined. An entry point added later needs its name in this list too.
  for (const char* name :
       {"zentrova_anpr_from_cv2", "zentrova_anpr_from_pil", "zentrova_anpr_from_image_file"}) {
    zv::typing::publish_signature(m.attr(name));
  }

  // Bound without argument names, so Python callers must pass the object by position.
  m.def("_is_det_model", &is_detector);
  m.def("_is_ocr_model", &is_recogniser);
  // The three resolvers differ only in the image kind fixed here. They have no defaults, so all
  // four arguments must be given, with None for an unused position.
  m.def("_resolve_args_cv2",
        [](pyb::object a, pyb::object b, pyb::object c, pyb::object d) {
          return resolve_args(ImageKind::Array, a, b, c, d);
        });
  m.def("_resolve_args_pil",
        [](pyb::object a, pyb::object b, pyb::object c, pyb::object d) {
          return resolve_args(ImageKind::PilImage, a, b, c, d);
        });
  m.def("_resolve_args_file",
        [](pyb::object a, pyb::object b, pyb::object c, pyb::object d) {
          return resolve_args(ImageKind::Path, a, b, c, d);
        });
  // Named but without defaults: a missing model or client is passed as an explicit None.
  m.def("_run_pipeline", &run_pipeline, pyb::arg("anpr_d"), pyb::arg("anpr_r"), pyb::arg("img"),
        pyb::arg("mmc"));
  m.def("_get_box", &get_box);
  m.def("_is_v14_ocr", &is_batch_recogniser);
  // Returns None to Python; the outcome is read from the results and output objects the caller
  // passed in, which are changed in place.
  m.def("_enrich_mmc", &enrich_mmc, pyb::arg("mmc_client"), pyb::arg("img"),
        pyb::arg("results"), pyb::arg("output"));
}

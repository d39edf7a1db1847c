// Python surface of zentrova_anpr.zentrova_anpr_mmc: the cloud vehicle-attribute client.

#include <pybind11/pybind11.h>

#include "common/init_guard.h"
#include "vehicle/mmc_client.h"
#include "vehicle/mmc_jpeg.h"

namespace py = pybind11;
using zv::vehicle::CloudClient;

// Runs once at import and publishes the limits, the variable names and the client class. The
// underscore methods are registered beside the public ones because enrich and the encoder's
// quality search call them by name through the Python object.
PYBIND11_MODULE(zentrova_anpr_mmc, m) {
  m.doc() = "Cloud vehicle-attribute client (make, model, colour, type, plate nation, side).";

  // These are copies of compile-time constants: assigning to the module attribute later does not
  // change what the native code uses.
  m.attr("_MMC_RAW_MAX_BYTES") = zv::vehicle::kRawMaxBytes;
  m.attr("_MMC_MAX_SIDE") = zv::vehicle::kMaxSide;
  m.attr("_MMC_JPEG_QUALITY") = zv::vehicle::kJpegQuality;
  m.attr("_MMC_JPEG_MIN_QUALITY") = zv::vehicle::kJpegMinQuality;
  m.attr("_MMC_JPEG_MAX_BYTES") = zv::vehicle::kJpegMaxBytes;
  m.attr("ENDPOINT_ENV") = zv::vehicle::kEndpointEnv;
  m.attr("SECRET_HEADER_ENV") = zv::vehicle::kSecretHeaderEnv;

  // dynamic_attr gives instances a __dict__, so a caller can set its own _jpeg_encode on one
  // client and the native lookup finds it. The credential fields are read-only properties and
  // cannot be replaced that way.
  py::class_<CloudClient>(m, "zv_anpr_mmc", py::dynamic_attr())
      .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("user_name"),
           py::arg("serial_key"), py::arg("signature") = "", py::arg("mmc_secret") = "")
      .def_readonly("_user", &CloudClient::user)
      .def_readonly("_sig", &CloudClient::sig)
      .def_readonly("_cred", &CloudClient::cred)
      .def_readonly("_mmc_secret", &CloudClient::secret)
      .def_readonly("_url", &CloudClient::url)
      .def_readonly("_hdr", &CloudClient::hdr)
      .def(
          "enrich",
          [](py::object self, py::object image, py::object anpr_results, py::object timeout) {
            // The instance is passed twice: as the C++ object that runs the method and as the
            // Python object on which helpers are looked up.
            return self.cast<const CloudClient&>().enrich(self, image, anpr_results, timeout);
          },
          py::arg("image"), py::arg("anpr_results"), py::arg("timeout") = 10,
          "Vehicle attributes for the plates of one frame, from the cloud service.")
      .def("status", &CloudClient::status, py::arg("timeout") = 10,
           "The account's daily quota: mmc_daily_limit, mmc_calls_today, mmc_remaining.")
      .def("_post_mmc_anpr", &CloudClient::post, py::arg("img_bytes"), py::arg("anpr_results"),
           py::arg("timeout"))
      .def(
          "_to_jpeg_bytes",
          [](py::object self, py::object image) { return zv::vehicle::to_jpeg_bytes(self, image); },
          py::arg("image"))
      .def(
          "_jpeg_encode",
          [](py::object, py::object pil_img, py::object quality) {
            // The instance argument is dropped, as encoding depends on no client state.
            return zv::vehicle::jpeg_encode(pil_img, quality);
          },
          py::arg("pil_img"), py::arg("quality"));
  zv::py::refuse_uninitialized(m);
}

#pragma once
// The common road of the recognition endpoints: image bytes go to process_image on the worker
// pool, the result becomes an ANPRResponse; failures are counted, logged and answered in the
// body, while HTTP errors (the 503 of a server without models) reach the client unchanged.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace zv::server::app {

namespace py = pybind11;

py::object build_response(py::object result);
py::object error_response(py::object error);

// What one recognition needs besides the bytes.
struct Recognition {
  std::string client_ip;
  py::object region;
  int use_mmc = 0;
  py::object store;
  py::object source;  // already cleaned
};

// Awaitable of process_image(bytes, ...) run on the module's current executor.
py::object recognise(py::object image_bytes, const Recognition& r);

// Runs `obtain` (an awaitable factory for the image bytes, called while awaited) and then the
// recognition, inside the guarded block of the single-image routes; answers the ANPRResponse.
py::object single_image_road(std::function<py::object()> obtain, Recognition r,
                             std::string log_prefix);

// The URL routes' download: an awaitable of the body bytes of `url`.
py::object download_image(py::object url);

}  // namespace zv::server::app

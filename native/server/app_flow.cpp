/*
 * Lets async handlers fail with the framework's HTTP errors and hand blocking work to thread
 * pools, both pool helpers needing a running event loop on the calling thread.
 */
#include "server/app_flow.h"

#include <pybind11/functional.h>

#include "server/core_module.h"

namespace zv::server::app {

void raise_http(int status, py::object detail) {
  py::object cls = py::module_::import("fastapi").attr("HTTPException");
  py::object exc = cls(py::arg("status_code") = status, py::arg("detail") = detail);
  // The Python error has to be set before the throw: error_already_set takes the pending error
  // when it is constructed and carries it through the C++ frames.
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

void raise_http(int status, const std::string& detail) { raise_http(status, py::str(detail)); }

bool is_http_error(py::handle exc) {
  py::object cls = py::module_::import("starlette.exceptions").attr("HTTPException");
  // FastAPI's HTTPException derives from Starlette's, so errors made by raise_http match here too.
  return PyObject_IsInstance(exc.ptr(), cls.ptr()) == 1;
}

std::string message_of(py::handle exc) { return exception_text(exc); }

py::object run_in_executor(py::object fn, py::tuple args) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::list call_args;
  call_args.append(global("executor"));
  call_args.append(fn);
  for (py::handle a : args) call_args.append(a);
  return loop.attr("run_in_executor")(*py::tuple(call_args));
}

py::object off_loop(std::function<py::object()> work) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object fn = py::cpp_function([work]() { return work(); });
  return loop.attr("run_in_executor")(py::none(), fn);
}

}  // namespace zv::server::app

#pragma once
// Helpers of the application's async handlers, which are flows of C++ steps (common/flow.h).

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "common/flow.h"

namespace zv::server::app {

namespace py = pybind11;

using zv::flow::flow;
using zv::flow::FlowStep;
using zv::flow::OnError;
using zv::flow::ready;
using zv::flow::reraise;
using zv::flow::Then;

// Raises fastapi.HTTPException(status_code, detail).
[[noreturn]] void raise_http(int status, const std::string& detail);
[[noreturn]] void raise_http(int status, py::object detail);
// True for the framework's HTTP errors (starlette's HTTPException and its subclasses).
bool is_http_error(py::handle exc);
// str(exc).
std::string message_of(py::handle exc);

// loop.run_in_executor(executor, fn, *args) for the running loop and the module's current
// `executor`.
py::object run_in_executor(py::object fn, py::tuple args);

// Awaitable of work() run on the loop's own thread pool (not the recognition pool, which may be
// full), for blocking work a handler must not do on the event loop.
py::object off_loop(std::function<py::object()> work);

}  // namespace zv::server::app

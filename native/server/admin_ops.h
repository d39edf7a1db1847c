#pragma once
// Shared helpers of the operational administration endpoints (admin_ops*.cpp).

#include <pybind11/pybind11.h>

#include <functional>

#include "server/app_module.h"

namespace zv::server::admin {

namespace py = pybind11;

using app::add_route;
using app::kwarg;

// A callable object that the inspect module reports as a coroutine function; calling it runs
// `fn` with the positional arguments, which returns an awaitable. `arity` is the number of
// positional arguments it takes.
py::object async_callable(const char* name, int arity, std::function<py::object(py::args)> fn);

// Per-file registration of module-level names, called by register_ops.
void register_events(py::module_& m);
void register_mcp(py::module_& m);

}  // namespace zv::server::admin

#pragma once
// Shared helpers of the operational administration endpoints (admin_ops*.cpp).

#include <pybind11/pybind11.h>

#include <functional>

#include "server/app_module.h"

namespace zv::server::admin {

namespace py = pybind11;

// Registers one asynchronous route on the application: `handler` gets the keyword arguments
// the framework passes and returns an awaitable of the answer.
void add_route(py::object app, const char* method, const char* path, const char* name,
               const char* tag, py::list params, app::Handler handler,
               const char* description = nullptr);

// The keyword argument `name`, or None when absent.
py::object kwarg(const py::dict& kwargs, const char* name);

// A callable object that the inspect module reports as a coroutine function; calling it runs
// `fn` with the positional arguments, which returns an awaitable. `arity` is the number of
// positional arguments it takes.
py::object async_callable(const char* name, int arity, std::function<py::object(py::args)> fn);

// Per-file registration of module-level names, called by register_ops.
void register_events(py::module_& m);
void register_mcp(py::module_& m);

}  // namespace zv::server::admin

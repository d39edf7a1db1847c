#pragma once
// Awaitables written as chains of C++ steps, for ASGI middleware and async route handlers.
//
// A flow behaves like a coroutine written with `yield from`: each step either awaits a Python
// awaitable and names the step that takes its result, or finishes with a value. A step may also
// name what to do when the awaited thing fails with an ordinary error (an `Exception`), which is
// how a handler writes `try: ... except Exception:` around a block: the block is a flow of its
// own, awaited by a step that carries the handler. Cancellation, GeneratorExit and other
// `BaseException`s always pass through untouched.

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::flow {

namespace py = pybind11;

struct FlowStep;
using Then = std::function<FlowStep(py::object)>;
// Receives the error value (the exception instance).
using OnError = std::function<FlowStep(py::object)>;

struct FlowStep {
  py::object awaitable;  // to await now (when not done)
  Then then;             // called with the awaitable's result
  OnError on_error;      // optional: called instead of `then` when the awaitable fails
  py::object value;      // the result (when done)
  bool done = false;

  static FlowStep await(py::object awaitable, Then then, OnError on_error = nullptr);
  static FlowStep finish(py::object value);
};

// An awaitable that starts by calling `start(None)` on its first step, so everything the chain
// does, its first lines included, happens while it is awaited.
py::object flow(Then start);
// An awaitable whose result is `value`, ready at once (no trip through the event loop).
py::object ready(py::object value);

// Raises the given exception instance again.
[[noreturn]] void reraise(py::handle exc);

// Binds the flow type in `m` (local to each module, so several modules can carry it).
void register_flow(py::module_& m);

}  // namespace zv::flow

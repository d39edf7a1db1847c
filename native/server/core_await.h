#pragma once
// A small awaitable that runs C++ steps between awaits, like a coroutine written with
// `yield from`: each step either awaits a Python awaitable and names the step that takes its
// result, or finishes with a value. Cancellation and errors of the inner awaitable pass through.

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::server {

namespace py = pybind11;

struct Step;
using NextStep = std::function<Step(py::object)>;

struct Step {
  py::object awaitable;  // to await now (when not done)
  NextStep then;         // called with the awaitable's result
  py::object value;      // the result (when done)
  bool done = false;

  static Step await(py::object awaitable, NextStep then);
  static Step finish(py::object value);
};

class Bridge {
 public:
  explicit Bridge(Step first);
  py::object send(py::object value);
  py::object throw_(py::object type, py::object value, py::object traceback);
  void close();

 private:
  py::object advance(py::object result);  // runs the next C++ step; returns None or raises
  Step pending_;
  py::object iter_;
  bool finished_ = false;
};

// An awaitable running `first` and the steps it chains.
py::object make_awaitable(Step first);

void register_await(py::module_& m);

}  // namespace zv::server

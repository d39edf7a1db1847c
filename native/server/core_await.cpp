/*
 * Drives a chain of C++ steps through Python's iterator protocol, so an event loop can run it like
 * a coroutine. A Bridge keeps the current step in pending_ and the iterator of its awaitable in
 * iter_. send() hands what that iterator yields to the loop; when the iterator ends, advance()
 * calls the step's continuation and installs the next one. A finished step raises StopIteration
 * carrying its value, after which send() refuses further use.
 */
#include "server/core_await.h"

namespace zv::server {

Step Step::await(py::object awaitable, NextStep then) {
  Step s;
  s.awaitable = std::move(awaitable);
  s.then = std::move(then);
  return s;
}

Step Step::finish(py::object value) {
  Step s;
  s.value = std::move(value);
  s.done = true;
  return s;
}

namespace {
// The instance is built first because PyErr_SetObject would unpack a tuple value into constructor
// arguments: (1, 2) would arrive as the value 1.
[[noreturn]] void raise_stop_iteration(py::handle value) {
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (exc == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
  throw py::error_already_set();
}

py::object iterator_of(py::handle awaitable) {
  return awaitable.attr("__await__")();
}
}  // namespace

Bridge::Bridge(Step first) : pending_(std::move(first)) {}

// Sets up the next awaitable, or raises StopIteration when the chain is done.
py::object Bridge::advance(py::object result) {
  Step next = pending_.then ? pending_.then(std::move(result)) : Step::finish(py::none());
  pending_ = std::move(next);
  if (pending_.done) {
    finished_ = true;
    iter_ = py::object();
    raise_stop_iteration(pending_.value);
  }
  iter_ = iterator_of(pending_.awaitable);
  return py::none();
}

py::object Bridge::send(py::object value) {
  if (finished_) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    throw py::error_already_set();
  }
  // The chain starts here, not in the constructor. A first step that is already done ends it at
  // once; a value sent now is dropped, since a fresh iterator must be started with None.
  if (!iter_) {
    if (pending_.done) {
      finished_ = true;
      raise_stop_iteration(pending_.value);
    }
    iter_ = iterator_of(pending_.awaitable);
    value = py::none();
  }
  for (;;) {
    try {
      if (value.is_none() || !py::hasattr(iter_, "send")) {
        PyObject* out = PyIter_Next(iter_.ptr());
        if (out != nullptr) return py::reinterpret_steal<py::object>(out);
        if (!PyErr_Occurred()) {
          advance(py::none());
          value = py::none();
          continue;
        }
        throw py::error_already_set();
      }
      return iter_.attr("send")(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_StopIteration)) throw;
      py::object result = e.value().attr("value");
      advance(std::move(result));
      value = py::none();
    }
  }
}

py::object Bridge::throw_(py::object type, py::object value, py::object traceback) {
  if (!iter_ || finished_) {
    // Nothing is running: raise the error here.
    py::object exc = value.is_none() ? type : value;
    if (PyExceptionClass_Check(exc.ptr())) exc = exc();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  try {
    if (value.is_none() && traceback.is_none()) return iter_.attr("throw")(type);
    return iter_.attr("throw")(type, value, traceback);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopIteration)) throw;
    // The inner awaitable caught the error, a cancellation for instance, and returned, so the
    // chain goes on with its result.
    py::object result = e.value().attr("value");
    advance(std::move(result));
    return send(py::none());
  }
}

void Bridge::close() {
  if (iter_ && py::hasattr(iter_, "close")) iter_.attr("close")();
  iter_ = py::object();
  finished_ = true;
}

// The cast needs the class registered by register_await(), which must have run before.
py::object make_awaitable(Step first) {
  return py::cast(Bridge(std::move(first)), py::return_value_policy::move);
}

void register_await(py::module_& m) {
  // __await__ must return an iterator, so the object serves as its own and has __next__ too.
  py::class_<Bridge>(m, "_Awaitable")
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Bridge& b) { return b.send(py::none()); })
      .def("send", &Bridge::send)
      .def("throw", &Bridge::throw_, py::arg("type"), py::arg("value") = py::none(),
           py::arg("traceback") = py::none())
      .def("close", &Bridge::close);
}

}  // namespace zv::server

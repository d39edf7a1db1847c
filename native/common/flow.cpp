#include "common/flow.h"

namespace zv::flow {

FlowStep FlowStep::await(py::object awaitable, Then then, OnError on_error) {
  FlowStep s;
  s.awaitable = std::move(awaitable);
  s.then = std::move(then);
  s.on_error = std::move(on_error);
  return s;
}

FlowStep FlowStep::finish(py::object value) {
  FlowStep s;
  s.value = std::move(value);
  s.done = true;
  return s;
}

namespace {

[[noreturn]] void raise_stop_iteration(py::handle value) {
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (exc == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
  throw py::error_already_set();
}

class Flow {
 public:
  explicit Flow(Then start) : start_(std::move(start)) {}

  py::object send(py::object value) {
    if (finished_) {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      throw py::error_already_set();
    }
    if (!started_) {
      started_ = true;
      Then start = std::move(start_);
      install(start(py::none()));  // raises StopIteration when the chain finished at once
      value = py::none();
    }
    for (;;) {
      try {
        return step_(value);
      } catch (py::error_already_set& e) {
        settle(e);
      }
      value = py::none();
    }
  }

  py::object throw_(py::object type, py::object value, py::object traceback) {
    if (!iter_ || finished_) {
      py::object exc = value.is_none() ? type : value;
      if (PyExceptionClass_Check(exc.ptr())) exc = exc();
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    try {
      if (!py::hasattr(iter_, "throw")) {
        py::object exc = value.is_none() ? type : value;
        if (PyExceptionClass_Check(exc.ptr())) exc = exc();
        reraise(exc);
      }
      if (value.is_none() && traceback.is_none()) return iter_.attr("throw")(type);
      return iter_.attr("throw")(type, value, traceback);
    } catch (py::error_already_set& e) {
      settle(e);
    }
    return send(py::none());
  }

  void close() {
    if (iter_ && py::hasattr(iter_, "close")) iter_.attr("close")();
    iter_ = py::object();
    finished_ = true;
  }

 private:
  // The inner awaitable ended: with its result (StopIteration) the chain resumes, with an
  // ordinary error it goes to the step's error handler; anything else propagates. Call it
  // from the catch block that caught `e`.
  void settle(py::error_already_set& e) {
    if (e.matches(PyExc_StopIteration)) {
      resume(e.value().attr("value"));
    } else if (handles(e)) {
      fail(e.value());
    } else {
      throw;
    }
  }

  // Only ordinary errors are handed to a step's error handler.
  bool handles(py::error_already_set& e) const {
    return static_cast<bool>(pending_.on_error) && e.matches(PyExc_Exception);
  }

  void install(FlowStep next) {
    pending_ = std::move(next);
    if (pending_.done) {
      finished_ = true;
      iter_ = py::object();
      raise_stop_iteration(pending_.value);
    }
    iter_ = pending_.awaitable.attr("__await__")();
  }

  // One step of the inner iterator. `send` keeps the value of a finished iterator in its
  // StopIteration (PyIter_Next would drop it).
  py::object step_(py::handle value) {
    if (py::hasattr(iter_, "send")) return iter_.attr("send")(value);
    return iter_.attr("__next__")();
  }

  void resume(py::object result) {
    Then then = std::move(pending_.then);
    pending_ = FlowStep();
    install(then ? then(std::move(result)) : FlowStep::finish(py::none()));
  }

  void fail(py::object exc) {
    OnError handler = std::move(pending_.on_error);
    pending_ = FlowStep();
    iter_ = py::object();
    install(handler(std::move(exc)));
  }

  Then start_;
  FlowStep pending_;
  py::object iter_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

py::object flow(Then start) {
  return py::cast(Flow(std::move(start)), py::return_value_policy::move);
}

py::object ready(py::object value) {
  return flow([value](py::object) { return FlowStep::finish(value); });
}

void reraise(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

void register_flow(py::module_& m) {
  py::class_<Flow>(m, "_Flow", py::module_local())
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Flow& f) { return f.send(py::none()); })
      .def("send", &Flow::send)
      .def("throw", &Flow::throw_, py::arg("type"), py::arg("value") = py::none(),
           py::arg("traceback") = py::none())
      .def("close", &Flow::close);
}

}  // namespace zv::flow

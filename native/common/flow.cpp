#include "common/flow.h"

#include <pybind11/detail/exception_translation.h>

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

// StopIteration carrying `value` (a reference this call takes over), set as the current error
// without a C++ throw. The instance is made first, so a tuple value is not taken for the
// arguments of the exception.
void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
  } else if (PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value)) {
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
  Py_DECREF(value);
}

// The current Python error as an exception instance (with its traceback); the error is cleared.
py::object take_current_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb != nullptr && exc != nullptr) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return py::reinterpret_steal<py::object>(exc);
#endif
}

// The iterator that `await awaitable` drives: a coroutine itself (it has the fast send slot),
// otherwise what `__await__` gives.
py::object await_iter(const py::object& awaitable) {
  if (PyCoro_CheckExact(awaitable.ptr())) return awaitable;
  PyAsyncMethods* am = Py_TYPE(awaitable.ptr())->tp_as_async;
  if (am != nullptr && am->am_await != nullptr) {
    PyObject* it = am->am_await(awaitable.ptr());
    if (it == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(it);
  }
  return awaitable.attr("__await__")();
}

// The chain runs without C++ exceptions on its ordinary path: the inner awaitable is driven with
// PyIter_Send (a result comes back as a value, not as StopIteration) and the chain's own result
// leaves through the type's send slots. Errors raised by the steps themselves still propagate as
// exceptions, as the steps are ordinary C++ code.
class Flow {
 public:
  explicit Flow(Then start) : start_(std::move(start)) {}

  // PYGEN_NEXT: *out is the value to yield; PYGEN_RETURN: *out is the chain's result;
  // PYGEN_ERROR: the Python error is set. Throws what the steps throw.
  PySendResult drive(py::handle arg, PyObject** out) {
    if (finished_) {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    }
    py::object value = py::reinterpret_borrow<py::object>(arg);
    if (!started_) {
      started_ = true;
      Then start = std::move(start_);
      if (install(start(py::none()), out)) return PYGEN_RETURN;
      value = py::none();
    }
    for (;;) {
      PyObject* res = nullptr;
      const PySendResult r = PyIter_Send(iter_.ptr(), value.ptr(), &res);
      if (r == PYGEN_NEXT) {
        *out = res;
        return PYGEN_NEXT;
      }
      if (r == PYGEN_RETURN) {
        if (resume(py::reinterpret_steal<py::object>(res), out)) return PYGEN_RETURN;
      } else if (!fail_current(out)) {
        return PYGEN_ERROR;
      } else if (finished_) {
        return PYGEN_RETURN;
      }
      value = py::none();
    }
  }

  // The Python-level send: the result leaves as StopIteration, as a coroutine's does.
  py::object send(py::object value) {
    PyObject* out = nullptr;
    const PySendResult r = drive(value, &out);
    if (r == PYGEN_NEXT) return py::reinterpret_steal<py::object>(out);
    if (r == PYGEN_RETURN) finished(out);
    throw py::error_already_set();
  }

  py::object throw_(py::object type, py::object value, py::object traceback) {
    if (!iter_ || finished_) {
      py::object exc = value.is_none() ? type : value;
      if (PyExceptionClass_Check(exc.ptr())) exc = exc();
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw py::error_already_set();
    }
    PyObject* out = nullptr;
    try {
      if (!py::hasattr(iter_, "throw")) {
        py::object exc = value.is_none() ? type : value;
        if (PyExceptionClass_Check(exc.ptr())) exc = exc();
        reraise(exc);
      }
      if (value.is_none() && traceback.is_none()) return iter_.attr("throw")(type);
      return iter_.attr("throw")(type, value, traceback);
    } catch (py::error_already_set& e) {
      e.restore();
    }
    // The inner awaitable ended on the thrown error: with a result the chain resumes, with an
    // ordinary error it goes to the step's error handler.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      py::object stop = take_current_error();
      if (resume(stop.attr("value"), &out)) return finished(out);
    } else if (!fail_current(&out)) {
      throw py::error_already_set();
    } else if (finished_) {
      return finished(out);
    }
    return send(py::none());
  }

  void close() {
    if (iter_ && py::hasattr(iter_, "close")) iter_.attr("close")();
    iter_ = py::object();
    finished_ = true;
  }

 private:
  [[noreturn]] static py::object finished(PyObject* out) {
    set_stop_iteration(out);
    throw py::error_already_set();
  }

  // Only ordinary errors are handed to a step's error handler. With the current error one, the
  // handler's step is installed and true returned (and *out set if that step finished the
  // chain); otherwise the error stays set and false is returned.
  bool fail_current(PyObject** out) {
    if (!pending_.on_error || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    py::object error = take_current_error();
    OnError handler = std::move(pending_.on_error);
    pending_ = FlowStep();
    iter_ = py::object();
    install(handler(std::move(error)), out);
    return true;
  }

  // Installs the next step; true (with *out the result, a new reference) when it finished the
  // chain.
  bool install(FlowStep next, PyObject** out) {
    pending_ = std::move(next);
    if (pending_.done) {
      finished_ = true;
      iter_ = py::object();
      *out = pending_.value ? pending_.value.release().ptr() : py::none().release().ptr();
      pending_ = FlowStep();
      return true;
    }
    iter_ = await_iter(pending_.awaitable);
    return false;
  }

  bool resume(py::object result, PyObject** out) {
    Then then = std::move(pending_.then);
    pending_ = FlowStep();
    return install(then ? then(std::move(result)) : FlowStep::finish(py::none()), out);
  }

  Then start_;
  FlowStep pending_;
  py::object iter_;
  bool started_ = false;
  bool finished_ = false;
};

// The send slots of the flow type, so that `await` and the event loop drive it without the
// method lookup and without raising StopIteration in C++.
PySendResult flow_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  try {
    return py::handle(self).cast<Flow&>().drive(arg, out);
  } catch (...) {
    py::detail::try_translate_exceptions();
    return PYGEN_ERROR;
  }
}

PyObject* flow_iternext(PyObject* self) {
  PyObject* out = nullptr;
  const PySendResult r = flow_am_send(self, Py_None, &out);
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) set_stop_iteration(out);
  return nullptr;
}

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
  py::class_<Flow> cls(m, "_Flow", py::module_local());
  cls.def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Flow& f) { return f.send(py::none()); })
      .def("send", &Flow::send)
      .def("throw", &Flow::throw_, py::arg("type"), py::arg("value") = py::none(),
           py::arg("traceback") = py::none())
      .def("close", &Flow::close);
  // The bound methods stay for callers that look them up; the slots take the fast path.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_iternext = flow_iternext;
  if (type->tp_as_async != nullptr) {
    type->tp_as_async->am_send = flow_am_send;
#ifdef Py_TPFLAGS_HAVE_AM_SEND
    type->tp_flags |= Py_TPFLAGS_HAVE_AM_SEND;
#endif
  }
  PyType_Modified(type);
}

}  // namespace zv::flow

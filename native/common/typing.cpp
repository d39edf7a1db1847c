#include "common/typing.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace zv::typing {

namespace py = pybind11;

void publish_signature(py::handle function, const char* rename) {
  PyObject* fn = function.ptr();
  if (PyInstanceMethod_Check(fn)) fn = PyInstanceMethod_GET_FUNCTION(fn);
  if (!PyCFunction_Check(fn)) throw py::type_error("publish_signature needs a bound function");
  auto* cfunc = reinterpret_cast<PyCFunctionObject*>(fn);
  const char* old_doc = cfunc->m_ml->ml_doc;
  if (old_doc == nullptr) return;
  std::string doc(old_doc);
  if (rename != nullptr) {
    // pybind11 frees its own copy of the name, not ml_name, so a static string can take its place.
    const std::string bound = cfunc->m_ml->ml_name;
    if (doc.rfind(bound + "(", 0) == 0) doc = rename + doc.substr(bound.size());
    cfunc->m_ml->ml_name = rename;
  }
  const std::string name = cfunc->m_ml->ml_name;
  const std::string first = doc.substr(0, doc.find('\n'));
  // Overloaded functions start with a line of their own; published ones have the marker.
  if (first.rfind(name + "(", 0) != 0 || doc.find(")\n--\n\n") != std::string::npos) return;
  const std::string rest = first.substr(name.size());

  // pybind11's line is "name(a: T, b: U = default) -> R": parse it as a Python header and drop
  // the annotations, since a text signature carries names, kinds and defaults only.
  py::module_ ast = py::module_::import("ast");
  py::object def = ast.attr("parse")("def f" + rest + ": pass").attr("body")[py::int_(0)];
  py::object args = def.attr("args");
  for (const char* group : {"posonlyargs", "args", "kwonlyargs"}) {
    for (py::handle a : args.attr(group)) a.attr("annotation") = py::none();
  }
  for (const char* single : {"vararg", "kwarg"}) {
    py::object a = args.attr(single);
    if (!a.is_none()) a.attr("annotation") = py::none();
  }
  const std::string params = ast.attr("unparse")(args).cast<std::string>();
  const std::string published = name + "(" + params + ")\n--\n\n" + doc;
  // The method table entry is pybind11's own, and it frees ml_doc with std::free.
  char* copy = static_cast<char*>(std::malloc(published.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, published.c_str(), published.size() + 1);
  cfunc->m_ml->ml_doc = copy;
  std::free(const_cast<char*>(old_doc));
}

}  // namespace zv::typing

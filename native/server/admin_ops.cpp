// Operational administration endpoints: the module-level names they need and the helpers the
// route files share. The routes themselves live in admin_ops_mmc.cpp (vehicle-attribute status
// and switch), admin_ops_events.cpp (log tail and live events), admin_ops_system.cpp (worker
// pool, health check, configuration view) and admin_ops_mcp.cpp (the MCP mount).

#include "server/admin_ops.h"

#include <string>
#include <utility>

#include "server/admin_module.h"

namespace zv::server::admin {

namespace {

class AsyncCallable {
 public:
  AsyncCallable(std::string name, int arity, std::function<py::object(py::args)> fn)
      : name_(std::move(name)), arity_(arity), fn_(std::move(fn)) {}

  py::object call(py::args args) {
    if (static_cast<int>(py::len(args)) != arity_) {
      throw py::type_error(name_ + "() takes " + std::to_string(arity_) +
                           " positional arguments but " + std::to_string(py::len(args)) +
                           " were given");
    }
    return fn_(std::move(args));
  }

 private:
  std::string name_;
  int arity_;
  std::function<py::object(py::args)> fn_;
};

}  // namespace

py::object async_callable(const char* name, int arity, std::function<py::object(py::args)> fn) {
  py::object obj = py::cast(AsyncCallable(name, arity, std::move(fn)),
                            py::return_value_policy::move);
  obj.attr("__name__") = name;
  obj.attr("__qualname__") = name;
  app::mark_coroutine_function(obj);
  return obj;
}

void register_ops(py::module_& m) {
  py::class_<AsyncCallable>(m, "_AsyncCallable", py::dynamic_attr(), py::module_local())
      .def("__call__", &AsyncCallable::call);
  register_events(m);
  register_mcp(m);
}

}  // namespace zv::server::admin

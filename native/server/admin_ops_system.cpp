// Worker pool size, the on-demand health check and the configuration view.

#include "server/admin_module.h"
#include "server/admin_ops.h"
#include "server/app_flow.h"
#include "server/core_module.h"

namespace zv::server::admin {

namespace {

using app::ready;

// Reports and changes the size of the worker pool, runs a health check on request and returns a
// copy of the configuration for display. Each route handler calls one helper here, and the helpers
// read the shared module state. A resize touches three places that must agree: the module's
// executor, the server section of the configuration and the thread count in the application scope,
// which the thread report reads back.
constexpr int kMinThreads = 1;
constexpr int kMaxThreads = 32;

bool is_mapping(py::handle value) {
  // The abstract base class accepts dicts as well as other mapping types, where a plain dict check
  // would refuse the latter.
  py::object abc = py::module_::import("collections.abc").attr("Mapping");
  return PyObject_IsInstance(value.ptr(), abc.ptr()) == 1;
}

// Jobs submitted to the pool that no worker has taken yet.
py::object queued_jobs(py::handle pool) {
  if (pool.is_none()) return py::int_(0);
  // _work_queue is an internal attribute of ThreadPoolExecutor, so a pool without it counts as
  // having no queue instead of raising.
  py::object queue = py::getattr(pool, "_work_queue", py::none());
  if (queue.is_none()) return py::int_(0);
  return queue.attr("qsize")();
}

py::dict thread_info(py::object scope) {
  py::dict r;
  r["threads"] = app::scope_of(scope).threads;
  // "active" is the number of jobs still waiting, not of busy workers: 4 workers running 4 jobs
  // with 3 more queued give 3.
  r["active"] = queued_jobs(global("executor"));
  return r;
}

// The new pool takes every job submitted from now on at once; the old one finishes what it
// has, queued jobs included, on a thread of its own, and the answer comes when it is done. The
// event loop never waits for it.
py::object resize_pool(py::object scope, py::object count) {
  // Both bounds are inclusive, and the check comes before any change, so a refused count leaves
  // the pool and the configuration as they were.
  if (count < py::int_(kMinThreads) || count > py::int_(kMaxThreads)) {
    app::raise_http(400, "Thread count must be between 1 and 32");
  }
  app::AppScope& sc = app::scope_of(scope);
  py::object previous = sc.threads;

  py::object old = global("executor");
  // The new pool is installed before the old one is shut down, because an executor raises on jobs
  // submitted after its shutdown.
  this_module().attr("executor") =
      py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")(
          py::arg("max_workers") = count);
  py::object config = state().attr("config");
  if (is_mapping(config)) {
    py::object server = config.attr("get")("server");
    if (!is_mapping(server)) {
      server = py::dict();
      config["server"] = server;
    }
    server["threads"] = count;
  }
  sc.threads = count;

  py::object drained = old.is_none() ? ready(py::none()) : app::off_loop([old]() {
    old.attr("shutdown")(py::arg("wait") = true);
    return py::object(py::none());
  });
  return app::flow([drained, previous, count](py::object) {
    return app::FlowStep::await(drained, [previous, count](py::object) {
      log("Thread pool resized: " + text_of(previous) + " -> " + text_of(count), "info");
      py::dict r;
      r["threads"] = count;
      r["previous"] = previous;
      return app::FlowStep::finish(r);
    });
  });
}

py::object health_check() {
  py::object monitor = global("health_monitor");
  // A configured monitor supplies the whole answer; the record below is built only without one.
  if (!monitor.is_none()) return monitor.attr("check")();
  py::object st = state();
  bool loaded = !st.attr("detector").is_none();
  py::object now = py::module_::import("time").attr("time")();
  PyObject* diff = PyNumber_Subtract(now.ptr(), st.attr("start_time").ptr());
  if (diff == nullptr) throw py::error_already_set();
  py::dict r;
  r["healthy"] = py::bool_(loaded);
  r["model_loaded"] = py::bool_(loaded);
  // PyNumber_Subtract returns a new reference, which reinterpret_steal takes over; borrowing it
  // would leak one object per call.
  r["uptime"] = py_round(py::reinterpret_steal<py::object>(diff), 2);
  return r;
}

bool is_secret_key(py::handle key) {
  // Matching is by substring in lower case, so "API_Key" counts as secret and "region" does not.
  std::string name = py::str(key).attr("lower")().cast<std::string>();
  return name.find("secret") != std::string::npos || name.find("key") != std::string::npos;
}

py::dict safe_config() {
  py::object config = state().attr("config");
  py::dict out;
  if (config.is_none()) return out;
  // The top level is copied so that replacing a section below changes the answer and not the
  // running configuration.
  for (py::handle key : config) out[key] = config[key];
  if (out.contains("mmc")) {
    py::object section = out["mmc"];
    if (is_mapping(section)) {
      py::dict masked;
      for (py::handle key : section) {
        masked[key] = is_secret_key(key) ? py::object(py::str("***"))
                                         : py::object(section[key]);
      }
      out["mmc"] = masked;
    }
  }
  return out;
}

}  // namespace

void add_system_routes(py::object app, py::object scope) {
  add_route(app, "GET", "/api/threads", "get_threads", "System", py::list(),
            [scope](py::dict) { return ready(thread_info(scope)); });
  py::list params;
  params.append(app::query_param("count", py::module_::import("builtins").attr("int"),
                                 py::object()));
  add_route(app, "PUT", "/api/threads", "set_threads", "System", params,
            [scope](py::dict kwargs) { return resize_pool(scope, kwarg(kwargs, "count")); });
  add_route(app, "GET", "/api/health/check", "health_check", "Health", py::list(),
            [](py::dict) { return ready(health_check()); });
  add_route(app, "GET", "/api/config", "get_config", "System", py::list(),
            [](py::dict) { return ready(safe_config()); });
}

}  // namespace zv::server::admin

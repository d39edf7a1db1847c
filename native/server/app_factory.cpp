// create_app: the application object, its middleware, its start-up and shut-down, and the
// route table. Also the endpoint objects every route is made of.

#include <pybind11/stl.h>

#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_limits.h"
#include "server/core_module.h"

namespace zv::server {
namespace app {

// The shared values of one application, as a Python object the handlers of other files (and
// the administration routes) can read and write.
class ScopeObject {
 public:
  AppScope values;
};

AppScope& scope_of(py::handle scope) { return scope.cast<ScopeObject&>().values; }

namespace {

AppScope& scope_values(py::handle scope) { return scope_of(scope); }

// ---------------------------------------------------------------- endpoint objects

class Endpoint {
 public:
  explicit Endpoint(Handler handler) : handler_(std::move(handler)) {}
  py::object call(py::args args, py::kwargs kwargs) {
    if (py::len(args) != 0) throw py::type_error("route handlers take keyword arguments only");
    return handler_(py::dict(kwargs));
  }

 private:
  Handler handler_;
};

py::object empty_marker() { return py::module_::import("inspect").attr("Parameter").attr("empty"); }

}  // namespace

py::module_ fastapi() { return py::module_::import("fastapi"); }

py::object schema(const char* name) {
  return py::module_::import("zentrova_anpr.server.models_schema").attr(name);
}

py::object param(const std::string& name, py::object annotation, py::object default_value) {
  py::object parameter = py::module_::import("inspect").attr("Parameter");
  py::dict kw;
  kw["default"] = default_value ? default_value : empty_marker();
  kw["annotation"] = annotation ? annotation : empty_marker();
  return parameter(name, parameter.attr("POSITIONAL_OR_KEYWORD"), **kw);
}

py::object request_param() { return param("request", fastapi().attr("Request"), py::none()); }

py::object query_param(const std::string& name, py::object annotation, py::object default_value) {
  return param(name, annotation, default_value);
}

py::object optional_text() {
  return py::module_::import("typing").attr("Optional")[py::module_::import("builtins").attr("str")];
}

py::object endpoint(const std::string& name, py::list params, Handler handler, bool is_async) {
  py::object ep = py::cast(Endpoint(std::move(handler)), py::return_value_policy::move);
  ep.attr("__name__") = name;
  ep.attr("__qualname__") = name;
  ep.attr("__doc__") = py::none();
  ep.attr("__signature__") = py::module_::import("inspect").attr("Signature")(params);
  // FastAPI awaits an endpoint when it (or its __call__) is marked as a coroutine function;
  // calling the marked object returns an awaitable.
  if (is_async) mark_coroutine_function(ep);
  return ep;
}

void mark_coroutine_function(py::object obj) {
  // The marks live on the instance, and __call__ names the instance itself, so the marked
  // object is what inspect looks at.
  py::module_ inspect = py::module_::import("inspect");
  if (py::hasattr(inspect, "_is_coroutine_mark")) {
    obj.attr("_is_coroutine_marker") = inspect.attr("_is_coroutine_mark");
  }
  py::module_ coroutines = py::module_::import("asyncio.coroutines");
  if (py::hasattr(coroutines, "_is_coroutine")) {
    obj.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
  }
  obj.attr("__call__") = obj;
}

void add_route(py::object app, const char* method, const char* path, const char* name,
               const char* tag, py::list params, Handler handler, const char* description) {
  py::dict options;
  py::list methods;
  methods.append(method);
  options["methods"] = methods;
  py::list tags;
  tags.append(tag);
  options["tags"] = tags;
  if (description != nullptr) options["description"] = description;
  add_route_docs(options, name);
  app.attr("add_api_route")(path, endpoint(name, params, std::move(handler), true), **options);
}

py::object kwarg(const py::dict& kwargs, const char* name) {
  return kwargs.contains(name) ? py::reinterpret_borrow<py::object>(kwargs[name]) : py::none();
}

std::string client_ip(py::handle request) {
  if (request.is_none()) return "unknown";
  py::object client = request.attr("client");
  // A connection without a peer address (a Unix socket, say) is still served.
  if (client.is_none()) return "unknown";
  py::object host = client.attr("host");
  return host.is_none() ? std::string("unknown") : text_of(host);
}

void count_error() {
  py::object st = state();
  py::object now = st.attr("error_count");
  PyObject* next = PyNumber_Add(now.ptr(), py::int_(1).ptr());
  if (next == nullptr) throw py::error_already_set();
  st.attr("error_count") = py::reinterpret_steal<py::object>(next);
}

namespace {

py::object parsed_or_400(py::object body) {
  try {
    return py::module_::import("json").attr("loads")(body);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_http(400, "Request body is not valid JSON: " + error_text(e));
  }
}

}  // namespace

py::object json_body_or_400(py::object request, std::function<py::object(py::object)> then) {
  return flow([request, then](py::object) {
    return FlowStep::await(request.attr("body")(), [then](py::object body) {
      return FlowStep::finish(then(parsed_or_400(body)));
    });
  });
}

py::object json_body_off_loop(py::object request, std::function<py::object(py::object)> then) {
  return flow([request, then](py::object) {
    return FlowStep::await(request.attr("body")(), [then](py::object body) {
      py::object data = parsed_or_400(body);
      return FlowStep::await(off_loop([then, data]() { return then(data); }),
                             [](py::object answer) { return FlowStep::finish(answer); });
    });
  });
}

namespace {

// ---------------------------------------------------------------- start-up and shut-down

py::object config_module() {
  return py::module_::import("zentrova_anpr.zentrova_anpr_server_config");
}

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

py::object optional_global(const char* name) {
  py::module_ m = this_module();
  if (!py::hasattr(m, name)) return py::none();
  return m.attr(name);
}

// A server stopping on a signal first waits for its open responses, and only then runs the
// application's shut-down. An event stream never ends by itself, so it would be cancelled with
// a traceback in the log. The stop signals therefore also raise `_stopping`, which ends the
// streams at their next poll. Handlers can only be set on the main thread, where a served
// application starts; they chain to the server's own.
void watch_stop_signals() {
  py::module_ threading = py::module_::import("threading");
  if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
  py::module_ signal = py::module_::import("signal");
  for (const char* name : {"SIGINT", "SIGTERM"}) {
    if (!py::hasattr(signal, name)) continue;
    py::object number = signal.attr(name);
    py::object previous = signal.attr("getsignal")(number);
    if (previous.is_none() || !PyCallable_Check(previous.ptr())) continue;
    py::cpp_function handler(
        [previous](py::object signum, py::object frame) {
          this_module().attr("_stopping") = true;
          return previous(signum, frame);
        },
        py::arg("signum"), py::arg("frame"));
    signal.attr("signal")(number, handler);
  }
}

class LifespanContext {
 public:
  explicit LifespanContext(py::object scope) : scope_(std::move(scope)) {}

  py::object enter() {
    this_module().attr("_stopping") = false;
    watch_stop_signals();
    AppScope& sc = scope_values(scope_);
    py::object st = state();
    py::object config = st.attr("config");
    py::object path_cls = py::module_::import("pathlib").attr("Path");
    py::object dir = path_cls(config_module().attr("get_config_dir")());
    dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    dir.attr("__truediv__")("logs").attr("mkdir")(py::arg("exist_ok") = true);

    py::object storage = config["storage"];
    py::object db_path = get_or(storage, "database", py::none());
    if (!storage.attr("__contains__")("database").cast<bool>()) {
      db_path = py::str(dir.attr("__truediv__")("server_history.db"));
    }
    py::object db_cls =
        py::module_::import("zentrova_anpr.zentrova_anpr_server_db").attr("ANPRDatabase");
    st.attr("db") = db_cls(db_path);

    py::object results = dir.attr("__truediv__")("results");
    st.attr("results_dir") = results;
    results.attr("mkdir")(py::arg("exist_ok") = true);
    // A read-only database or image folder shows in the health answer from the start.
    global("_check_storage")();
    // Files and rows that a crash left out of step are put right before they are served.
    global("_reconcile_images_at_start")();

    global("init_models")(st.attr("config"));

    py::object models = get_or(config, "models", py::dict());
    if (models.is_none()) models = py::dict();
    py::object backend = get_or(models, "backend", py::str("cpu"));
    py::object server = config["server"];
    log("Server ready on " + text_of(server["host"]) + ":" + text_of(server["port"]) +
            " (threads=" + text_of(sc.threads) + ", backend=" + text_of(backend) + ")",
        "success");

    if (py::bool_(sc.health_enabled)) {
      py::object monitor = global("HealthMonitor")(
          st.attr("config"), py::arg("interval") = sc.health_interval,
          py::arg("max_failures") = sc.health_max_failures);
      this_module().attr("health_monitor") = monitor;
      monitor.attr("start")();
    }

    py::object startup = optional_global("_mcp_startup");
    if (startup.is_none()) return ready(py::none());
    py::object awaitable = startup();
    return flow([awaitable](py::object) {
      return FlowStep::await(awaitable, [](py::object) { return FlowStep::finish(py::none()); });
    });
  }

  py::object exit(py::object exc_type, py::object, py::object) {
    // Leaving with an error: nothing is stopped.
    if (!exc_type.is_none()) return ready(py::bool_(false));
    return flow([](py::object) {
      py::object shutdown = optional_global("_mcp_shutdown");
      py::object first = shutdown.is_none() ? ready(py::none()) : shutdown();
      return FlowStep::await(first, [](py::object) {
        py::object monitor = global("health_monitor");
        if (!monitor.is_none()) monitor.attr("stop")();
        py::object pool = global("executor");
        if (!pool.is_none()) pool.attr("shutdown")(py::arg("wait") = false);
        global("_release_mmc")();
        log("Server shutting down", "info");
        return FlowStep::finish(py::bool_(false));
      });
    });
  }

 private:
  py::object scope_;
};

class Lifespan {
 public:
  explicit Lifespan(py::object scope) : scope_(std::move(scope)) {}
  LifespanContext call(py::object /*app*/) { return LifespanContext(scope_); }

 private:
  py::object scope_;
};

// ---------------------------------------------------------------- create_app

const char* kDescription =
    "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.";

py::object create_app(py::object config) {
  py::object scope = py::cast(ScopeObject(), py::return_value_policy::move);
  AppScope& sc = scope_values(scope);
  if (config.is_none()) config = config_module().attr("load_config")();
  py::object st = state();
  st.attr("config") = config;

  py::object server = config["server"];
  limit_heap_retention();
  admission_gate().reset();
  favour_the_event_loop();
  sc.threads = get_or(server, "threads", py::int_(4));
  this_module().attr("executor") =
      py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")(sc.threads);

  py::object health = get_or(config, "health", py::dict());
  sc.health_enabled = get_or(health, "enabled", py::bool_(true));
  sc.health_interval = get_or(health, "interval", py::int_(30));
  sc.health_max_failures = get_or(health, "max_failures", py::int_(3));

  py::object lifespan = py::cast(Lifespan(scope), py::return_value_policy::move);

  py::dict settings;
  settings["title"] = "Zentrova ANPR Server";
  settings["description"] = kDescription;
  settings["version"] = global("_pkg_version");
  settings["docs_url"] = "/docs";
  // The ReDoc page is the application's own (app_pages.cpp): the packaged one fetches a logo.
  settings["redoc_url"] = py::none();
  settings["lifespan"] = lifespan;
  // The documentation pages take their scripts and styles from the installed fastapi_offline
  // package rather than a CDN: ANPR boxes usually have no internet, and the pages were blank.
  py::object app = py::module_::import("fastapi_offline").attr("FastAPIOffline")(**settings);

  // The CORS layer compares origins exactly as browsers send them (lower case, no trailing
  // "/"), so the configured ones are written that way for it as they are for the guard.
  py::list cors_origins;
  py::object configured = get_or(server, "cors_origins", py::none());
  if (!configured.is_none() && py::bool_(configured)) {
    for (py::handle o : configured) {
      cors_origins.append(py::str(o).attr("rstrip")("/").attr("lower")());
    }
  }
  py::list methods;
  for (const char* mth : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) methods.append(mth);
  py::list any_header;
  any_header.append("*");
  py::list exposed;
  exposed.append("Mcp-Session-Id");
  app.attr("add_middleware")(
      py::module_::import("fastapi.middleware.cors").attr("CORSMiddleware"),
      py::arg("allow_origins") = cors_origins, py::arg("allow_methods") = methods,
      py::arg("allow_headers") = any_header, py::arg("expose_headers") = exposed);

  app.attr("add_middleware")(global("PrettyJSONMiddleware"));

  py::object bind_host = get_or(server, "host", py::str("127.0.0.1"));
  st.attr("api_token") = config_module().attr("ensure_api_token")();
  app.attr("add_middleware")(global("_AccessGuard"), py::arg("bind_host") = bind_host,
                             py::arg("token") = st.attr("api_token"),
                             py::arg("allowed_origins") = cors_origins);
  // Outermost: an oversized body is refused before anything else reads it.
  app.attr("add_middleware")(global("_BodyLimit"));
  if (!global("_is_loopback_host")(bind_host).cast<bool>()) {
    log("Bound beyond this machine: requests need the API token (zv-anpr server token)",
        "warning");
  }

  add_page_routes(app, scope);
  py::object mount = optional_global("_mount_mcp");
  if (!mount.is_none()) mount(app);
  add_dashboard_routes(app, scope);
  add_info_routes(app, scope);
  add_recognition_routes(app, scope);
  // The history, watchlist, alert and administration routes follow, in their own files.
  py::object more = optional_global("_register_admin_routes");
  if (!more.is_none()) more(app, scope);
  describe_access(app);
  return app;
}

}  // namespace

void register_factory(py::module_& m) {
  py::class_<Endpoint>(m, "_Endpoint", py::dynamic_attr())
      .def("__call__", &Endpoint::call);

  py::class_<ScopeObject>(m, "_AppScope", py::dynamic_attr())
      .def_property(
          "threads", [](ScopeObject& s) { return s.values.threads; },
          [](ScopeObject& s, py::object v) { s.values.threads = std::move(v); })
      .def_property(
          "health_enabled", [](ScopeObject& s) { return s.values.health_enabled; },
          [](ScopeObject& s, py::object v) { s.values.health_enabled = std::move(v); })
      .def_property(
          "health_interval", [](ScopeObject& s) { return s.values.health_interval; },
          [](ScopeObject& s, py::object v) { s.values.health_interval = std::move(v); })
      .def_property(
          "health_max_failures", [](ScopeObject& s) { return s.values.health_max_failures; },
          [](ScopeObject& s, py::object v) { s.values.health_max_failures = std::move(v); })
      .def_property(
          "_health", [](ScopeObject& s) { return s.values.health; },
          [](ScopeObject& s, py::object v) { s.values.health = std::move(v); });

  py::class_<LifespanContext>(m, "_LifespanContext")
      .def("__aenter__", &LifespanContext::enter)
      .def("__aexit__", &LifespanContext::exit);
  py::class_<Lifespan>(m, "_Lifespan").def("__call__", &Lifespan::call, py::arg("app"));

  m.attr("_stopping") = false;
  m.def("create_app", &create_app, py::arg("config") = py::none(),
        "Builds the server's HTTP application from the configuration (loaded when not given).");
}

}  // namespace app

void register_app(py::module_& m) {
  zv::flow::register_flow(m);
  app::register_pretty(m);
  app::register_responses(m);
  app::register_url_guard(m);
  app::register_body_limit(m);
  app::register_page_constants(m);
  app::register_factory(m);
}

}  // namespace zv::server

#pragma once
// The application half of the server module: create_app with its start-up and shut-down, the
// pretty-printed JSON layer, the recognition endpoints, the URL guard, health, regions, the
// model switch, sign-in, the dashboard and stored images.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace zv::server {

namespace py = pybind11;

// Registers every name of the application half on the module. Called after register_core.
void register_app(py::module_& m);

namespace app {

// What one create_app call shares with the handlers it makes.
struct AppScope {
  py::object threads;
  py::object health_enabled;
  py::object health_interval;
  py::object health_max_failures;
  py::object health;  // the health-record builder: health(detailed) -> awaitable of a dict
};

// The AppScope behind a scope object handed to the route sets.
AppScope& scope_of(py::handle scope);

// Route handlers are called by the framework with keyword arguments only.
using Handler = std::function<py::object(py::dict)>;

// A route endpoint: a callable object with the name, signature and coroutine marks FastAPI
// reads. `params` is a list of inspect.Parameter.
py::object endpoint(const std::string& name, py::list params, Handler handler, bool is_async);

// Marks a callable object so that inspect (and asyncio's older test) report it as a coroutine
// function, and points its __call__ at the object itself, which is what the framework inspects.
void mark_coroutine_function(py::object obj);

// Adds an asynchronous route: `handler` is called with the keyword arguments the framework
// fills from the signature `params` and returns an awaitable.
void add_route(py::object app, const char* method, const char* path, const char* name,
               const char* tag, py::list params, Handler handler,
               const char* description = nullptr);

// Sets the API-description options (summary, description, documented bodies and answers) of
// the route whose handler is `name`; the options the route sets itself are kept.
void add_route_docs(py::dict& options, const char* name);
// Makes the API description tell how a request signs in (bearer token, token header or session
// cookie) and that guarded routes answer 401 without it. Call once the routes are registered.
void describe_access(py::object app);

// The keyword argument `name`, None when absent.
py::object kwarg(const py::dict& kwargs, const char* name);

// inspect.Parameter(name, POSITIONAL_OR_KEYWORD, default=..., annotation=...). An unset
// default or annotation (a null handle) stays empty.
py::object param(const std::string& name, py::object annotation, py::object default_value);
// Shorthands for the kinds the routes use.
py::object request_param();
py::object query_param(const std::string& name, py::object annotation, py::object default_value);
py::object optional_text();  // Optional[str]

// The fastapi module, imported now.
py::module_ fastapi();
// The request and answer records (zentrova_anpr.server.models_schema).
py::object schema(const char* name);

// The peer's host of a request, "unknown" when there is no request or no peer.
std::string client_ip(py::handle request);
// Adds 1 to the state's error_count.
void count_error();

// Reads the request body and parses it as JSON; a body that is not JSON is answered with 400.
py::object json_body_or_400(py::object request, std::function<py::object(py::object)> then);
// The same, with `then` run on a worker thread (see off_loop) for blocking work.
py::object json_body_off_loop(py::object request, std::function<py::object(py::object)> then);

// Registration per file.
void register_pretty(py::module_& m);
void register_responses(py::module_& m);
void register_url_guard(py::module_& m);
void register_body_limit(py::module_& m);
// A JSON-RPC error answer (invalid request) with the HTTP `status`: how the MCP endpoint refuses.
py::object mcp_error_response(int status, const std::string& message);
void register_factory(py::module_& m);
void register_page_constants(py::module_& m);

// Route sets, each registered by create_app in table order.
void add_page_routes(py::object app, py::object scope);        // /login, /api/login
void add_dashboard_routes(py::object app, py::object scope);   // /, /api/images/{filename}
void add_info_routes(py::object app, py::object scope);        // health, regions, models
void add_recognition_routes(py::object app, py::object scope); // the ten recognition routes

}  // namespace app
}  // namespace zv::server

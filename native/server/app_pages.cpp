// The sign-in page, sign-in, the dashboard and the stored detection images.

#include <filesystem>

#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_module.h"
#include "server/core_storage.h"

namespace zv::server::app {

namespace {

namespace fs = std::filesystem;

FlowStep done(py::object value) { return FlowStep::finish(std::move(value)); }

const char* kFallbackPage =
    "<h1>Zentrova ANPR Server</h1><p>Dashboard template not found. API available at "
    "<a href='/docs'>/docs</a></p>";

// The token arrives in the link's fragment, or pasted into the field (the token itself or the
// whole link). A link pasted into the address bar of this same tab only changes the fragment,
// which reloads nothing, so the page listens for that too.
const char* kLoginPage = R"HTML(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Zentrova ANPR</title>
<style>body{font-family:sans-serif;margin:2em}input{width:28em;max-width:90%}</style></head>
<body>
<p id="msg">Signing in...</p>
<form id="manual">
<label for="token">API token or sign-in link</label><br>
<input id="token" name="token" type="password" autocomplete="off" spellcheck="false">
<button type="submit">Sign in</button>
</form>
<script>
(function () {
  var msg = document.getElementById("msg");
  function fromFragment(hash) {
    return new URLSearchParams(hash.replace(/^#/, "")).get("t") || "";
  }
  function signIn(t) {
    msg.textContent = "Signing in...";
    fetch("/api/login", {
      method: "POST",
      headers: {"Content-Type": "application/json", "X-ZV-ANPR": "1"},
      body: JSON.stringify({token: t})
    }).then(function (r) {
      if (r.ok) { location.replace("/"); return; }
      throw new Error("refused");
    }).catch(function () {
      msg.textContent = "Sign-in failed. On the server run: zv-anpr server token";
    });
  }
  function fromAddress() {
    var t = fromFragment(location.hash);
    history.replaceState(null, "", location.pathname);
    signIn(t);
  }
  window.addEventListener("hashchange", fromAddress);
  document.getElementById("manual").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var field = document.getElementById("token");
    var text = field.value.trim();
    field.value = "";
    var at = text.indexOf("#");
    signIn(at >= 0 ? fromFragment(text.slice(at)) : text);
  });
  fromAddress();
})();
</script>
</body>
</html>
)HTML";

const char* kSignInHint = R"HTML(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Zentrova ANPR</title>
<style>body{font-family:sans-serif;margin:2em}</style></head>
<body>
<h2>Zentrova ANPR Server</h2>
<p>This server is reachable from the network, so the dashboard needs a sign-in link.</p>
<p>Run <code>zv-anpr server token</code> on the server and open the link it prints.</p>
</body>
</html>
)HTML";

py::object html(py::object text) {
  return py::module_::import("fastapi.responses").attr("HTMLResponse")(text);
}

void add_route(py::object app, const char* path, const char* name, const char* method,
               py::list params, Handler handler, py::dict options) {
  py::list methods;
  methods.append(method);
  options["methods"] = methods;
  add_route_docs(options, name);
  app.attr("add_api_route")(path, endpoint(name, params, std::move(handler), true), **options);
}

py::dict html_options(bool in_schema) {
  py::dict options;
  options["response_class"] = py::module_::import("fastapi.responses").attr("HTMLResponse");
  if (!in_schema) options["include_in_schema"] = false;
  return options;
}

// ---------------------------------------------------------------- sign-in

[[noreturn]] void refuse_sign_in() { raise_http(401, "Sign-in failed"); }

py::object sign_in(py::object request, py::object body) {
  py::object data = py::dict();
  try {
    data = py::module_::import("json").attr("loads")(body);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // Only an object can carry a token; anything else signs in with the empty one.
  if (!py::isinstance<py::dict>(data)) data = py::dict();
  py::object token = data.attr("get")("token", py::str(""));
  py::object marker = request.attr("headers").attr("get")("x-zv-anpr");
  if (marker.is_none() || text_of(marker) != "1") refuse_sign_in();
  py::object server_token = state().attr("api_token");
  // A server without a token has nothing to sign in with.
  if (server_token.is_none() || !py::bool_(server_token)) refuse_sign_in();
  if (!global("_same")(py::str(token), server_token).cast<bool>()) refuse_sign_in();

  py::dict content;
  content["success"] = true;
  py::object response = py::module_::import("fastapi.responses").attr("JSONResponse")(content);
  response.attr("set_cookie")(global("_SESSION_COOKIE"), global("_session_value")(server_token),
                              py::arg("max_age") = 2592000, py::arg("httponly") = true,
                              py::arg("samesite") = "strict", py::arg("path") = "/");
  return response;
}

// ---------------------------------------------------------------- dashboard

py::object dashboard_page() {
  fs::path here =
      fs::path(this_module().attr("__file__").cast<std::string>()).parent_path();
  fs::path first = here / "server" / "templates" / "dashboard.html";
  fs::path second = here / "templates" / "dashboard.html";
  std::error_code ec;
  fs::path chosen = fs::exists(first, ec) ? first : second;
  if (!fs::exists(chosen, ec)) return html(py::str(kFallbackPage));
  py::object text = py::module_::import("pathlib").attr("Path")(chosen.string())
                        .attr("read_text")(py::arg("encoding") = "utf-8");
  return html(text);
}

// ---------------------------------------------------------------- stored images

// True when detection `owner`, whose saved image files carry its id, is in the history. A
// detection whose files could not all be written is taken back; what the failed write left on
// disk must not be served from then on, even before it is cleaned up.
bool on_record(long long owner) {
  py::object db = state().attr("db");
  if (db.is_none()) return false;
  return py::len(db.attr("_image_rows")(owner - 1, owner, 1)) > 0;
}

py::object serve_image(py::object filename) {
  py::object results = state().attr("results_dir");
  if (results.is_none() || !py::bool_(results)) raise_http(404, "Image storage not configured");
  std::string name = text_of(filename);
  std::size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Only regular files directly inside the images folder: no "." or "..", no links.
  if (name.empty() || name == "." || name == "..") raise_http(404, "Image not found");
  fs::path path = fs::path(text_of(py::str(results))) / "images" / name;
  const long long owner = image_owner(name);  // -1: not named like a saved image
  auto answer = [path, owner]() -> py::object {
    std::error_code ec;
    fs::file_status status;
    {
      py::gil_scoped_release nogil;
      status = fs::symlink_status(path, ec);
    }
    if (ec || status.type() != fs::file_type::regular) raise_http(404, "Image not found");
    if (owner > 0 && !on_record(owner)) raise_http(404, "Image not found");
    return py::module_::import("fastapi.responses")
        .attr("FileResponse")(path.string(), py::arg("media_type") = "image/jpeg");
  };
  // The history is asked on a worker thread: a busy database must not hold up the event loop.
  return owner > 0 ? off_loop(answer) : ready(answer());
}

// ---------------------------------------------------------------- API reference page

constexpr const char* kRedocScriptPath = "/redoc/redoc.standalone.js";

// The ReDoc bundle shipped for offline use still draws its maker's logo from the maker's CDN; a
// box without internet waits on that request, and one with internet tells a third party that
// the page was opened. The copy served here shows an empty local picture instead.
const std::string& redoc_script() {
  static const std::string script = [] {
    py::object dir = py::module_::import("fastapi_offline.core").attr("_STATIC_PATH");
    std::string text = py::str(dir.attr("joinpath")("redoc.standalone.js")
                                   .attr("read_text")(py::arg("encoding") = "utf-8"))
                           .cast<std::string>();
    const std::string logo = "https://cdn.redoc.ly/redoc/logo-mini.svg";
    const std::string blank =
        "data:image/svg+xml,%3Csvg%20xmlns=%27http://www.w3.org/2000/svg%27%20width=%271%27"
        "%20height=%271%27/%3E";
    for (std::size_t at = text.find(logo); at != std::string::npos; at = text.find(logo, at)) {
      text.replace(at, logo.size(), blank);
      at += blank.size();
    }
    return text;
  }();
  return script;
}

py::object redoc_page(py::object request) {
  py::object app = request.attr("app");
  py::object root = request.attr("scope").attr("get")("root_path", py::str(""));
  std::string prefix = text_of(root);
  return py::module_::import("fastapi.openapi.docs")
      .attr("get_redoc_html")(
          py::arg("openapi_url") = prefix + text_of(app.attr("openapi_url")),
          py::arg("title") = text_of(app.attr("title")) + " - ReDoc",
          py::arg("redoc_js_url") = prefix + kRedocScriptPath,
          py::arg("redoc_favicon_url") = prefix + "/static-offline-docs/favicon.png",
          py::arg("with_google_fonts") = false);
}

void add_redoc_routes(py::object app) {
  py::list params;
  params.append(request_param());
  add_route(app, "/redoc", "redoc_html", "GET", params, [](py::dict kwargs) {
    return ready(redoc_page(kwarg(kwargs, "request")));
  }, html_options(false));
  py::dict script_options;
  script_options["include_in_schema"] = false;
  add_route(app, kRedocScriptPath, "redoc_script", "GET", py::list(), [](py::dict) {
    return ready(py::module_::import("fastapi.responses").attr("Response")(
        py::bytes(redoc_script()), py::arg("media_type") = "application/javascript"));
  }, script_options);
}

}  // namespace

void add_page_routes(py::object app, py::object /*scope*/) {
  add_redoc_routes(app);
  add_route(app, "/login", "login_page", "GET", py::list(),
            [](py::dict) { return ready(html(global("_LOGIN_PAGE"))); }, html_options(false));
  py::list params;
  params.append(request_param());
  py::dict options;
  options["include_in_schema"] = false;
  add_route(app, "/api/login", "login", "POST", params, [](py::dict kwargs) {
    py::object request = kwarg(kwargs, "request");
    return flow([request](py::object) {
      return FlowStep::await(request.attr("body")(), [request](py::object body) {
        return done(sign_in(request, body));
      });
    });
  }, options);
}

void add_dashboard_routes(py::object app, py::object /*scope*/) {
  py::list params;
  params.append(request_param());
  add_route(app, "/", "dashboard", "GET", params, [](py::dict kwargs) {
    if (!global("_is_authed")(kwarg(kwargs, "request")).cast<bool>()) {
      return ready(html(global("_SIGN_IN_HINT")));
    }
    return ready(dashboard_page());
  }, html_options(true));

  py::list image_params;
  image_params.append(param("filename", py::module_::import("builtins").attr("str"), py::object()));
  py::dict options;
  py::list tags;
  tags.append("Images");
  options["tags"] = tags;
  add_route(app, "/api/images/{filename}", "serve_image", "GET", image_params,
            [](py::dict kwargs) { return serve_image(kwarg(kwargs, "filename")); }, options);
}

void register_page_constants(py::module_& m) {
  // The server core may already provide these; the application supplies them otherwise.
  if (!py::hasattr(m, "_LOGIN_PAGE")) m.attr("_LOGIN_PAGE") = kLoginPage;
  if (!py::hasattr(m, "_SIGN_IN_HINT")) m.attr("_SIGN_IN_HINT") = kSignInHint;
  if (!py::hasattr(m, "_PUBLIC_HEALTH")) {
    m.attr("_PUBLIC_HEALTH") =
        py::make_tuple("server_id", "status", "version", "sdk_version", "models_loaded",
                       "started_by", "detector_version", "ocr_version", "uptime");
  }
}

}  // namespace zv::server::app

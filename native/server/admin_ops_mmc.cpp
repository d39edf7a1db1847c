// Vehicle-attribute status and the run-time switch between the cloud and the local back-end.

#include "server/admin_module.h"
#include "server/admin_ops.h"
#include "server/app_flow.h"
#include "server/core_module.h"

namespace zv::server::admin {

namespace {

using app::flow;
using app::FlowStep;
using app::ready;

const char* kUsage =
    "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";
const char* kLocalModel = "qwen3-vl-2b";
const char* kQuotaMessage = "MMC daily quota exhausted. Quota resets daily.";
const char* kBadBackend = "backend must be 'cloud' or 'local'";

const char* kSwitchDescription =
    "Switch the MMC backend at runtime between cloud and local. Releases the current backend "
    "before loading the new one, then remembers the choice.\n\n"
    "    curl -X PUT http://127.0.0.1:8000/api/mmc/backend -H 'Content-Type: application/json' "
    "-d '{\"backend\": \"local\"}'";

bool is_mapping(py::handle value) {
  py::object abc = py::module_::import("collections.abc").attr("MutableMapping");
  return PyObject_IsInstance(value.ptr(), abc.ptr()) == 1;
}

py::object current_backend(py::handle st) {
  py::object backend = st.attr("mmc_backend");
  if (backend.is_none()) return py::str("cloud");
  return backend;
}

// max(0, limit - calls), with Python's arithmetic.
py::object remaining(py::handle limit, py::handle calls) {
  PyObject* diff = PyNumber_Subtract(limit.ptr(), calls.ptr());
  if (diff == nullptr) throw py::error_already_set();
  py::object left = py::reinterpret_steal<py::object>(diff);
  py::int_ zero(0);
  return left > zero ? left : py::object(zero);
}

py::dict mmc_status() {
  py::object st = state();
  py::object active = st.attr("mmc");
  bool available = !active.is_none();
  py::object backend = current_backend(st);

  py::dict result;
  result["available"] = py::bool_(available);
  result["backend"] = backend;
  result["usage"] = kUsage;

  if (py::isinstance<py::str>(backend) && backend.cast<std::string>() == "local") {
    result["local_server_url"] =
        available ? py::getattr(active, "server_url", py::str("")) : py::str("");
    result["local_model"] = kLocalModel;
    return result;
  }

  // Refreshes the counters from the cloud service (at most one request, short time-out).
  global("_query_mmc_usage")();
  py::object exhausted = st.attr("mmc_quota_exhausted");
  py::object calls = st.attr("mmc_calls_today");
  py::object limit = st.attr("mmc_daily_limit");
  result["quota_exhausted"] = exhausted;
  result["mmc_calls_today"] = calls;
  result["mmc_daily_limit"] = limit;
  result["mmc_remaining"] = remaining(limit, calls);
  if (py::bool_(st.attr("mmc_quota_exhausted"))) result["message"] = kQuotaMessage;
  return result;
}

// Sets `mmc.backend` and `mmc.enabled` in a configuration mapping. A section that is absent (or
// was left empty in the file) starts afresh.
void choose_backend(py::object config, const py::object& backend) {
  py::object section = config.attr("get")("mmc");
  if (!is_mapping(section)) {
    section = py::dict();
    config["mmc"] = section;
  }
  section["backend"] = backend;
  section["enabled"] = true;
}

// Writes the choice into the configuration file's own content: only `mmc.backend` and
// `mmc.enabled` change there. The running configuration also holds values from the
// environment and from run-time changes, which must not become settings of the file.
void remember_backend(const py::object& backend) {
  py::module_ cfg = py::module_::import("zentrova_anpr.zentrova_anpr_server_config");
  py::object path =
      py::module_::import("pathlib").attr("Path")(cfg.attr("get_config_dir")()) /
      py::str("server_config.yaml");
  py::object own = py::dict();
  if (py::bool_(path.attr("exists")())) {
    own = py::module_::import("yaml").attr("safe_load")(path.attr("read_text")());
    if (own.is_none()) own = py::dict();
    // A file that is not a mapping is left as it is rather than replaced.
    if (!is_mapping(own)) return;
  }
  choose_backend(own, backend);
  cfg.attr("save_config")(own, path);
}

// Takes the switch from a decoded body to an awaitable of its answer.
py::object switch_backend(py::object data) {
  py::object value = py::isinstance<py::dict>(data) ? data.attr("get")("backend", py::str(""))
                                                    : py::object(py::str(""));
  py::object backend = py::str(value).attr("lower")();
  std::string name = backend.cast<std::string>();
  if (name != "cloud" && name != "local") app::raise_http(400, kBadBackend);

  py::object creds = global("_cloud_credentials")();
  py::object st = state();
  py::object config = st.attr("config");
  if (config.is_none()) {
    config = py::dict();
    st.attr("config") = config;
  }
  choose_backend(config, backend);

  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object build = loop.attr("run_in_executor")(py::none(), global("_init_mmc"), config, creds);
  return flow([build, backend](py::object) {
    return FlowStep::await(build, [backend](py::object) {
      py::object st = state();
      bool ok = !st.attr("mmc").is_none();
      if (ok) {
        try {
          remember_backend(backend);
        } catch (py::error_already_set& e) {
          // The back-end is up; only remembering the choice failed.
          if (!e.matches(PyExc_Exception)) throw;
        }
      }
      py::dict answer;
      answer["success"] = py::bool_(ok);
      py::object now = st.attr("mmc_backend");
      answer["backend"] = now.is_none() ? backend : now;
      answer["available"] = py::bool_(ok);
      return FlowStep::finish(answer);
    });
  });
}

}  // namespace

void add_mmc_routes(py::object app, py::object /*scope*/) {
  add_route(app, "GET", "/api/mmc/status", "mmc_status", "MMC", py::list(),
            [](py::dict) { return ready(mmc_status()); });
  py::list params;
  params.append(app::request_param());
  add_route(
      app, "PUT", "/api/mmc/backend", "set_mmc_backend", "MMC", params,
      [](py::dict kwargs) {
        py::object body =
            app::json_body_or_400(kwarg(kwargs, "request"), [](py::object data) { return data; });
        return flow([body](py::object) {
          return FlowStep::await(body, [](py::object data) {
            return FlowStep::await(switch_backend(std::move(data)), [](py::object answer) {
              return FlowStep::finish(answer);
            });
          });
        });
      },
      kSwitchDescription);
}

}  // namespace zv::server::admin

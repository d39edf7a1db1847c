// Health, regions and the model switch.

#include <pybind11/stl.h>

#include "common/model_store.h"
#include "common/region_names.h"
#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_models.h"
#include "server/core_module.h"
#include "server/core_storage.h"

namespace zv::server::app {

namespace {

FlowStep done(py::object value) { return FlowStep::finish(std::move(value)); }

// The fallback covers a missing key only. A key that is present with a null value comes back as
// None, which callers have to check for themselves.
py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

// ---------------------------------------------------------------- health

py::object sdk_version() {
  // A missing __version__ is covered by the getattr default and a failing import by the catch, so
  // neither makes the health request fail.
  try {
    py::object pkg = py::module_::import("zentrova_anpr");
    return py::getattr(pkg, "__version__", py::str("unknown"));
  } catch (py::error_already_set&) {
    return py::str("unknown");
  }
}

// Gathers the record from the shared state, the configuration and the application's scope.
// "models" and its two version keys are read by subscript, so a configuration without them raises
// KeyError, while "server" and "storage" may be absent.
py::dict health_record(py::object scope, bool detailed) {
  AppScope& sc = scope_of(scope);
  py::object sdk = sdk_version();
  py::object st = state();
  py::object config = st.attr("config");
  py::object models = config["models"];
  py::object server = get_or(config, "server", py::dict());
  py::object config_dir =
      py::module_::import("zentrova_anpr.zentrova_anpr_server_config").attr("get_config_dir")();
  py::object detector = st.attr("detector");

  py::dict r;
  r["server_id"] = "zentrova-anpr";
  // A store that cannot be written is not "ok", though recognition still answers.
  std::string storage_fault_text = storage_problem();
  r["status"] = storage_fault_text.empty() ? "ok" : "degraded";
  r["version"] = global("_pkg_version");
  r["sdk_version"] = sdk;
  // Both networks are needed to read a plate.
  r["models_loaded"] = py::bool_(!detector.is_none() && !st.attr("ocr").is_none());
  // start_time has to be a reading of the same time.time() clock. A start at 100.0 and a present
  // time of 112.3456 give 12.35 after rounding.
  double uptime = py::module_::import("time").attr("time")().cast<double>() -
                  st.attr("start_time").cast<double>();
  r["uptime"] = py_round(py::float_(uptime), 2);
  r["host"] = get_or(server, "host", py::str("127.0.0.1"));
  r["port"] = get_or(server, "port", py::int_(8000));
  r["config_dir"] = py::str(config_dir);
  py::object storage = get_or(config, "storage", py::dict());
  // Follows the rule LifespanContext::enter uses when it opens the database: a "database" key wins
  // even when its value is null, and otherwise the file is server_history.db in the configuration
  // folder. Change both together, or the path reported here is not the one opened.
  py::object db_path;
  if (!storage.is_none() && storage.attr("__contains__")("database").cast<bool>()) {
    db_path = storage["database"];
  } else {
    db_path = py::str(py::module_::import("pathlib").attr("Path")(config_dir).attr("__truediv__")(
        "server_history.db"));
  }
  r["db_path"] = db_path;
  r["started_by"] =
      py::module_::import("os").attr("environ").attr("get")("ZENTROVA_ANPR_STARTED_BY", "unknown");
  r["detector_version"] = models["detector_version"];
  r["ocr_version"] = models["ocr_version"];
  r["backend_requested"] = get_or(models, "backend", py::str("cpu"));
  // Asked of the loaded detector rather than the configuration, so it can differ from
  // backend_requested. Null means that no detector is loaded or that it does not report a backend.
  r["backend_active"] =
      detector.is_none() ? py::none() : py::getattr(detector, "active_backend", py::none());
  r["region"] = st.attr("default_region");
  r["requests_served"] = st.attr("request_count");
  r["errors"] = st.attr("error_count");
  r["threads"] = sc.threads;
  r["mmc_available"] = py::bool_(!st.attr("mmc").is_none());
  r["mmc_quota_exhausted"] = st.attr("mmc_quota_exhausted");
  py::object calls = st.attr("mmc_calls_today");
  py::object limit = st.attr("mmc_daily_limit");
  r["mmc_calls_today"] = calls;
  r["mmc_daily_limit"] = limit;
  // PyNumber_Subtract returns a new reference, hence the steal, or null with a Python error
  // pending, hence the throw. The result is floored at zero: a limit of 100 with 103 calls gives
  // -3, reported as 0.
  PyObject* diff = PyNumber_Subtract(limit.ptr(), calls.ptr());
  if (diff == nullptr) throw py::error_already_set();
  py::object remaining = py::reinterpret_steal<py::object>(diff);
  r["mmc_remaining"] = py::bool_(remaining > py::int_(0)) ? remaining : py::int_(0);
  if (!storage_fault_text.empty()) r["storage_error"] = storage_fault_text;
  if (detailed) {
    // Start-up creates the monitor only when health checks are enabled, so even a detailed record
    // can lack "health_check".
    py::object monitor = global("health_monitor");
    if (!monitor.is_none()) r["health_check"] = monitor.attr("check")();
  }
  return r;
}

// Registers the route and stores the record builder in the scope's `health` field. The handler
// looks that field up on each request instead of capturing it, so the builder can be assigned
// after the route, and one set later through the scope's `_health` property takes effect.
void add_health(py::object app, py::object scope) {
  py::list params;
  params.append(request_param());
  params.append(query_param("detailed", py::module_::import("builtins").attr("bool"),
                            py::bool_(false)));
  add_route(app, "GET", "/api/health", "health", "Health", params, [scope](py::dict kwargs) {
    py::object request = kwarg(kwargs, "request");
    bool detailed = py::bool_(kwarg(kwargs, "detailed"));
    return flow([scope, request, detailed](py::object) {
      return FlowStep::await(scope_of(scope).health(detailed), [request](py::object full) {
        if (global("_is_authed")(request).cast<bool>()) return done(full);
        // Callers without authentication get only the keys named in _PUBLIC_HEALTH. A listed key
        // the record lacks, such as "storage_error" while the store works, becomes null rather
        // than an error.
        py::dict subset;
        for (py::handle key : global("_PUBLIC_HEALTH")) subset[key] = full.attr("get")(key);
        return done(subset);
      });
    });
  });
  // The builder of the full record, kept with the application's shared values.
  scope_of(scope).health = py::cpp_function(
      [scope](bool detailed) {
        py::dict record = health_record(scope, detailed);
        return ready(record);
      },
      py::name("_health"), py::arg("detailed"));
}

// ---------------------------------------------------------------- regions

py::dict regions_record() {
  py::list groups;
  for (const auto& g : zv::regions::group_names()) groups.append(g);
  py::object ocr = state().attr("ocr");
  py::object model_regions = py::list();
  // available_regions is preferred, then the sorted keys of national_mappings. With no OCR model,
  // or one that has neither attribute, the list stays empty.
  if (!ocr.is_none()) {
    if (py::hasattr(ocr, "available_regions")) {
      model_regions = ocr.attr("available_regions");
    } else if (py::hasattr(ocr, "national_mappings")) {
      model_regions = py::module_::import("builtins").attr("sorted")(
          ocr.attr("national_mappings").attr("keys")());
    }
  }
  py::dict codes;
  // The table is optional: a missing module or attribute leaves the codes empty, and other errors
  // go on to the caller. reinterpret_borrow checks nothing, so REGION_MAPPING has to be a real
  // dict.
  try {
    py::object table =
        py::module_::import("zentrova_anpr.zentrova_anpr_r_v17").attr("REGION_MAPPING");
    for (auto item : py::reinterpret_borrow<py::dict>(table)) codes[item.first] = item.second;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  py::dict r;
  r["internal_groups"] = groups;
  r["model_regions"] = model_regions;
  r["country_codes"] = codes;
  return r;
}

// Tries the recogniser's current_region, then its region, then the server default. An empty
// current_region falls through to the next choice, but region is returned as it stands, even when
// empty.
py::object active_region(py::object ocr, py::object st) {
  if (!ocr.is_none()) {
    if (py::hasattr(ocr, "current_region")) {
      py::object cur = ocr.attr("current_region");
      if (py::bool_(cur)) return cur;
    }
    if (py::hasattr(ocr, "region")) return ocr.attr("region");
  }
  return st.attr("default_region");
}

py::object change_region(py::object data) {
  // A JSON body that is not an object counts as one without the field, so [] and {} both get the
  // 400 below.
  py::object value = py::isinstance<py::dict>(data) ? data.attr("get")("region") : py::none();
  if (!py::bool_(value)) raise_http(400, "Missing 'region' field");
  py::object st = state();
  py::object ocr = st.attr("ocr");
  if (ocr.is_none()) raise_http(503, "OCR model not loaded");
  py::object previous = st.attr("default_region");
  // Other truthy JSON values are turned into text before the check: the number 82 is looked up as
  // "82".
  py::str text(value);
  // The recogniser would read an unknown name in "univ" and call that a success.
  if (!zv::regions::is_known_region(text, ocr)) {
    raise_http(400, zv::regions::unsupported_message(text.cast<std::string>()));
  }
  try {
    // Without a native state, the recogniser's own set_region does the switch directly.
    if (native_state(st) != nullptr) {
      // Waits for recognitions reading in the region in force, then switches.
      switch_region_now(st, ocr, text);
    } else {
      ocr.attr("set_region")(text);
    }
  } catch (py::error_already_set& e) {
    // error_already_set is itself a std::exception, so this handler has to stand before the
    // general one. In both cases default_region keeps its old value, since it is assigned only
    // after the switch.
    raise_http(400, "Failed to set region '" + text.cast<std::string>() + "': " + error_text(e));
  } catch (const std::exception& e) {
    raise_http(400, "Failed to set region '" + text.cast<std::string>() + "': " + e.what());
  }
  // The name stored and returned is the one the recogniser reports after the switch, which need
  // not be spelled like the request. The requested text is the fallback when it reports none.
  py::object current = text;
  if (py::hasattr(ocr, "current_region") && py::bool_(ocr.attr("current_region"))) {
    current = ocr.attr("current_region");
  } else if (py::hasattr(ocr, "region")) {
    current = ocr.attr("region");
  }
  st.attr("default_region") = current;
  log("Default region changed: " + text_of(previous) + " -> " + text_of(current), "success");
  py::dict r;
  r["success"] = true;
  r["previous_region"] = previous;
  r["current_region"] = current;
  return r;
}

void add_regions(py::object app) {
  add_route(app, "GET", "/api/regions", "regions", "Info", py::list(),
            [](py::dict) { return ready(regions_record()); });
  add_route(app, "GET", "/api/region", "get_region", "Info", py::list(), [](py::dict) {
    py::object st = state();
    py::dict r;
    r["default_region"] = st.attr("default_region");
    r["active_region"] = active_region(st.attr("ocr"), st);
    return ready(r);
  });
  py::list params;
  params.append(request_param());
  add_route(app, "PUT", "/api/region", "set_region", "Info", params,
            [](py::dict kwargs) {
              // The switch waits for reads in the region in force: never on the loop.
              return json_body_off_loop(kwarg(kwargs, "request"), change_region);
            },
            "Change the server's default OCR region without a restart. Uses set_region() on the "
            "loaded model, so it is instant.\n\n"
            "    curl -X PUT http://127.0.0.1:8000/api/region -H 'Content-Type: application/json' "
            "-d '{\"region\": \"korea\"}'");
}

// ---------------------------------------------------------------- model switch

// A name the model store serves; anything else is refused before the models are touched.
void check_model_name(py::object value, bool detector) {
  // An absent or empty name passes, because change_models takes it as "keep the present model".
  if (!py::bool_(value)) return;
  // A value that is not a string, such as 640, is looked up as an empty name instead of failing in
  // the cast. The message still shows the value as sent.
  std::string name = py::isinstance<py::str>(value) ? value.cast<std::string>() : std::string();
  bool known = detector ? !zv::models::detector_file_name(name).empty()
                        : !zv::models::recogniser_file_names(name).first.empty();
  if (!known) {
    std::string kind = detector ? "detector" : "OCR";
    // This list is message text only and the lookup above decides, so a name added to the model
    // store has to be added here as well.
    std::string choices = detector ? "320p_fp32, 640p_fp32, 320p_trt_fp16, 320p_trt_fp8, "
                                     "640p_trt_fp16, 640p_trt_fp8"
                                   : "fp32, int8";
    raise_http(400, "Unknown " + kind + " model '" + text_of(value) + "' (known: " + choices + ")");
  }
}

// Holds model_reload_lock with the reload flag raised for the length of `body`.
template <typename F>
auto with_reload_lock(py::object st, F body) {
  py::object lock = st.attr("model_reload_lock");
  // Taken outside the try: if acquire raised inside it, the handler would release a lock that was
  // not obtained.
  lock.attr("acquire")();
  try {
    st.attr("model_reload_in_progress") = true;
    auto out = body();
    // The flag is lowered before the lock is released. The other way round, this line could clear
    // the flag just raised by the next holder.
    st.attr("model_reload_in_progress") = false;
    lock.attr("release")();
    return out;
  } catch (...) {
    st.attr("model_reload_in_progress") = false;
    lock.attr("release")();
    throw;
  }
}

// Writes the new names into the live configuration, because init_models reads them from there, and
// puts the old ones back when the load fails. Both names are checked before either is written, so
// a bad ocr_model leaves the detector setting untouched too.
py::object change_models(py::object data) {
  if (!py::isinstance<py::dict>(data)) raise_http(400, "Request body must be a JSON object");
  py::object det = data.attr("get")("detector_model");
  py::object ocr = data.attr("get")("ocr_model");
  if (!py::bool_(det) && !py::bool_(ocr)) {
    raise_http(400, "Provide 'detector_model' and/or 'ocr_model'");
  }
  check_model_name(det, true);
  check_model_name(ocr, false);
  py::object st = state();
  py::object models = st.attr("config")["models"];
  py::object prev_det = models["detector_model"];
  py::object prev_ocr = models["ocr_model"];
  // Only the names given are replaced: {"ocr_model": "int8"} keeps the present detector_model, and
  // init_models still receives the whole configuration.
  if (py::bool_(det)) models["detector_model"] = det;
  if (py::bool_(ocr)) models["ocr_model"] = ocr;
  log("Reloading models: det=" + text_of(models["detector_model"]) +
            ", ocr=" + text_of(models["ocr_model"]) + "...",
      "info");
  auto restore = [&]() {
    models["detector_model"] = prev_det;
    models["ocr_model"] = prev_ocr;
  };
  try {
    // init_models can fail in two ways. A false result is handled inside this body, with the lock
    // still held, and an exception is handled by the catch below.
    with_reload_lock(st, [&]() {
      // The loaded models keep serving until the new ones are built and swapped in.
      if (global("init_models")(st.attr("config")).cast<bool>()) return 0;
      restore();
      // A failed load installs nothing, so the models that served before normally still do.
      bool back = py::bool_(global("init_models")(st.attr("config"))) ||
                  (!st.attr("detector").is_none() && !st.attr("ocr").is_none());
      // The text depends on what is usable now: either the reload with the old names worked, or
      // both networks are still in place. One network alone does not count.
      raise_http(500, back ? "Model reload failed -- reverted to previous models"
                           : "Model reload failed, and the previous models could not be loaded "
                             "again: no models are loaded");
    });
  } catch (py::error_already_set& e) {
    // The 500 raised in the body comes after its own restore, so it passes through unchanged.
    // Other Python errors still need the names put back.
    if (is_http_error(e.value())) throw;
    std::string message = error_text(e);
    restore();
    try {
      // The first with_reload_lock released the lock as the exception left it, so taking it again
      // here does not nest.
      with_reload_lock(st, [&]() { return global("init_models")(st.attr("config")); });
    } catch (py::error_already_set&) {
      // The second attempt is best effort; the answer reports the first error.
    }
    raise_http(500, "Model reload error: " + message);
  }
  py::dict r;
  r["success"] = true;
  // Read back from the configuration, so a model the request did not mention is reported as well.
  r["detector_model"] = models["detector_model"];
  r["ocr_model"] = models["ocr_model"];
  return r;
}

void add_models(py::object app) {
  py::list params;
  params.append(request_param());
  add_route(app, "PUT", "/api/models", "change_models", "Info", params,
            [](py::dict kwargs) {
              // Building the networks takes seconds: never on the loop.
              return json_body_off_loop(kwarg(kwargs, "request"), change_models);
            },
            "Change the detector/OCR model at runtime. Reloading may take a few seconds.\n\n"
            "    curl -X PUT http://127.0.0.1:8000/api/models -H 'Content-Type: application/json' "
            "-d '{\"detector_model\": \"640p_fp32\", \"ocr_model\": \"fp32\"}'");
}

}  // namespace

// Only the health route needs the scope, for the thread count and the record builder. The region
// and model routes work on the shared state.
void add_info_routes(py::object app, py::object scope) {
  add_health(app, scope);
  add_regions(app);
  add_models(app);
}

}  // namespace zv::server::app

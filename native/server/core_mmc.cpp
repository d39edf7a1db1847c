// The vehicle-attribute back-end: choosing, building and releasing it, and the cloud account's
// usage query.

#include <pybind11/pybind11.h>

#include <cmath>

#include <mutex>
#include <string>
#include <vector>

#include "server/core_module.h"

namespace zv::server {

namespace {

// One set-up at a time: a back-end switch racing a model reload must never leave two local
// runners (two llama-server children) behind.
std::mutex& setup_mutex() {
  // Created on first use, which the language makes thread-safe, and shared by the whole process.
  static std::mutex mu;
  return mu;
}

// Folds a missing key, None and any falsy value such as "" into None, so the runner sees a single
// form of "not set".
py::object none_if_empty(py::handle local, const char* key) {
  py::object v = local.attr("get")(key);
  if (v.is_none() || !py::bool_(v)) return py::none();
  return v;
}

// Unlike none_if_empty, only a missing key yields the fallback: a configured n_gpu_layers of 0
// stays 0 and does not become 99. The cast to dict is unchecked, so `local` must really be a dict.
py::object value_or(py::handle local, const char* key, py::object fallback) {
  py::dict d = py::reinterpret_borrow<py::dict>(local);
  if (!d.contains(key)) return fallback;
  return d[key];
}

// Keeps what precedes the first "/v1/" and appends the usage path: "base/v1/other" becomes
// "base/v1/mmc/usage". An endpoint without "/v1/" is taken whole as the base.
std::string usage_address(const std::string& endpoint) {
  std::size_t at = endpoint.find("/v1/");
  std::string base = at == std::string::npos ? endpoint : endpoint.substr(0, at);
  return base + "/v1/mmc/usage";
}

void release_mmc() {
  py::object st = state();
  py::object backend = py::getattr(st, "mmc", py::none());
  // Dropped from the state first, so no new request picks up a back-end being closed.
  st.attr("mmc") = py::none();
  // A back-end without a close method is simply dropped. A second release finds None here and does
  // nothing.
  if (!backend.is_none() && py::hasattr(backend, "close")) {
    try {
      backend.attr("close")();
    } catch (py::error_already_set&) {
      // A back-end that fails to close is dropped all the same.
    }
  }
}

// Builds the on-device runner and installs it in the state. Python errors and standard exceptions
// end here: they are logged and leave `mmc` as None, so the caller gets no exception from a failed
// load.
void init_local(py::handle st, py::handle section) {
  try {
    py::object runner_class = py::none();
    try {
      runner_class = py::module_::import("zentrova_anpr").attr("zv_anpr_mmc_local");
    } catch (py::error_already_set& e) {
      // A missing package or class falls through to the set-up hint below; any other import error
      // reaches the outer handler, which logs its own text.
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    if (runner_class.is_none()) {
      throw std::runtime_error("local MMC module unavailable (run: zv-anpr mmc-setup)");
    }
    py::object local = section.attr("get")("local");
    // A missing, null or empty section becomes an empty dict, because both helpers need one to
    // look keys up in.
    if (local.is_none() || !py::bool_(local)) local = py::dict();
    log("Loading local MMC model (Qwen3-VL)... this may take a moment");
    py::object runner = runner_class(
        py::arg("model_path") = none_if_empty(local, "model_path"),
        py::arg("mmproj_path") = none_if_empty(local, "mmproj_path"),
        py::arg("server_url") = none_if_empty(local, "server_url"),
        py::arg("n_gpu_layers") = value_or(local, "n_gpu_layers", py::int_(99)),
        py::arg("ctx") = value_or(local, "ctx", py::int_(4096)),
        py::arg("mmc_expand") = value_or(local, "mmc_expand", py::float_(12.0)),
        py::arg("target_long") = value_or(local, "target_long", py::int_(1280)),
        py::arg("hf_endpoint") = none_if_empty(local, "hf_endpoint"),
        py::arg("allow_download") = value_or(local, "allow_download", py::bool_(true)));
    // Installed only once the constructor has returned, so requests see either None or a finished
    // runner.
    st.attr("mmc") = runner;
    log("MMC local (on-device VLM) enrichment enabled", "success");
  } catch (py::error_already_set& e) {
    // This handler has to precede the one for std::exception, which is a base class of
    // error_already_set and would catch Python errors first.
    st.attr("mmc") = py::none();
    log("Local MMC init failed: " + error_text(e), "error");
  } catch (const std::exception& e) {
    st.attr("mmc") = py::none();
    log(std::string("Local MMC init failed: ") + e.what(), "error");
  }
}

// Builds the cloud client from `creds`, which must hold all three account keys: a missing one
// raises and ends in the handlers below. As with the local runner, failure leaves `mmc` as None.
void init_cloud(py::handle st, py::handle section, py::handle creds) {
  try {
    py::object client_class =
        py::module_::import("zentrova_anpr.zentrova_anpr_mmc").attr("zv_anpr_mmc");
    py::object sig = creds["signature"];
    py::object client = client_class(creds["username"], creds["serial_key"],
                                     py::bool_(sig) ? sig : py::str(""),
                                     py::arg("mmc_secret") = section.attr("get")("api_secret", ""));
    // The usage address is derived from the client's own endpoint. Without one, the state keeps
    // the address it had.
    py::object url = py::getattr(client, "_url", py::none());
    if (!url.is_none() && py::bool_(url)) {
      st.attr("mmc_usage_url") = usage_address(text_of(url));
    }
    st.attr("mmc") = client;
    log("MMC cloud enrichment enabled", "success");
  } catch (py::error_already_set& e) {
    st.attr("mmc") = py::none();
    log("MMC client init failed: " + error_text(e), "warning");
  } catch (const std::exception& e) {
    st.attr("mmc") = py::none();
    log(std::string("MMC client init failed: ") + e.what(), "warning");
  }
}

// Replaces the back-end under the set-up mutex: the old one is released first, then the
// configuration decides what is built. The mutex is held until return, so a second caller starts
// only when this set-up has finished.
void init_mmc(py::object config, py::object creds) {
  std::unique_lock<std::mutex> lock(setup_mutex(), std::defer_lock);
  {
    py::gil_scoped_release nogil;
    // Waiting here with the GIL held could deadlock: the thread that owns the mutex runs Python
    // and needs the GIL to finish. The inner block ends before the first Python call below, which
    // takes the GIL back.
    lock.lock();
  }
  // Runs before the configuration is read, so disabling the back-end also closes the one in place,
  // and a switch never holds the old and new ones together. The function is looked up by name at
  // each call.
  global("_release_mmc")();
  py::object section = config.attr("get")("mmc", py::dict());
  // A missing `mmc` section or `enabled` key counts as enabled.
  py::object enabled = section.attr("get")("enabled", true);
  if (!py::bool_(enabled)) {
    log("MMC disabled by config");
    return;
  }
  py::object backend = section.attr("get")("backend");
  if (backend.is_none() || !py::bool_(backend)) backend = py::str("cloud");
  backend = backend.attr("lower")();
  py::object st = state();
  // Records the configured choice before anything is built, so it stands even if the set-up then
  // fails.
  st.attr("mmc_backend") = backend;
  if (backend.equal(py::str("local"))) {
    init_local(st, section);
  } else {
    // Every value other than "local" leads here; case does not matter, as the name was lowered
    // above.
    init_cloud(st, section, creds);
  }
}

const char* kUsageHint =
    " Check the cloud account in ZENTROVA_MMC_USER, ZENTROVA_MMC_KEY and "
    "ZENTROVA_MMC_SIGNATURE, then restart the server.";

// The account's key and signature never reach a log line: every occurrence of either, as
// written or percent-encoded, is masked in the text.
std::string masked(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position, and each inserted mask would lengthen the
    // text by as much as the search advances, so the loop would never end.
    if (secret.empty()) continue;
    // The search resumes after the three mask characters; otherwise a secret made of asterisks
    // would be found again inside its own mask.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// An opener that follows no redirect: a 3xx answer is an HTTP error like any other, so the
// key header and the signed query never travel to another address.
py::object opener_without_redirects(py::module_& urllib_request) {
  // Assembled by hand because urllib's build_opener adds a redirect handler by default. The last
  // two handlers in the list turn answers outside 2xx into HTTPError; without them a 401 would
  // come back as an ordinary response.
  py::object opener = urllib_request.attr("OpenerDirector")();
  for (const char* handler : {"ProxyHandler", "UnknownHandler", "HTTPHandler", "HTTPSHandler",
                              "HTTPDefaultErrorHandler", "HTTPErrorProcessor"}) {
    opener.attr("add_handler")(urllib_request.attr(handler)());
  }
  return opener;
}

// Asks the service for the day's counters, stores them in the state and returns them. It needs an
// address, a user and either a signature or a key; otherwise it returns an empty dict without a
// request.
py::dict query_mmc_usage() {
  py::object st = state();
  std::string url = text_of(st.attr("mmc_usage_url"));
  std::string user = text_of(st.attr("mmc_user_id"));
  std::string sig = text_of(st.attr("mmc_signature"));
  std::string key = text_of(st.attr("mmc_key"));
  if (url.empty() || user.empty() || (sig.empty() && key.empty())) return py::dict();
  auto urllib_request = py::module_::import("urllib.request");
  auto urllib_error = py::module_::import("urllib.error");
  auto quote = py::module_::import("urllib.parse").attr("quote");
  std::vector<std::string> secrets;
  for (const std::string& secret : {sig, key}) {
    // These forms are prepared before the request because the handler at the end needs them to
    // mask error texts.
    if (secret.empty()) continue;
    // As written, percent-encoded, and as a text's or a byte string's repr shows it.
    std::string as_text = py::repr(py::str(secret)).cast<std::string>();
    std::string as_bytes = py::repr(py::str(secret).attr("encode")("utf-8")).cast<std::string>();
    secrets.push_back(secret);
    secrets.push_back(quote(secret, py::arg("safe") = "").cast<std::string>());
    // Cuts the quotes off the repr: 'abc' has five characters, of which three from index 1 are
    // kept. The bytes form b'abc' also loses its prefix, hence index 2 and three characters fewer.
    secrets.push_back(as_text.substr(1, as_text.size() - 2));
    secrets.push_back(as_bytes.substr(2, as_bytes.size() - 3));
  }
  try {
    std::string address = url + "?user_id=" + quote(user, py::arg("safe") = "").cast<std::string>();
    py::dict headers;
    // A signature takes precedence and travels in the query; the key is used only without one, and
    // goes in a header.
    if (!sig.empty()) {
      address += "&signature=" + quote(sig, py::arg("safe") = "").cast<std::string>();
    } else {
      headers["X-Zentrova-Key"] = key;
    }
    py::object request = urllib_request.attr("Request")(address, py::arg("headers") = headers,
                                                        py::arg("method") = "GET");
    // The timeout is in seconds and applies to each blocking socket operation, not to the exchange
    // as a whole.
    py::object response =
        opener_without_redirects(urllib_request).attr("open")(request, py::arg("timeout") = 3);
    py::object raw;
    try {
      raw = response.attr("read")();
    } catch (...) {
      response.attr("close")();
      throw;
    }
    response.attr("close")();
    py::object answer = py::module_::import("json").attr("loads")(raw.attr("decode")("utf-8"));
    // Valid JSON may also be a list or a number, which has no `get`; raising here gives the log a
    // clear reason.
    if (!py::isinstance<py::dict>(answer)) {
      PyErr_SetString(PyExc_ValueError, "usage answer is not a JSON object");
      throw py::error_already_set();
    }
    // Counters that are no finite number leave the known ones as they are: the health and
    // status answers compute with them.
    py::object calls = quota_count(answer.attr("get")("mmc_calls_today", 0));
    py::object limit = quota_count(answer.attr("get")("mmc_daily_limit", 0));
    // Both counters are checked before either is stored, so a bad answer cannot update just one of
    // them.
    if (calls.is_none() || limit.is_none()) {
      PyErr_SetString(PyExc_ValueError, "usage answer holds no numeric quota counters");
      throw py::error_already_set();
    }
    st.attr("mmc_calls_today") = calls;
    st.attr("mmc_daily_limit") = limit;
    // The service counts below its limit again: its day has turned over.
    if (limit.cast<double>() > 0 && calls.cast<double>() < limit.cast<double>()) {
      st.attr("mmc_quota_exhausted") = false;
    }
    py::dict usage;
    usage["mmc_daily_limit"] = limit;
    usage["mmc_calls_today"] = calls;
    // Passed on as the service sent it, not computed from the two counters.
    usage["mmc_remaining"] = answer.attr("get")("mmc_remaining", 0);
    return usage;
  } catch (py::error_already_set& e) {
    // HTTP errors are logged by status code alone, so they need no masking. 401 and 403 point to
    // the account and carry the hint; other codes, including an unfollowed redirect, are only
    // warnings.
    if (e.matches(urllib_error.attr("HTTPError"))) {
      int code = e.value().attr("code").cast<int>();
      if (code == 403) {
        log(std::string("MMC credentials rejected (403).") + kUsageHint, "error");
      } else if (code == 401) {
        log(std::string("MMC authentication failed (401).") + kUsageHint, "error");
      } else {
        log("MMC usage query failed: HTTP " + std::to_string(code) +
                " -- MMC inference will still be attempted per-request",
            "warning");
      }
    } else {
      // Texts of other errors can quote the request address or a header value, hence the masking.
      log("MMC usage query failed: " + masked(error_text(e), secrets) +
              " -- MMC inference will still be attempted per-request",
          "warning");
    }
  }
  return py::dict();
}

}  // namespace

// Returns the value itself if it can serve as a counter, else None. Text such as "12" is refused,
// not converted.
py::object quota_count(py::handle value) {
  // Must come before the integer check: Python's bool is a subclass of int, so True would pass as
  // 1.
  if (PyBool_Check(value.ptr())) return py::none();
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // Python's JSON parser accepts NaN and Infinity, so a parsed float is not necessarily finite.
  if (PyFloat_Check(value.ptr()) && std::isfinite(PyFloat_AsDouble(value.ptr()))) {
    return py::reinterpret_borrow<py::object>(value);
  }
  return py::none();
}

void register_core_mmc(py::module_& m) {
  m.def("_init_mmc", &init_mmc, py::arg("config"), py::arg("creds"),
        "Releases the vehicle-attribute back-end and builds the configured one.");
  // init_mmc looks this function up under the registered name, so the two must stay the same.
  m.def("_release_mmc", &release_mmc, "Closes and drops the vehicle-attribute back-end.");
  m.def("_query_mmc_usage", &query_mmc_usage,
        "Asks the cloud service for the account's daily quota; {} on any failure.");
}

}  // namespace zv::server

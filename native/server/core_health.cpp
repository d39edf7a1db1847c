// The health monitor: a daemon thread that checks the models once per interval and reloads
// them, under the state's model-reload lock, after too many failed checks in a row.

#include <pybind11/pybind11.h>

#include <atomic>

#include "server/core_module.h"

namespace zv::server {

namespace {

class HealthMonitor {
 public:
  HealthMonitor(py::object config_, py::object interval_, py::object max_failures_)
      : config(std::move(config_)),
        interval(std::move(interval_)),
        max_failures(std::move(max_failures_)),
        stop_event(py::module_::import("threading").attr("Event")()),
        thread(py::none()) {}

  long long failures() const { return consecutive_failures_.load(); }
  void set_failures(long long v) { consecutive_failures_.store(v); }

  py::object config;
  py::object interval;
  py::object max_failures;
  py::object stop_event;
  py::object thread;

 private:
  std::atomic<long long> consecutive_failures_{0};
};

// The bound _run keeps the monitor object alive while its thread runs. The stop event is not
// cleared here, so a thread started after stop() returns at its first wait.
void start(py::object self) {
  HealthMonitor& hm = self.cast<HealthMonitor&>();
  py::object thread = py::module_::import("threading").attr("Thread")(
      py::arg("target") = self.attr("_run"), py::arg("daemon") = true,
      py::arg("name") = "health-monitor");
  hm.thread = thread;
  thread.attr("start")();
  log("Health monitor started (interval=" + text_of(hm.interval) + "s, max_failures=" +
      text_of(hm.max_failures) + ")");
}

// Setting the event ends the wait in run() at once. A check or reload under way can outlast the 5
// seconds; the daemon thread then goes on until it next reaches the wait.
void stop(HealthMonitor& hm) {
  hm.stop_event.attr("set")();
  if (!hm.thread.is_none()) hm.thread.attr("join")(py::arg("timeout") = 5);
}

// Healthy means that detector and OCR are both set; no model is run. The failure count is only
// reported, since run() does the counting, so extra calls do not bring a reload nearer.
py::dict check(HealthMonitor& hm) {
  py::object st = state();
  py::object detector = st.attr("detector");
  py::object ocr = st.attr("ocr");
  bool loaded = !detector.is_none() && !ocr.is_none();
  py::dict report;
  report["model_loaded"] = loaded;
  report["consecutive_failures"] = hm.failures();
  py::object now = py::module_::import("time").attr("time")();
  report["uptime"] = py_round(now - st.attr("start_time"), 2);
  report["requests_served"] = st.attr("request_count");
  report["errors"] = st.attr("error_count");
  try {
    py::object pid = py::module_::import("os").attr("getpid")();
    // Stays 0.0 where the resource module does not exist, as on Windows. Elsewhere it becomes the
    // peak, not the current use: 524288 KiB on Linux gives 512.0.
    double memory_mb = 0.0;
    try {
      py::module_ resource = py::module_::import("resource");
      py::object usage = resource.attr("getrusage")(resource.attr("RUSAGE_SELF"));
      double peak = usage.attr("ru_maxrss").cast<double>();
      // Linux reports kibibytes, macOS bytes.
      bool in_bytes = py::module_::import("sys").attr("platform").cast<std::string>() == "darwin";
      memory_mb = in_bytes ? peak / (1024.0 * 1024.0) : peak / 1024.0;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    py::object mem = py_round(py::float_(memory_mb), 1);
    report["pid"] = pid;
    report["memory_mb"] = mem;
  } catch (py::error_already_set&) {
    // Without a process id or usage report both keys are left out.
  }
  report["healthy"] = loaded;
  return report;
}

// The caller must hold the model-reload lock. The state drops the old models before loading, and
// check() reports them missing while they are None. A failed reload leaves the count alone, so the
// next failed check is still at the limit and tries again.
void reload_models_locked(HealthMonitor& hm) {
  try {
    py::object st = state();
    st.attr("detector") = py::none();
    st.attr("ocr") = py::none();
    bool ok = py::bool_(global("init_models")(hm.config));
    if (ok) {
      hm.set_failures(0);
      log("Model reload successful", "success");
    } else {
      log("Model reload failed -- will retry next interval", "error");
    }
  } catch (py::error_already_set& e) {
    log("Model reload exception: " + error_text(e), "error");
  }
}

// The flag is raised only with the lock held and cleared before its release, on errors too; if it
// stayed set, run() would skip every later check.
void reload_models(py::object self) {
  try {
    py::object st = state();
    py::object lock = st.attr("model_reload_lock");
    lock.attr("acquire")();  // waits with the GIL let go
    try {
      st.attr("model_reload_in_progress") = true;
      try {
        self.attr("_reload_models_locked")();
      } catch (...) {
        st.attr("model_reload_in_progress") = false;
        throw;
      }
      st.attr("model_reload_in_progress") = false;
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
  } catch (py::error_already_set& e) {
    log("Model reload error: " + error_text(e), "error");
  }
}

void run(py::object self) {
  HealthMonitor& hm = self.cast<HealthMonitor&>();
  // A non-positive interval would spin; it waits a hundredth of a second instead.
  double wait = hm.interval.cast<double>();
  py::object timeout = wait > 0 ? hm.interval : py::object(py::float_(0.01));
  for (;;) {
    // The event doubles as the timer: true means stop, false that the interval has passed. The
    // timeout was fixed when the loop began, so changing the interval later does not affect it.
    if (py::bool_(hm.stop_event.attr("wait")(timeout))) return;
    // Stores that went read-only while nothing was written show in the health answer too.
    try {
      global("_check_storage")();
    } catch (py::error_already_set& e) {
      // Ordinary errors are ignored and the model check still runs; KeyboardInterrupt and
      // SystemExit are not Exceptions and end the loop.
      if (!e.matches(PyExc_Exception)) throw;
    }
    // A reload sets both models to None for a while, which must not count as a failure.
    if (py::bool_(state().attr("model_reload_in_progress"))) continue;
    py::object report = self.attr("check")();
    if (!py::bool_(report["healthy"])) {
      long long n = hm.failures() + 1;
      hm.set_failures(n);
      log("Health check failed (" + std::to_string(n) + "/" + text_of(hm.max_failures) +
              "): model=" + (py::bool_(report["model_loaded"]) ? "OK" : "MISSING"),
          "warning");
      // max_failures is read anew each time. With the defaults, 30 and 3, models missing from the
      // start bring a reload after about 90 seconds.
      if (py::bool_(py::int_(n) >= hm.max_failures)) {
        log("Max failures reached -- attempting model reload...", "error");
        self.attr("_reload_models")();
      }
      continue;
    }
    // A successful reload has already reset the count, so this logs only a recovery that came
    // another way.
    if (hm.failures() > 0) log("Health recovered", "success");
    hm.set_failures(0);
  }
}

}  // namespace

// The underscore methods must stay registered: start(), run() and reload_models() look them up by
// name on the Python object.
void register_core_health(py::module_& m) {
  py::class_<HealthMonitor>(m, "HealthMonitor", py::dynamic_attr())
      .def(py::init<py::object, py::object, py::object>(), py::arg("config"),
           py::arg("interval") = 30, py::arg("max_failures") = 3)
      .def_readwrite("config", &HealthMonitor::config)
      .def_readwrite("interval", &HealthMonitor::interval)
      .def_readwrite("max_failures", &HealthMonitor::max_failures)
      .def_property("consecutive_failures", &HealthMonitor::failures, &HealthMonitor::set_failures)
      .def_readwrite("_stop_event", &HealthMonitor::stop_event)
      .def_readwrite("_thread", &HealthMonitor::thread)
      .def("start", &start)
      .def("stop", &stop)
      .def("check", &check)
      .def("_run", &run)
      .def("_reload_models", &reload_models)
      .def("_reload_models_locked", &reload_models_locked);
}

}  // namespace zv::server

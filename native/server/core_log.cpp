/*
 * Turns log messages and watchlist hits into dict entries stamped with local time and delivers
 * them. A log entry goes first to the state's `log_queue`, then to the console, then through
 * `fan_out` to the buffers of the event-stream subscribers, so a console error that propagates
 * leaves the entry queued but not fanned out. A watchlist alert takes only the last of these
 * steps. Both kinds use `now_stamps`, which makes the two timestamp fields from a single clock
 * reading.
 */
#include "server/core_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "server/core_module.h"

namespace zv::server {

Timestamps now_stamps() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long usec = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a clock before 1970 gives a negative remainder: -1
  // microsecond becomes second -1 plus 999999 microseconds.
  if (usec < 0) {
    usec += 1000000;
    secs -= 1;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  char tod[16];
  std::strftime(tod, sizeof tod, "%H:%M:%S", &local);
  char iso[48];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string full = iso;
  if (usec != 0) {
    char frac[16];
    // Padded to six digits, so 42 microseconds read as .000042 and not as .42.
    std::snprintf(frac, sizeof frac, ".%06ld", usec);
    full += frac;
  }
  return {tod, full};
}

const char* level_mark(const std::string& level) {
  if (level == "success") return "+";
  if (level == "error") return "x";
  if (level == "warning") return "!";
  // Any level not named above, "info" included, gets this mark.
  return "i";
}

void fan_out(py::handle entry) {
  py::list snapshot = py::list(global("_sse_subscribers"));
  for (py::handle buffer : snapshot) {
    try {
      // Each buffer is handed the same entry object, so a consumer that modifies it in place may
      // change what the others see.
      buffer.attr("append")(entry);
    } catch (py::error_already_set&) {
      // One broken subscriber must not cost the others their entry.
    }
  }
}

namespace {

// The message as plain ASCII: UTF-8 bytes (lone surrogates as backslash escapes), each byte
// above 127 shown as "?". Every console can print this.
std::string ascii_fallback(py::handle message) {
  // A lone surrogate would make a plain UTF-8 encode raise again, inside the fallback itself.
  py::bytes raw = message.attr("encode")("utf-8", "backslashreplace");
  std::string bytes = raw;
  for (char& c : bytes) {
    if (static_cast<unsigned char>(c) > 127) c = '?';
  }
  return bytes;
}

void write_console(py::module_& sys, const std::string& head, py::handle message) {
  py::object out = sys.attr("stdout");
  if (out.is_none()) return;  // no console at all (a windowless interpreter)
  try {
    out.attr("write")(py::str(head) + py::str(message) + py::str("\n"));
    out.attr("flush")();
  } catch (py::error_already_set& e) {
    // Only an encoding failure is retried, in ASCII; other errors, such as a closed stream, go to
    // the caller.
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    out.attr("write")(head + ascii_fallback(message) + "\n");
    out.attr("flush")();
  }
}

void add_log(py::object message, const std::string& level) {
  Timestamps ts = now_stamps();
  py::dict entry;
  entry["timestamp"] = ts.time_of_day;
  entry["full_timestamp"] = ts.iso;
  entry["message"] = message;
  entry["level"] = level;
  py::object state = global("state");
  state.attr("log_queue").attr("append")(entry);
  auto sys = py::module_::import("sys");
  std::string head = "[" + ts.time_of_day + "] [" + level_mark(level) + "] ";
  // The console gets the message's text form, while the entry keeps the object as it was passed
  // in.
  write_console(sys, head, py::str(message));
  fan_out(entry);
}

void fire_watchlist_alert(py::object hit, py::object detection_id) {
  Timestamps ts = now_stamps();
  // Both keys are read first, so a hit without them fails before anything is sent.
  py::object plate = hit["plate"];
  py::object label = hit["label"];
  py::dict event;
  event["timestamp"] = ts.time_of_day;
  event["full_timestamp"] = ts.iso;
  event["message"] = "WATCHLIST ALERT: " + text_of(plate) + " [" + text_of(label) + "]";
  event["level"] = "alert";
  event["alert"] = hit;
  event["detection_id"] = detection_id;
  fan_out(event);
}

}  // namespace

void register_core_log(py::module_& m) {
  m.def("add_log", &add_log, py::arg("message"), py::arg("level") = "info",
        "Records one log entry: ring, console line and event-stream subscribers.");
  m.def("_fire_watchlist_alert", &fire_watchlist_alert, py::arg("hit"), py::arg("detection_id"),
        "Sends one watchlist alert event to every event-stream subscriber.");
}

}  // namespace zv::server

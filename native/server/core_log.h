#pragma once
// The server log: a ring of the newest entries, one console line per entry, and the fan-out of
// log entries and watchlist alerts to the live event-stream subscribers.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::server {

namespace py = pybind11;

struct Timestamps {
  std::string time_of_day;  // HH:MM:SS, local time
  std::string iso;          // local ISO 8601 date and time, microseconds unless zero
};
Timestamps now_stamps();

// The console mark of a log level.
const char* level_mark(const std::string& level);

// Appends `entry` to every subscriber buffer of a snapshot of _sse_subscribers; a buffer whose
// append fails is skipped.
void fan_out(py::handle entry);

}  // namespace zv::server

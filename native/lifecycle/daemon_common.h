#pragma once
// Small helpers of the lifecycle manager, shared by both halves of the module (the signalling
// and listing half may use them as they are; they belong to the start half).
//
// Every name of the module is reached through the module object at call time, so that a
// function a caller or a test replaces there is the one that runs. Printing goes through the
// host's print (tests and the console program see sys.stdout as it is at the time), and pauses
// and clocks go through the host's time module, so Ctrl+C interrupts a wait.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::daemon {

namespace py = pybind11;

// Records the name the module was imported under (called once while the module loads).
void set_module_name(std::string name);

// The module attribute `name`, looked up now.
py::object module_attr(const char* name);

// str(value) as UTF-8 text.
std::string text(const py::handle& value);

// print(line) / print(part, end="", flush=True).
void say(const std::string& line);
void say_part(const std::string& part);

// time.sleep(seconds) and time.monotonic().
void pause(double seconds);
double clock_now();

// True when `e` is an ordinary Exception (not KeyboardInterrupt, SystemExit, ...).
bool is_exception(const py::error_already_set& e);

// Truth value by the host's rules; errors propagate.
bool truthy(const py::handle& value);

// True when platform.system() is "Windows", asked at every call.
bool on_windows();

// GET `url` without a token and without any proxy, with `timeout` seconds for connecting and for
// each read; returns the body decoded as JSON. Any failure (connection, time-out, HTTP error
// status, undecodable body) raises.
py::object http_get_json(const std::string& url, double timeout);

// "http://" + host + ":" + port + "/api/health", both written as str() gives them.
std::string health_url(const py::handle& host, const py::handle& port);

// The health answer's member `key` when `answer` is a dict holding it, else None.
py::object member(const py::handle& answer, const char* key);

}  // namespace zv::daemon

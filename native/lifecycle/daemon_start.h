#pragma once
// Start, restart and upgrade of servers; the pid file and the launcher environment.
// Each function takes and returns Python objects as the module's surface shows them.

#include <pybind11/pybind11.h>

namespace zv::daemon {

namespace py = pybind11;

// Module set-up: the configuration functions, and UTF-8 console streams on Windows.
void setup_module(py::module_& m);

// The pid file and the launcher environment.
py::object get_pid_file();
py::object read_our_pid();
// The background server this configuration started, {"pid", "host", "port"}, while its
// process lives; None otherwise.
py::object recorded_server();
py::dict launcher_env();

// Start and restart.
py::object start_server(py::object host, py::object port, py::object daemon, py::object threads,
                        py::object config_path);
py::object restart_server(py::kwargs options);
bool start_foreground(py::object host, py::object port, py::object config);
bool start_daemon(py::object host, py::object port, py::object config_path, py::object threads);
py::object start_daemon_raw(py::object host, py::object port, py::object config_path);
bool wait_for_health(py::object host, py::object port, double timeout);

// Upgrade and versions.
bool upgrade_server(py::object host, py::object port, py::object pip_args);
py::object get_running_version();
py::object get_installed_version();
py::object query_version(py::object host, py::object port);

}  // namespace zv::daemon

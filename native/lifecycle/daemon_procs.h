#pragma once
// The process side of the lifecycle manager: what listens on which port, which listeners are
// servers of this system, the status of the configured server, the stop rules and the process
// signalling. Functions take and return host objects where the values cross to callers; every
// call between them goes through the module's attributes (see daemon_common.h).

#include <pybind11/pybind11.h>

#include <string>

namespace zv::daemon::procs {

namespace py = pybind11;

// Listening sockets and port owners.
py::list list_listening_ports();
py::list lsof_listeners();
py::object extract_pid_from_ss_line(const std::string& line);
py::object find_pid_on_port(const py::object& port, const py::object& host);
py::object port_for_pid(const py::object& pid, const py::object& host);
// The table entry (port, pid, address) whose socket answers a connection to host:port, or None.
py::object listener_for(const py::object& table, const py::object& port, const py::object& host);

// Identification, listing and status.
py::object query_health(const py::object& port, const py::object& host);
bool is_anpr_server(const py::object& port, const py::object& host);
py::list find_all_servers(const py::object& host);
std::string fmt_uptime(double seconds);
void print_server_table(const py::object& servers);
py::dict get_status();

// Stop rules.
bool stop_server(bool force, const py::object& target_port, const py::object& target_pid,
                 bool stop_all);
bool stop_all_servers(bool force);
bool stop_by_port(const py::object& port, bool force);
bool stop_by_pid(const py::object& pid, bool force);

// Signalling and liveness.
bool is_process_alive(const py::object& pid);
// Whether the process belongs to the user running this (same real uid); false when unknown.
bool is_own_process(const py::object& pid);
void kill_pid_with_signal(const py::object& pid, bool force);
void kill_pid(const py::object& pid);

}  // namespace zv::daemon::procs

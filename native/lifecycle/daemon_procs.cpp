// Python surface of the process side of the lifecycle manager: listening sockets and port
// owners, server identification, listing and status, the stop rules, and process signalling.

#include "lifecycle/daemon_procs.h"

#include "lifecycle/daemon_module.h"
#include "lifecycle/daemon_common.h"

namespace zv::daemon {

// Publishes the process functions under the Python names that the C++ code itself looks up when
// one of them calls another. Replacing a module attribute therefore changes what those callers
// run, and a name altered here fails at run time, not at compile time. Listing goes from the
// socket table through the ownership test to the health answer, while status starts from the
// configured or recorded address.
void register_procs(py::module_& m) {
  namespace p = procs;

  m.def("_list_listening_ports", &p::list_listening_ports,
        "Every listening TCP socket with its owner, as (port, pid, address), one per socket.");
  m.def("_lsof_listeners", &p::lsof_listeners,
        "(port, pid, address) entries read from lsof, in its order, duplicates kept.");
  // Digits after "pid=" are tried first, so "pid=812,fd=3" gives 812; otherwise the last field
  // counts up to its slash, as in "812/python".
  m.def("_extract_pid_from_ss_line", &p::extract_pid_from_ss_line, py::arg("line"),
        "The owning PID named in one line of ss or netstat, or None.");
  m.def("_find_pid_on_port", &p::find_pid_on_port, py::arg("port"),
        py::arg("host") = "127.0.0.1",
        "The PID whose socket answers a connection to host:port, or None.");
  m.def("_port_for_pid", &p::port_for_pid, py::arg("pid"), py::arg("host") = "127.0.0.1",
        "The first port on which `pid`'s socket answers connections to `host`, or None.");

  m.def("_query_health", &p::query_health, py::arg("port"), py::arg("host") = "127.0.0.1",
        "The decoded health answer of host:port, or None.");
  // Fetches the health answer itself, so replacing _query_health does not change this result.
  m.def("_is_anpr_server", &p::is_anpr_server, py::arg("port"), py::arg("host") = "127.0.0.1",
        "Whether the health answer on host:port names this system.");
  m.def("find_all_servers", &p::find_all_servers, py::arg("host") = "127.0.0.1",
        "Every running server of this system found among the machine's listeners.");
  // Minutes are rounded below one hour but cut off above it: 3700 gives "1h 1m", while 59.6 gives
  // "60s".
  m.def("_fmt_uptime", &p::fmt_uptime, py::arg("seconds"), "Uptime as a short text.");
  m.def("_print_server_table", &p::print_server_table, py::arg("servers"),
        "Print servers as a numbered table.");
  // Not a pure read: when no server runs, the pid file is removed unless its process lives without
  // holding the port.
  m.def("get_status", &p::get_status,
        "Whether the configured server runs: running, pid, host, port, url.");

  m.def("stop_server", &p::stop_server, py::arg("force") = false,
        py::arg("target_port") = py::none(), py::arg("target_pid") = py::none(),
        py::arg("stop_all") = false,
        "Stop every server, the one on a port, one process, or the configured server.");
  m.def("_stop_all_servers", &p::stop_all_servers, py::arg("force") = false);
  m.def("_stop_by_port", &p::stop_by_port, py::arg("port"), py::arg("force") = false);
  m.def("_stop_by_pid", &p::stop_by_pid, py::arg("pid"), py::arg("force") = false);

  m.def("_is_process_alive", &p::is_process_alive, py::arg("pid"),
        "Whether a process with this PID exists (as far as this user can tell).");
  m.def("_is_own_process", &p::is_own_process, py::arg("pid"),
        "Whether the process belongs to the current user (same uid), even when that is root.");
  // On POSIX a forced kill still waits, up to 10 tests 0.5 s apart.
  m.def("_kill_pid_with_signal", &p::kill_pid_with_signal, py::arg("pid"),
        py::arg("force") = false,
        "Ask the process to end, wait up to 5 s, then kill it; `force` kills at once.");
  m.def("_kill_pid", &p::kill_pid, py::arg("pid"),
        "Ask the process to end, wait up to 3 s, then kill it. None does nothing.");
}

}  // namespace zv::daemon

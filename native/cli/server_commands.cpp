// `zv-anpr server <command>`: help, binding of the lifecycle manager, dispatch, and the thin
// lifecycle branches (start, stop, restart, upgrade, list).

#include "cli/server_commands.h"

#include <string>

#include "cli/cli_module.h"

namespace zv::cli {

namespace server {

namespace {

// Runs one `server` subcommand from a parsed argument object and exposes the group's functions to
// Python. A missing subcommand prints the help; otherwise the lifecycle names are bound into a
// Bound first, and a chain of string comparisons then picks the branch. Lifecycle branches call
// the Python manager with keyword arguments, while detect, health, mmc and region go through
// module attributes. Both kinds pass their result to check, which turns Python False into exit
// status 1.
constexpr const char* kDaemonModule = "zentrova_anpr.zentrova_anpr_server_daemon";
constexpr const char* kConfigModule = "zentrova_anpr.zentrova_anpr_server_config";

// Resolves the whole set before any branch runs, so one name that cannot be imported stops every
// subcommand, including those that never use the Bound.
Bound bind_lifecycle() {
  Bound b;
  b.start_server = import_from(kDaemonModule, "start_server");
  b.stop_server = import_from(kDaemonModule, "stop_server");
  b.restart_server = import_from(kDaemonModule, "restart_server");
  b.get_status = import_from(kDaemonModule, "get_status");
  b.upgrade_server = import_from(kDaemonModule, "upgrade_server");
  b.get_installed_version = import_from(kDaemonModule, "get_installed_version");
  b.find_all_servers = import_from(kDaemonModule, "find_all_servers");
  b.print_server_table = import_from(kDaemonModule, "_print_server_table");
  b.get_config_dir = import_from(kConfigModule, "get_config_dir");
  return b;
}

// A --host made only of digits is a port typed in the wrong place.
bool host_is_port(const py::object& host) {
  if (host.is_none()) return false;
  py::object stripped = py::str(host).attr("strip")();
  return truthy(stripped) && truthy(stripped.attr("isdigit")());
}

// The repr form makes stray spaces and control characters in the typed value visible in the error
// line.
py::object quoted(const py::object& host) { return py::repr(py::str(host)); }

void refuse_start_host(const py::object& host) {
  say_err("\n\u2717 Invalid --host value: ", quoted(host));
  say_err("   '", host, "' looks like a port number, not a hostname.");
  say_err("   Did you mean: zv-anpr server start --port ", host, " ?");
  say_err("   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10");
  fail();
}

void refuse_host(const py::object& host) {
  say_err("\n\u2717 Invalid --host: ", quoted(host), ". Did you mean --port ", host, "?");
  fail();
}

// The lifecycle manager and the API commands report a failure by the value false (their lines
// are printed already); the run then ends with status 1.
void check(const py::object& result) {
  // Compares identity with the False singleton, not truthiness, so a function that returns None or
  // 0 still counts as successful.
  if (result.ptr() == Py_False) fail();
}

// Looks the command up by name at call time. The bindings registered below convert the C++ bool to
// Python True or False, which is the object check compares against.
void call_command(const char* name, const py::object& args) { check(module_attr(name)(args)); }

}  // namespace

void cmd_server(const py::object& args) {
  py::object sub = attr_or(args, "server_command", py::none());
  // Handled before binding, so the help text still prints when the server dependencies cannot be
  // imported.
  if (!truthy(sub)) {
    say(module_attr("_SERVER_HELP"));
    return;
  }

  Bound b;
  try {
    b = bind_lifecycle();
  } catch (py::error_already_set& e) {
    // Only import failures get the install hint; any other exception raised while the modules load
    // propagates unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    say_err("Error: Server dependencies not installed: ", error_text(e));
    say_err("Install with: pip install zentrova-anpr");
    // Does not return, so past this block every member of b is bound.
    fail();
  }

  if (!py::isinstance<py::str>(sub)) return;
  const std::string cmd = sub.cast<std::string>();
  py::object none = py::none();

  if (cmd == "start") {
    // Read directly rather than through attr_or: the argument object must carry host, port,
    // daemon, threads and config, or AttributeError is raised.
    py::object host = args.attr("host");
    if (host_is_port(host)) return refuse_start_host(host);
    check(b.start_server(py::arg("host") = host, py::arg("port") = args.attr("port"),
                   py::arg("daemon") = args.attr("daemon"),
                   py::arg("threads") = args.attr("threads"),
                   py::arg("config_path") = args.attr("config")));
  } else if (cmd == "token") {
    server_token(args);
  } else if (cmd == "stop") {
    // Only force is mandatory here; an absent target becomes None and an absent stop_all becomes
    // False.
    check(b.stop_server(py::arg("force") = args.attr("force"),
                  py::arg("target_port") = attr_or(args, "target_port", none),
                  py::arg("target_pid") = attr_or(args, "target_pid", none),
                  py::arg("stop_all") = attr_or(args, "stop_all", py::bool_(false))));
  } else if (cmd == "restart") {
    py::object host = args.attr("host");
    if (host_is_port(host)) return refuse_host(host);
    check(b.restart_server(py::arg("host") = host, py::arg("port") = args.attr("port"),
                           py::arg("threads") = args.attr("threads")));
  } else if (cmd == "upgrade") {
    // An absent host becomes None, which host_is_port accepts as not a port, so a plain upgrade
    // passes through.
    py::object host = attr_or(args, "host", none);
    if (host_is_port(host)) return refuse_host(host);
    check(b.upgrade_server(py::arg("host") = host, py::arg("port") = attr_or(args, "port", none),
                           py::arg("pip_args") = attr_or(args, "pip_args", none)));
  } else if (cmd == "status") {
    server_status(args, b);
  } else if (cmd == "list") {
    // Finding no servers is a normal outcome: the message goes to standard output and the exit
    // status stays 0.
    py::object servers = b.find_all_servers();
    if (truthy(servers)) {
      b.print_server_table(servers);
    } else {
      say("\nNo ANPR servers running.");
    }
  } else if (cmd == "detect") {
    call_command("cmd_server_detect", args);
  } else if (cmd == "health") {
    call_command("cmd_server_health", args);
  } else if (cmd == "mmc") {
    call_command("cmd_server_mmc", args);
  } else if (cmd == "region") {
    call_command("cmd_server_region", args);
  } else if (cmd == "logs") {
    server_logs(args, b);
  }
}

}  // namespace server

// The names bound here must stay in step with the strings given to call_command.
void register_server_commands(py::module_& m) {
  using namespace pybind11::literals;
  m.def(
      "cmd_server", [](py::object args) { server::cmd_server(args); }, "args"_a,
      "Run one `zv-anpr server <command>`.");
  m.def(
      "cmd_server_detect", [](py::object args) { return server::cmd_server_detect(args); },
      "args"_a,
      "Send image files to a running server and print the plates it read; False when any "
      "image failed.");
  m.def(
      "cmd_server_health", [](py::object args) { return server::cmd_server_health(args); },
      "args"_a, "Print the health report of a running server; False when it failed.");
  m.def(
      "cmd_server_mmc", [](py::object args) { return server::cmd_server_mmc(args); }, "args"_a,
      "Print the vehicle-attribute status of a running server; False when it failed.");
  m.def(
      "cmd_server_region", [](py::object args) { return server::cmd_server_region(args); },
      "args"_a, "Show or change the default region of a running server; False when it failed.");
  m.def(
      "_server_base_url", [](py::object args) { return server::server_base_url(args); }, "args"_a);
  // The default method suits plain reads. Non-empty files force a multipart POST whatever method
  // says, but data alone is sent, as JSON, only with POST or PUT; data passed with the default GET
  // is left out of the request. The timeout is in seconds.
  m.def(
      "_server_api",
      [](py::object url, py::object method, py::object data, py::object files, py::object timeout) {
        return server::server_api(url, method, data, files, timeout);
      },
      "url"_a, "method"_a = "GET", "data"_a = py::none(), "files"_a = py::none(),
      "timeout"_a = 30);
}

}  // namespace zv::cli

// Life of a runner: attach to a running server, or start and own a llama-server child in a
// session of its own, wait for its health check, and stop it (SIGTERM to the group, then
// SIGKILL).

#include <string>

#include "vehicle/local.h"
#include "vehicle/pycall.h"

namespace zv::vehicle::local {

// Manages a runner from construction to shutdown. With a server address, the initialiser just
// records it; otherwise it resolves the model files, picks a port, finds the program, spawns it
// and waits until the health check answers. The shared state is on the Python object: `_proc` is
// the child or None, `_owns` says whether closing may stop it, and `server_url` is where requests
// go. Closing can be repeated, because it resets `_proc` once the child has ended.
py::module_ module() { return py::module_::import(kModuleName); }

py::object constant(const char* name) { return module().attr(name); }

namespace {

py::object to_int(const py::object& v) { return py::module_::import("builtins").attr("int")(v); }

py::object to_float(const py::object& v) {
  return py::module_::import("builtins").attr("float")(v);
}

// Sends `sig` to the child's process group; when the group cannot be reached (gone, or not
// ours), falls back to the child itself through `fallback` ("terminate" or "kill").
void signal_group(const py::object& proc, const char* sig, const char* fallback) {
  py::module_ os = py::module_::import("os");
  py::module_ signal = py::module_::import("signal");
  try {
    // The child is started in its own session and so leads its own process group; signalling that
    // group also reaches processes it has started.
    py::object pgid = os.attr("getpgid")(proc.attr("pid"));
    os.attr("killpg")(pgid, signal.attr(sig));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ProcessLookupError) && !e.matches(PyExc_PermissionError)) throw;
    proc.attr(fallback)();
  }
}

}  // namespace

int free_port() {
  py::module_ socket = py::module_::import("socket");
  py::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  int port = 0;
  try {
    // Port 0 asks the system to pick an unused port. The number is read while the socket is still
    // bound, and the socket is closed before returning so that the child can bind it.
    s.attr("bind")(py::make_tuple("127.0.0.1", 0));
    port = py::tuple(s.attr("getsockname")())[1].cast<int>();
  } catch (...) {
    s.attr("close")();
    throw;
  }
  s.attr("close")();
  return port;
}

py::object direct_opener() {
  py::module_ ur = py::module_::import("urllib.request");
  // An empty proxy table overrides proxy settings from the environment, so health checks go
  // straight to the server.
  return ur.attr("build_opener")(ur.attr("ProxyHandler")(py::dict()));
}

void runner_init(py::object self, py::object model_path, py::object mmproj_path,
                 py::object server_url, py::object server_bin, py::object n_gpu_layers,
                 py::object ctx, py::object host, py::object port, py::object startup_timeout,
                 py::object mmc_expand, py::object target_long, py::object max_new_tokens,
                 py::object jpeg_quality, py::object sha256_llm, py::object sha256_mmproj,
                 py::object hf_endpoint, py::object allow_download) {
  py::module_ builtins = py::module_::import("builtins");
  py::module_ m = module();
  // `_proc` and `_owns` are set before the steps that download or start something, so a close
  // after an early failure finds consistent values.
  self.attr("_proc") = py::none();
  self.attr("_owns") = py::bool_(server_url.is_none());
  self.attr("_prompt") = m.attr("_PROMPT");
  // Stores the expansion in whole tenths: 12.0 gives 120 and 12.34 gives 123. Python rounds halves
  // to even, so 1.25 gives 12.
  self.attr("_expand10") =
      to_int(builtins.attr("round")(to_float(mmc_expand) * py::float_(10.0)));
  self.attr("_target_long") = to_int(target_long);
  self.attr("_max_tok") = to_int(max_new_tokens);
  self.attr("_jpeg_q") = to_int(jpeg_quality);

  if (!server_url.is_none()) {
    // Trailing slashes go, so that appending "/health" yields a single slash.
    self.attr("server_url") = py::str(server_url).attr("rstrip")("/");
  } else {
    py::object allow = py::bool_(truthy(allow_download));
    // An empty path counts as not given, like None, and leads to the lookup or download.
    py::object llm = truthy(model_path)
                         ? model_path
                         : m.attr("_resolve_file")(m.attr("_LLM_FILE"), sha256_llm, hf_endpoint, allow);
    py::object mmproj =
        truthy(mmproj_path)
            ? mmproj_path
            : m.attr("_resolve_file")(m.attr("_MMPROJ_FILE"), sha256_mmproj, hf_endpoint, allow);
    // Port 0 is false as well, so it also means "pick a free one".
    py::object chosen = truthy(port) ? port : m.attr("_free_port")();
    if (!is_whole_number(chosen)) raise_type("port", "int", chosen);
    self.attr("port") = chosen;
    self.attr("server_url") = py::str("http://{}:{}").format(host, chosen);
    py::object program = m.attr("_find_server_bin")(server_bin);
    try {
      self.attr("_spawn")(program, llm, mmproj, to_int(n_gpu_layers), to_int(ctx), host, chosen,
                          to_float(startup_timeout));
    } catch (...) {
      // The instance is discarded: no child it started may outlive it.
      try {
        // Calls the native close directly and drops its errors, so the caller sees the original
        // failure. After a readiness timeout the child has already been closed, and this does
        // nothing.
        runner_close(self);
      } catch (...) {
      }
      throw;
    }
  }
  // Reached only after a successful start. The registered bound method holds a reference to the
  // runner, so the object lives until interpreter exit unless unregistered; `close` or a `with`
  // block stops the child sooner.
  py::module_::import("atexit").attr("register")(self.attr("close"));
}

void runner_spawn(py::object self, py::object server_bin, py::object llm, py::object mmproj,
                  py::object ngl, py::object ctx, py::object host, py::object port,
                  py::object timeout) {
  py::module_ os = py::module_::import("os");
  py::module_ shutil = py::module_::import("shutil");
  py::module_ subprocess = py::module_::import("subprocess");
  // Accepts an existing path or a bare name found on PATH; the second test is what lets the
  // fallback name "llama-server" through.
  if (!truthy(os.attr("path").attr("exists")(server_bin)) &&
      shutil.attr("which")(server_bin).is_none()) {
    raise_exc(PyExc_FileNotFoundError, "llama-server not found: " + to_text(server_bin));
  }
  py::list argv;
  argv.append(server_bin);
  argv.append("-m");
  argv.append(py::str(llm));
  argv.append("--mmproj");
  argv.append(py::str(mmproj));
  argv.append("-ngl");
  argv.append(py::str(ngl));
  argv.append("-c");
  argv.append(py::str(ctx));
  argv.append("--host");
  argv.append(host);
  argv.append("--port");
  argv.append(py::str(port));
  argv.append("--parallel");
  // llama-server divides its context among parallel slots; with one slot, a request can use the
  // full `ctx`.
  argv.append("1");
  py::object devnull = subprocess.attr("DEVNULL");
  // The handle is stored before waiting, so a failed start can still be stopped. Output is
  // discarded because an unread pipe would fill up and block the child.
  self.attr("_proc") =
      subprocess.attr("Popen")(argv, py::arg("stdout") = devnull, py::arg("stderr") = devnull,
                               py::arg("start_new_session") = true);
  self.attr("_wait_ready")(timeout);
}

void runner_wait_ready(py::object self, py::object timeout) {
  py::module_ time = py::module_::import("time");
  py::module_ ue = py::module_::import("urllib.error");
  py::object http_exception = py::module_::import("http.client").attr("HTTPException");
  double deadline = wall_seconds() + timeout.cast<double>();
  py::object url = py::object(self.attr("server_url")) + py::str("/health");
  py::object opener = direct_opener();
  // A timeout of zero or less normally skips the loop and ends in TimeoutError. An attempt begun
  // just before the deadline may finish after it.
  while (wall_seconds() < deadline) {
    py::object proc = py::getattr(self, "_proc", py::none());
    // `poll` gives None while the child runs. An exit code ends the wait at once instead of using
    // up the timeout.
    if (!proc.is_none() && !proc.attr("poll")().is_none()) {
      throw std::runtime_error("llama-server exited early (code " +
                               to_text(proc.attr("returncode")) + ")");
    }
    try {
      py::object resp = opener.attr("open")(url, py::arg("timeout") = 2);
      int status = resp.attr("status").cast<int>();
      resp.attr("close")();
      if (status == 200) return;
    } catch (py::error_already_set& e) {
      // A non-success reply such as 503 during model loading arrives as HTTPError, a kind of
      // URLError, so it is retried like a refused connection.
      if (!e.matches(ue.attr("URLError")) && !e.matches(PyExc_OSError) &&
          !e.matches(http_exception)) {
        throw;
      }
    }
    time.attr("sleep")(0.5);
  }
  self.attr("close")();
  raise_exc(PyExc_TimeoutError,
            py::str("llama-server not ready within {}s").format(timeout).cast<std::string>());
}

void runner_close(py::object self) {
  // The defaults cover an instance whose initialiser stopped before setting these attributes.
  py::object proc = py::getattr(self, "_proc", py::none());
  py::object owns = py::getattr(self, "_owns", py::bool_(false));
  // A server that was merely attached to is left running.
  if (proc.is_none() || !truthy(owns)) {
    self.attr("_proc") = py::none();
    return;
  }
  if (proc.attr("poll")().is_none()) {
    py::object expired = py::module_::import("subprocess").attr("TimeoutExpired");
    signal_group(proc, "SIGTERM", "terminate");
    try {
      // Gives the child 15 seconds to end by itself before SIGKILL. The second wait collects its
      // exit status; if that one times out too, the error propagates and `_proc` stays set, so a
      // later close can try again.
      proc.attr("wait")(py::arg("timeout") = 15);
    } catch (py::error_already_set& e) {
      if (!e.matches(expired)) throw;
      signal_group(proc, "SIGKILL", "kill");
      proc.attr("wait")(py::arg("timeout") = 5);
    }
  }
  self.attr("_proc") = py::none();
}

}  // namespace zv::vehicle::local

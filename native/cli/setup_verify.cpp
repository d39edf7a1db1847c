// Checks of a freshly switched ONNX Runtime build. Each runs in a fresh child interpreter:
// the build in this process was imported before the switch and says nothing about the new one.

#include <string>

#include "cli/setup_commands.h"
#include "cli/setup_support.h"

namespace zv::cli::setup {

namespace {

// The tag marks the result line, so that other text printed while importing is not taken for JSON.
constexpr const char* kProvidersProgram =
    "import json, onnxruntime as o; "
    "print('PROVIDERS_JSON:' + json.dumps(list(o.get_available_providers())))";
// The child prints the function's answer as JSON; a falsy value such as null means that no problem
// was found.
constexpr const char* kCudaProgram =
    "import json; from zentrova_anpr.utils import cuda_runtime_problem; "
    "print('CUDA_PROBLEM:' + json.dumps(cuda_runtime_problem()))";

// Both tags must match the literals in the programs above, or `last_tagged` finds no line and
// returns its fallback.
constexpr const char* kProvidersTag = "PROVIDERS_JSON:";
constexpr const char* kCudaTag = "CUDA_PROBLEM:";

// The JSON value of the last output line that begins with `tag`; `fallback` when none does.
// A line whose rest is not JSON raises.
py::object last_tagged(const py::str& out, const char* tag, py::object fallback) {
  py::object loads = py::module_::import("json").attr("loads");
  // Length in bytes, used below as a character index; the two agree because the tags are ASCII.
  // "PROVIDERS_JSON:" gives 15, so parsing starts at the sixteenth character.
  const py::ssize_t skip = static_cast<py::ssize_t>(std::char_traits<char>::length(tag));
  py::object value = std::move(fallback);
  py::list lines = out.attr("splitlines")();
  for (py::handle line : lines) {
    if (truthy(line.attr("startswith")(tag))) {
      // No break: a later tagged line replaces an earlier one. A JSON null also replaces the
      // fallback, with None.
      value = loads(line[py::slice(skip, PY_SSIZE_T_MAX, 1)]);
    }
  }
  return value;
}

bool is_cuda(const std::string& target) { return target == "cuda" || target == "gpu"; }

// A target that is neither CUDA nor "directml" is checked against the CPU provider, unknown names
// included.
const char* expected_provider(const std::string& target) {
  if (is_cuda(target)) return "CUDAExecutionProvider";
  if (target == "directml") return "DmlExecutionProvider";
  return "CPUExecutionProvider";
}

py::str joined(const py::object& providers) {
  py::list names;
  for (py::handle p : providers) names.append(py::str(p));
  return py::str(", ").attr("join")(names);
}

bool contains(const py::object& seq, const char* item) {
  int r = PySequence_Contains(seq.ptr(), py::str(item).ptr());
  // -1 means the comparison raised; the pending Python error has to be thrown on, not read as
  // "absent".
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

bool import_ok() {
  ChildResult done = run_python(kOrtImportProgram);
  if (done.returncode != 0) {
    // Standard error is preferred because a Python traceback ends with the exception's type and
    // message, the line kept below. Standard output is used only when standard error is empty.
    py::str chosen = truthy(done.err) ? done.err : done.out;
    py::str line = head(last_line(stripped(chosen)), 160);
    if (truthy(line)) {
      say(Text() << "  \u2717 " << line);
    } else {
      say(Text() << "  \u2717 onnxruntime does not import (exit status " << done.returncode
                 << ")");
    }
    return false;
  }
  say(Text() << "  \u2713 onnxruntime " << stripped(done.out) << " imports OK");
  return true;
}

void verify_provider(py::object target_obj) {
  const std::string target = py::str(target_obj).cast<std::string>();
  say("\n\U0001f50d Verifying...");

  ChildResult listing = run_python(kProvidersProgram);
  // The exit status is not consulted: a child that failed before printing leaves no tagged line,
  // and the empty list leads to the error branch below.
  py::object providers = last_tagged(listing.out, kProvidersTag, py::list());
  if (!truthy(providers)) {
    say("\u2717 Cannot read providers after install");
    py::str err = stripped(listing.err);
    if (truthy(err)) say(Text() << "   " << head(last_line(err), 160));
    return;
  }

  const char* expected = expected_provider(target);
  const bool offered = contains(providers, expected);
  // None stays for targets other than CUDA and counts as no problem.
  py::object problem = py::none();
  // A listed provider only shows that the build includes CUDA, so a second child checks whether it
  // can start. This is skipped when the provider is not offered, as the answer is already no.
  if (is_cuda(target) && offered) {
    ChildResult cuda = run_python(kCudaProgram);
    // The fallback is a non-empty text, so a child that dies without an answer counts as a problem
    // and not as success.
    problem = last_tagged(cuda.out, kCudaTag, py::str("could not check whether CUDA starts"));
  }

  // Must come before the plain `offered` branch, which would otherwise announce a CUDA that cannot
  // start as ready.
  if (offered && truthy(problem)) {
    say(Text() << kWarn << "  onnxruntime-gpu is installed, but CUDA cannot start:");
    say(Text() << "   " << head(py::str(problem), 200));
    say("   Models would run on the CPU. Possible causes:");
    say("   \u2022 the NVIDIA libraries are missing: pip install 'onnxruntime-gpu[cuda,cudnn]'");
    say("   \u2022 the NVIDIA driver is older than this onnxruntime-gpu needs (check: nvidia-smi)");
  } else if (offered) {
    say(Text() << "\u2705 " << expected << " is available!");
    say(Text() << "   Providers: " << joined(providers));
    if (is_cuda(target)) say("   GPU ready: onnxruntime starts CUDA");
  } else {
    say(Text() << kWarn << "  " << expected << " not found in providers: " << joined(providers));
    if (is_cuda(target)) {
      say("   Possible causes:");
      say("   \u2022 onnxruntime-gpu is not installed: pip install 'onnxruntime-gpu[cuda,cudnn]'");
      say("   \u2022 the NVIDIA driver is missing or too old");
      say("   Check: nvidia-smi");
    }
  }

  // "gpu" is shown as "cuda"; other targets keep their own name. The pointer may refer into
  // `target`, which lives until the function returns.
  const char* hint = is_cuda(target) ? "cuda" : target.c_str();
  say(Text() << "\n\u2705 Done. Use --backend " << hint << " to enable:");
  say(Text() << "   zv-anpr photo.jpg --backend " << hint);
  say("   zv-anpr server start  (set backend in server_config.yaml)");
}

}  // namespace zv::cli::setup

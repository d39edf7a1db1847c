// The llama-server program: lookup, and installation of a prebuilt release whose archive is
// checked (published digest, plain tag, members inside the release directory) before anything
// in it runs.

#include <regex>
#include <string>
#include <vector>

#include "vehicle/local.h"
#include "vehicle/pycall.h"

namespace zv::vehicle::local {

namespace {

// Locates a llama-server program or installs one. Lookup tries the explicit path, the environment,
// the marker file and then PATH. Installation first tries to reuse what lookup finds; otherwise it
// works through a list of variants, and for each one chooses the asset, fetches and unpacks it if
// needed, finds the program in the tree and runs it. The marker is written only after that run
// succeeds, and it is what connects an installation to later lookups. A variant's failure is
// recorded and the next one tried, so an exception listing the reasons appears when none is left.
constexpr const char* kProgram = "llama-server";

py::module_ os() { return py::module_::import("os"); }
py::module_ os_path() { return py::module_::import("os.path"); }

// Letters, digits, ".", "_" and "-", and no "..": safe inside a file name and an address.
bool plain_name(const std::string& s) {
  // The whole string has to match, so "b5000" passes while an empty string, "a/b" and "1..2" fail.
  // The static keeps the pattern compiled between calls.
  static const std::regex re("[A-Za-z0-9._-]+");
  return std::regex_match(s, re) && s.find("..") == std::string::npos;
}

py::object get_url(const py::object& url, int timeout) {
  py::module_ ur = py::module_::import("urllib.request");
  py::dict headers;
  headers["User-Agent"] = "zentrova-anpr";
  py::object req = ur.attr("Request")(url, py::arg("headers") = headers);
  // Hands back an open response; closing it is the caller's job.
  return ur.attr("urlopen")(req, py::arg("timeout") = timeout);
}

py::object read_json_url(const py::object& url, int timeout) {
  py::object resp = get_url(url, timeout);
  py::object raw = zv::py::read_then_close(resp);
  return py::module_::import("json").attr("loads")(raw.attr("decode")("utf-8"));
}

void remove_quietly(const py::object& path) {
  try {
    // Ignores file system errors such as a file that is already gone, since this runs during
    // cleanup where another error may be in flight.
    os().attr("remove")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Refuses the whole archive when one member would land outside `dest` (absolute name, "..",
// a link pointing out, a device): nothing is unpacked then.
void check_tar(const py::object& tf, const py::object& dest) {
  // The filter is used purely as a test: it raises for a refused member, and its returned copy is
  // discarded. Going through the full member list first is what makes the refusal cover the
  // archive as a whole.
  py::object data_filter = py::module_::import("tarfile").attr("data_filter");
  for (py::handle member : tf.attr("getmembers")()) {
    // The "data" filter would quietly re-root an absolute name; such a member is refused.
    std::string name = member.attr("name").cast<std::string>();
    // Catches names such as "/usr/x", "\x" and "C:x", whichever system this runs on.
    if (!name.empty() && (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'))) {
      throw std::runtime_error("unsafe archive member: absolute name " + name);
    }
    data_filter(member, dest);
  }
}

void check_zip(const py::object& zf) {
  for (py::handle info : zf.attr("infolist")()) {
    std::string name = info.attr("filename").cast<std::string>();
    std::string norm = name;
    for (auto& ch : norm) {
      // Backslashes are treated as separators, so "a\..\b" is examined as "a/../b".
      if (ch == '\\') ch = '/';
    }
    bool bad = norm.empty() || norm[0] == '/' ||
               (norm.size() > 1 && norm[1] == ':');  // drive-letter names
    std::size_t start = 0;
    // Compares whole path components. For "a/../b" the pieces are "a" and then "..", which is
    // refused; "a..b" is a single piece and passes.
    while (!bad && start <= norm.size()) {
      std::size_t end = norm.find('/', start);
      if (end == std::string::npos) end = norm.size();
      if (norm.compare(start, end - start, "..") == 0 && end - start == 2) bad = true;
      start = end + 1;
    }
    // Unix mode bits in the upper half of external_attr: refuse symbolic links.
    unsigned long attr = info.attr("external_attr").cast<unsigned long>();
    // Masking leaves the file type: mode 0120777 gives 0120000, a symbolic link, while a regular
    // file's 0100644 gives 0100000.
    if (((attr >> 16) & 0170000UL) == 0120000UL) bad = true;
    if (bad) throw std::runtime_error("unsafe archive member: " + name);
  }
}

}  // namespace

py::object find_server_bin(py::object override_path) {
  // An explicit path is returned without an existence test; runner_spawn performs that test before
  // starting it.
  if (truthy(override_path)) return override_path;
  py::module_ path = os_path();
  py::object env = os().attr("environ").attr("get")("ZENTROVA_LLAMA_SERVER");
  // A variable naming a path that does not exist is passed over, and the search continues.
  if (!env.is_none() && truthy(env) && truthy(path.attr("exists")(env))) return env;
  try {
    py::object marker = constant("_BIN_MARKER");
    if (truthy(path.attr("exists")(marker))) {
      py::object recorded = zv::py::read_file(marker).attr("strip")();
      // The recorded program may have been deleted since the marker was written, so its existence
      // is tested again.
      if (truthy(recorded) && truthy(path.attr("exists")(recorded))) return recorded;
    }
  } catch (py::error_already_set& e) {
    // An unreadable marker counts as no marker; interrupts still pass through.
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object found = py::module_::import("shutil").attr("which")(kProgram);
  if (!found.is_none()) return found;
  // The bare name stands for "nothing found". download_server_bin compares against it, and
  // runner_spawn turns it into a FileNotFoundError if PATH has no such program.
  return py::str(kProgram);
}

py::tuple os_arch() {
  py::module_ platform = py::module_::import("platform");
  py::object s = platform.attr("system")().attr("lower")();
  std::string machine = platform.attr("machine")().attr("lower")().cast<std::string>();
  std::string arch = machine;
  // Maps machine names to the spelling used in asset names: "AMD64" is lowered to "amd64" and
  // becomes "x64". Other machines keep their lowered name.
  if (machine == "x86_64" || machine == "amd64") arch = "x64";
  if (machine == "arm64" || machine == "aarch64") arch = "arm64";
  return py::make_tuple(s, py::str(arch));
}

bool gpu_present() {
  // Looks for the NVIDIA tool on PATH without running it, so a graphics card from another maker
  // gives false.
  return !py::module_::import("shutil").attr("which")("nvidia-smi").is_none();
}

py::tuple llama_asset(py::object tag, py::object s, py::object arch, py::object variant) {
  std::string t = to_text(tag);
  std::string a = to_text(arch);
  std::string sys = to_text(s);
  std::string v = to_text(variant);
  // The result is (asset name, note). None as the asset means that there is nothing to download,
  // and the note then gives the reason.
  auto pair = [](py::object asset, const std::string& note) {
    return py::make_tuple(asset, py::str(note));
  };
  if (sys == "linux") {
    if (v == "cuda") {
      return pair(py::none(),
                  "no prebuilt CUDA build for Linux \xe2\x80\x94 build llama.cpp from source for "
                  "CUDA speed");
    }
    // For tag "b5000" on x64 this gives "llama-b5000-bin-ubuntu-vulkan-x64.tar.gz". Linux variants
    // other than "cuda" and "vulkan" get the plain build below.
    if (v == "vulkan") return pair(py::str("llama-" + t + "-bin-ubuntu-vulkan-" + a + ".tar.gz"), "");
    return pair(py::str("llama-" + t + "-bin-ubuntu-" + a + ".tar.gz"), "");
  }
  // The variant plays no part on macOS; one archive per architecture is used.
  if (sys == "darwin") return pair(py::str("llama-" + t + "-bin-macos-" + a + ".tar.gz"), "");
  if (sys == "windows") {
    if (v == "cuda") {
      return pair(py::str("llama-" + t + "-bin-win-cuda-13.3-" + a + ".zip"),
                  "may also need cudart-llama-bin-win-cuda-*.zip on PATH");
    }
    return pair(py::str("llama-" + t + "-bin-win-cpu-" + a + ".zip"), "");
  }
  return pair(py::none(), "unsupported platform " + sys + "/" + a);
}

py::object resolve_latest_llama_tag() {
  return read_json_url(constant("_LLAMA_API_LATEST"), 30)[py::str("tag_name")];
}

// Published SHA-256 digests of the release's assets by asset name (the release metadata lists
// them as "sha256:<hex>"), or None when the metadata cannot be read.
py::object llama_release_digests(py::object tag) {
  try {
    std::string latest = py::str(constant("_LLAMA_API_LATEST")).cast<std::string>();
    const std::string suffix = "/latest";
    // Turns the "latest" address into the base for one tag: ".../releases/latest" becomes
    // ".../releases", to which "/tags/b5000" is added.
    if (latest.size() >= suffix.size() &&
        latest.compare(latest.size() - suffix.size(), suffix.size(), suffix) == 0) {
      latest.resize(latest.size() - suffix.size());
    }
    py::object meta = read_json_url(py::str(latest + "/tags/" + to_text(tag)), 30);
    py::dict out;
    for (py::handle asset : meta.attr("get")("assets", py::list())) {
      py::object digest = asset.attr("get")("digest");
      if (digest.is_none()) continue;
      std::string d = to_text(digest);
      // Entries with another digest algorithm are left out, so the caller treats those assets as
      // having no published digest.
      if (d.rfind("sha256:", 0) != 0) continue;
      // `substr(7)` drops "sha256:". Lower case matches the form that `hexdigest` produces.
      out[asset.attr("get")("name")] = py::str(d.substr(7)).attr("lower")();
    }
    return out;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // None says the metadata could not be read, while an empty dict says it listed no usable
    // digests. The installer handles both as "no digest".
    return py::none();
  }
}

void download_extract(py::object url, py::object dest_dir, py::object sha256) {
  py::module_ path = os_path();
  py::object u = py::str(url);
  py::object dest = py::str(dest_dir);
  // Must be read before `makedirs`; it decides whether a failure may remove the directory again.
  bool existed = truthy(path.attr("isdir")(dest));
  os().attr("makedirs")(dest, py::arg("exist_ok") = true);
  // The name comes from the path part of the address alone, so "/b5000/x.zip?y=1" gives "x.zip".
  std::string name = to_text(py::module_::import("posixpath").attr("basename")(
      py::module_::import("urllib.parse").attr("urlsplit")(u).attr("path")));
  if (name.empty() || name == "." || name == "..") throw std::runtime_error("no archive name in " + to_text(u));
  py::object archive = path.attr("join")(dest, name);
  py::object partial = archive + py::str(".part");

  // Stream to a temporary name, hashing on the way; the archive takes its name when complete.
  py::object hasher = py::module_::import("hashlib").attr("sha256")();
  // The 600 seconds limit individual blocking network operations, not the whole transfer.
  py::object resp = get_url(u, 600);
  try {
    if (!stream_to_file(resp, partial, hasher)) {
      throw std::runtime_error("incomplete download of " + name);
    }
  } catch (...) {
    resp.attr("close")();
    remove_quietly(partial);
    // A release directory this call created stays only when something is in it, so a broken
    // transfer is fetched again next time instead of being taken for an unpacked release.
    if (!existed) {
      try {
        // `rmdir` refuses a directory that is not empty, so contents already there survive.
        os().attr("rmdir")(dest);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
      }
    }
    throw;
  }
  resp.attr("close")();
  // Both names are in the same directory, so this is a rename that also replaces an archive left
  // by an earlier run.
  os().attr("replace")(partial, archive);

  // Ends by throwing, so nothing after a call to it runs. It deletes the archive, and the
  // directory too if this call created it and it is empty.
  auto refuse = [&](const std::string& why) {
    remove_quietly(archive);
    if (!existed) {
      try {
        os().attr("rmdir")(dest);  // only when still empty
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
      }
    }
    throw std::runtime_error(why);
  };

  // The digest is compared before the archive is opened. Without one the comparison is skipped;
  // download_server_bin has already printed a warning in that case.
  if (!sha256.is_none() && truthy(sha256)) {
    std::string got = hasher.attr("hexdigest")().cast<std::string>();
    std::string want = py::str(sha256).attr("lower")().cast<std::string>();
    if (got != want) refuse("SHA-256 mismatch for " + name + " (expected " + want + ", got " + got + ")");
  }

  auto ends_with = [&](const std::string& suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with(".tar.gz") || ends_with(".tgz")) {
    py::object tf = py::module_::import("tarfile").attr("open")(archive);
    try {
      std::string why;
      try {
        check_tar(tf, dest);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        why = "unsafe archive member: " + to_text(e.value());
      } catch (const std::runtime_error& e) {
        why = e.what();
      }
      if (!why.empty()) {
        // Closed before `refuse` deletes the file, because Windows does not allow an open file to
        // be removed. The outer handler closes it a second time, which has no effect.
        tf.attr("close")();
        refuse(why);
      }
      // The same filter runs again while unpacking, and here its adjusted members are the ones
      // written.
      tf.attr("extractall")(dest, py::arg("filter") = "data");
    } catch (...) {
      tf.attr("close")();
      throw;
    }
    tf.attr("close")();
  } else if (ends_with(".zip")) {
    py::object zf = py::module_::import("zipfile").attr("ZipFile")(archive);
    try {
      // The inner handler covers just the member check. Errors from unpacking go to the outer one,
      // which closes the archive and rethrows.
      try {
        check_zip(zf);
      } catch (const std::runtime_error& e) {
        zf.attr("close")();
        refuse(e.what());
      }
      zf.attr("extractall")(dest);
    } catch (...) {
      zf.attr("close")();
      throw;
    }
    zf.attr("close")();
  }
  // After unpacking the archive is of no further use; a failed deletion is ignored.
  remove_quietly(archive);
}

py::object find_in_tree(py::object root, py::object name) {
  py::module_ path = os_path();
  py::object exe = py::str(name) + py::str(".exe");
  // Walks from the top down and returns the first match, so a program nearer the root wins over
  // one below it. In the same directory the plain name is preferred to the ".exe" one.
  for (py::handle entry : os().attr("walk")(root)) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
    py::object dirpath = t[0];
    py::object files = t[2];
    if (files.contains(name)) return path.attr("join")(dirpath, name);
    if (files.contains(exe)) return path.attr("join")(dirpath, exe);
  }
  return py::none();
}

bool server_bin_runs(py::object p) {
  try {
    py::list argv;
    argv.append(p);
    argv.append("--version");
    // The arguments go as a list, without a shell, so spaces in the path need no quoting. Running
    // over 30 seconds raises TimeoutExpired, which the handler below turns into false.
    py::object done = py::module_::import("subprocess")
                          .attr("run")(argv, py::arg("capture_output") = true,
                                       py::arg("timeout") = 30);
    // Only a clean exit counts: a loader error that happens to mention "version" is a failure.
    return done.attr("returncode").cast<int>() == 0;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

py::dict download_server_bin(py::object variant, py::object tag, py::object force) {
  py::module_ m = module();
  py::module_ path = os_path();
  py::tuple sa = m.attr("_os_arch")();
  std::string sys = to_text(sa[0]);
  py::object arch = sa[1];
  bool forced = truthy(force);
  // `force` skips the reuse of an existing program and, further down, of a release directory
  // already on disk.
  if (!forced) {
    py::object found = m.attr("_find_server_bin")(py::none());
    // Reuse needs a real path, not the bare fallback name, and a program that starts. One that
    // exists but fails to run leads to a fresh installation.
    if (PyUnicode_Check(found.ptr()) && truthy(found) && to_text(found) != kProgram &&
        truthy(path.attr("exists")(found)) && truthy(m.attr("_server_bin_runs")(found))) {
      py::dict out;
      out["path"] = found;
      out["variant"] = "existing";
      out["tag"] = py::none();
      out["note"] = "already available";
      return out;
    }
  }
  std::string chosen = to_text(variant);
  if (chosen == "auto") {
    if (sys == "linux") {
      chosen = truthy(m.attr("_gpu_present")()) ? "vulkan" : "cpu";
    } else if (sys == "windows") {
      chosen = truthy(m.attr("_gpu_present")()) ? "cuda" : "cpu";
    } else {
      // Systems other than Linux and Windows get "metal". On an unsupported one `_llama_asset`
      // returns None, and its note ends up in the final error.
      chosen = "metal";
    }
  }
  // The variant becomes part of a directory name under `_BIN_DIR`, so separators and ".." are
  // rejected before any path is built.
  if (!plain_name(chosen)) throw py::value_error("invalid llama-server variant: " + chosen);
  std::vector<std::string> variants{chosen};
  // Graphics builds get the processor build as a second try: "vulkan" on Linux gives the list
  // vulkan, cpu. An explicit "cuda" on Linux has no second entry.
  if ((sys == "linux" && chosen == "vulkan") || (sys == "windows" && chosen == "cuda")) {
    variants.push_back("cpu");
  }
  if (!truthy(tag)) tag = m.attr("_resolve_latest_llama_tag")();
  std::string tag_text = to_text(tag);
  // The type is tested as well as the text, since an integer 5000 would convert to "5000" and pass
  // the pattern. A tag reported by the release service goes through the same test.
  if (!PyUnicode_Check(tag.ptr()) || !plain_name(tag_text)) {
    throw py::value_error("refusing llama-server release tag " + to_text(py::repr(tag)));
  }
  py::object bin_dir = m.attr("_BIN_DIR");
  os().attr("makedirs")(bin_dir, py::arg("exist_ok") = true);

  std::vector<std::string> failures;
  py::object digests = py::none();
  // A separate flag is needed because None is itself a valid answer. It limits the metadata
  // request to one, even when two variants are tried.
  bool digests_read = false;
  for (const auto& v : variants) {
    py::tuple an = m.attr("_llama_asset")(tag, sa[0], arch, py::str(v));
    py::object asset = an[0];
    py::object note = an[1];
    if (asset.is_none()) {
      failures.push_back(v + ": " + to_text(note));
      continue;
    }
    // Tag and variant are both in the name, as in "llama-b5000-vulkan", so different builds can
    // sit side by side.
    py::object release = path.attr("join")(bin_dir, py::str("llama-" + tag_text + "-" + v));
    try {
      // An existing directory is taken as a finished unpacking. That is why download_extract
      // removes a directory it has just created when the transfer fails.
      if (forced || !truthy(path.attr("isdir")(release))) {
        if (!digests_read) {
          digests = m.attr("_llama_release_digests")(tag);
          digests_read = true;
        }
        py::object digest = digests.is_none() ? py::none() : digests.attr("get")(asset);
        if (digest.is_none() || !truthy(digest)) {
          py::module_::import("sys").attr("stderr").attr("write")(
              py::str("\xe2\x9a\xa0\xef\xb8\x8f  no published SHA-256 digest for " + to_text(asset) +
                      "; the archive cannot be verified\n"));
          digest = py::none();
        }
        py::object url = py::str(constant("_LLAMA_DL_BASE")) +
                         py::str("/" + tag_text + "/" + to_text(asset));
        m.attr("_download_extract")(url, release, digest);
      }
      py::object program = m.attr("_find_in_tree")(release, kProgram);
      if (program.is_none()) {
        failures.push_back(v + ": llama-server not in archive");
        continue;
      }
      if (sys != "windows") {
        try {
          os().attr("chmod")(program, 0755);
        } catch (py::error_already_set& e) {
          // A refused mode change is not fatal; the trial run below decides whether the program is
          // usable.
          if (!e.matches(PyExc_OSError)) throw;
        }
      }
      if (!truthy(m.attr("_server_bin_runs")(program))) {
        failures.push_back(v + ": binary failed to run (missing runtime libs?)");
        // The unpacked release stays on disk, so a later call tests it again without another
        // download.
        continue;
      }
      // Written after the trial run, so that lookup does not pick up a program that failed to
      // start here.
      py::object marker = m.attr("_BIN_MARKER");
      py::object f = py::module_::import("builtins").attr("open")(marker, "w");
      try {
        f.attr("write")(py::str(program));
      } catch (...) {
        f.attr("close")();
        throw;
      }
      f.attr("close")();
      py::dict out;
      out["path"] = program;
      out["variant"] = py::str(v);
      out["tag"] = tag;
      out["note"] = note;
      return out;
    } catch (py::error_already_set& e) {
      // Ordinary Python errors, a failed download included, end this variant alone; an interrupt
      // leaves the loop.
      if (!e.matches(PyExc_Exception)) throw;
      failures.push_back(v + ": " + to_text(e.value()));
    } catch (const std::runtime_error& e) {
      failures.push_back(v + ": " + e.what());
    }
  }
  std::string details;
  // Joins the reasons in the order tried, for example "vulkan: ...; cpu: ...", with no separator
  // before the first.
  for (std::size_t i = 0; i < failures.size(); ++i) details += (i ? "; " : "") + failures[i];
  throw std::runtime_error("could not obtain llama-server (" + sys + "/" + to_text(arch) +
                           "); build from source and set ZENTROVA_LLAMA_SERVER. Details: " +
                           details);
}

}  // namespace zv::vehicle::local

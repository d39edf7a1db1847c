// Removal of what the runner installed: the program directory and the model directory, with
// the bytes they held.

#include "vehicle/local.h"
#include "vehicle/pycall.h"

namespace zv::vehicle::local {

namespace {

// Paths under `dir` that are still there, the directory itself first.
py::list remaining(const py::object& dir) {
  py::module_ os = py::module_::import("os");
  py::module_ path = py::module_::import("os.path");
  py::list out;
  // `lexists` also sees a symbolic link whose target is gone, which `exists` would report as
  // already removed.
  if (!truthy(path.attr("lexists")(dir))) return out;
  out.append(dir);
  try {
    // By default `os.walk` skips directories it cannot list and does not descend into linked ones,
    // so the result can be partial.
    for (py::handle entry : os.attr("walk")(dir)) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
      for (py::handle name : t[1]) out.append(path.attr("join")(t[0], name));
      for (py::handle name : t[2]) out.append(path.attr("join")(t[0], name));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return out;
}

// Deletes the directory named by a module constant and reports the outcome. The size is taken
// first because it cannot be measured afterwards: with 1000 bytes before and 300 still there,
// `freed_bytes` is 700.
py::dict remove_dir(const char* constant_name) {
  py::module_ m = module();
  py::object dir = m.attr(constant_name);
  py::list removed;
  long long before = m.attr("_dir_size")(dir).cast<long long>();
  long long freed = before;
  py::list left;
  // True means that deletion was attempted, not that it succeeded, hence the second look at the
  // disk.
  if (truthy(m.attr("_rm_path")(dir))) {
    removed.append(dir);
    left = remaining(dir);
    // What could not be deleted is reported, and its bytes are not counted as freed.
    if (py::len(left) > 0) freed = before - m.attr("_dir_size")(dir).cast<long long>();
  } else {
    freed = 0;
    left = remaining(dir);
  }
  py::dict out;
  out["removed"] = removed;
  // Files added during the deletion could make the difference negative; it is then reported as 0.
  out["freed_bytes"] = freed < 0 ? 0 : freed;
  out["dir"] = dir;
  if (py::len(left) > 0) out["left"] = left;
  return out;
}

}  // namespace

py::dict remove_server_bin() { return remove_dir("_BIN_DIR"); }

py::dict remove_models() { return remove_dir("_MODEL_DIR"); }

bool rm_path(py::object p) {
  py::module_ path = py::module_::import("os.path");
  try {
    // Links are tested first, since `isdir` follows them: a link to a directory is unlinked and
    // its target left alone.
    if (truthy(path.attr("islink")(p)) || truthy(path.attr("isfile")(p))) {
      py::module_::import("os").attr("unlink")(p);
      return true;
    }
    if (truthy(path.attr("isdir")(p))) {
      // With `ignore_errors`, undeletable entries are skipped silently and the rest still goes.
      py::module_::import("shutil").attr("rmtree")(p, py::arg("ignore_errors") = true);
      return true;
    }
    return false;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

long long dir_size(py::object p) {
  py::module_ os = py::module_::import("os");
  py::module_ path = py::module_::import("os.path");
  long long total = 0;
  // A missing path or a plain file counts as 0.
  if (!truthy(path.attr("isdir")(p))) return 0;
  try {
    for (py::handle entry : os.attr("walk")(p)) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
      for (py::handle name : t[2]) {
        try {
          total += path.attr("getsize")(path.attr("join")(t[0], name)).cast<long long>();
        } catch (py::error_already_set& e) {
          // A file that vanishes or cannot be read loses just its own size; the sum goes on.
          if (!e.matches(PyExc_OSError)) throw;
        }
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return total;
}

}  // namespace zv::vehicle::local

#include "config/private_file.h"

#include "config/pyhelpers.h"

namespace zv::config {

using namespace pybind11::literals;

namespace {

void remove_quietly(const py::module_& os, const py::object& path) {
  try {
    os.attr("unlink")(path);
  } catch (py::error_already_set&) {
    // Already gone, or cannot be removed: the error being reported matters more.
  }
}

void write_and_sync(const py::module_& os, const py::object& fd,
                    const std::function<void(const py::object&)>& fill) {
  py::object stream;
  try {
    stream = os.attr("fdopen")(fd, "w");
  } catch (py::error_already_set&) {
    try {
      os.attr("close")(fd);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  try {
    fill(stream);
    stream.attr("flush")();
    os.attr("fsync")(stream.attr("fileno")());
  } catch (py::error_already_set&) {
    try {
      stream.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  stream.attr("close")();
}

}  // namespace

bool write_private_file(const py::object& target,
                        const std::function<void(const py::object& stream)>& fill,
                        bool keep_existing) {
  py::module_ os = os_module();
  py::object prefix = py::str(".{}.").format(target.attr("name"));
  // mkstemp opens with O_EXCL and mode 0600, so the secret is private from the first byte.
  py::tuple made = py::module_::import("tempfile")
                       .attr("mkstemp")("prefix"_a = prefix, "suffix"_a = ".tmp",
                                        "dir"_a = target.attr("parent"));
  py::object fd = made[0];
  py::object temp = made[1];
  try {
    write_and_sync(os, fd, fill);
    if (keep_existing) {
      try {
        os.attr("link")(temp, target);
        remove_quietly(os, temp);
        return true;
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) {
          remove_quietly(os, temp);
          return false;
        }
        if (!is_os_error(e) && !e.matches(PyExc_AttributeError)) throw;
        // This file system cannot make links: check, then move (a narrow window remains).
        if (truthy(os.attr("path").attr("lexists")(target))) {
          remove_quietly(os, temp);
          return false;
        }
      }
    }
    os.attr("replace")(temp, target);
    return true;
  } catch (py::error_already_set&) {
    remove_quietly(os, temp);
    throw;
  }
}

}  // namespace zv::config

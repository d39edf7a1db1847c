#pragma once
// Small calls into the host runtime that several modules make the same way: a module's own
// names looked up at call time, truth values and error kinds by the host's rules,
// `from <module> import <name>`, whole reads of an open stream or a file, and UTF-8 console
// streams. Everything here needs the GIL.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace zv::py {

namespace pyb = pybind11;

// The name a module was imported under, kept as plain text (nothing here outlives the
// interpreter). Its attributes are looked up on every call, so a name that a caller or a test
// replaced on the module is the one that runs.
class ModuleRef {
 public:
  explicit ModuleRef(std::string name) : name_(std::move(name)) {}
  // Called once while the module loads, with the module's __name__.
  void set_name(std::string name) { name_ = std::move(name); }
  pyb::module_ module() const;
  pyb::object attr(const char* name) const;

 private:
  std::string name_;
};

// Truth value by the host's rules; errors propagate.
bool truthy(const pyb::handle& value);

// True for ordinary errors (Exception subclasses), false for KeyboardInterrupt, SystemExit and
// the like.
bool is_ordinary(const pyb::error_already_set& e);

// True for OSError and its subclasses.
bool is_os_error(const pyb::error_already_set& e);

// `from <module> import <name>`: a missing module raises its ImportError, a missing name raises
// ImportError with the message the import statement gives.
pyb::object import_from(const char* module, const char* name);

// stream.read(), then stream.close(), also when the read fails.
pyb::object read_then_close(const pyb::object& stream);

// open(path, mode).read(), closing the file whatever happens.
pyb::object read_file(const pyb::handle& path, const char* mode = "r");

// sys.stdout and sys.stderr reconfigured to UTF-8 with backslash escapes for what still cannot
// be shown; a stream that is missing, cannot be reconfigured or fails with an ordinary error is
// left as it was.
void utf8_console_streams();

}  // namespace zv::py

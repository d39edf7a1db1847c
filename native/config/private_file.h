#pragma once
// Writing files that may hold secrets (the API token, the configuration with the cloud
// secret) so that they are never readable by others and never seen half-written.

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::config {

namespace py = pybind11;

// Writes the file at `target` (a path object) in one step: `fill(stream)` writes text, in the
// host's default encoding, into a fresh temporary file that is created beside the target with
// mode 0600; the data is flushed to disk, and the temporary file then takes the target's place.
// A reader therefore sees the old file or the new one, never a part, and a failure while
// writing leaves the old file as it was (the temporary file is removed again).
//
// With `keep_existing` false the target is replaced whatever is there. With `keep_existing`
// true something already at the target wins: the new file is linked into place only when the
// name is free, and the result is false when it was not (nothing changed then).
bool write_private_file(const py::object& target,
                        const std::function<void(const py::object& stream)>& fill,
                        bool keep_existing);

}  // namespace zv::config

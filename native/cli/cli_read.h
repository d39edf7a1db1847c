#pragma once
// `read`: plates in image files on this computer, with annotated copies and a JSON file.

#include <pybind11/pybind11.h>

namespace zv::cli::entry {

namespace py = pybind11;

// One input word to its resolved path when it is a directory or an accepted image file, else
// None. Never raises an ordinary error.
py::object validate_file_path(const py::object& path);

// One image to its plate records (text, confidences as fractions, box). Every ordinary error
// comes out as ValueError carrying the original text.
py::list process_image(const py::object& image_path, const py::object& args);

// The command: input expansion, one line per image, optional annotated copies and JSON file.
void cmd_read(const py::object& args);

// The `--confidence` value: a fraction from 0 to 1, or a percentage above 1 (up to 100),
// returned as a fraction. Anything else is refused the way the parser refuses a bad value.
py::float_ confidence_threshold(const py::object& text);

}  // namespace zv::cli::entry

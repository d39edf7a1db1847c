#pragma once
// Annotated result images: a green frame per plate and a label with its text and confidence.

#include <pybind11/pybind11.h>

namespace zv::cli::entry {

namespace py = pybind11;

// A new blue-green-red array with every record's box and label drawn; `image` is not changed.
py::object draw_results(const py::object& image, const py::object& results);

// The label font: the first system font of this operating system that loads, else the imaging
// library's built-in font.
py::object get_cli_font(const py::object& font_size);

}  // namespace zv::cli::entry

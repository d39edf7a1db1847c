#include "cli/cli_read.h"

#include <string>

#include "cli/cli_support.h"
#include "common/pil_orient.h"

namespace zv::cli::entry {

namespace {

py::object path_type() { return py::module_::import("pathlib").attr("Path"); }

// A confidence above 1 is a percentage: divided by 100 (a true division); anything else stays
// as it is, type included.
py::object as_fraction(const py::object& value) {
  if (!compare(value, py::int_(1), Py_GT)) return value;
  PyObject* result = PyNumber_TrueDivide(value.ptr(), py::int_(100).ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::dict read_result(const py::handle& record) {
  py::dict out;
  out["ocr_text"] = record.attr("get")("ocr", "");
  out["ocr_conf"] = as_fraction(record.attr("get")("ocr_conf", 0));
  out["bbox"] = record.attr("get")("ltrb", py::list());
  out["bbox_conf"] = as_fraction(record.attr("get")("ltrb_conf", 0));
  return out;
}

// Entries of one directory (no recursion) whose names end with an accepted suffix, first as
// written (lower case), then upper-cased. Names are compared exactly, so c.Jpg is not found.
void append_directory(const py::object& directory, py::list& images) {
  py::list entries = py::list(directory.attr("iterdir")());
  py::list suffixes = py::module_::import("builtins").attr("sorted")(
      module_attr("ALLOWED_IMAGE_EXTENSIONS"));
  for (const auto& suffix : suffixes) {
    py::object lower = py::reinterpret_borrow<py::object>(suffix);
    for (const py::object& pattern : {lower, lower.attr("upper")()}) {
      for (const auto& entry : entries) {
        if (truthy(entry.attr("name").attr("endswith")(pattern))) images.append(entry);
      }
    }
  }
}

py::list expand_inputs(const py::object& inputs) {
  py::list images;
  py::object Path = path_type();
  for (const auto& word : inputs) {
    py::object found = module_attr("validate_file_path")(word);
    if (found.is_none()) {
      say(py::str("Skip: {}").format(word));
      continue;
    }
    py::object path = Path(found);
    if (truthy(path.attr("is_file")())) {
      images.append(path);
    } else if (truthy(path.attr("is_dir")())) {
      append_directory(path, images);
    }
    // Anything else that exists (a socket, a device) contributes nothing.
  }
  return images;
}

// Shortest text that reads back to the same number, always with a decimal point.
py::str threshold_text(const py::object& confidence) {
  return py::str(py::module_::import("builtins").attr("float")(confidence));
}

py::object output_path(const py::object& output, const py::object& image, size_t image_count) {
  py::object Path = path_type();
  py::object out = Path(output);
  if (image_count == 1) return out;
  if (truthy(out.attr("is_dir")())) {
    return out.attr("__truediv__")(py::str("detected_") + py::str(image.attr("name")));
  }
  py::str name = py::str("detected_") + py::str(image.attr("stem")) + py::str(out.attr("suffix"));
  return out.attr("parent").attr("__truediv__")(name);
}

void save_annotated(const py::object& image, const py::list& kept, const py::object& output,
                    size_t image_count) {
  auto Image = py::module_::import("PIL.Image");
  auto np = py::module_::import("numpy");
  // Turned as the reading was (the SDK applies the EXIF orientation), so the boxes line up.
  py::object rgb = zv::py::upright(Image.attr("open")(py::str(image))).attr("convert")("RGB");
  py::object flip = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)));
  py::object bgr = np.attr("asarray")(rgb, py::arg("dtype") = np.attr("uint8"))[flip];
  py::object annotated = module_attr("draw_results")(bgr, kept);
  py::object target = output_path(output, image, image_count);
  py::object back = np.attr("ascontiguousarray")(annotated[flip]);
  Image.attr("fromarray")(back).attr("save")(target);
  say(py::str("  → Saved: {}").format(target.attr("name")));
}

// One image: its line, its kept plates appended to `results`, its annotated copy.
void read_one(const py::object& image, const py::object& args, size_t image_count,
              py::list& results) {
  say(py::str("{}: ").format(image.attr("name")), "");
  py::list plates = module_attr("process_image")(py::str(image), args);
  py::object threshold = args.attr("confidence");
  py::list kept;
  for (const auto& plate : plates) {
    if (compare(plate.attr("get")("ocr_conf", 0), threshold, Py_GE)) kept.append(plate);
  }
  for (const auto& plate : kept) {
    plate[py::str("filename")] = py::str(image);
    results.append(plate);
  }
  if (py::len(kept) > 0) {
    py::list entries;
    for (const auto& plate : kept) {
      entries.append(py::str("{} ({})").format(plate.attr("get")("ocr_text", "N/A"),
                                               format_value(plate.attr("get")("ocr_conf", 0), ".2f")));
    }
    say(py::str("{} plates: {}").format(py::len(kept), py::str(", ").attr("join")(entries)));
  } else {
    say("No plates");
  }
  py::object output = args.attr("output");
  if (truthy(output)) save_annotated(image, kept, output, image_count);
}

void write_json(const py::object& destination, const py::list& results) {
  try {
    py::object path = path_type()(destination).attr("resolve")();
    py::object file =
        py::module_::import("builtins").attr("open")(path, "w", py::arg("encoding") = "utf-8");
    try {
      py::module_::import("json").attr("dump")(results, file, py::arg("indent") = 2);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    say(py::str("\nResults saved to: {}").format(path));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    say("\nError: Failed to save JSON results");
  } catch (std::exception&) {
    say("\nError: Failed to save JSON results");
  }
}

}  // namespace

py::object validate_file_path(const py::object& path) {
  try {
    py::object resolved = path_type()(path).attr("resolve")();
    if (!truthy(resolved.attr("exists")())) return py::none();
    if (truthy(resolved.attr("is_file")())) {
      py::object suffix = resolved.attr("suffix").attr("lower")();
      if (!module_attr("ALLOWED_IMAGE_EXTENSIONS").contains(suffix)) return py::none();
    }
    return resolved;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  } catch (std::exception&) {
    return py::none();
  }
}

py::list process_image(const py::object& image_path, const py::object& args) {
  py::object detector_model = py::getattr(args, "detector_model", py::str("640p_fp32"));
  py::object ocr_model = py::getattr(args, "ocr_model", py::str("fp32"));
  py::object region = py::getattr(args, "region", py::str("univ"));
  py::object backend = py::getattr(args, "backend", py::str("cpu"));
  try {
    py::object region_name = module_attr("to_internal_region")(region);
    py::object detector =
        module_attr("zv_anpr_detector_v17")(detector_model, py::arg("backend") = backend);
    py::object recognizer =
        module_attr("zv_anpr_ocr_v17")(ocr_model, region_name, py::arg("backend") = backend);
    py::object output =
        module_attr("zentrova_anpr_from_image_file")(detector, recognizer, image_path);
    py::list plates;
    if (!truthy(output) || !output.contains("results")) return plates;
    for (const auto& record : output[py::str("results")]) plates.append(read_result(record));
    return plates;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    raise_value_error(py::str(e.value()));
  } catch (std::exception& e) {
    raise_value_error(py::str(e.what()));
  }
}

void cmd_read(const py::object& args) {
  py::list images = expand_inputs(args.attr("input"));
  if (py::len(images) == 0) {
    say("No valid files");
    exit_with(1);
  }
  const size_t count = py::len(images);
  say(py::str("Processing {} images | {}/{} | Conf: {}")
          .format(count, args.attr("detector_model"), args.attr("ocr_model"),
                  threshold_text(args.attr("confidence"))));

  py::list results;
  for (const auto& entry : images) {
    py::object image = py::reinterpret_borrow<py::object>(entry);
    // A Ctrl-C that arrived while native code ran ends the run here, not inside the next image.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    try {
      read_one(image, args, count, results);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      say(py::str("Error: {}").format(e.value()));
    } catch (std::exception& e) {
      say(std::string("Error: ") + e.what());
    }
  }

  py::object json_path = args.attr("json");
  if (truthy(json_path)) write_json(json_path, results);
  say("\nTotal: " + std::to_string(py::len(results)) + " plates from " + std::to_string(count) +
      " images");
}

}  // namespace zv::cli::entry

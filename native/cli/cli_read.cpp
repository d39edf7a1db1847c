#include "cli/cli_read.h"

#include <string>

#include "cli/cli_support.h"
#include "common/pil_orient.h"
#include "server/core_limits.h"

namespace zv::cli::entry {

namespace {

// Module attribute holding the detectors and recognisers built during one `read` run.
constexpr const char* kRunEngines = "_run_engines";

py::object builtins() { return py::module_::import("builtins"); }
py::object path_type() { return py::module_::import("pathlib").attr("Path"); }

// The engine gives confidences as percentages (0 to 100); records carry fractions. Every value
// is divided, so that an engine value of 1 reads as 1 %, never as certain.
py::object as_fraction(const py::object& value) {
  PyObject* result = PyNumber_TrueDivide(value.ptr(), py::int_(100).ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// A fraction as the console shows it: a percentage with at most one decimal ("95%", "99.5%").
py::str percent_text(const py::handle& fraction) {
  PyObject* scaled = PyNumber_Multiply(fraction.ptr(), py::int_(100).ptr());
  if (scaled == nullptr) throw py::error_already_set();
  py::object rounded = builtins().attr("round")(py::reinterpret_steal<py::object>(scaled), 1);
  return py::str(format_value(rounded, "g")) + py::str("%");
}

// A threshold given as a percentage by a caller that built its own record.
py::object threshold_fraction(const py::object& confidence) {
  py::object value = builtins().attr("float")(confidence);
  return compare(value, py::int_(1), Py_GT) ? as_fraction(value) : value;
}

py::dict read_result(const py::handle& record) {
  py::dict out;
  out["ocr_text"] = record.attr("get")("ocr", "");
  out["ocr_conf"] = as_fraction(record.attr("get")("ocr_conf", 0));
  out["bbox"] = record.attr("get")("ltrb", py::list());
  out["bbox_conf"] = as_fraction(record.attr("get")("ltrb_conf", 0));
  return out;
}

// The detector and recogniser of one `read` run are built once and shared by all its images.
// Outside a run (a direct call of process_image) nothing is kept.
class RunEngines {
 public:
  RunEngines() : module_(this_module.module()) { module_.attr(kRunEngines) = py::dict(); }
  ~RunEngines() {
    // Runs while an error may be on its way out: never raise from here.
    if (PyObject_DelAttrString(module_.ptr(), kRunEngines) < 0) PyErr_Clear();
  }
  RunEngines(const RunEngines&) = delete;
  RunEngines& operator=(const RunEngines&) = delete;

 private:
  py::module_ module_;
};

template <typename Build>
py::object shared_engine(const py::tuple& key, Build build) {
  py::object cache = py::getattr(this_module.module(), kRunEngines, py::none());
  const bool in_run = py::isinstance<py::dict>(cache);
  if (in_run && cache.contains(key)) return cache[key];
  py::object engine = build();
  if (in_run) cache[key] = engine;
  return engine;
}

bool accepted_name(const py::object& name) {
  for (const auto& suffix : module_attr("ALLOWED_IMAGE_EXTENSIONS")) {
    if (truthy(name.attr("endswith")(suffix)) ||
        truthy(name.attr("endswith")(suffix.attr("upper")()))) {
      return true;
    }
  }
  return false;
}

// Why a directory entry with an image name cannot be read as a file.
const char* not_regular_reason(const py::object& entry) {
  if (truthy(entry.attr("is_symlink")()) && !truthy(entry.attr("exists")())) return "broken link";
  if (truthy(entry.attr("is_dir")())) return "a directory";
  return "not a regular file";
}

// Entries of one directory (no recursion), in name order, whose names end with an accepted
// suffix as written (lower case) or upper-cased: c.Jpg is not found. Only regular files (or
// links to them) are read; a FIFO named x.jpg would block the run forever.
void append_directory(const py::object& directory, py::list& images) {
  py::list entries = builtins().attr("sorted")(directory.attr("iterdir")());
  for (const auto& item : entries) {
    py::object entry = py::reinterpret_borrow<py::object>(item);
    if (!accepted_name(entry.attr("name"))) continue;
    if (truthy(entry.attr("is_file")())) {
      images.append(entry);
    } else {
      warn(py::str("Skip: {} ({})").format(entry, not_regular_reason(entry)));
    }
  }
}

// The images named by the input words. A word that yields nothing usable is noted and counted
// in `skipped`: like cat or ls, a run that was asked for a file it could not read fails.
py::list expand_inputs(const py::object& inputs, size_t& skipped) {
  py::list images;
  py::object Path = path_type();
  for (const auto& word : inputs) {
    py::object found = module_attr("validate_file_path")(word);
    if (found.is_none()) {
      warn(py::str("Skip: {}").format(word));
      ++skipped;
      continue;
    }
    py::object path = Path(found);
    if (truthy(path.attr("is_file")())) {
      images.append(path);
    } else if (truthy(path.attr("is_dir")())) {
      append_directory(path, images);
    } else {
      warn(py::str("Skip: {} (not a regular file)").format(word));
      ++skipped;
    }
  }
  return images;
}

// A path in the form used to tell whether two paths name the same file.
py::str same_file_key(const py::object& path) {
  return py::module_::import("os").attr("path").attr("realpath")(path);
}

py::set input_keys(const py::list& images) {
  py::set keys;
  for (const auto& image : images) {
    keys.add(same_file_key(py::reinterpret_borrow<py::object>(image)));
  }
  return keys;
}

// The annotated copy's path for every image, or None where the only candidate is an input
// image. Several inputs may share a name (a/car.jpg, b/car.jpg) or a stem (car.jpg, car.png):
// later ones get _2, _3, ... so that no copy replaces another, and no copy replaces an input.
py::list plan_outputs(const py::object& output, const py::list& images, const py::set& inputs) {
  py::object out = path_type()(output);
  py::list plan;
  const bool into_directory = truthy(out.attr("is_dir")());
  if (py::len(images) == 1 && !into_directory) {
    plan.append(inputs.contains(same_file_key(out)) ? py::none() : out);
    return plan;
  }
  py::set taken;
  for (const auto& item : images) {
    py::object image = py::reinterpret_borrow<py::object>(item);
    py::object folder = into_directory ? out : out.attr("parent");
    py::str stem = py::str("detected_") + py::str(image.attr("stem"));
    py::str suffix = into_directory ? py::str(image.attr("suffix")) : py::str(out.attr("suffix"));
    py::object candidate = folder.attr("__truediv__")(stem + suffix);
    for (int n = 2; taken.contains(same_file_key(candidate)) ||
                    inputs.contains(same_file_key(candidate));
         ++n) {
      candidate = folder.attr("__truediv__")(py::str("{}_{}{}").format(stem, n, suffix));
    }
    taken.add(same_file_key(candidate));
    plan.append(candidate);
  }
  return plan;
}

// fn(the opened image), with the file closed afterwards whatever happens.
template <typename Fn>
py::object with_image(const py::object& path, Fn fn) {
  py::object opened = py::module_::import("PIL.Image").attr("open")(path);
  py::object result;
  try {
    result = fn(opened);
  } catch (...) {
    opened.attr("close")();
    throw;
  }
  opened.attr("close")();
  return result;
}

void save_annotated(const py::object& image, const py::list& kept, const py::object& target) {
  if (target.is_none()) {
    raise_value_error(py::str("--output names the input image {}; it is not overwritten")
                          .format(image.attr("name")));
  }
  auto Image = py::module_::import("PIL.Image");
  auto np = py::module_::import("numpy");
  // Turned as the reading was (the SDK applies the EXIF orientation), so the boxes line up.
  py::object rgb = with_image(py::str(image), [](const py::object& im) {
    py::object rgb = zv::py::as_rgb(zv::py::upright(im));
    // An RGB image is the opened one itself, which is closed on return.
    return rgb.is(im) ? rgb.attr("copy")() : rgb;
  });
  py::object flip = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)));
  py::object bgr = np.attr("asarray")(rgb, py::arg("dtype") = np.attr("uint8"))[flip];
  py::object annotated = module_attr("draw_results")(bgr, kept);
  py::object back = np.attr("ascontiguousarray")(annotated[flip]);
  Image.attr("fromarray")(back).attr("save")(target);
  say(py::str("  → Saved: {}").format(target.attr("name")));
}

// Why Pillow cannot read a file; empty when it can (the failure lies elsewhere).
py::str unreadable_reason(const py::object& image) {
  auto os = py::module_::import("os");
  py::object info;
  try {
    info = os.attr("stat")(image);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return py::str("missing");
    if (e.matches(PyExc_PermissionError)) return py::str("permission denied");
    if (!is_ordinary(e)) throw;
    return py::str(e.value());
  }
  if (!truthy(py::module_::import("stat").attr("S_ISREG")(info.attr("st_mode")))) {
    return py::str("not a regular file");
  }
  if (truthy(info.attr("st_size").attr("__eq__")(0))) return py::str("empty file");
  auto Image = py::module_::import("PIL.Image");
  try {
    with_image(image, [](const py::object& im) { return im.attr("load")(); });
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    if (e.matches(Image.attr("DecompressionBombError"))) return py::str("too large");
    if (e.matches(Image.attr("UnidentifiedImageError"))) return py::str("not an image");
    py::str text(e.value());
    if (truthy(text.attr("__contains__")("truncated"))) return py::str("truncated");
    return text;
  }
  return py::str("");
}

// The error text of a failed image. A load failure is told by its short cause, which reads
// better beside the file name than the pipeline's own text (path and library message).
py::str failure_text(const py::error_already_set& e, const py::object& image) {
  py::str text(e.value());
  if (!truthy(text.attr("startswith")("Failed to load image"))) return text;
  py::str reason = unreadable_reason(image);
  return truthy(reason) ? py::str("Failed to load image ({})").format(reason) : text;
}

py::str plate_line(const py::list& kept) {
  if (py::len(kept) == 0) return py::str("No plates");
  py::list entries;
  for (const auto& plate : kept) {
    entries.append(py::str("{} ({})").format(plate.attr("get")("ocr_text", "N/A"),
                                             percent_text(plate.attr("get")("ocr_conf", 0))));
  }
  return py::str("{} plates: {}").format(py::len(kept), py::str(", ").attr("join")(entries));
}

// The results as JSON on standard output (the report lines then went to standard error).
void print_json(const py::list& records) {
  py::object out = py::module_::import("sys").attr("stdout");
  py::module_::import("json").attr("dump")(records, out, py::arg("indent") = 2);
  out.attr("write")("\n");
  out.attr("flush")();
}

// Whether `destination` is where standard output already goes (/dev/stdout, say).
bool is_standard_output(const py::object& destination) {
  auto os = py::module_::import("os");
  try {
    py::object out = os.attr("fstat")(
        py::module_::import("sys").attr("stdout").attr("fileno")());
    return truthy(os.attr("path").attr("samestat")(os.attr("stat")(destination), out));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  }
}

// Whether `path` exists and is something other than a regular file (a FIFO, a device): such a
// destination is written in place, as it cannot be replaced by a renamed file.
bool is_special_file(const py::object& path) {
  auto os = py::module_::import("os");
  try {
    py::object info = os.attr("stat")(path);
    return !truthy(py::module_::import("stat").attr("S_ISREG")(info.attr("st_mode")));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  }
}

void dump_to(const py::object& path, const py::list& records, bool sync) {
  py::object file = builtins().attr("open")(path, "w", py::arg("encoding") = "utf-8");
  try {
    py::module_::import("json").attr("dump")(records, file, py::arg("indent") = 2);
    file.attr("flush")();
    if (sync) py::module_::import("os").attr("fsync")(file.attr("fileno")());
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

// A regular file is written beside the destination and renamed over it, so that a failed run
// never leaves a half-written file in its place. False (with the reason on standard error) on
// failure.
bool write_json(const py::object& destination, const py::list& records, const py::set& inputs) {
  auto os = py::module_::import("os");
  try {
    if (is_special_file(destination)) {
      dump_to(destination, records, false);
      say(py::str("\nResults saved to: {}").format(destination));
      return true;
    }
    py::object path = path_type()(destination).attr("resolve")();
    if (inputs.contains(same_file_key(path))) {
      raise_value_error(py::str("it names the input image {}").format(path.attr("name")));
    }
    py::object temp = path.attr("with_name")(
        py::str(".{}.{}.tmp").format(path.attr("name"), os.attr("getpid")()));
    try {
      dump_to(temp, records, true);
      os.attr("replace")(temp, path);
    } catch (py::error_already_set&) {
      try {
        os.attr("unlink")(temp);
      } catch (py::error_already_set&) {
        // Never created, or already gone.
      }
      throw;
    }
    say(py::str("\nResults saved to: {}").format(path));
    return true;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e) || is_broken_pipe(e)) throw;
    py::object reason = py::getattr(e.value(), "strerror", py::none());
    if (reason.is_none()) reason = e.value();
    warn(py::str("\nError: Failed to save JSON results to {}: {}").format(destination, reason));
    return false;
  }
}

// The JSON entry of an image on which no plate was kept: no text, no box, so that every image
// read is listed.
py::dict no_plate_record(const py::object& image) {
  py::dict record;
  record["ocr_text"] = py::str("");
  record["ocr_conf"] = py::int_(0);
  record["bbox"] = py::list();
  record["bbox_conf"] = py::int_(0);
  record["filename"] = py::str(image);
  return record;
}

// The pixel bound of the server's default, applied before an image is decoded: a small file
// may declare a huge canvas, and decoding it would take gigabytes.
void check_pixel_count(const py::object& image) {
  auto Image = py::module_::import("PIL.Image");
  const double limit_mp = zv::server::kDefaultMaxImageMegapixels;
  py::object size;
  // The library's own warning about large images would only repeat the refusal below.
  py::object quiet = py::module_::import("warnings").attr("catch_warnings")();
  quiet.attr("__enter__")();
  try {
    py::module_::import("warnings").attr("simplefilter")("ignore",
                                                          Image.attr("DecompressionBombWarning"));
    // Opening reads the header only.
    size = with_image(py::str(image), [](const py::object& im) { return im.attr("size"); });
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set& e) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    if (!is_ordinary(e)) throw;
    // Beyond even the imaging library's own bound: refused as the reading would refuse it.
    if (e.matches(Image.attr("DecompressionBombError"))) {
      raise_value_error(py::str("Failed to load image (too large)"));
    }
    return;  // not readable as an image: the reading itself reports why
  }
  const long long w = size[py::int_(0)].cast<long long>();
  const long long h = size[py::int_(1)].cast<long long>();
  if (static_cast<double>(w) * static_cast<double>(h) > limit_mp * 1e6) {
    raise_value_error(py::str("Image too large: {}x{} pixels is over the limit of {:g} megapixels")
                          .format(w, h, limit_mp));
  }
}

// The model names `read` accepts; anything else is refused before the first image.
constexpr const char* kDetectorModels[] = {"320p_fp32", "640p_fp32"};
constexpr const char* kRecognizerModels[] = {"fp32", "int8"};

template <std::size_t N>
void check_choice(const py::object& args, const char* attr, const char* option,
                  const char* const (&valid)[N]) {
  py::object value = py::getattr(args, attr, py::none());
  if (value.is_none()) return;
  std::string text = py::str(value).cast<std::string>();
  if (text.rfind("v17_", 0) == 0) text = text.substr(4);  // the engine's own prefix
  std::string listed;
  for (const char* name : valid) {
    if (text == name) return;
    listed += listed.empty() ? name : std::string(", ") + name;
  }
  warn(py::str("Error: unknown {} {!r}; choose from {}").format(option, value, listed));
  exit_with(1);
}

// An error's text with the error it was raised from: a native module that fails to load says
// only "initialization failed", and the reason (a broken ONNX Runtime, say) is its cause.
py::str text_with_cause(const py::object& error) {
  py::str text(error);
  py::object cause = py::getattr(error, "__cause__", py::none());
  if (cause.is_none()) return text;
  return py::str("{} ({}: {})").format(text, py::type::handle_of(cause).attr("__name__"), cause);
}

}  // namespace

py::float_ confidence_threshold(const py::object& text) {
  // A word that is not a number raises ValueError, which the parser reports by itself.
  py::float_ value = builtins().attr("float")(text);
  const double v = value.cast<double>();
  if (!(v >= 0.0 && v <= 100.0)) {
    py::str message =
        py::str("{!r} is neither a fraction from 0 to 1 nor a percentage up to 100").format(text);
    PyErr_SetObject(py::module_::import("argparse").attr("ArgumentTypeError").ptr(),
                    message.ptr());
    throw py::error_already_set();
  }
  return v > 1.0 ? py::float_(v / 100.0) : value;
}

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
    py::object make_detector = module_attr("zv_anpr_detector_v17");
    py::object detector =
        shared_engine(py::make_tuple("detector", make_detector, detector_model, backend), [&] {
          return make_detector(detector_model, py::arg("backend") = backend);
        });
    py::object make_recognizer = module_attr("zv_anpr_ocr_v17");
    py::object recognizer = shared_engine(
        py::make_tuple("recognizer", make_recognizer, ocr_model, region_name, backend),
        [&] { return make_recognizer(ocr_model, region_name, py::arg("backend") = backend); });
    py::object output =
        module_attr("zentrova_anpr_from_image_file")(detector, recognizer, image_path);
    py::list plates;
    if (!truthy(output) || !output.contains("results")) return plates;
    for (const auto& record : output[py::str("results")]) plates.append(read_result(record));
    return plates;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    raise_value_error(text_with_cause(e.value()));
  } catch (std::exception& e) {
    raise_value_error(py::str(e.what()));
  }
}

void cmd_read(const py::object& args) {
  check_choice(args, "detector_model", "--detector-model", kDetectorModels);
  check_choice(args, "ocr_model", "--ocr-model", kRecognizerModels);
  py::object json_path = args.attr("json");
  // "-" (or a path that is standard output) puts the JSON alone on standard output.
  const bool json_to_stdout =
      truthy(json_path) && (py::str(json_path).equal(py::str("-")) || is_standard_output(json_path));
  ReportOnStderr report(json_to_stdout);

  size_t skipped = 0;
  py::list images = expand_inputs(args.attr("input"), skipped);
  if (py::len(images) == 0) {
    warn("No valid files");
    exit_with(1);
  }
  const size_t count = py::len(images);
  py::object output = args.attr("output");
  if (truthy(output) && count > 1 && !truthy(path_type()(output).attr("is_dir")())) {
    warn(py::str("Error: --output {} is not a folder; annotated copies of {} images need an "
                 "existing folder")
             .format(output, count));
    exit_with(1);
  }
  py::object threshold = threshold_fraction(args.attr("confidence"));
  say(py::str("Processing {} images | {}/{} | Conf: {}")
          .format(count, args.attr("detector_model"), args.attr("ocr_model"),
                  percent_text(threshold)));

  const py::set inputs = input_keys(images);
  const py::list targets = truthy(output) ? plan_outputs(output, images, inputs) : py::list();

  RunEngines engines;
  py::list results;
  py::list records;  // the JSON: kept plates, and one entry for each image without any
  size_t failed = 0;
  for (size_t i = 0; i < count; ++i) {
    py::object image = images[i];
    // A Ctrl-C that arrived while native code ran ends the run here, not inside the next image.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::str prefix = py::str("[{}/{}] {}: ").format(i + 1, count, image.attr("name"));
    py::list kept;
    try {
      check_pixel_count(image);
      py::list plates = module_attr("process_image")(py::str(image), args);
      for (const auto& plate : plates) {
        if (compare(plate.attr("get")("ocr_conf", 0), threshold, Py_GE)) kept.append(plate);
      }
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e) || is_broken_pipe(e)) throw;
      warn(prefix + py::str("Error: ") + failure_text(e, image));
      ++failed;
      continue;
    }
    for (const auto& plate : kept) {
      plate[py::str("filename")] = py::str(image);
      results.append(plate);
      records.append(plate);
    }
    if (py::len(kept) == 0) records.append(no_plate_record(image));
    say(prefix + plate_line(kept));
    if (!truthy(output)) continue;
    try {
      save_annotated(image, kept, targets[i]);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e) || is_broken_pipe(e)) throw;
      warn(prefix + py::str("Error: ") + py::str(e.value()));
      ++failed;
    }
  }

  bool json_ok = true;
  if (json_to_stdout) {
    print_json(records);
  } else if (truthy(json_path)) {
    json_ok = write_json(json_path, records, inputs);
  }
  say("\nTotal: " + std::to_string(py::len(results)) + " plates from " + std::to_string(count) +
      " images");
  if (failed > 0) warn(std::to_string(failed) + " of " + std::to_string(count) + " images failed");
  if (skipped > 0) warn(std::to_string(skipped) + " inputs skipped");
  if (failed > 0 || skipped > 0 || !json_ok) exit_with(1);
}

}  // namespace zv::cli::entry

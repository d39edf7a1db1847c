/*
 * Turns one image into a dict of plate records, with boxes from the detector and text from the
 * recogniser; either model may be absent. run_pipeline cuts the detected boxes out of the image,
 * has them read one by one or in a single batch call, and stores the records in detection order.
 * The answer dict holds those records and the two timings, and enrich_mmc may then write a
 * client's attributes into the same record objects. Callers must hold the GIL.
 */
#include "sdk/pipeline.h"

#include <pybind11/numpy.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sdk/pyops.h"

namespace zv::sdk {

namespace {

// Stage timings are differences of the system clock in seconds, like the timings users compare
// them with (time.time()).
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Keys the pipeline owns in a plate record: the plate's text and box as read here. Attribute
// replies never replace them (a reply could otherwise change the text or box that callers store
// and crop).
constexpr const char* kPipelineKeys[] = {"ocr", "ocr_conf", "ltrb", "ltrb_conf"};

// Usage figures copied from an attribute reply into the answer, in this order.
constexpr const char* kMetaKeys[] = {"mmc_model_sec", "mmc_request_sec", "mmc_daily_limit",
                                     "mmc_calls_today", "mmc_request_id"};

pyb::dict plate_record(const pyb::object& ocr, const pyb::object& ocr_conf,
                       const pyb::object& ltrb, const pyb::object& ltrb_conf) {
  pyb::dict record;
  record["ocr"] = ocr;
  record["ocr_conf"] = ocr_conf;
  record["ltrb"] = ltrb;
  record["ltrb_conf"] = ltrb_conf;
  return record;
}

// Stores the list itself, not a copy, so records changed later still show in the answer. 0.128 s
// becomes 0.13.
pyb::dict answer(const pyb::list& results, double detector_sec, double ocr_sec) {
  pyb::dict out;
  out["results"] = results;
  out["ltrb_proc_sec"] = round_to(pyb::float_(detector_sec), 2);
  out["ocr_proc_sec"] = round_to(pyb::float_(ocr_sec), 2);
  return out;
}

// int(score * 100) of a detector record.
pyb::object score_percent(const pyb::handle& detection) {
  // The product is cut, not rounded: a score of 0.876 gives 87.6 and then 87.
  pyb::object score = detection[pyb::str("score")];
  return to_int(multiply(score, pyb::int_(100)));
}

// Pillow image of an array as the recogniser takes it: the array's bytes as they are (the
// channel order stays blue-green-red), in mode RGB.
pyb::object as_rgb_image(const pyb::handle& image_module, const pyb::handle& array) {
  pyb::object image = image_module.attr("fromarray")(array);
  // Pillow gives a two-dimensional uint8 array mode L and a four-channel one mode RGBA, so those
  // are converted; three channels already arrive as RGB.
  if (!pyb::str(image.attr("mode")).equal(pyb::str("RGB"))) image = image.attr("convert")("RGB");
  return image;
}

// Exact type test: a subclass of ndarray may index in its own way, so cut_out sends it through the
// object's own slicing.
bool is_plain_ndarray(const pyb::handle& obj) {
  pyb::object ndarray = pyb::module_::import("numpy").attr("ndarray");
  return pyb::type::handle_of(obj).is(ndarray);
}

Py_ssize_t slice_bound(const pyb::handle& value) {
  // Out-of-range bounds saturate, as they do in a slice.
  const Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), nullptr);
  // A result of -1 is both a legal bound and the error mark, so only a pending Python error tells
  // them apart.
  if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  return v;
}

std::string error_text(const pyb::error_already_set& e) {
  const std::string name = type_name(e.value());
  const std::string message = pyb::str(e.value()).cast<std::string>();
  if (name == "RuntimeError") return message;
  return name + ": " + message;
}

// Changes the record in place. The copy skips the pipeline's keys, so the text fallback after it
// still sees the text read here.
void merge_reply_item(const pyb::handle& record, const pyb::handle& reply_item) {
  for (pyb::handle pair : reply_item.attr("items")()) {
    pyb::object key = item(pair, 0);
    pyb::object value = item(pair, 1);
    bool protected_key = false;
    if (pyb::isinstance<pyb::str>(key)) {
      const std::string name = key.cast<std::string>();
      for (const char* own : kPipelineKeys) protected_key = protected_key || name == own;
    }
    if (!protected_key) record[key] = value;
  }
  // A plate the recogniser left without text takes the plate text the attributes carry.
  pyb::object ocr = record.attr("get")("ocr");
  pyb::object plate = reply_item.attr("get")("mmc_plate");
  // Only a text is a plate text, and only a finite number a confidence: the service's answer
  // is outside input, and the plate text is stored and matched against the watchlist.
  if (!pyb::bool_(ocr) && pyb::isinstance<pyb::str>(plate) && pyb::bool_(plate)) {
    record["ocr"] = plate;
    pyb::object conf = reply_item.attr("get")("mmc_plate_conf", 0);
    // Python's bool is a kind of int, so True would otherwise pass as 1 and give a confidence of
    // 100. NaN and infinity fail the finite test.
    const bool number = (PyLong_Check(conf.ptr()) && !PyBool_Check(conf.ptr())) ||
                        (PyFloat_Check(conf.ptr()) && std::isfinite(PyFloat_AsDouble(conf.ptr())));
    if (!number) conf = pyb::int_(0);
    // Fraction to percent with one decimal: 0.9137 becomes 91.4.
    record["ocr_conf"] = round_to(multiply(conf, pyb::int_(100)), 1);
  }
}

// Sends the whole image with the plates' texts and relative boxes, then merges the reply. Records
// merged before an error keep what they got.
void enrich_steps(const pyb::object& client, const pyb::object& img, const pyb::object& results,
                  const pyb::object& output) {
  pyb::object shape = img.attr("shape");
  pyb::object height = item(shape, 0);
  pyb::object width = item(shape, 1);

  pyb::list plates;
  for (pyb::handle record : results) {
    pyb::object ltrb = record[pyb::str("ltrb")];
    pyb::list fractions;
    for (Py_ssize_t i = 0; i < 4; ++i) {
      // Even positions are x values over the width, odd ones y values over the height: [100, 50,
      // 300, 100] in an image 400 wide and 200 high becomes [0.25, 0.25, 0.75, 0.5].
      const pyb::object& side = (i % 2 == 0) ? width : height;
      fractions.append(round_to(true_divide(item(ltrb, i), side), 4));
    }
    pyb::dict plate;
    plate["ocr"] = record.attr("get")("ocr", "");
    plate["ltrb"] = fractions;
    plates.append(plate);
  }

  pyb::object reply = client.attr("enrich")(img, plates);
  pyb::object items = reply.attr("get")("results", pyb::list());
  const Py_ssize_t count = static_cast<Py_ssize_t>(pyb::len(items));
  Py_ssize_t i = 0;
  for (pyb::handle record : results) {
    // Reply items belong to records by position alone. A shorter reply leaves the last records as
    // they were, and surplus items are ignored.
    if (i < count) merge_reply_item(record, item(items, i));
    ++i;
  }

  for (const char* key : kMetaKeys) {
    pyb::str name(key);
    if (reply.contains(name)) output[name] = reply[name];
  }
}

std::string shape_text(const pyb::array& array) {
  std::string text = "(";
  for (Py_ssize_t d = 0; d < array.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(array.shape(d));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

}  // namespace

// Raises TypeError for None or a non-array, ValueError for a wrong shape, dtype or zero size.
// whole_image_read widens only the accepted shapes.
void check_image(const pyb::handle& img, bool whole_image_read) {
  const char* expected = whole_image_read
                             ? "a height x width x 3 (BGR), height x width x 4 or height x width "
                               "uint8 array"
                             : "a height x width x 3 uint8 array (BGR)";
  if (img.is_none()) raise(PyExc_TypeError, std::string("No image: expected ") + expected);
  if (!pyb::isinstance<pyb::array>(img)) {
    raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " + type_name(img));
  }
  auto array = pyb::reinterpret_borrow<pyb::array>(img);
  const Py_ssize_t ndim = array.ndim();
  bool shape_ok = ndim == 3 && array.shape(2) == 3;
  if (whole_image_read) shape_ok = shape_ok || ndim == 2 || (ndim == 3 && array.shape(2) == 4);
  if (!shape_ok) {
    raise(PyExc_ValueError,
          std::string("Expected ") + expected + ", got shape " + shape_text(array));
  }
  if (!array.dtype().is(pyb::dtype::of<uint8_t>())) {
    raise(PyExc_ValueError, std::string("Expected ") + expected + ", got dtype " +
                                pyb::str(array.dtype()).cast<std::string>());
  }
  // A frame without pixels holds no plate; reading it would only invent one.
  if (array.size() == 0) {
    raise(PyExc_ValueError, "Empty image of shape " + shape_text(array) + ": expected " +
                                expected + " with at least one pixel");
  }
}

// bbox wins when a record has both keys; for a dict with neither, the lookup of box raises
// KeyError.
pyb::object get_box(const pyb::handle& record) {
  pyb::str bbox("bbox");
  if (record.contains(bbox)) return record[bbox];
  return record[pyb::str("box")];
}

// Chooses the calling convention by class name, ignoring case: with v14 in it, predict is handed a
// list and returns a series of readings. A subclass whose own name lacks v14 is called crop by
// crop.
bool is_batch_recogniser(const pyb::handle& recogniser) {
  pyb::object name = pyb::type::handle_of(recogniser).attr("__name__");
  return pyb::str(name).attr("lower")().contains(pyb::str("v14"));
}

// Cuts rows y1 to y2 and columns x1 to x2. Callers must test empty before using the result, which
// is None for an empty cut of a plain array.
pyb::object cut_out(const pyb::handle& img, bool img_is_ndarray, const pyb::handle& x1,
                    const pyb::handle& y1, const pyb::handle& x2, const pyb::handle& y2,
                    bool& empty) {
  if (img_is_ndarray) {
    auto array = pyb::reinterpret_borrow<pyb::array>(img);
    const Py_ssize_t ndim = array.ndim();
    if (ndim >= 2) {
      Py_ssize_t top = slice_bound(y1), bottom = slice_bound(y2);
      Py_ssize_t left = slice_bound(x1), right = slice_bound(x2);
      // Clips the bounds as a Python slice does and returns the length: columns 600 to 700 of a
      // 640 wide image give 40, reversed bounds give 0.
      const Py_ssize_t rows = PySlice_AdjustIndices(array.shape(0), &top, &bottom, 1);
      const Py_ssize_t cols = PySlice_AdjustIndices(array.shape(1), &left, &right, 1);
      std::vector<Py_ssize_t> shape{rows, cols};
      std::vector<Py_ssize_t> strides{array.strides(0), array.strides(1)};
      empty = rows == 0 || cols == 0;
      for (Py_ssize_t d = 2; d < ndim; ++d) {
        shape.push_back(array.shape(d));
        strides.push_back(array.strides(d));
        empty = empty || array.shape(d) == 0;
      }
      if (empty) return pyb::none();
      // Strides are byte steps, so this start address also holds for arrays that are themselves
      // views with gaps between rows.
      const char* origin = static_cast<const char*>(array.data()) + top * array.strides(0) +
                           left * array.strides(1);
      // A view: same memory, same strides, the image as its base (read-only stays read-only).
      return pyb::array(array.dtype(), std::move(shape), std::move(strides), origin, img);
    }
  }
  pyb::object rows = pyb::reinterpret_steal<pyb::object>(PySlice_New(y1.ptr(), y2.ptr(), nullptr));
  pyb::object cols = pyb::reinterpret_steal<pyb::object>(PySlice_New(x1.ptr(), x2.ptr(), nullptr));
  if (!rows || !cols) throw pyb::error_already_set();
  pyb::object crop = img[pyb::make_tuple(rows, cols)];
  empty = pyb::int_(crop.attr("size")).equal(pyb::int_(0));
  return crop;
}

// The answer does not depend on enrichment: a failure is stored as text under mmc_error and the
// plates already read are still returned.
void enrich_mmc(const pyb::object& client, const pyb::object& img, const pyb::object& results,
                const pyb::object& output) {
  std::string failure;
  try {
    enrich_steps(client, img, results, output);
    return;
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests go on up
    failure = error_text(e);
  } catch (pyb::builtin_exception& e) {
    // pybind11's own C++ exceptions carry no Python error yet. set_error raises the matching one
    // and error_already_set picks it up, so error_text serves both cases.
    e.set_error();
    pyb::error_already_set err;
    failure = error_text(err);
  }
  output[pyb::str("mmc_error")] = pyb::str(failure);
}

pyb::dict run_pipeline(const pyb::object& detector, const pyb::object& recogniser,
                       const pyb::object& img, const pyb::object& mmc) {
  pyb::list results;
  double detector_sec = 0.0;
  double ocr_sec = 0.0;

  if (detector.is_none() && recogniser.is_none()) return answer(results, 0.0, 0.0);

  const bool have_recogniser = !recogniser.is_none();
  const bool batch = have_recogniser && is_batch_recogniser(recogniser);
  pyb::object image_module;
  if (have_recogniser && !batch) image_module = pyb::module_::import("PIL.Image");

  if (!detector.is_none()) {
    double t0 = now_seconds();
    pyb::object detections = detector.attr("detector")(img);
    detector_sec = now_seconds() - t0;
    if (pyb::len(detections) == 0) return answer(results, detector_sec, 0.0);

    const bool plain = is_plain_ndarray(img);
    pyb::list crops;
    std::vector<std::pair<pyb::list, pyb::object>> pending;  // (ltrb, ltrb_conf) per crop
    for (pyb::handle detection : detections) {
      auto corners = unpack4(get_box(detection));
      pyb::list ltrb;
      // Corners become whole numbers in place, 12.9 to 12, so crop and record share them. ltrb
      // keeps these values even where cut_out clips.
      for (auto& c : corners) {
        c = to_int(c);
        ltrb.append(c);
      }
      bool empty = false;
      pyb::object crop = cut_out(img, plain, corners[0], corners[1], corners[2], corners[3], empty);
      // A box that cuts nothing leaves no record and no entry in crops or pending, which keeps
      // those two in step.
      if (empty) continue;

      if (!have_recogniser) {
        results.append(
            plate_record(pyb::str(""), pyb::float_(0.0), ltrb, score_percent(detection)));
      } else if (batch) {
        crops.append(crop);
        pending.emplace_back(ltrb, score_percent(detection));
      } else {
        pyb::object plate_image = as_rgb_image(image_module, crop);
        t0 = now_seconds();
        pyb::object reading = recogniser.attr("predict")(plate_image);
        // Sums the predict calls alone; the Pillow conversion before t0 is not counted.
        ocr_sec += now_seconds() - t0;
        pyb::object text = item(reading, 0);
        pyb::object conf = item(reading, 1);
        results.append(plate_record(text, conf, ltrb, score_percent(detection)));
      }
    }

    if (batch && pyb::len(crops) > 0) {
      t0 = now_seconds();
      pyb::object readings = recogniser.attr("predict")(crops);
      ocr_sec = now_seconds() - t0;
      size_t i = 0;
      for (pyb::handle reading : readings) {
        // Readings are matched to boxes by position, so one beyond the last crop has no box to go
        // with.
        if (i >= pending.size()) raise(PyExc_IndexError, "list index out of range");
        pyb::object text = item(reading, 0);
        pyb::object conf = item(reading, 1);
        results.append(plate_record(text, conf, pending[i].first, pending[i].second));
        ++i;
      }
    }
  } else {
    // No detector: the whole image is one plate.
    if (pyb::isinstance<pyb::array>(img)) check_image(img, true);
    pyb::object shape = img.attr("shape");
    pyb::object height = item(shape, 0);
    pyb::object width = item(shape, 1);
    // Builds a new list per record, so changing one record's box cannot alter another's.
    auto whole = [&] {
      pyb::list ltrb;
      ltrb.append(pyb::int_(0));
      ltrb.append(pyb::int_(0));
      ltrb.append(width);
      ltrb.append(height);
      return ltrb;
    };
    // Here the single-image branch includes the Pillow conversion in its time, unlike the per-crop
    // readings above.
    const double t0 = now_seconds();
    if (batch) {
      pyb::list batch_input;
      batch_input.append(img);
      pyb::object readings = recogniser.attr("predict")(batch_input);
      ocr_sec = now_seconds() - t0;
      for (pyb::handle reading : readings) {
        pyb::object text = item(reading, 0);
        pyb::object conf = item(reading, 1);
        results.append(plate_record(text, conf, whole(), pyb::int_(100)));
      }
    } else {
      pyb::object plate_image = as_rgb_image(image_module, img);
      pyb::object reading = recogniser.attr("predict")(plate_image);
      ocr_sec = now_seconds() - t0;
      pyb::object text = item(reading, 0);
      pyb::object conf = item(reading, 1);
      results.append(plate_record(text, conf, whole(), pyb::int_(100)));
    }
  }

  pyb::dict out = answer(results, detector_sec, ocr_sec);
  // out must exist first, since the client's usage figures or the error text go into it. Without
  // records the client is not called.
  if (!mmc.is_none() && pyb::len(results) > 0) enrich_mmc(mmc, img, results, out);
  return out;
}

}  // namespace zv::sdk

// process_image: one image from encoded bytes to a stored, matched and reported detection.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <vector>
#include <stdexcept>

#include "common/pil_pixels.h"
#include "common/pyutil.h"
#include "server/core_limits.h"
#include "server/core_log.h"
#include "server/core_models.h"
#include "server/core_storage.h"
#include "server/core_module.h"
#include "server/core_state.h"

namespace zv::server {

namespace {

const char* const kMetaKeys[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                 "mmc_calls_today", "mmc_request_id",  "mmc_error"};

[[noreturn]] void models_not_loaded() {
  py::object exc = py::module_::import("fastapi").attr("HTTPException")(
      py::arg("status_code") = 503, py::arg("detail") = "Models not loaded.");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// The blue-green-red array the engine reads, from the RGB image: read in place where Pillow
// lends the pixels (no copy of the whole image, the GIL let go once).
py::array_t<uint8_t> bgr_array(py::handle rgb_image) {
  std::optional<::zv::py::Pixels> px = ::zv::py::rgb_pixels(rgb_image);
  if (!px) throw std::runtime_error("unexpected RGB buffer size");
  return ::zv::py::bgr_array(*px);
}

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  py::object v = mapping.attr("get")(key);
  return v.is_none() ? fallback : v;
}

std::string fixed2(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", seconds);
  return buf;
}

// Python's round() of a real number to a whole number: exact halves go to the even neighbour.
long long round_half_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

void quota_tracking(py::handle st, py::handle out, std::string& tag) {
  py::dict o = py::reinterpret_borrow<py::dict>(out);
  if (!o.contains("mmc_calls_today") || !o.contains("mmc_daily_limit")) return;
  // Only counters that are finite numbers are taken: the health and status answers compute
  // with them, and the known ones stay when the service sends anything else.
  py::object calls = quota_count(o["mmc_calls_today"]);
  py::object limit = quota_count(o["mmc_daily_limit"]);
  if (calls.is_none() || limit.is_none()) return;
  st.attr("mmc_calls_today") = calls;
  st.attr("mmc_daily_limit") = limit;
  py::object remaining = py::module_::import("builtins").attr("max")(limit - calls, 0);
  tag = " [MMC: " + text_of(calls) + "/" + text_of(limit) + "]";
  double lim = limit.cast<double>();
  if (lim > 0) {
    double pct = calls.cast<double>() / lim * 100.0;
    const char* head = pct >= 95 ? "MMC quota critical: " : pct >= 90 ? "MMC quota warning: " : nullptr;
    if (head != nullptr) {
      log(head + text_of(calls) + "/" + text_of(limit) + " (" +
              std::to_string(round_half_even(pct)) + "%) -- " + text_of(remaining) + " remaining",
          "warning");
    }
  }
}

// The shared recogniser as the pipeline sees it: every call on it (a plate read) holds the
// region lease for this request's region, and nothing else does. The detector's run and the
// vehicle-attribute call happen outside the lease, so a slow attribute service never keeps a
// region switch, or the requests behind it, waiting.
class LeasedRecogniser {
 public:
  LeasedRecogniser(py::object state, py::object ocr, py::object region)
      : state_(std::move(state)), ocr_(std::move(ocr)), region_(std::move(region)) {}

  py::object getattr(const std::string& name) {
    py::object target = ocr_.attr(name.c_str());
    if (!PyCallable_Check(target.ptr())) return target;
    py::object st = state_, ocr = ocr_, region = region_;
    return py::cpp_function([st, ocr, region, target](py::args args, py::kwargs kwargs) {
      RegionGate::Lease lease = lease_region(st, ocr, region);
      return target(*args, **kwargs);
    });
  }

 private:
  py::object state_;
  py::object ocr_;
  py::object region_;
};

// A stored detection whose files or later columns could not be written is taken back whole:
// its image files and its row go, so the history never holds half a detection, and the
// failure says what happened.
[[noreturn]] void undo_detection(py::object db, py::object detection_id, const std::string& why) {
  try {
    global("_remove_detection_images")(detection_id);
  } catch (py::error_already_set& e) {
    // Best effort: the failure that brought us here is what the caller reports.
    if (!e.matches(PyExc_Exception)) throw;
  }
  std::string message = why + " (detection not stored)";
  try {
    db.attr("delete_detection")(detection_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    storage_fault(Store::kDatabase, error_text(e));
    message = why + " (detection " + text_of(detection_id) +
              " stays in the history without its images: " + error_text(e) + ")";
  }
  throw std::runtime_error(message);
}

// Runs a step that follows the commit of a detection. Its failure is logged, not raised: the
// detection is stored and is answered as such.
template <typename Step>
void after_commit(const char* what, Step&& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log(std::string(what) + " error: " + error_text(e), "warning");
  } catch (const std::exception& e) {
    log(std::string(what) + " error: " + e.what(), "warning");
  }
}

py::dict process_image(py::object image_bytes, py::object client_ip, py::object region,
                       py::object use_mmc, py::object store_flag, py::object source) {
  py::object st = state();
  // One snapshot of the models for the whole pass: a reload emptying the state meanwhile
  // cannot take them away from under this request.
  py::object detector = st.attr("detector");
  py::object ocr = st.attr("ocr");
  if (detector.is_none() || ocr.is_none()) models_not_loaded();

  // The decoded pixels of this pass hold a slot until the pass ends. Unset, the limit is the
  // worker count: every worker can decode, and memory still grows only with the workers.
  long max_decodes = static_cast<long>(
      server_setting("max_decodes", server_setting("threads", kDefaultMaxDecodes)));
  HeldImage held = decode_held(image_bytes, max_decodes);
  py::object img = held.img;
  py::array_t<uint8_t> bgr = bgr_array(img);

  bool want_mmc = py::bool_(use_mmc);
  std::string skip;
  py::object backend = py::none();
  if (want_mmc) {
    if (py::bool_(st.attr("mmc_quota_exhausted"))) {
      skip = "MMC daily quota exhausted. Results returned without MMC. Quota resets daily.";
    } else {
      backend = st.attr("mmc");
      if (backend.is_none()) {
        skip = "MMC client not initialized (credentials issue). Results returned without MMC.";
      }
    }
  }

  py::object pipeline = py::module_::import("zentrova_anpr").attr("zentrova_anpr_from_cv2");
  py::object out;
  double total_time = 0;
  {
    py::object reader = py::cast(LeasedRecogniser(st, ocr, region), py::return_value_policy::move);
    auto t0 = std::chrono::steady_clock::now();
    out = pipeline(detector, reader, bgr, backend);
    total_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  {
    // Done with the models: after a reload, this pass may hold the last reference to them.
    std::vector<py::object> used{std::move(detector), std::move(ocr)};
    release_models(used);
  }
  if (!skip.empty()) out["mmc_error"] = skip;
  // A vehicle-attribute answer may carry NaN or infinity, which JSON cannot hold: they are
  // answered and stored as null.
  ::zv::py::finite_or_none(out);

  py::object results = get_or(out, "results", py::list());
  py::list detections(results);
  py::list plates, confs, bboxes, det_confs;
  for (py::handle d : detections) {
    plates.append(d["ocr"]);
    confs.append(d["ocr_conf"]);
    bboxes.append(d["ltrb"]);
    det_confs.append(d.attr("get")("ltrb_conf", 0));
  }
  py::object det_time = get_or(out, "ltrb_proc_sec", py::int_(0));
  py::object ocr_time = get_or(out, "ocr_proc_sec", py::int_(0));
  py::object processing_sec = py_round(py::float_(total_time), 3);
  py::object detector_sec = py_round(det_time, 3);
  py::object ocr_sec = py_round(ocr_time, 3);

  bool store = py::bool_(store_flag);
  py::object db = st.attr("db");
  py::object detection_id = py::none();
  if (store && !db.is_none()) {
    try {
      detection_id = db.attr("add_detection")(
          plates, confs, bboxes, py::arg("processing_time") = processing_sec,
          py::arg("detector_time") = detector_sec, py::arg("ocr_time") = ocr_sec,
          py::arg("success") = py::len(detections) > 0,
          py::arg("detection_confidences") = det_confs, py::arg("source") = source);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception)) storage_fault(Store::kDatabase, error_text(e));
      throw;
    }
    storage_fine(Store::kDatabase);
  }

  py::dict meta;
  py::dict o = py::reinterpret_borrow<py::dict>(out);
  for (const char* key : kMetaKeys) {
    if (o.contains(key)) meta[key] = o[key];
  }

  // The row, its image files, their names and the attribute data are one unit: all of it is
  // kept, or none of it.
  py::object image_paths = py::dict();
  if (store) {
    try {
      image_paths = global("_save_detection_images")(img, bboxes, detection_id);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      std::string why = "Image save error: " + error_text(e);
      storage_fault(Store::kImages, error_text(e));
      if (detection_id.is_none() || db.is_none()) throw std::runtime_error(why);
      undo_detection(db, detection_id, why);
    }
    if (py::bool_(image_paths)) storage_fine(Store::kImages);
  }
  if (!detection_id.is_none() && !db.is_none()) {
    try {
      if (py::bool_(image_paths)) {
        db.attr("update_image_paths")(
            detection_id, py::arg("image_path") = get_or(image_paths, "full", py::str("")),
            py::arg("thumbnail_path") = get_or(image_paths, "thumbnail", py::str("")));
      }
      if (py::len(meta) > 0) {
        py::list per_plate;
        for (py::handle d : detections) {
          py::dict attrs;
          for (auto item : py::reinterpret_borrow<py::dict>(d)) {
            if (py::isinstance<py::str>(item.first) &&
                item.first.cast<std::string>().rfind("mmc_", 0) == 0) {
              attrs[item.first] = item.second;
            }
          }
          per_plate.append(attrs);
        }
        py::dict mmc_data;
        mmc_data["meta"] = meta;
        mmc_data["per_plate"] = per_plate;
        db.attr("update_mmc_data")(detection_id, mmc_data);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      storage_fault(Store::kDatabase, error_text(e));
      undo_detection(db, detection_id, "Database write error: " + error_text(e));
    }
  }
  // From here on the detection is stored: nothing that follows may answer it as a failure.
  if (store && !db.is_none()) {
    after_commit("History clean-up", [&] { global("_detection_stored")(detection_id); });
  }

  if (ServerState* native = native_state(st)) {
    native->add_request();
  } else {
    st.attr("request_count") = py::object(st.attr("request_count")) + py::int_(1);
  }

  std::string tag;
  after_commit("MMC quota tracking", [&] { quota_tracking(st, out, tag); });

  py::object mmc_err = get_or(out, "mmc_error", py::str(""));
  if (py::bool_(mmc_err)) {
    std::string err = text_of(mmc_err);
    std::string low = py::str(mmc_err).attr("lower")().cast<std::string>();
    if (low.find("quota") != std::string::npos || low.find("limit") != std::string::npos) {
      st.attr("mmc_quota_exhausted") = true;
      log("MMC quota exhausted: " + err +
              ". /api/anpr/mmc calls will return errors until quota resets.",
          "warning");
    }
  }

  std::string who = text_of(client_ip);
  if (store) {
    if (py::len(detections) > 0) {
      std::string joined;
      for (py::size_t i = 0; i < py::len(plates); ++i) {
        if (i > 0) joined += ", ";
        joined += text_of(plates[i]);
      }
      log(who + " - Detected: " + joined + " (" + fixed2(total_time) + "s)" + tag, "success");
    } else {
      log(who + " - No plates (" + fixed2(total_time) + "s)" + tag, "warning");
    }
  }

  py::list hits;
  if (store && py::len(detections) > 0 && !db.is_none()) after_commit("Watchlist check", [&] {
    py::object matches = db.attr("check_watchlist")(plates);
    py::object fire = global("_fire_watchlist_alert");
    for (py::handle match : matches) {
      py::object detected = match["detected_plate"];
      py::object label = match["label"];
      py::object watched = match["watchlist_plate"];
      std::size_t at = 0;
      for (py::size_t i = 0; i < py::len(plates); ++i) {
        if (py::object(plates[i]).equal(detected)) {
          at = i;
          break;
        }
      }
      py::object confidence = at < py::len(confs) ? py::object(confs[at]) : py::object(py::int_(0));
      py::object alert_id = db.attr("add_alert")(
          py::arg("plate") = detected, py::arg("label") = label,
          py::arg("detection_id") = detection_id.is_none() ? py::object(py::int_(0)) : detection_id,
          py::arg("confidence") = confidence);
      py::dict hit;
      hit["alert_id"] = alert_id;
      hit["plate"] = detected;
      hit["watchlist_plate"] = watched;
      hit["label"] = label;
      hit["confidence"] = confidence;
      hits.append(hit);
      log("WATCHLIST ALERT: '" + text_of(detected) + "' matches '" + text_of(watched) + "' [" +
              text_of(label) + "]",
          "warning");
      fire(hit, detection_id);
    }
  });

  py::dict result;
  result["detection_id"] = detection_id;
  result["results"] = results;
  result["processing_sec"] = processing_sec;
  result["detector_sec"] = detector_sec;
  result["ocr_sec"] = ocr_sec;
  result["watchlist_hits"] = hits;
  result["image_paths"] = image_paths;
  for (auto item : meta) result[item.first] = item.second;
  return result;
}

py::object clean_source(py::object source) {
  py::object text = py::bool_(source) ? source : py::str("");
  if (!py::isinstance<py::str>(text)) text = py::str(text);
  py::object joined = py::str(" ").attr("join")(text.attr("split")());
  py::object cut = joined[py::slice(0, 64, 1)];
  if (!py::bool_(cut)) return py::none();
  return cut;
}

}  // namespace

void register_core_process(py::module_& m) {
  py::class_<LeasedRecogniser>(m, "_LeasedRecogniser")
      .def("__getattr__", &LeasedRecogniser::getattr);
  m.def("process_image", &process_image, py::arg("image_bytes"), py::arg("client_ip") = "unknown",
        py::arg("region") = py::none(), py::arg("use_mmc") = 0, py::arg("store") = true,
        py::arg("source") = py::none(),
        "Recognises the plates of one encoded image, stores the detection with its image files, "
        "matches the watchlist and returns the result record.");
  m.def("_clean_source", &clean_source, py::arg("source"));
}

}  // namespace zv::server

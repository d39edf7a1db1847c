#include "server/core_models.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/engine_threads.h"
#include "server/core_module.h"

namespace zv::server {

namespace {

std::string normalised(py::handle region) {
  return py::str(region).attr("lower")().attr("strip")().cast<std::string>();
}

// set_region under _ocr_cache_lock; the lock is looked up now, so it can be replaced.
void locked_set_region(py::handle ocr, py::handle region) {
  py::object lock = global("_ocr_cache_lock");
  lock.attr("acquire")();
  try {
    ocr.attr("set_region")(region);
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

std::uintptr_t identity(py::handle obj) { return reinterpret_cast<std::uintptr_t>(obj.ptr()); }

RegionGate& gate_of(py::handle state) {
  ServerState* native = native_state(state);
  if (native == nullptr) throw std::runtime_error("state is not a ServerState");
  return native->gate();
}

}  // namespace

std::string region_in_force(py::handle ocr, py::handle state) {
  if (!ocr.is_none()) {
    if (py::hasattr(ocr, "current_region")) {
      py::object cur = ocr.attr("current_region");
      if (!cur.is_none() && py::bool_(cur)) return text_of(cur);
    }
    if (py::hasattr(ocr, "region")) return text_of(ocr.attr("region"));
  }
  return text_of(state.attr("default_region"));
}

RegionGate::Lease lease_region(py::handle state, py::object ocr, py::object region) {
  if (region.is_none() || !py::bool_(region)) region = state.attr("default_region");
  std::string key = normalised(region);
  return gate_of(state).acquire(identity(ocr), key, [&]() {
    if (region_in_force(ocr, state) != key) locked_set_region(ocr, region);
    return region_in_force(ocr, state);
  });
}

std::string switch_region_now(py::handle state, py::object ocr, py::object region) {
  std::string key = region.is_none() ? std::string("univ") : normalised(region);
  std::string resolved;
  auto lease = gate_of(state).acquire(
      identity(ocr), key,
      [&]() {
        locked_set_region(ocr, region);
        resolved = region_in_force(ocr, state);
        return resolved;
      },
      true);
  return resolved;
}

void release_models(std::vector<py::object>& models) {
  for (py::object& model : models) {
    if (!model || model.is_none()) continue;
    const bool last = Py_REFCNT(model.ptr()) == 1;
    model = py::object();
    if (!last) continue;  // still held elsewhere, and freed there
    // Freeing an inference session (its thread pool, its memory) holds the GIL for some
    // milliseconds on a busy machine; a pause after each one gives the event loop its turn
    // rather than keeping it waiting for them all.
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace {

py::object get_ocr_for_region(py::object region) {
  py::object st = state();
  py::object ocr = st.attr("ocr");
  if (region.is_none() || !py::bool_(region)) return ocr;
  std::string want = normalised(region);
  if (want == region_in_force(ocr, st)) return ocr;
  // Switch while nobody reads with the recogniser; the lease ends at once.
  lease_region(st, ocr, region);
  return ocr;
}

py::dict cloud_credentials() {
  py::object env = py::module_::import("os").attr("environ");
  py::dict creds;
  creds["username"] = env.attr("get")("ZENTROVA_MMC_USER", "");
  creds["serial_key"] = env.attr("get")("ZENTROVA_MMC_KEY", "");
  creds["signature"] = env.attr("get")("ZENTROVA_MMC_SIGNATURE", "");
  return creds;
}

std::string as_text(py::handle v) { return text_of(v); }

// Detector threads for a server whose workers recognise images side by side on one shared
// detector. Each worker makes its own session calls and the session's helper threads are
// shared, so workers + helpers = the usable cores: N workers never put N x cores threads on
// the machine. ZENTROVA_ANPR_THREADS, when set, still decides.
int engine_share(py::handle config) {
  int workers = 4;
  try {
    py::object server = config.attr("get")("server");
    if (!server.is_none()) workers = server.attr("get")("threads", 4).cast<int>();
  } catch (const std::exception&) {
    workers = 4;  // a bad value is the worker pool's to report
  }
  return std::max(1, threads::usable_cores() - std::max(1, workers) + 1);
}

// Hands the share to the engine module that `factory` comes from (stand-ins have no setting).
void give_threads(py::handle factory, int share) {
  py::object name = py::getattr(factory, "__module__", py::none());
  if (name.is_none()) return;
  py::object mod = py::module_::import("sys").attr("modules").attr("get")(name);
  if (!mod.is_none() && py::hasattr(mod, "_set_default_threads")) {
    mod.attr("_set_default_threads")(share);
  }
}

bool init_models(py::object config) {
  py::object creds = global("_cloud_credentials")();
  py::object models = config["models"];
  py::object det_version = models["detector_version"];
  py::object ocr_version = models["ocr_version"];
  py::object backend_text = models.attr("get")("backend", "cpu");
  log("Loading detector " + as_text(det_version) + " (" + as_text(models["detector_model"]) +
      ", backend=" + as_text(backend_text) + ")...");
  log("Loading OCR " + as_text(ocr_version) + " (" + as_text(models["ocr_model"]) +
      ", region=" + as_text(models["region"]) + ", backend=" + as_text(backend_text) + ")...");
  try {
    py::str v17("v17");
    bool det_ok = py::isinstance<py::str>(det_version) && det_version.equal(v17);
    bool ocr_ok = py::isinstance<py::str>(ocr_version) && ocr_version.equal(v17);
    if (!det_ok || !ocr_ok) {
      throw py::value_error("Removed in zentrova-anpr 4.0: " + as_text(det_version) + "/" +
                            as_text(ocr_version) +
                            " models. Set detector_version and ocr_version to v17.");
    }
    py::module_ pkg = py::module_::import("zentrova_anpr");
    py::object make_detector = pkg.attr("zv_anpr_detector_v17");
    py::object make_ocr = pkg.attr("zv_anpr_ocr_v17");
    give_threads(make_detector, engine_share(config));  // the small reader runs on one thread
    py::object st = state();
    // Both are built before either is installed: recognitions meanwhile go on with the models
    // in place, and a failed load leaves those untouched.
    py::object detector = make_detector(models["detector_model"],
                                        py::arg("backend") = models["backend"],
                                        py::arg("conf_thres") = models["confidence"],
                                        py::arg("iou_thres") = 0.5);
    py::object ocr = make_ocr(models["ocr_model"], models["region"],
                              py::arg("backend") = models["backend"]);
    // The models replaced are let go only after the swap, one at a time.
    std::vector<py::object> replaced{st.attr("detector"), st.attr("ocr")};
    py::object cache = st.attr("ocr_cache");
    for (py::handle cached : cache.attr("values")()) {
      replaced.push_back(py::reinterpret_borrow<py::object>(cached));
    }
    st.attr("detector") = detector;
    st.attr("ocr") = ocr;
    cache.attr("clear")();
    cache[models["region"]] = ocr;
    st.attr("default_region") = models["region"];
    detector = py::object();
    ocr = py::object();
    release_models(replaced);
    log("Models loaded successfully!", "success");
    py::object sig = creds["signature"];
    py::object key = creds["serial_key"];
    st.attr("mmc_user_id") = creds["username"];
    st.attr("mmc_signature") = py::bool_(sig) ? sig : py::str("");
    st.attr("mmc_key") = py::bool_(key) ? key : py::str("");
    global("_init_mmc")(config, creds);
    return true;
  } catch (py::error_already_set& e) {
    log("Failed to load models: " + error_text(e), "error");
  } catch (const std::exception& e) {
    log(std::string("Failed to load models: ") + e.what(), "error");
  }
  return false;
}

}  // namespace

void register_core_models(py::module_& m) {
  m.def("init_models", &init_models, py::arg("config"),
        "Builds the detector and the recogniser from the configuration and sets up the "
        "vehicle-attribute back-end. Returns False after logging a failure.");
  m.def("_get_ocr_for_region", &get_ocr_for_region, py::arg("region") = py::none());
  m.def("_cloud_credentials", &cloud_credentials,
        "The cloud vehicle-attribute account from ZENTROVA_MMC_USER, ZENTROVA_MMC_KEY and "
        "ZENTROVA_MMC_SIGNATURE (empty texts when unset).");
}

}  // namespace zv::server

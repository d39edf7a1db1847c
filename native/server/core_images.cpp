// Image files of stored detections: the whole image, a thumbnail and one crop per plate, all
// flat in the `images` folder of the results directory, and their removal. They are written
// whole or not at all: a failure removes what this call wrote before it passes the failure on
// (or, when the folder refuses, as soon as it takes writes again), so no history row is ever
// left pointing at half of its files, and the start-up puts right what a crash left. The
// history bound (storage.max_history) removes the oldest detections with their files.

#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/core_module.h"
#include "server/core_storage.h"
#include "server/jpeg_writer.h"
#include "server/thumbnail.h"

namespace zv::server {

namespace {

// The id as a positive whole number, or 0 when there is nothing to name files after.
long long file_id(py::handle detection_id) {
  if (detection_id.is_none() || py::isinstance<py::bool_>(detection_id)) return 0;
  if (!py::isinstance<py::int_>(detection_id)) {
    throw py::type_error("detection_id must be a whole number");
  }
  return detection_id.cast<long long>();
}

py::object images_dir() {
  py::object results_dir = state().attr("results_dir");
  if (results_dir.is_none() || !py::bool_(results_dir)) return py::none();
  return py::module_::import("pathlib").attr("Path")(results_dir).attr("joinpath")("images");
}

// The path as the operating system takes it (os.fsencode of the path).
std::string fs_path(const py::object& path) {
  py::bytes raw = py::module_::import("os").attr("fsencode")(path);
  return raw.cast<std::string>();
}

// Raises the failure of a native write as the image library's write would have: OSError with
// errno and file name, or OSError with the encoder's message.
[[noreturn]] void raise_write_error(int error_number, const std::string& message,
                                    const py::object& path) {
  if (error_number != 0) {
    errno = error_number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  } else {
    PyErr_SetString(PyExc_OSError, ("JPEG encoder: " + message).c_str());
  }
  throw py::error_already_set();
}

// Writes the jobs (GIL released, after `prepare`); on a failure raises it, naming jobs[i]'s file.
void write_all(const std::vector<JpegJob>& jobs, const std::vector<py::object>& paths,
               const std::function<void()>& prepare = {}) {
  int error_number = 0;
  std::string message;
  const long failed = write_jpegs(jobs.data(), jobs.size(), error_number, message, prepare);
  if (failed >= 0) raise_write_error(error_number, message, paths[static_cast<size_t>(failed)]);
}

// Writes `image` as a JPEG file through the image library (images that are not RGB).
void library_jpeg(const py::object& image, const py::object& path, int quality) {
  image.attr("save")(path, "JPEG", py::arg("quality") = quality);
}

// Pillow's Image.thumbnail size for a 480 x 480 box: the side that meets the box becomes 480,
// the other the whole number, rounded down or up, that keeps the aspect ratio closer (down on
// a tie), at least 1. Nothing when the image fits already.
std::optional<std::pair<long long, long long>> thumbnail_size(long long w, long long h) {
  const long long box = 480;
  if (box >= w && box >= h) return std::nullopt;
  const double aspect = static_cast<double>(w) / static_cast<double>(h);
  auto closer = [](double n, auto key) {
    const double lo = std::floor(n), hi = std::ceil(n);
    return std::max(key(hi) < key(lo) ? hi : lo, 1.0);
  };
  const double x = static_cast<double>(box), y = static_cast<double>(box);
  if (x / y >= aspect) {
    const double nx = closer(y * aspect, [&](double n) { return std::fabs(aspect - n / y); });
    return std::make_pair(static_cast<long long>(nx), box);
  }
  const double ny = closer(x / aspect, [&](double n) {
    return n == 0 ? 0.0 : std::fabs(aspect - x / n);
  });
  return std::make_pair(box, static_cast<long long>(ny));
}

// The thumbnail of an image in another mode than RGB, through the image library: what
// Image.thumbnail((480, 480), LANCZOS, reducing_gap=1.0) makes of a copy of `img`, without the
// copy. An image that fits already is its own thumbnail.
py::object thumbnail_of(const py::object& img) {
  py::tuple size = img.attr("size");
  auto fit = thumbnail_size(size[0].cast<long long>(), size[1].cast<long long>());
  if (!fit) return img;
  py::object lanczos = py::module_::import("PIL.Image").attr("Resampling").attr("LANCZOS");
  return img.attr("resize")(py::make_tuple(fit->first, fit->second), lanczos,
                            py::arg("reducing_gap") = 1.0);
}

// mkdir(exist_ok=True) of the images folder, without giving up the GIL: a call of a few
// microseconds, where giving the GIL up and waiting for it again under load costs far more.
// Raises as Path.mkdir does: FileNotFoundError without the parent, FileExistsError when a file
// that is not a folder has the name.
void make_images_dir(const py::object& dir) {
  const std::string path = fs_path(dir);
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int error_number = errno;
  struct stat st {};
  if (error_number == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  errno = error_number;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir.ptr());
  throw py::error_already_set();
}

// --- files a failed write could not take back ------------------------------------------------

// Files of detections that were taken back, which could not be removed then (a folder turned
// read-only refuses removals too). They go as soon as the folder takes writes again; a restart
// in between finds them at start (reconcile_images).
struct Leftovers {
  std::mutex mu;
  std::vector<std::string> paths;
  std::atomic<bool> any{false};  // read without the lock on every write
};

Leftovers& leftovers() {
  static Leftovers* l = new Leftovers();  // outlives the interpreter's last worker thread
  return *l;
}

void remember_leftover(const std::string& path) {
  Leftovers& l = leftovers();
  std::lock_guard<std::mutex> lk(l.mu);
  // Bounded: a folder that stays read-only cannot grow the list without end; the start-up
  // reconciliation finds whatever is left beyond it.
  if (l.paths.size() < 10000) l.paths.push_back(path);
  l.any.store(true);
}

void remember_leftover(const py::object& path) { remember_leftover(fs_path(path)); }

// Removes the remembered files now that a write went through. Without the GIL.
void remove_leftovers() {
  Leftovers& l = leftovers();
  std::lock_guard<std::mutex> lk(l.mu);
  std::vector<std::string> kept;
  for (const std::string& p : l.paths) {
    // unlink(), which never takes a directory that stood where a file was to go.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
      kept.push_back(p);
    }
  }
  l.paths.swap(kept);
  l.any.store(!l.paths.empty());
}

py::dict save_detection_images(py::object img, py::object bboxes, py::object detection_id) {
  py::dict result;
  py::object dir = images_dir();
  if (dir.is_none() || detection_id.is_none() || !py::bool_(detection_id)) return result;
  std::string id = text_of(detection_id);
  std::vector<py::object> written;
  make_images_dir(dir);
  try {
    // RGB images (what the server decodes) are reduced and encoded natively: every file of the
    // detection in one stretch without the GIL. Anything else goes through the image library.
    std::optional<Pixels> pixels = rgb_pixels(img);
    py::tuple size = img.attr("size");
    long long w = size[0].cast<long long>(), h = size[1].cast<long long>();
    std::vector<JpegJob> jobs;
    std::vector<py::object> job_paths;

    std::string full = id + "_full.jpg";
    written.push_back(dir.attr("joinpath")(full));
    if (pixels) {
      jobs.push_back(JpegJob{*pixels, fs_path(written.back()), 80});
      job_paths.push_back(written.back());
    } else {
      library_jpeg(img, written.back(), 80);
    }
    result["full"] = full;

    std::string thumb_name = id + "_thumb.jpg";
    written.push_back(dir.attr("joinpath")(thumb_name));
    // The thumbnail's pixels are made just before the files are written, without the GIL.
    auto fit = thumbnail_size(w, h);
    RgbImage thumb_pixels;
    std::size_t thumb_job = 0;
    if (pixels) {
      // An image that fits already is its own thumbnail.
      jobs.push_back(JpegJob{fit ? Pixels{} : *pixels, fs_path(written.back()), 80});
      job_paths.push_back(written.back());
      thumb_job = jobs.size() - 1;
    } else {
      library_jpeg(thumbnail_of(img), written.back(), 80);
    }
    result["thumbnail"] = thumb_name;

    py::list crops;
    py::object as_int = py::module_::import("builtins").attr("int");
    // Every crop box is worked out first; the native crops are then written in one go.
    long long i = 0;
    for (py::handle box : bboxes) {
      py::sequence b = py::reinterpret_borrow<py::sequence>(box);
      if (py::len(b) != 4) {
        PyErr_SetString(PyExc_ValueError, "a plate box needs four numbers");
        throw py::error_already_set();
      }
      long long l = as_int(b[0]).cast<long long>(), t = as_int(b[1]).cast<long long>();
      long long r = as_int(b[2]).cast<long long>(), bt = as_int(b[3]).cast<long long>();
      long long pad = std::max(r - l, bt - t) / 10;  // C++ division drops the fraction as int() does
      long long cl = std::max(0LL, l - pad), ct = std::max(0LL, t - pad);
      long long cr = std::min(w, r + pad), cb = std::min(h, bt + pad);
      if (cr <= cl || cb <= ct) {
        // A box wholly outside the image has nothing to cut; its crop is left out rather
        // than costing the whole detection.
        ++i;
        continue;
      }
      std::string name = id + "_crop_" + std::to_string(i) + ".jpg";
      written.push_back(dir.attr("joinpath")(name));
      if (pixels) {
        jobs.push_back(JpegJob{pixels->region(static_cast<int>(cl), static_cast<int>(ct),
                                              static_cast<int>(cr), static_cast<int>(cb)),
                               fs_path(written.back()), 85});
        job_paths.push_back(written.back());
      } else {
        img.attr("crop")(py::make_tuple(cl, ct, cr, cb))
            .attr("save")(written.back(), "JPEG", py::arg("quality") = 85);
      }
      crops.append(name);
      ++i;
    }
    if (!jobs.empty()) {
      std::function<void()> make_thumb;
      if (pixels && fit) {
        const Pixels& source = *pixels;
        const int tw = static_cast<int>(fit->first), th = static_cast<int>(fit->second);
        // Reads only the plain fields of `source` and writes only those of the job's pixels.
        make_thumb = [&jobs, &thumb_pixels, &source, thumb_job, tw, th]() {
          thumb_pixels = lanczos_thumbnail(source, tw, th);
          Pixels& p = jobs[thumb_job].pixels;
          p.data = thumb_pixels.data.data();
          p.width = thumb_pixels.width;
          p.height = thumb_pixels.height;
          p.stride = static_cast<std::size_t>(thumb_pixels.width) * 3;
          p.channels = 3;
        };
      }
      write_all(jobs, job_paths, make_thumb);
    }
    result["crops"] = crops;
  } catch (py::error_already_set&) {
    // The file may exist already when its write failed.
    for (py::object& path : written) {
      try {
        path.attr("unlink")(py::arg("missing_ok") = true);
      } catch (py::error_already_set&) {
        // Removed later: a file of a detection that is taken back must not stay to be served.
        remember_leftover(path);
      }
    }
    throw;
  }
  if (leftovers().any.load()) {
    py::gil_scoped_release nogil;
    remove_leftovers();
  }
  return result;
}

// Deletes every image file of one detection (whole image, thumbnail, crops) and returns the
// names removed. For the deletion of history rows.
py::list remove_detection_images(py::object detection_id) {
  long long id = file_id(detection_id);
  py::object dir = images_dir();
  if (id <= 0 || dir.is_none() || !py::bool_(dir.attr("is_dir")())) return py::list();
  std::string prefix = std::to_string(id) + "_";
  py::list names;
  for (py::handle entry : dir.attr("iterdir")()) {
    std::string name = entry.attr("name").cast<std::string>();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    bool ours = rest == "full.jpg" || rest == "thumb.jpg";
    if (!ours && rest.rfind("crop_", 0) == 0 && rest.size() > 9 &&
        rest.compare(rest.size() - 4, 4, ".jpg") == 0) {
      std::string digits = rest.substr(5, rest.size() - 9);
      ours = !digits.empty() &&
             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    if (!ours) continue;
    // Only plain files (or links) are removed, never a directory of that name.
    if (!py::bool_(entry.attr("is_symlink")()) && py::bool_(entry.attr("is_dir")())) continue;
    try {
      entry.attr("unlink")();
      names.append(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) {
        log("Image delete error: " + error_text(e), "warning");
        remember_leftover(py::reinterpret_borrow<py::object>(entry));
      }
    }
  }
  names.attr("sort")();
  return names;
}

// --- files and rows in step, at start ------------------------------------------------------


// Brings the image folder and the history rows up to `up_to` (the last id stored before the
// server took requests) back in step after a crash or a failed clean-up: files of no row go,
// so nothing is served for a detection that is gone; a name whose file is missing is cleared,
// so no row links to nothing. Answers {"files_removed", "paths_cleared"}.
py::dict reconcile_images(long long up_to) {
  py::dict report;
  report["files_removed"] = 0;
  report["paths_cleared"] = 0;
  py::object dir = images_dir();
  py::object db = state().attr("db");
  if (dir.is_none() || db.is_none() || up_to <= 0) return report;
  const std::filesystem::path folder(fs_path(dir));
  std::unordered_map<long long, std::vector<std::string>> files;
  {
    py::gil_scoped_release nogil;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const long long owner = image_owner(name);
      if (owner <= 0 || owner > up_to) continue;
      std::error_code kind;
      if (!it->is_symlink(kind) && it->is_directory(kind)) continue;
      files[owner].push_back(name);
    }
  }
  std::vector<std::string> doomed;
  std::vector<std::tuple<long long, py::object, py::object>> fixes;
  auto present = [&folder](const py::object& name) {
    std::error_code ec;
    return std::filesystem::exists(folder / text_of(name), ec);
  };
  long long after = 0;
  for (;;) {
    py::list rows = db.attr("_image_rows")(after, up_to, 2000);
    if (py::len(rows) == 0) break;
    for (py::handle row : rows) {
      py::tuple r = py::reinterpret_borrow<py::tuple>(row);
      const long long id = r[0].cast<long long>();
      after = id;
      py::object full = r[1], thumb = r[2];
      py::object keep_full = full.is_none() || present(full) ? full : py::none();
      py::object keep_thumb = thumb.is_none() || present(thumb) ? thumb : py::none();
      if (!keep_full.is(full) || !keep_thumb.is(thumb)) {
        fixes.emplace_back(id, keep_full, keep_thumb);
      }
      files.erase(id);
    }
    // Other threads, the event loop among them, get the GIL between pages.
    py::gil_scoped_release let_go;
  }
  for (const auto& [id, names] : files) doomed.insert(doomed.end(), names.begin(), names.end());
  long long removed = 0;
  {
    py::gil_scoped_release nogil;
    for (const std::string& name : doomed) {
      if (::unlink((folder / name).c_str()) == 0) ++removed;
    }
  }
  for (const auto& [id, full, thumb] : fixes) {
    db.attr("update_image_paths")(id, full, thumb);
  }
  report["files_removed"] = removed;
  report["paths_cleared"] = static_cast<long long>(fixes.size());
  if (removed > 0 || !fixes.empty()) {
    log("Image folder reconciled with the history: removed " + std::to_string(removed) +
        " files without a detection, cleared the image names of " +
        std::to_string(fixes.size()) + " detections whose files are missing");
  }
  return report;
}

void reconcile_in_background(long long up_to) {
  try {
    reconcile_images(up_to);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log("Image folder reconciliation error: " + error_text(e), "warning");
  }
}

// At start, before any request: notes the last stored id and reconciles up to it on a thread
// of its own, so a large history does not hold up the start.
void reconcile_at_start() {
  py::object db = state().attr("db");
  if (db.is_none() || images_dir().is_none()) return;
  long long up_to = 0;
  try {
    up_to = db.attr("_last_id")().cast<long long>();
  } catch (py::error_already_set& e) {
    // An unreadable history shows in the health answer; the server still starts.
    if (!e.matches(PyExc_Exception)) throw;
    log("Image folder reconciliation error: " + error_text(e), "warning");
    return;
  }
  if (up_to <= 0) return;
  py::object thread = py::module_::import("threading").attr("Thread")(
      py::arg("target") = py::cpp_function([up_to]() { reconcile_in_background(up_to); }),
      py::arg("name") = "image-reconcile", py::arg("daemon") = true);
  this_module().attr("_image_reconcile_thread") = thread;
  thread.attr("start")();
}

// --- the history bound ---------------------------------------------------------------------

std::atomic<bool> pruning{false};

// storage.max_history when it is a positive integer; 0 (no bound) otherwise.
int64_t history_bound() {
  py::object config = state().attr("config");
  if (!py::isinstance<py::dict>(config)) return 0;
  py::object storage = py::reinterpret_borrow<py::dict>(config).attr("get")("storage");
  if (!py::isinstance<py::dict>(storage)) return 0;
  py::object bound = py::reinterpret_borrow<py::dict>(storage).attr("get")("max_history");
  if (!PyLong_Check(bound.ptr()) || PyBool_Check(bound.ptr())) return 0;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(bound.ptr(), &overflow);
  if (overflow > 0) return 0;  // larger than any history can grow
  return v > 0 ? v : 0;
}

// Deletes the detections beyond the bound and the image files named after them.
void prune_history() {
  const int64_t bound = history_bound();
  py::object db = state().attr("db");
  if (bound <= 0 || db.is_none()) return;
  py::list removed = db.attr("prune_history")(bound);
  py::object dir = images_dir();
  if (dir.is_none() || py::len(removed) == 0) return;
  std::vector<std::pair<long long, long long>> rows;
  rows.reserve(py::len(removed));
  for (py::handle row : removed) {
    rows.emplace_back(row["id"].cast<long long>(), row["num_plates"].cast<long long>());
    if (rows.size() % 4096 == 0) {
      py::gil_scoped_release let_go;  // a large backlog must not hold the event loop off
    }
  }
  const std::filesystem::path folder(fs_path(dir));
  std::vector<std::string> refused;
  {
    py::gil_scoped_release nogil;
    for (const auto& [id, plates] : rows) {
      // Names built from the id only: nothing read back from the file decides what is deleted.
      const std::string stem = std::to_string(id);
      std::vector<std::string> names{stem + "_full.jpg", stem + "_thumb.jpg"};
      for (long long i = 0; i < plates; ++i) {
        names.push_back(stem + "_crop_" + std::to_string(i) + ".jpg");
      }
      for (const auto& name : names) {
        const std::string path = (folder / name).string();
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
          refused.push_back(path);
        }
      }
    }
  }
  // Files the folder would not give up now go with the next write that succeeds.
  for (const std::string& path : refused) remember_leftover(path);
  log("History bound " + std::to_string(bound) + ": removed " + std::to_string(py::len(removed)) +
      " oldest detections");
}

void prune_in_background() {
  try {
    prune_history();
  } catch (py::error_already_set& e) {
    log("History clean-up error: " + error_text(e), "warning");
  }
  pruning.store(false);
}

// Called once per stored detection. Every few insertions (a tenth of the bound, at most 100)
// the clean-up starts on a thread of its own, one at a time, so that recognition requests never
// wait for it; the history exceeds the bound by at most those few rows in between.
void detection_stored(py::object detection_id) {
  if (!PyLong_Check(detection_id.ptr())) return;
  const int64_t bound = history_bound();
  if (bound <= 0) return;
  const int64_t every = std::clamp<int64_t>(bound / 10, 1, 100);
  if (detection_id.cast<int64_t>() % every != 0) return;
  if (pruning.exchange(true)) return;
  try {
    py::object thread = py::module_::import("threading").attr("Thread")(
        py::arg("target") = py::cpp_function(&prune_in_background),
        py::arg("name") = "history-prune", py::arg("daemon") = true);
    this_module().attr("_history_prune_thread") = thread;
    thread.attr("start")();
  } catch (...) {
    pruning.store(false);
    throw;
  }
}

}  // namespace

long long image_owner(const std::string& name) {
  const size_t bar = name.find('_');
  // Whole decimal numbers as the files are named: no sign, no leading zero.
  if (bar == 0 || bar == std::string::npos || bar > 18 || (name[0] == '0' && bar > 1)) return -1;
  for (size_t i = 0; i < bar; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
  }
  const std::string rest = name.substr(bar + 1);
  bool ours = rest == "full.jpg" || rest == "thumb.jpg";
  if (!ours && rest.size() > 9 && rest.compare(0, 5, "crop_") == 0 &&
      rest.compare(rest.size() - 4, 4, ".jpg") == 0) {
    ours = std::all_of(rest.begin() + 5, rest.end() - 4,
                       [](char c) { return c >= '0' && c <= '9'; });
  }
  return ours ? std::stoll(name.substr(0, bar)) : -1;
}

void register_core_images(py::module_& m) {
  m.attr("_history_prune_thread") = py::none();
  m.attr("_image_reconcile_thread") = py::none();
  m.def("_reconcile_images", &reconcile_images, py::arg("up_to"),
        "Removes image files of no detection (up to id up_to) and clears image names whose "
        "files are missing.");
  m.def("_reconcile_images_at_start", &reconcile_at_start,
        "Starts the reconciliation of the image folder with the history on its own thread.");
  m.def("_prune_history", &prune_history,
        "Applies storage.max_history: deletes the oldest detections and their image files.");
  m.def("_detection_stored", &detection_stored, py::arg("detection_id"),
        "Starts the history clean-up in the background every few stored detections.");
  m.def("_save_detection_images", &save_detection_images, py::arg("img"), py::arg("bboxes"),
        py::arg("detection_id"),
        "Writes the whole image, the thumbnail and the plate crops of a stored detection.");
  m.def("_remove_detection_images", &remove_detection_images, py::arg("detection_id"),
        "Deletes the image files of one detection; returns the file names removed.");
}

}  // namespace zv::server

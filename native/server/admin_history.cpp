// Stored recognitions: the paged listing, the filtered search and the detail of one detection,
// each row enriched with its image links, rounded stage timings and watchlist matches; and the
// deletion of one detection or of many at once.

#include <pybind11/stl.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/pyutil.h"
#include "server/admin_routes.h"
#include "server/core_storage.h"

namespace zv::server::records {

namespace {

const char* const kImages = "/api/images/";
// Offsets past the database's integer range skip every row anyway.
constexpr long long kMaxOffset = std::numeric_limits<long long>::max();

// ---------------------------------------------------------------- enrichment

// The folder of saved images, or empty while the results directory is not set.
std::filesystem::path images_folder() {
  py::object results = state().attr("results_dir");
  if (results.is_none() || !py::bool_(results)) return {};
  std::string dir = py::module_::import("os").attr("fspath")(results).cast<std::string>();
  return std::filesystem::path(dir) / "images";
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

void enrich_image_urls(py::dict d) {
  // Rows that an older version stored with NaN attribute values read as null (JSON has no NaN).
  ::zv::py::finite_or_none(d);
  py::object id = get_or(d, "id", py::none());
  if (!py::bool_(id)) id = get_or(d, "detection_id", py::none());
  bool has_id = py::bool_(id);

  py::object thumb = get_or(d, "thumbnail_path", py::none());
  d["thumbnail_url"] =
      py::bool_(thumb) ? py::object(py::str(kImages + text_of(thumb))) : py::object(py::none());

  py::object full_url = py::none();
  py::list crops;
  std::filesystem::path folder = has_id ? images_folder() : std::filesystem::path();
  if (!folder.empty()) {
    std::string stem = text_of(id);
    std::string full = stem + "_full.jpg";
    if (file_exists(folder / full)) full_url = py::str(kImages + full);
    for (long long i = 0;; ++i) {
      std::string crop = stem + "_crop_" + std::to_string(i) + ".jpg";
      if (!file_exists(folder / crop)) break;
      crops.append(py::str(kImages + crop));
    }
  }
  d["full_image_url"] = full_url;
  d["crop_urls"] = crops;

  const char* const pairs[][2] = {{"processing_time", "processing_sec"},
                                  {"detector_time", "detector_sec"},
                                  {"ocr_time", "ocr_sec"}};
  for (const auto& pair : pairs) {
    if (!d.contains(pair[0])) continue;
    py::object v = d[pair[0]];
    d[pair[1]] = py::bool_(v) ? py_round(v, 3) : py::object(py::int_(0));
  }
}

// The plate texts of a row: a decoded list, a JSON text holding one, or nothing.
py::list row_plates(py::handle row) {
  try {
    py::object value = get_or(row, "plates", py::none());
    if (py::isinstance<py::str>(value)) value = py::module_::import("json").attr("loads")(value);
    if (py::isinstance<py::list>(value)) return py::reinterpret_borrow<py::list>(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::list();
}

void enrich_watchlist_data(py::object rows) {
  py::object db = database();
  if (db.is_none() || !py::bool_(rows)) return;
  for (py::handle row : rows) {
    py::list plates = row_plates(row);
    py::list alerts;
    if (py::len(plates) > 0) {
      for (py::handle m : db.attr("check_watchlist")(plates)) {
        py::dict a;
        a["plate"] = m["detected_plate"];
        a["label"] = m["label"];
        alerts.append(a);
      }
    }
    row[py::str("watchlist_alerts")] = alerts;
  }
}

// Runs both enrichers (looked up now, so a replacement is honoured) over a page of rows.
py::object enriched(py::object rows) {
  py::object image_urls = global("_enrich_image_urls");
  for (py::handle row : rows) image_urls(row);
  global("_enrich_watchlist_data")(rows);
  return rows;
}

// ---------------------------------------------------------------- listing, search, detail

py::object listing(const py::dict& kwargs) {
  py::object db = database();
  if (db.is_none()) return py::list();
  py::object limit = clamp(kwarg(kwargs, "limit"), 1, 1000);
  py::object offset = clamp(kwarg(kwargs, "offset"), 0, kMaxOffset);
  return enriched(db.attr("get_history")(py::arg("limit") = limit, py::arg("offset") = offset));
}

// The search's parameters with their database keywords (the same names but for `q`).
struct Filter {
  const char* param;
  const char* keyword;
};
const Filter kFilters[] = {{"q", "query"},           {"date_from", "date_from"},
                           {"date_to", "date_to"},   {"min_confidence", "min_confidence"},
                           {"mmc_make", "mmc_make"}, {"mmc_model", "mmc_model"},
                           {"mmc_color", "mmc_color"}, {"mmc_type", "mmc_type"},
                           {"mmc_nation", "mmc_nation"}, {"mmc_side", "mmc_side"}};

// Plates and vehicle attributes are short; a longer search text can only be a mistake (and one
// long enough fails inside the database's pattern matching).
constexpr std::size_t kMaxSearchText = 256;

py::object search(const py::dict& kwargs) {
  py::object db = database();
  if (db.is_none()) return py::list();
  py::dict args;
  for (const Filter& f : kFilters) {
    py::object value = kwarg(kwargs, f.param);
    if (py::isinstance<py::str>(value) && py::len(value) > kMaxSearchText) {
      raise_http(400, std::string("Search text '") + f.param + "' is too long (at most " +
                          std::to_string(kMaxSearchText) + " characters)");
    }
    args[f.keyword] = value;
  }
  args["limit"] = clamp(kwarg(kwargs, "limit"), 1, 1000);
  args["offset"] = clamp(kwarg(kwargs, "offset"), 0, kMaxOffset);
  py::object source = global("_clean_source")(kwarg(kwargs, "source"));
  args["source"] = source.is_none() ? py::object(py::str("")) : source;
  return enriched(db.attr("search_plates")(**args));
}

py::object detail(const py::dict& kwargs) {
  py::object db = database();
  if (db.is_none()) raise_http(404, "Database not initialized");
  py::object id = kwarg(kwargs, "detection_id");
  if (!fits_database(id)) raise_http(404, "Detection not found");
  py::object row = db.attr("get_detection")(id);
  if (!py::bool_(row)) raise_http(404, "Detection not found");
  global("_enrich_image_urls")(row);
  py::list one;
  one.append(row);
  global("_enrich_watchlist_data")(one);
  return row;
}

// ---------------------------------------------------------------- deletion

// Removes the saved image files of the given detections in one pass over the folder.
void remove_images(const std::set<long long>& ids) {
  std::filesystem::path folder = images_folder();
  if (ids.empty() || folder.empty()) return;
  std::vector<std::string> failures;
  {
    py::gil_scoped_release nogil;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (ids.count(image_owner(it->path().filename().string())) == 0) continue;
      std::error_code kind;
      // Only plain files (or links) are removed, never a directory of that name.
      if (!it->is_symlink(kind) && it->is_directory(kind)) continue;
      std::error_code gone;
      if (!std::filesystem::remove(it->path(), gone) && gone) {
        failures.push_back(it->path().string() + ": " + gone.message());
      }
    }
  }
  for (const std::string& f : failures) log("Image delete error: " + f, "warning");
}

py::object delete_one(const py::dict& kwargs) {
  py::object db = database();
  if (db.is_none()) raise_http(404, "Database not initialized");
  py::object id = kwarg(kwargs, "detection_id");
  if (!fits_database(id) || !py::bool_(db.attr("delete_detection")(id))) {
    raise_http(404, "Detection not found");
  }
  global("_remove_detection_images")(id);
  py::dict r;
  r["deleted"] = true;
  return r;
}

// One element of `ids` as an integer: int() of a whole number, a truth value, a number with a
// fraction (cut toward zero) or a text of decimal digits.
py::object as_id(py::handle value) {
  bool usable = py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
                py::isinstance<py::str>(value);
  if (usable) {
    try {
      return int_type()(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    }
  }
  raise_http(400, "ids must be whole numbers");
}

// Runs on a worker thread: a list of any length is read, deleted and its files removed without
// holding the event loop, and the database in short transactions (so recognitions keep writing).
py::object delete_many(py::object body) {
  if (!py::isinstance<py::dict>(body)) raise_http(400, "Request body must be a JSON object");
  py::object ids = get_or(body, "ids", py::list());
  if (!py::bool_(ids) || !py::isinstance<py::list>(ids)) {
    raise_http(400, "ids must be a non-empty list");
  }
  py::list wanted;
  std::set<long long> seen;
  long long count = 0;
  for (py::handle v : ids) {
    // Plain integers, the usual case, need no call into the interpreter.
    py::object id = PyLong_CheckExact(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : as_id(v);
    // An id beyond the database's integers names no row: it is simply not counted.
    if (!fits_database(id)) continue;
    // An id listed twice is deleted (and counted) once.
    if (seen.insert(id.cast<long long>()).second) wanted.append(id);
    // Other threads, the event loop among them, get the GIL now and then.
    if (++count % 4096 == 0) {
      py::gil_scoped_release let_go;
    }
  }
  py::object db = database();
  if (db.is_none()) raise_http(404, "Database not initialized");
  if (wanted.empty()) {
    py::dict none;
    none["deleted"] = 0;
    return none;
  }
  // Only the files of the detections this request removed go, so files of a detection being
  // stored at this moment under an id that named no row stay.
  py::list deleted = db.attr("_delete_listed")(wanted);
  std::set<long long> removed;
  for (py::handle id : deleted) removed.insert(id.cast<long long>());
  remove_images(removed);
  py::dict r;
  r["deleted"] = py::int_(py::len(deleted));
  return r;
}

}  // namespace

void register_enrichers(py::module_& m) {
  m.def(
      "_enrich_image_urls", [](py::dict d) { enrich_image_urls(d); }, py::arg("d"),
      "Adds the image links and rounded stage timings to one history row, in place.");
  m.def(
      "_enrich_watchlist_data", [](py::object rows) { enrich_watchlist_data(rows); },
      py::arg("rows"), "Adds the watchlist matches of their plates to history rows, in place.");
}

void add_history_routes(py::object app) {
  py::list page;
  page.append(app::query_param("limit", int_type(), py::int_(100)));
  page.append(app::query_param("offset", int_type(), py::int_(0)));
  add_route(app, "GET", "/api/history", "history", "Stats", page,
            [](py::dict kwargs) { return ready(listing(kwargs)); });

  py::list filters;
  filters.append(app::query_param("q", str_type(), py::str("")));
  filters.append(app::query_param("date_from", app::optional_text(), py::none()));
  filters.append(app::query_param("date_to", app::optional_text(), py::none()));
  filters.append(app::query_param("min_confidence", float_type(), py::int_(0)));
  for (const char* name : {"mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_nation",
                           "mmc_side"}) {
    filters.append(app::query_param(name, str_type(), py::str("")));
  }
  filters.append(app::query_param("limit", int_type(), py::int_(100)));
  filters.append(app::query_param("offset", int_type(), py::int_(0)));
  filters.append(app::query_param("source", str_type(), py::str("")));
  add_route(app, "GET", "/api/history/search", "history_search", "Stats", filters,
            [](py::dict kwargs) { return ready(search(kwargs)); });

  add_export_route(app);

  py::list by_id;
  by_id.append(app::param("detection_id", int_type(), py::object()));
  add_route(app, "GET", "/api/history/{detection_id}", "history_detail", "Stats", by_id,
            [](py::dict kwargs) { return ready(detail(kwargs)); });
  add_route(app, "DELETE", "/api/history/{detection_id}", "history_delete", "Stats", by_id,
            [](py::dict kwargs) { return ready(delete_one(kwargs)); });

  py::list request;
  request.append(app::request_param());
  add_route(app, "POST", "/api/history/batch-delete", "history_batch_delete", "Stats", request,
            [](py::dict kwargs) {
              // Without a database the body is not even read.
              if (database().is_none()) raise_http(404, "Database not initialized");
              return app::json_body_off_loop(kwarg(kwargs, "request"), delete_many);
            });
}

}  // namespace zv::server::records

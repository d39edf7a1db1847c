#pragma once
// ANPRDatabase as the host runtime sees it: converts arguments to SQL values and rows back to
// dicts (keys in column order), writes and reads the JSON columns with the runtime's own JSON
// codec, and releases the GIL around all SQLite work.

#include <pybind11/pybind11.h>

#include "storage/history_database.h"

namespace zv::storage {

namespace py = pybind11;

// Raises the host runtime's sqlite3 exception that matches an SQLite error (needs the GIL).
void set_python_error(const SqlError& e);

class AnprDatabase {
 public:
  explicit AnprDatabase(const py::object& db_path);

  py::object db_path() const { return path_; }
  py::object get_conn() const;
  void init_schema() const;

  py::object add_detection(const py::object& plates, const py::object& confidences,
                           const py::object& bboxes, const py::object& processing_time,
                           const py::object& detector_time, const py::object& ocr_time,
                           const py::object& image_path, const py::object& thumbnail_path,
                           const py::object& success, const py::object& detection_confidences,
                           const py::object& source) const;
  py::list get_history(const py::object& limit, const py::object& offset,
                       const py::object& date_from, const py::object& date_to) const;
  // The `limit` detections stored last before id `before_id`, last first: pages that rows
  // stored meanwhile neither shift nor join.
  py::list history_before(const py::object& before_id, const py::object& limit) const;
  py::object get_detection(const py::object& detection_id) const;
  bool delete_detection(const py::object& detection_id) const;
  py::object delete_detections(const py::object& ids) const;
  // Deletes the listed ids (any number of them) and answers the ids that named a detection.
  py::list delete_listed(const py::object& ids) const;
  py::dict get_statistics() const;
  void update_image_paths(const py::object& detection_id, const py::object& image_path,
                          const py::object& thumbnail_path) const;
  void update_mmc_data(const py::object& detection_id, const py::object& mmc_data) const;
  void cleanup_old(const py::object& max_entries) const;
  // Applies the history bound: keeps the newest `max_entries` detections and answers one
  // {"id", "num_plates"} dict per deleted detection (its image files are the caller's).
  py::list prune_history(const py::object& max_entries) const;
  // (id, image_path, thumbnail_path) of up to `limit` detections with after < id <= up_to, by
  // id; and the largest id stored (0 for none). For matching the image files to the rows.
  py::list image_rows(const py::object& after, const py::object& up_to,
                      const py::object& limit) const;
  py::int_ last_id() const;
  py::list search_plates(const py::object& query, const py::object& date_from,
                         const py::object& date_to, const py::object& min_confidence,
                         const py::object& mmc_make, const py::object& mmc_model,
                         const py::object& mmc_color, const py::object& mmc_type,
                         const py::object& mmc_nation, const py::object& mmc_side,
                         const py::object& limit, const py::object& offset,
                         const py::object& source) const;
  py::list get_hourly_stats(const py::object& hours) const;
  py::list get_top_plates(const py::object& limit) const;

  py::list get_watchlist() const;
  py::object add_watchlist(const py::object& plate, const py::object& label) const;
  bool remove_watchlist(const py::object& watchlist_id) const;
  py::list check_watchlist(const py::object& plates) const;

  py::object add_alert(const py::object& plate, const py::object& label,
                       const py::object& detection_id, const py::object& confidence) const;
  py::list get_alerts(const py::object& limit) const;
  py::object get_alert_count(const py::object& unread_only) const;
  py::object mark_alerts_read() const;
  py::dict get_alerts_for_detections(const py::object& detection_ids) const;

  // A detections row (any mapping of column name to value) with its JSON columns decoded.
  static py::dict row_to_dict(const py::object& row);

 private:
  py::object path_;  // pathlib.Path
  HistoryDatabase db_;
};

}  // namespace zv::storage

// zentrova_anpr.zentrova_anpr_server_db: the history database of detections, watchlist entries
// and alerts.

#include <pybind11/pybind11.h>

#include "common/init_guard.h"
#include "storage/anpr_database.h"

namespace py = pybind11;
using zv::storage::AnprDatabase;

// Runs once, when the module is first imported. The bound methods take plain Python objects, so
// pybind11 does no type checks of its own on the arguments; wrong types are reported by the
// conversions inside AnprDatabase.
PYBIND11_MODULE(zentrova_anpr_server_db, m) {
  m.doc() = "SQLite history of recognitions, watchlist and alerts.";

  // pybind11 calls this with the C++ exception that left a bound method. Rethrowing is the way to
  // learn its type: SqlError is handled here, anything else leaves the lambda and goes on to the
  // next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const zv::storage::SqlError& e) {
      // The GIL is held at this point even if the error arose in a release block, because
      // unwinding has already destroyed the gil_scoped_release object.
      zv::storage::set_python_error(e);
    }
  });

  // dynamic_attr gives instances a __dict__, so Python code can set extra attributes on them. The
  // argument names are part of the interface, since callers may pass them as keywords. Default
  // values are turned into Python objects once, at import. In search_plates the defaults "", None
  // and 0 switch their filter off, because the method tests for truth or for a threshold above
  // zero; limit and offset are used as given. Names with a leading underscore are internal by
  // Python convention.
  py::class_<AnprDatabase>(m, "ANPRDatabase", py::dynamic_attr())
      .def(py::init<const py::object&>(), py::arg("db_path"))
      .def_property_readonly("db_path", &AnprDatabase::db_path)
      .def("_get_conn", &AnprDatabase::get_conn)
      .def("_init_schema", &AnprDatabase::init_schema)
      .def("add_detection", &AnprDatabase::add_detection, py::arg("plates"),
           py::arg("confidences"), py::arg("bboxes"), py::arg("processing_time"),
           py::arg("detector_time"), py::arg("ocr_time"), py::arg("image_path") = py::none(),
           py::arg("thumbnail_path") = py::none(), py::arg("success") = true,
           py::arg("detection_confidences") = py::none(), py::arg("source") = py::none())
      .def("get_history", &AnprDatabase::get_history, py::arg("limit") = 100,
           py::arg("offset") = 0, py::arg("date_from") = py::none(),
           py::arg("date_to") = py::none())
      .def("_history_before", &AnprDatabase::history_before, py::arg("before_id"),
           py::arg("limit"))
      .def("get_detection", &AnprDatabase::get_detection, py::arg("detection_id"))
      .def("delete_detection", &AnprDatabase::delete_detection, py::arg("detection_id"))
      .def("delete_detections", &AnprDatabase::delete_detections, py::arg("ids"))
      .def("get_statistics", &AnprDatabase::get_statistics)
      .def("update_image_paths", &AnprDatabase::update_image_paths, py::arg("detection_id"),
           py::arg("image_path"), py::arg("thumbnail_path"))
      .def("update_mmc_data", &AnprDatabase::update_mmc_data, py::arg("detection_id"),
           py::arg("mmc_data"))
      .def("cleanup_old", &AnprDatabase::cleanup_old, py::arg("max_entries") = 1000)
      .def("prune_history", &AnprDatabase::prune_history, py::arg("max_entries"),
           "Keeps the newest max_entries detections; answers the id and plate count of each "
           "deleted one.")
      .def("_delete_listed", &AnprDatabase::delete_listed, py::arg("ids"),
           "Deletes the listed ids (any number) in short transactions; answers those deleted.")
      .def("_image_rows", &AnprDatabase::image_rows, py::arg("after"), py::arg("up_to"),
           py::arg("limit"))
      .def("_last_id", &AnprDatabase::last_id)
      .def("search_plates", &AnprDatabase::search_plates, py::arg("query") = "",
           py::arg("date_from") = py::none(), py::arg("date_to") = py::none(),
           py::arg("min_confidence") = 0, py::arg("mmc_make") = "", py::arg("mmc_model") = "",
           py::arg("mmc_color") = "", py::arg("mmc_type") = "", py::arg("mmc_nation") = "",
           py::arg("mmc_side") = "", py::arg("limit") = 100, py::arg("offset") = 0,
           py::arg("source") = "")
      .def("get_hourly_stats", &AnprDatabase::get_hourly_stats, py::arg("hours") = 24)
      .def("get_top_plates", &AnprDatabase::get_top_plates, py::arg("limit") = 5)
      .def("get_watchlist", &AnprDatabase::get_watchlist)
      .def("add_watchlist", &AnprDatabase::add_watchlist, py::arg("plate"),
           py::arg("label") = "")
      .def("remove_watchlist", &AnprDatabase::remove_watchlist, py::arg("watchlist_id"))
      .def("check_watchlist", &AnprDatabase::check_watchlist, py::arg("plates"))
      .def("add_alert", &AnprDatabase::add_alert, py::arg("plate"), py::arg("label"),
           py::arg("detection_id"), py::arg("confidence"))
      .def("get_alerts", &AnprDatabase::get_alerts, py::arg("limit") = 50)
      .def("get_alert_count", &AnprDatabase::get_alert_count, py::arg("unread_only") = true)
      .def("mark_alerts_read", &AnprDatabase::mark_alerts_read)
      .def("get_alerts_for_detections", &AnprDatabase::get_alerts_for_detections,
           py::arg("detection_ids"))
      .def_static("_row_to_dict", &AnprDatabase::row_to_dict, py::arg("row"));
  // Comes after the class has been bound, since the name exists in the module only from then on.
  // The string must equal the name registered above, so a renamed class has to be renamed here
  // too.
  zv::py::refuse_uninitialized(m, {{"ANPRDatabase", "Database not initialized"}});
}

// The watchlist (list, add, remove) and its alerts (list with the vehicle's make, model and
// colour, unread count, mark all read).

#include "server/admin_routes.h"

namespace zv::server::records {

namespace {

// ---------------------------------------------------------------- watchlist

py::object watchlist_add(py::object item) {
  py::object db = database();
  if (db.is_none()) raise_http(503, "Database not initialized");
  py::object plate = item.attr("plate");
  py::object label = item.attr("label");
  // Stripping serves only this test; the database receives the plate as it was sent.
  if (!py::bool_(plate.attr("strip")())) raise_http(400, "Plate text is required");
  py::object id;
  try {
    id = db.attr("add_watchlist")(plate, label);
  } catch (py::error_already_set& e) {
    // The database refuses a plate that normalises to nothing ("Plate text is required").
    if (!e.matches(PyExc_ValueError)) throw;
    raise_http(400, error_text(e));
  }
  log("Watchlist: added '" + text_of(plate) + "' [" + text_of(label) + "]", "info");
  py::dict r;
  r["id"] = id;
  // The plate in the answer is derived from the request, not read back from the database: " ab 12
  // " is returned as "AB 12".
  r["plate"] = plate.attr("upper")().attr("strip")();
  r["label"] = label;
  return r;
}

py::object watchlist_remove(py::object watchlist_id) {
  py::object db = database();
  if (db.is_none()) raise_http(503, "Database not initialized");
  // The range test must come first, so that an id such as 2**70 gets a 404 without reaching the
  // database. A false result from the removal gets the same answer.
  if (!fits_database(watchlist_id) || !py::bool_(db.attr("remove_watchlist")(watchlist_id))) {
    raise_http(404, "Watchlist entry not found");
  }
  log("Watchlist: removed entry #" + text_of(watchlist_id), "info");
  py::dict r;
  r["deleted"] = true;
  return r;
}

// ---------------------------------------------------------------- alerts

// Adds the colour, make and model stored for the alert's plate in its detection, when the
// detection still exists and a make was found for that plate.
void add_vehicle(py::object db, py::handle alert) {
  py::object detection_id = get_or(alert, "detection_id", py::none());
  // An alert without a detection id is left as it is, and so is one whose detection is gone.
  if (!py::bool_(detection_id)) return;
  py::object det = db.attr("get_detection")(detection_id);
  if (!py::bool_(det)) return;

  py::object mmc = get_or(det, "mmc_data", py::none());
  // The empty case is settled before the string case, so a missing value is never handed to the
  // JSON decoder. Stored text that does not decode also ends as an empty mapping.
  if (!py::bool_(mmc)) mmc = py::dict();
  if (py::isinstance<py::str>(mmc)) mmc = decode_json_or(mmc, py::dict());
  py::object per_plate = get_or(mmc, "per_plate", py::list());

  py::object plates = get_or(det, "plates", py::list());
  // Plates may likewise arrive as a list or as JSON text; undecodable text counts as no plates.
  if (py::isinstance<py::str>(plates)) plates = decode_json_or(plates, py::list());
  // The first plate equal to the alert's; the detection's first plate when none is.
  py::object plate = get_or(alert, "plate", py::none());
  // The position in plates selects the entry in per_plate, so both lists must keep the same order.
  // With plates ["AB12", "CD34"] and an alert for "CD34", idx becomes 1 and per_plate[1] is used.
  size_t idx = 0;
  size_t j = 0;
  for (py::handle p : plates) {
    if (p.equal(plate)) {
      idx = j;
      break;
    }
    ++j;
  }
  // This also covers an empty per_plate, where even the default index 0 is out of range.
  if (idx >= py::len(per_plate)) return;
  py::object pp = per_plate[py::int_(idx)];
  // The make decides for all three fields: without it the alert gets none of them, even if a
  // colour is stored.
  if (!py::bool_(get_or(pp, "mmc_make", py::none()))) return;
  alert[py::str("mmc_color")] = get_or(pp, "mmc_color", py::str(""));
  alert[py::str("mmc_make")] = pp["mmc_make"];
  alert[py::str("mmc_model")] = get_or(pp, "mmc_model", py::str(""));
}

py::object alerts_list(py::object limit) {
  py::object db = database();
  if (db.is_none()) return py::list();
  // A limit of 0 or below becomes 1 and 9999 becomes 500. This also bounds the work below, which
  // looks up a detection for each alert that has an id.
  py::object alerts = db.attr("get_alerts")(py::arg("limit") = clamp(limit, 1, 500));
  // The alerts are extended in place, so the list returned is the one the database gave.
  for (py::handle a : alerts) add_vehicle(db, a);
  return alerts;
}

}  // namespace

// Without a database the listing answers with an empty list, while adding and removing answer 503,
// since they could not do what was asked.
void add_watchlist_routes(py::object app) {
  add_route(app, "GET", "/api/watchlist", "watchlist_list", "Watchlist", py::list(),
            [](py::dict) {
              py::object db = database();
              return ready(db.is_none() ? py::object(py::list()) : db.attr("get_watchlist")());
            });
  py::list body;
  body.append(app::param("item", app::schema("WatchlistItem"), py::object()));
  add_route(app, "POST", "/api/watchlist", "watchlist_add", "Watchlist", body,
            [](py::dict kwargs) { return ready(watchlist_add(kwarg(kwargs, "item"))); });
  py::list by_id;
  by_id.append(app::param("watchlist_id", int_type(), py::object()));
  add_route(app, "DELETE", "/api/watchlist/{watchlist_id}", "watchlist_remove", "Watchlist",
            by_id,
            [](py::dict kwargs) { return ready(watchlist_remove(kwarg(kwargs, "watchlist_id"))); });
}

void add_alert_routes(py::object app) {
  py::list params;
  params.append(app::query_param("limit", int_type(), py::int_(50)));
  add_route(app, "GET", "/api/alerts", "alerts_list", "Watchlist", params,
            [](py::dict kwargs) { return ready(alerts_list(kwarg(kwargs, "limit"))); });
  add_route(app, "GET", "/api/alerts/count", "alerts_count", "Watchlist", py::list(),
            [](py::dict) {
              py::object db = database();
              py::dict r;
              // Both branches are made py::object because the conditional operator needs one
              // common type, and py::int_ and py::object convert both ways.
              r["count"] = db.is_none() ? py::object(py::int_(0))
                                        : db.attr("get_alert_count")(py::arg("unread_only") = true);
              return ready(r);
            });
  add_route(app, "POST", "/api/alerts/read", "alerts_mark_read", "Watchlist", py::list(),
            [](py::dict) {
              py::object db = database();
              py::dict r;
              r["marked"] = db.is_none() ? py::object(py::int_(0)) : db.attr("mark_alerts_read")();
              return ready(r);
            });
}

}  // namespace zv::server::records

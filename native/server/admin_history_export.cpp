// The history export: one flat row per plate read (at least one per detection), as a CSV
// download or a JSON array.

#include <algorithm>
#include <limits>

#include "server/admin_routes.h"

namespace zv::server::records {

namespace {

const char* const kAttributes[] = {"mmc_make",  "mmc_model",        "mmc_color",
                                   "mmc_type",  "mmc_plate_nation", "mmc_vehicle_side"};

// A list-valued column of a detection: absent, null or empty gives an empty list; a JSON text
// is decoded (an empty list when it does not decode).
py::object list_column(py::handle d, const char* key, bool decode_text) {
  py::object v = get_or(d, key, py::none());
  if (!py::bool_(v)) return py::list();
  if (decode_text && py::isinstance<py::str>(v)) return decode_json_or(v, py::list());
  return v;
}

py::object item_or(py::handle seq, size_t i, py::object fallback) {
  return i < py::len(seq) ? py::reinterpret_borrow<py::object>(seq[py::int_(i)]) : fallback;
}

// A stored stage time rounded to 3 decimals; 0 when it is missing or was stored as null.
py::object seconds(py::handle d, const char* key) {
  py::object v = get_or(d, key, py::int_(0));
  if (v.is_none()) return py::int_(0);
  return py_round(v, 3);
}

py::list export_rows(py::object detections) {
  py::list out;
  for (py::handle d : detections) {
    py::object plates = list_column(d, "plates", true);
    py::object confidences = list_column(d, "confidences", true);
    // Boxes that are stored as undecodable text count as missing rather than as characters.
    py::object bboxes = list_column(d, "bboxes", true);
    py::object mmc = get_or(d, "mmc_data", py::none());
    if (!py::bool_(mmc)) mmc = py::dict();
    if (py::isinstance<py::str>(mmc)) mmc = decode_json_or(mmc, py::dict());
    py::object per_plate = get_or(mmc, "per_plate", py::list());
    py::object alerts = get_or(d, "watchlist_alerts", py::list());

    size_t n = std::max<size_t>(py::len(plates), 1);
    for (size_t i = 0; i < n; ++i) {
      py::object pp = item_or(per_plate, i, py::dict());
      py::object plate = item_or(plates, i, py::str(""));
      py::object label = py::str("");
      for (py::handle a : alerts) {
        if (get_or(a, "plate", py::none()).equal(plate)) {
          label = get_or(a, "label", py::none());
          break;
        }
      }
      py::dict row;
      row["detection_id"] = get_or(d, "id", py::none());
      row["timestamp"] = get_or(d, "timestamp", py::str(""));
      row["plate"] = plate;
      row["confidence"] = item_or(confidences, i, py::int_(0));
      row["bbox"] = item_or(bboxes, i, py::list());
      row["processing_sec"] = seconds(d, "processing_time");
      row["detector_sec"] = seconds(d, "detector_time");
      row["ocr_sec"] = seconds(d, "ocr_time");
      for (const char* key : kAttributes) row[key] = get_or(pp, key, py::str(""));
      row["watchlist_label"] = label;
      out.append(row);
    }
  }
  return out;
}

std::string csv_text(const py::list& rows) {
  if (py::len(rows) == 0) return "detection_id,timestamp,plate,confidence\n";
  py::object buffer = py::module_::import("io").attr("StringIO")();
  py::object writer = py::module_::import("csv").attr("writer")(buffer);
  py::list header;
  for (py::handle key : rows[0]) header.append(key);
  writer.attr("writerow")(header);
  py::str bar("|");
  for (py::handle row : rows) {
    py::list cells;
    for (auto item : py::reinterpret_borrow<py::dict>(row)) {
      if (item.first.cast<std::string>() == "bbox") {
        py::list parts;
        for (py::handle v : item.second) parts.append(py::str(v));
        cells.append(bar.attr("join")(parts));
      } else {
        cells.append(item.second);
      }
    }
    writer.attr("writerow")(cells);
  }
  return buffer.attr("getvalue")().cast<std::string>();
}

py::object history_export(const py::dict& kwargs) {
  py::object db = database();
  if (db.is_none()) raise_http(404, "Database not initialized");
  py::object limit = kwarg(kwargs, "limit");
  if (limit <= py::int_(0)) limit = py::int_(999999999);
  // A limit past the database's integer range still means every detection.
  limit = clamp(limit, 1, std::numeric_limits<long long>::max());
  py::object detections = db.attr("get_history")(py::arg("limit") = limit);
  global("_enrich_watchlist_data")(detections);
  py::list rows = export_rows(detections);
  if (text_of(kwarg(kwargs, "fmt")) != "csv") return rows;

  py::list chunks;
  chunks.append(py::str(csv_text(rows)));
  py::dict headers;
  headers["Content-Disposition"] = "attachment; filename=anpr_history.csv";
  py::object streaming = py::module_::import("fastapi.responses").attr("StreamingResponse");
  return streaming(py::iter(chunks), py::arg("media_type") = "text/csv",
                   py::arg("headers") = headers);
}

}  // namespace

void add_export_route(py::object app) {
  py::list params;
  params.append(app::param("fmt", str_type(), py::object()));
  params.append(app::query_param("limit", int_type(), py::int_(0)));
  add_route(app, "GET", "/api/history/export/{fmt}", "history_export", "Stats", params,
            [](py::dict kwargs) { return ready(history_export(kwargs)); },
            "Export detection history. limit=0 (default) exports all records.");
}

}  // namespace zv::server::records

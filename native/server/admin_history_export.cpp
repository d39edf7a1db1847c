// The history export: one flat row per plate read (at least one per detection), as a CSV
// download or a JSON array.

#include <algorithm>
#include <limits>

#include "common/pyutil.h"
#include "server/admin_routes.h"

namespace zv::server::records {

namespace {

const char* const kAttributes[] = {"mmc_make",  "mmc_model",        "mmc_color",
                                   "mmc_type",  "mmc_plate_nation", "mmc_vehicle_side"};

// Lets other threads have the GIL for a moment every `every` calls. The export's loops run C++
// and C code that never passes through the interpreter's own switching, so without this a page
// would hold the event loop off for its whole length.
class GilYield {
 public:
  explicit GilYield(int every) : every_(every) {}
  void tick() {
    if (++count_ % every_ == 0) {
      py::gil_scoped_release let_go;
    }
  }

 private:
  int every_;
  long long count_ = 0;
};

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
  GilYield yield(16);
  for (py::handle d : detections) {
    yield.tick();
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
      // Old rows may hold NaN or infinity, which neither JSON nor a spreadsheet can take: they
      // go out as null (an empty cell), as the listing shows them.
      ::zv::py::finite_or_none(row);
      out.append(row);
    }
  }
  return out;
}

// A text cell that a spreadsheet would take for a formula gets a leading single quote, so that
// a plate, label or attribute a client sent is shown, never run.
py::object inert_cell(py::object cell) {
  if (!py::isinstance<py::str>(cell)) return cell;
  std::string text = cell.cast<std::string>();
  if (text.empty() || std::string("=+-@\t\r").find(text[0]) == std::string::npos) return cell;
  return py::str("'" + text);
}

// CSV records of `rows` (with the header first when `header` is set), "|"-joined boxes.
std::string csv_text(const py::list& rows, bool header) {
  py::object buffer = py::module_::import("io").attr("StringIO")();
  py::object writer = py::module_::import("csv").attr("writer")(buffer);
  if (header) {
    py::list names;
    for (py::handle key : rows[0]) names.append(key);
    writer.attr("writerow")(names);
  }
  py::str bar("|");
  GilYield yield(32);
  for (py::handle row : rows) {
    yield.tick();
    py::list cells;
    for (auto item : py::reinterpret_borrow<py::dict>(row)) {
      if (item.first.cast<std::string>() == "bbox") {
        py::list parts;
        for (py::handle v : item.second) parts.append(v.is_none() ? py::str("") : py::str(v));
        cells.append(inert_cell(bar.attr("join")(parts)));
      } else {
        cells.append(inert_cell(py::reinterpret_borrow<py::object>(item.second)));
      }
    }
    writer.attr("writerow")(cells);
  }
  return buffer.attr("getvalue")().cast<std::string>();
}

// The export as a stream of pages: each `next` reads one page of detections, flattens it and
// encodes it, on the thread the framework iterates in, so neither the event loop nor the
// memory of the whole history is ever held. Pages follow one another by id, so detections
// stored while the export runs neither shift nor repeat what it sends.
class ExportStream {
 public:
  ExportStream(py::object db, bool csv, bool pretty, long long limit, long long page)
      : db_(std::move(db)), csv_(csv), pretty_(pretty), remaining_(limit),
        page_(page < 1 ? 1 : page) {}

  py::str next() {
    for (;;) {
      if (finished_) throw py::stop_iteration();
      std::string chunk = remaining_ > 0 && !exhausted_ ? page() : closing();
      if (!chunk.empty()) return py::str(chunk);
    }
  }

 private:
  std::string page() {
    long long n = std::min(remaining_, page_);
    py::object detections = last_id_.is_none()
                                ? db_.attr("get_history")(py::arg("limit") = n)
                                : db_.attr("_history_before")(last_id_, n);
    long long got = static_cast<long long>(py::len(detections));
    if (got < n) exhausted_ = true;
    if (got == 0) return "";
    remaining_ -= got;
    last_id_ = get_or(detections[py::int_(got - 1)], "id", py::none());
    if (last_id_.is_none()) exhausted_ = true;
    global("_enrich_watchlist_data")(detections);
    py::list rows = export_rows(detections);
    bool first = sent_ == 0;
    sent_ += static_cast<long long>(py::len(rows));
    if (csv_) return csv_text(rows, first);

    py::module_ json = py::module_::import("json");
    std::string out = first ? (pretty_ ? "[\n" : "[") : (pretty_ ? ",\n" : ",");
    bool lead = true;
    GilYield yield(32);
    for (py::handle row : rows) {
      yield.tick();
      if (!lead) out += pretty_ ? ",\n" : ",";
      lead = false;
      if (pretty_) {
        // As json.dumps(rows, indent=2) lays out each element of the array.
        std::string text = json.attr("dumps")(row, py::arg("indent") = 2,
                                              py::arg("ensure_ascii") = false)
                               .cast<std::string>();
        out += "  ";
        for (char c : text) {
          out += c;
          if (c == '\n') out += "  ";
        }
      } else {
        py::tuple separators = py::make_tuple(",", ":");
        out += json.attr("dumps")(row, py::arg("ensure_ascii") = false,
                                  py::arg("allow_nan") = false,
                                  py::arg("separators") = separators)
                   .cast<std::string>();
      }
    }
    return out;
  }

  std::string closing() {
    finished_ = true;
    if (csv_) return sent_ == 0 ? "detection_id,timestamp,plate,confidence\n" : "";
    if (sent_ == 0) return "[]";
    return pretty_ ? "\n]" : "]";
  }

  py::object db_;
  bool csv_;
  bool pretty_;
  long long remaining_;
  long long page_;
  py::object last_id_ = py::none();  // id of the last detection sent
  long long sent_ = 0;            // rows sent
  bool exhausted_ = false;
  bool finished_ = false;
};

bool wants_pretty(py::handle request) {
  if (request.is_none()) return true;
  py::object value = request.attr("query_params").attr("get")("pretty", "true");
  return text_of(value) != "false";
}

py::object history_export(const py::dict& kwargs) {
  py::object db = database();
  if (db.is_none()) raise_http(404, "Database not initialized");
  py::object limit = kwarg(kwargs, "limit");
  if (limit <= py::int_(0)) limit = py::int_(999999999);
  // A limit past the database's integer range still means every detection.
  limit = clamp(limit, 1, std::numeric_limits<long long>::max());
  bool csv = text_of(kwarg(kwargs, "fmt")) == "csv";
  long long page = global("_export_page_size").cast<long long>();
  py::object stream = py::cast(
      ExportStream(db, csv, wants_pretty(kwarg(kwargs, "request")), limit.cast<long long>(), page),
      py::return_value_policy::move);

  py::object streaming = py::module_::import("fastapi.responses").attr("StreamingResponse");
  if (!csv) return streaming(stream, py::arg("media_type") = "application/json");
  py::dict headers;
  headers["Content-Disposition"] = "attachment; filename=anpr_history.csv";
  return streaming(stream, py::arg("media_type") = "text/csv", py::arg("headers") = headers);
}

}  // namespace

void add_export_route(py::object app) {
  py::list params;
  // "csv" is the CSV download and "json" the JSON array; the route reads any other word as
  // json too, so the choice is described, not enforced.
  py::list formats;
  formats.append("csv");
  formats.append("json");
  py::dict fmt_schema;
  fmt_schema["enum"] = formats;
  params.append(app::param(
      "fmt", str_type(),
      py::module_::import("fastapi").attr("Path")(
          py::arg("description") = "csv for a CSV download, json for a JSON array",
          py::arg("json_schema_extra") = fmt_schema)));
  params.append(app::query_param("limit", int_type(), py::int_(0)));
  params.append(app::request_param());
  add_route(app, "GET", "/api/history/export/{fmt}", "history_export", "Stats", params,
            [](py::dict kwargs) { return ready(history_export(kwargs)); },
            "Export detection history. limit=0 (default) exports all records.");
}

void register_export(py::module_& m) {
  py::class_<ExportStream>(m, "_ExportStream")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ExportStream::next);
  // Detections read and encoded per step of an export stream.
  m.attr("_export_page_size") = 100;
}

}  // namespace zv::server::records

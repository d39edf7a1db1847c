#pragma once
// Shared pieces of the history, watchlist and alert endpoints: route declaration and keyword
// access (from the application half), database access, clamping, and the route groups in the
// order the route table lists them.

#include <pybind11/pybind11.h>

#include <string>

#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_module.h"

namespace zv::server::records {

namespace py = pybind11;

using app::Handler;
using app::FlowStep;
using app::ready;
using app::raise_http;

using app::add_route;
using app::kwarg;

// The state's history database, or None when the start-up has not opened one (a false value
// counts as none).
py::object database();

// Python's max(lo, min(value, hi)) on an integer of any size; `hi` < 0 means no upper bound.
py::object clamp(py::handle value, long long lo, long long hi);

// Whether an integer fits the database's 64-bit integers; an id beyond them names no row.
bool fits_database(py::handle value);

// mapping.get(key, fallback) on whatever mapping-like object is given.
py::object get_or(py::handle mapping, const char* key, py::object fallback);

// json.loads(text), or `fallback` when decoding fails for any reason.
py::object decode_json_or(py::handle text, py::object fallback);

// The framework's parameter kinds used by these routes.
py::object int_type();
py::object float_type();
py::object str_type();

// Module-level helpers of these endpoints (`_enrich_image_urls`, `_enrich_watchlist_data`).
void register_enrichers(py::module_& m);
// The export's stream type and its page size (`_export_page_size`).
void register_export(py::module_& m);

// Route groups, in route-table order.
void add_stats_routes(py::object app);
void add_history_routes(py::object app);  // listing, search, export, detail, deletion
void add_watchlist_routes(py::object app);
void add_alert_routes(py::object app);

// The export route (added by add_history_routes between search and detail).
void add_export_route(py::object app);

}  // namespace zv::server::records

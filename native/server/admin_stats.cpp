// Statistics for the dashboard: history totals with the server's uptime and requests served,
// and the chart data (detections per hour, most frequent plates, success rate).

#include "server/admin_routes.h"

namespace zv::server::records {

namespace {

py::object summary() {
  py::object db = database();
  if (db.is_none()) {
    py::dict r;
    r["error"] = "Database not initialized";
    return r;
  }
  py::object s = db.attr("get_statistics")();
  py::object st = state();
  double now = py::module_::import("time").attr("time")().cast<double>();
  double since = st.attr("start_time").cast<double>();
  s["uptime"] = py_round(py::float_(now - since), 2);
  s["requests_served"] = st.attr("request_count");
  return s;
}

// The clock cannot go back further than this many hours (about a thousand years), nor does any
// history reach that far.
constexpr long long kMaxPeriodHours = 24LL * 365 * 1000;

py::object chart(py::object period) {
  if (period > py::int_(kMaxPeriodHours) || period < py::int_(-kMaxPeriodHours)) {
    raise_http(400, "period must be at most " + std::to_string(kMaxPeriodHours) + " hours");
  }
  py::dict r;
  py::object db = database();
  if (db.is_none()) {
    r["hourly"] = py::list();
    r["top_plates"] = py::list();
    r["success_rate"] = 0;
    return r;
  }
  py::object hourly = db.attr("get_hourly_stats")(py::arg("hours") = period);
  py::object top = db.attr("get_top_plates")(py::arg("limit") = 5);
  py::object s = db.attr("get_statistics")();
  py::object total = s["total_detections"];
  py::object success = s["successful_detections"];
  py::object rate = py::int_(0);
  if (total > py::int_(0)) {
    double share = success.cast<double>() / total.cast<double>() * 100.0;
    rate = py_round(py::float_(share), 1);
  }
  r["hourly"] = hourly;
  r["top_plates"] = top;
  r["success_rate"] = rate;
  return r;
}

}  // namespace

void add_stats_routes(py::object app) {
  add_route(app, "GET", "/api/stats", "stats", "Stats", py::list(),
            [](py::dict) { return ready(summary()); });
  py::list params;
  params.append(app::query_param("period", int_type(), py::int_(24)));
  add_route(app, "GET", "/api/stats/chart", "stats_chart", "Stats", params,
            [](py::dict kwargs) { return ready(chart(kwarg(kwargs, "period"))); });
}

}  // namespace zv::server::records

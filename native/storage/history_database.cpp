#include "storage/history_database.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>

#include "storage/json_reader.h"

namespace zv::storage {

namespace {

// CREATE TABLE text in the layout kept in the file's schema: a line per column definition.
std::string create_table(const char* name, std::initializer_list<const char*> definitions) {
  std::string sql = "\n                CREATE TABLE IF NOT EXISTS ";
  sql += name;
  sql += " (\n";
  size_t i = 0;
  for (const char* def : definitions) {
    sql += "                    ";
    sql += def;
    if (++i < definitions.size()) sql += ',';
    sql += '\n';
  }
  sql += "                )\n            ";
  return sql;
}

// Migration step: the column may be there already. Only that case is expected; anything else
// (a locked file, a damaged schema) is a real failure and must not leave the file half-migrated
// without a word.
void add_column(Connection& conn, const char* sql) {
  try {
    conn.exec(sql);
  } catch (const SqlError& e) {
    std::string_view msg = e.what();
    if (e.primary_code() == SQLITE_ERROR && msg.rfind("duplicate column name", 0) == 0) return;
    throw;
  }
}

// The highest recognition confidence of a detection, computed by SQLite itself from the stored
// JSON text so that any writer of the file keeps its index current. It reads up to eight
// plates; a list it cannot judge (more plates, text that is no JSON array, NaN or Infinity)
// gives the empty text, which sorts above every number and so is always a candidate. So are
// entries that are no number (they read as text). The exact test on the decoded list follows
// in search(); the index only narrows the rows it has to look at.
const std::string& confidence_peak() {
  static const std::string expr = [] {
    std::string terms;
    for (int i = 0; i < 8; ++i) {
      if (i) terms += ", ";
      terms += "coalesce(json_extract(confidences, '$[" + std::to_string(i) + "]'), -1e308)";
    }
    return "(CASE WHEN json_valid(confidences) AND json_type(confidences) = 'array' AND "
           "json_array_length(confidences) <= 8 THEN max(" +
           terms + ") ELSE '' END)";
  }();
  return expr;
}

// Above this many candidates a confidence filter is common enough for the newest-first scan to
// fill a page quickly; below it, reading just the candidates is cheaper.
constexpr int64_t kRareConfidenceCandidates = 5000;

std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

int column_index(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// --- search filters that the LIKE pre-selection cannot decide -------------------------------

// True when one plate text of the stored list holds the query. A list that cannot be read is
// judged by the pre-selection alone, which matched its stored text.
bool plates_match(std::string_view stored, const std::string& query_folded) {
  auto doc = parse_json(stored);
  if (!doc || doc->kind != JsonValue::Kind::Array) return true;
  for (const auto& item : doc->items) {
    if (item.kind == JsonValue::Kind::String && contains_folded(item.text, query_folded)) {
      return true;
    }
  }
  return false;
}

bool value_holds(const JsonValue& v, const std::string& folded) {
  switch (v.kind) {
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      return false;
    default:
      return contains_folded(v.text, folded);
  }
}

// True when one record (a JSON object at any depth: a plate's attributes) carries every
// filtered key with a value that holds the filter's text.
bool record_matches(const JsonValue& v, const std::vector<std::pair<std::string, std::string>>& f) {
  if (v.kind == JsonValue::Kind::Object) {
    bool all = true;
    for (const auto& [key, folded] : f) {
      const JsonValue* found = nullptr;
      for (const auto& m : v.members) {
        if (m.first == key) found = &m.second;
      }
      if (found == nullptr || !value_holds(*found, folded)) {
        all = false;
        break;
      }
    }
    if (all) return true;
    for (const auto& m : v.members) {
      if (record_matches(m.second, f)) return true;
    }
    return false;
  }
  if (v.kind == JsonValue::Kind::Array) {
    for (const auto& item : v.items) {
      if (record_matches(item, f)) return true;
    }
  }
  return false;
}

bool attributes_match(std::string_view stored,
                      const std::vector<std::pair<std::string, std::string>>& folded) {
  auto doc = parse_json(stored);
  if (!doc) return true;  // unreadable text: the pre-selection decided
  return record_matches(*doc, folded);
}

bool confidence_reaches(std::string_view stored, double min_confidence) {
  auto doc = parse_json(stored);
  if (!doc || doc->kind != JsonValue::Kind::Array) return false;
  for (const auto& item : doc->items) {
    if (item.kind == JsonValue::Kind::Number && item.number >= min_confidence) return true;
  }
  return false;
}

}  // namespace

std::string local_timestamp() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm lt {};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &lt);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900,
                        lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (tv.tv_usec != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06ld", static_cast<long>(tv.tv_usec));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string like_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

ResultSet HistoryDatabase::read(const std::string& sql, const std::vector<Value>& params) const {
  Connection conn = open();
  RollbackGuard guard(conn);
  return query_all(conn, sql, params);
}

WriteResult HistoryDatabase::write(const std::string& sql,
                                   const std::vector<Value>& params) const {
  Connection conn = open();
  return write_one(conn, sql, params);
}

void HistoryDatabase::init_schema() const {
  Connection conn = open();
  RollbackGuard guard(conn);
  // One write transaction for the whole step: a new file is created with one sync instead of
  // one per statement, two processes starting together take turns, and a step that fails
  // leaves the file as it was.
  try {
    conn.exec("BEGIN IMMEDIATE");
  } catch (const SqlError& e) {
    // A file we may only read can still be opened when its schema is current: the statements
    // below then change nothing, and any that would have to write fails on its own.
    if (e.primary_code() != SQLITE_READONLY) throw;
  }
  conn.exec(create_table("detections", {"id INTEGER PRIMARY KEY AUTOINCREMENT",
                                        "timestamp TEXT NOT NULL",
                                        "num_plates INTEGER DEFAULT 0", "plates TEXT",
                                        "confidences TEXT", "bboxes TEXT",
                                        "processing_time REAL", "detector_time REAL",
                                        "ocr_time REAL", "image_path TEXT",
                                        "thumbnail_path TEXT", "success INTEGER DEFAULT 1"})
                .c_str());
  conn.exec("CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC)");
  // Plate searches walk the history newest first and test every plate list; with the plate
  // lists in the index the scan reads only the index and fetches just the rows that match.
  conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_timestamp_plates ON detections(timestamp DESC, plates)");
  // A confidence filter that few detections reach finds them here instead of scanning the
  // whole history.
  conn.exec(("CREATE INDEX IF NOT EXISTS idx_confidence_peak ON detections(" +
             confidence_peak() + ")")
                .c_str());
  add_column(conn, "ALTER TABLE detections ADD COLUMN mmc_data TEXT");
  add_column(conn, "ALTER TABLE detections ADD COLUMN detection_confidences TEXT");
  add_column(conn, "ALTER TABLE detections ADD COLUMN source TEXT");
  conn.exec(create_table("watchlist", {"id INTEGER PRIMARY KEY AUTOINCREMENT",
                                       "plate TEXT NOT NULL", "label TEXT DEFAULT ''",
                                       "note TEXT DEFAULT ''", "created_at TEXT NOT NULL"})
                .c_str());
  add_column(conn, "ALTER TABLE watchlist ADD COLUMN note TEXT DEFAULT ''");
  conn.exec(create_table("alerts",
                         {"id INTEGER PRIMARY KEY AUTOINCREMENT", "timestamp TEXT NOT NULL",
                          "plate TEXT NOT NULL", "watchlist_label TEXT DEFAULT ''",
                          "note TEXT DEFAULT ''", "detection_id INTEGER", "confidence REAL",
                          "FOREIGN KEY (detection_id) REFERENCES detections(id)"})
                .c_str());
  add_column(conn, "ALTER TABLE alerts ADD COLUMN note TEXT DEFAULT ''");
  add_column(conn, "ALTER TABLE alerts ADD COLUMN is_read INTEGER DEFAULT 0");
  conn.exec("CREATE INDEX IF NOT EXISTS idx_alerts_ts ON alerts(timestamp DESC)");
  if (conn.in_transaction()) conn.exec("COMMIT");
}

int64_t HistoryDatabase::add_detection(std::vector<Value> values) const {
  values.insert(values.begin(), Value::text(local_timestamp()));
  static const std::string sql =
      "INSERT INTO detections\n"
      "                   (timestamp, num_plates, plates, confidences, bboxes,\n"
      "                    processing_time, detector_time, ocr_time,\n"
      "                    image_path, thumbnail_path, success, detection_confidences, source)\n"
      "                   VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return write(sql, values).last_rowid;
}

ResultSet HistoryDatabase::get_history(const Value& limit, const Value& offset,
                                       const std::optional<Value>& date_from,
                                       const std::optional<Value>& date_to) const {
  std::string sql = "SELECT * FROM detections";
  std::vector<std::string> conds;
  std::vector<Value> params;
  if (date_from) {
    conds.emplace_back("timestamp >= ?");
    params.push_back(*date_from);
  }
  if (date_to) {
    conds.emplace_back("timestamp <= ?");
    params.push_back(*date_to);
  }
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  // Newest first in the order of storing: the timestamp text is local time and goes back
  // with the clock.
  sql += " ORDER BY id DESC LIMIT ? OFFSET ?";
  params.push_back(limit);
  params.push_back(offset);
  return read(sql, params);
}

ResultSet HistoryDatabase::history_before(int64_t before_id, int64_t limit) const {
  return read("SELECT * FROM detections WHERE id < ? ORDER BY id DESC LIMIT ?",
              {Value::integer(before_id), Value::integer(limit)});
}

ResultSet HistoryDatabase::get_detection(const Value& id) const {
  return read("SELECT * FROM detections WHERE id = ?", {id});
}

bool HistoryDatabase::delete_detection(const Value& id) const {
  return write("DELETE FROM detections WHERE id = ?", {id}).changes > 0;
}

int64_t HistoryDatabase::delete_detections(const std::vector<Value>& ids) const {
  if (ids.empty()) return 0;
  return write("DELETE FROM detections WHERE id IN (" + placeholders(ids.size()) + ")", ids)
      .changes;
}

std::vector<int64_t> HistoryDatabase::delete_listed(const std::vector<int64_t>& ids) const {
  std::vector<int64_t> deleted;
  if (ids.empty()) return deleted;
  Connection conn = open();
  // One connection for the whole list, in short transactions with a pause after each, so that
  // a list of any length neither meets SQLite's bound on parameters nor keeps the recognitions
  // from writing.
  for (size_t begin = 0; begin < ids.size(); begin += kDeleteBatch) {
    const auto start = std::chrono::steady_clock::now();
    const size_t n = std::min<size_t>(kDeleteBatch, ids.size() - begin);
    {
      RollbackGuard guard(conn);
      conn.exec("BEGIN IMMEDIATE");
      {
        Statement del(conn, "DELETE FROM detections WHERE id IN (" + placeholders(n) +
                                ") RETURNING id");
        for (size_t i = 0; i < n; ++i) {
          del.bind(static_cast<int>(i + 1), Value::integer(ids[begin + i]));
        }
        while (del.step()) deleted.push_back(del.column(0).i);
      }
      conn.exec("COMMIT");
    }
    if (begin + n < ids.size()) {
      const auto held = std::chrono::steady_clock::now() - start;
      std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
          held, std::chrono::milliseconds(1)));
    }
  }
  return deleted;
}

ResultSet HistoryDatabase::get_statistics() const {
  return read(
      "SELECT COUNT(*) as total, "
      "SUM(CASE WHEN success = 1 AND num_plates > 0 THEN 1 ELSE 0 END) as successful, "
      "SUM(CASE WHEN success = 0 OR num_plates = 0 THEN 1 ELSE 0 END) as failed, "
      "SUM(num_plates) as total_plates, "
      "AVG(processing_time) as avg_time "
      "FROM detections",
      {});
}

void HistoryDatabase::update_image_paths(const Value& id, const Value& image_path,
                                         const Value& thumbnail_path) const {
  write("UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?",
        {image_path, thumbnail_path, id});
}

void HistoryDatabase::update_mmc_data(const Value& id, const Value& json_text) const {
  write("UPDATE detections SET mmc_data = ? WHERE id = ?", {json_text, id});
}

void HistoryDatabase::cleanup_old(const Value& max_entries) const {
  write(
      "DELETE FROM detections WHERE id NOT IN\n"
      "                   (SELECT id FROM detections ORDER BY id DESC LIMIT ?)",
      {max_entries});
}

std::vector<std::pair<int64_t, int64_t>> HistoryDatabase::prune(int64_t keep) const {
  std::vector<std::pair<int64_t, int64_t>> removed;
  Connection conn = open();
  // "Oldest" is decided by the row id, never by the timestamp text: that is local time without
  // an offset, so a clock set back (or a daylight-saving fall-back) would make the newest rows
  // look oldest. Ids only grow, so every row stored while this runs lies above `last`.
  int64_t last = 0;
  {
    RollbackGuard guard(conn);
    Statement st(conn, "SELECT id FROM detections ORDER BY id DESC LIMIT 1 OFFSET ?");
    st.bind(1, Value::integer(keep));
    if (!st.step()) return removed;
    last = st.column(0).i;
  }
  // A backlog of any size goes in short transactions with a pause after each, so that the
  // recognitions writing meanwhile never wait for the lock anywhere near the busy timeout.
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    size_t batch = 0;
    {
      RollbackGuard guard(conn);
      conn.exec("BEGIN IMMEDIATE");
      {
        Statement del(conn,
                      "DELETE FROM detections WHERE id IN (SELECT id FROM detections WHERE id <= ? "
                      "ORDER BY id LIMIT ?) RETURNING id, num_plates");
        del.bind(1, Value::integer(last));
        del.bind(2, Value::integer(kDeleteBatch));
        while (del.step()) {
          const Value id = del.column(0), plates = del.column(1);
          removed.emplace_back(id.i, plates.kind == Value::Kind::Int ? plates.i : 0);
          ++batch;
        }
      }
      conn.exec("COMMIT");
    }
    if (batch < static_cast<size_t>(kDeleteBatch)) break;
    const auto held = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
        held, std::chrono::milliseconds(1)));
  }
  return removed;
}

ResultSet HistoryDatabase::image_rows(int64_t after, int64_t up_to, int64_t limit) const {
  return read(
      "SELECT id, image_path, thumbnail_path FROM detections WHERE id > ? AND id <= ? "
      "ORDER BY id LIMIT ?",
      {Value::integer(after), Value::integer(up_to), Value::integer(limit)});
}

ResultSet HistoryDatabase::last_id() const {
  return read("SELECT max(id) FROM detections", {});
}

ResultSet HistoryDatabase::search(const SearchRequest& rq) const {
  std::string sql = "SELECT * FROM detections";
  std::vector<std::string> conds;
  std::vector<Value> params;
  // The LIKE conditions pre-select on the stored JSON text (wildcards escaped, the text
  // written as the encoder writes it); the exact test on the decoded values follows below.
  if (rq.query) {
    conds.emplace_back("plates LIKE ? ESCAPE '\\'");
    params.push_back(Value::text("%" + like_escape(rq.query_escaped) + "%"));
  }
  if (rq.date_from) {
    conds.emplace_back("timestamp >= ?");
    params.push_back(*rq.date_from);
  }
  if (rq.date_to) {
    conds.emplace_back("timestamp <= ?");
    params.push_back(*rq.date_to);
  }
  if (rq.min_confidence) conds.emplace_back("num_plates > 0");
  if (rq.source) {
    conds.emplace_back("source = ?");
    params.push_back(*rq.source);
  }
  for (const auto& f : rq.attributes) {
    conds.emplace_back("mmc_data LIKE ? ESCAPE '\\'");
    params.push_back(Value::text("%\"" + like_escape(f.key) + "\"%" +
                                 like_escape(f.value_escaped) + "%"));
  }
  const bool exact_filters = rq.query || rq.min_confidence || !rq.attributes.empty();
  if (!exact_filters) {
    for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
    sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
    params.push_back(Value::integer(rq.limit));
    params.push_back(Value::integer(rq.offset));
    return read(sql, params);
  }

  // Filters that SQL cannot decide run here, before paging, so that every page is full and
  // the offset counts matching rows.
  ResultSet rs;
  if (rq.limit == 0) return rs;
  Connection conn = open();
  RollbackGuard guard(conn);
  if (rq.min_confidence) {
    // A rare confidence filter: count its candidates in the peak index (stopping at the
    // bound), and when there are few, read only those and sort them.
    const Value min_conf = Value::real(*rq.min_confidence);
    Statement probe(conn,
                    "SELECT count(*) FROM (SELECT 1 FROM detections INDEXED BY "
                    "idx_confidence_peak WHERE " +
                        confidence_peak() + " >= ? LIMIT ?)");
    probe.bind(1, min_conf);
    probe.bind(2, Value::integer(kRareConfidenceCandidates));
    probe.step();
    if (probe.column(0).i < kRareConfidenceCandidates) {
      sql = "SELECT * FROM detections INDEXED BY idx_confidence_peak";
      conds.push_back(confidence_peak() + " >= ?");
      params.push_back(min_conf);
    }
  }
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  sql += " ORDER BY timestamp DESC";
  Statement st(conn, sql);
  st.bind_all(params);
  rs.columns = st.column_names();
  const int plates_col = column_index(rs.columns, "plates");
  const int conf_col = column_index(rs.columns, "confidences");
  const int mmc_col = column_index(rs.columns, "mmc_data");
  const std::string query_folded = rq.query ? ascii_fold(*rq.query) : std::string();
  std::vector<std::pair<std::string, std::string>> attrs_folded;
  for (const auto& f : rq.attributes) attrs_folded.emplace_back(f.key, ascii_fold(f.value));

  int64_t to_skip = rq.offset > 0 ? rq.offset : 0;
  while (st.step()) {
    if (rq.query && plates_col >= 0 && !plates_match(st.column_text(plates_col), query_folded)) {
      continue;
    }
    if (rq.min_confidence &&
        (conf_col < 0 || !confidence_reaches(st.column_text(conf_col), *rq.min_confidence))) {
      continue;
    }
    if (!attrs_folded.empty() && mmc_col >= 0 &&
        !attributes_match(st.column_text(mmc_col), attrs_folded)) {
      continue;
    }
    if (to_skip > 0) {
      --to_skip;
      continue;
    }
    rs.rows.push_back(st.row());
    if (rq.limit > 0 && static_cast<int64_t>(rs.rows.size()) >= rq.limit) break;
  }
  return rs;
}

ResultSet HistoryDatabase::hourly_stats(const std::string& cutoff) const {
  return read(
      "\n                SELECT\n"
      "                    strftime('%Y-%m-%dT%H:00:00', timestamp) as hour,\n"
      "                    COUNT(*) as count,\n"
      "                    SUM(num_plates) as plates\n"
      "                FROM detections\n"
      "                WHERE timestamp >= ?\n"
      "                GROUP BY hour\n"
      "                ORDER BY hour\n            ",
      {Value::text(cutoff)});
}

ResultSet HistoryDatabase::recent_plate_lists() const {
  // The last 500 stored, by id: timestamps are local time and can go back with the clock.
  return read("SELECT plates FROM detections WHERE num_plates > 0 ORDER BY id DESC LIMIT 500", {});
}

ResultSet HistoryDatabase::get_watchlist() const {
  return read("SELECT * FROM watchlist ORDER BY created_at DESC", {});
}

ResultSet HistoryDatabase::watchlist_entries() const {
  return read("SELECT * FROM watchlist", {});
}

int64_t HistoryDatabase::add_watchlist(const std::string& plate, const std::string& label) const {
  return write("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
               {Value::text(plate), Value::text(label), Value::text(local_timestamp())})
      .last_rowid;
}

bool HistoryDatabase::remove_watchlist(const Value& id) const {
  return write("DELETE FROM watchlist WHERE id = ?", {id}).changes > 0;
}

int64_t HistoryDatabase::add_alert(const Value& plate, const Value& label,
                                   const Value& detection_id, const Value& confidence) const {
  return write(
             "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
             "VALUES (?, ?, ?, ?, ?)",
             {Value::text(local_timestamp()), plate, label, detection_id, confidence})
      .last_rowid;
}

ResultSet HistoryDatabase::get_alerts(const Value& limit) const {
  // The last stored first, whatever the clock said when they were stored.
  return read("SELECT * FROM alerts ORDER BY id DESC LIMIT ?", {limit});
}

ResultSet HistoryDatabase::alert_count(bool unread_only) const {
  return read(unread_only ? "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0"
                          : "SELECT COUNT(*) as cnt FROM alerts",
              {});
}

int64_t HistoryDatabase::mark_alerts_read() const {
  return write("UPDATE alerts SET is_read = 1 WHERE is_read = 0", {}).changes;
}

ResultSet HistoryDatabase::alerts_for_detections(const std::vector<Value>& ids) const {
  return read("SELECT * FROM alerts WHERE detection_id IN (" + placeholders(ids.size()) + ")",
              ids);
}

}  // namespace zv::storage

#pragma once
// The history database proper: schema, statements and the search scan, in plain C++ on SQL
// values. Every operation opens its own connection (busy wait 5 s), runs as one transaction
// and closes the connection before it returns. Nothing here touches Python, so callers run
// these with the GIL released.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/sqlite_handle.h"

namespace zv::storage {

constexpr int kBusyTimeoutMs = 5000;
// Rows deleted per transaction when many go at once (the history bound, a batch delete).
constexpr int64_t kDeleteBatch = 500;

// One vehicle-attribute filter of a search: the record key and the text its value must hold.
struct AttributeFilter {
  std::string key;
  std::string value;          // UTF-8 (lone surrogates in their 3-byte form)
  std::string value_escaped;  // the value as the stored JSON text writes it
};

struct SearchRequest {
  std::optional<std::string> query;  // UTF-8, as above
  std::string query_escaped;         // the query as the stored JSON text writes it
  std::optional<Value> date_from;
  std::optional<Value> date_to;
  std::optional<double> min_confidence;  // set only when greater than 0
  std::optional<Value> source;
  std::vector<AttributeFilter> attributes;
  int64_t limit = 100;  // negative: no limit
  int64_t offset = 0;   // negative counts as 0
};

// Current local wall-clock time as YYYY-MM-DDTHH:MM:SS.ffffff, the fraction left out when zero.
std::string local_timestamp();

// Escapes the LIKE wildcards (and the escape character itself) with a backslash.
std::string like_escape(const std::string& s);

class HistoryDatabase {
 public:
  explicit HistoryDatabase(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  void init_schema() const;

  // `values`: the twelve values after the timestamp, in insert order.
  int64_t add_detection(std::vector<Value> values) const;
  ResultSet get_history(const Value& limit, const Value& offset,
                        const std::optional<Value>& date_from,
                        const std::optional<Value>& date_to) const;
  // The `limit` detections stored last before `before_id`, last first (for paging).
  ResultSet history_before(int64_t before_id, int64_t limit) const;
  ResultSet get_detection(const Value& id) const;
  bool delete_detection(const Value& id) const;
  int64_t delete_detections(const std::vector<Value>& ids) const;
  // Deletes the listed detections, a short transaction per batch; answers the ids deleted.
  std::vector<int64_t> delete_listed(const std::vector<int64_t>& ids) const;
  ResultSet get_statistics() const;
  void update_image_paths(const Value& id, const Value& image_path,
                          const Value& thumbnail_path) const;
  void update_mmc_data(const Value& id, const Value& json_text) const;
  void cleanup_old(const Value& max_entries) const;
  // Deletes every detection beyond the newest `keep` (by id), a short transaction per batch,
  // and answers the id and plate count of each deleted row, so that the caller can remove its
  // image files. A failure leaves the batches done before it deleted.
  std::vector<std::pair<int64_t, int64_t>> prune(int64_t keep) const;
  // id, image_path and thumbnail_path of the detections with after < id <= up_to, by id.
  ResultSet image_rows(int64_t after, int64_t up_to, int64_t limit) const;
  ResultSet last_id() const;  // one row: max(id), NULL when empty
  ResultSet search(const SearchRequest& request) const;
  ResultSet hourly_stats(const std::string& cutoff) const;
  ResultSet recent_plate_lists() const;

  ResultSet get_watchlist() const;
  ResultSet watchlist_entries() const;
  int64_t add_watchlist(const std::string& plate, const std::string& label) const;
  bool remove_watchlist(const Value& id) const;

  int64_t add_alert(const Value& plate, const Value& label, const Value& detection_id,
                    const Value& confidence) const;
  ResultSet get_alerts(const Value& limit) const;
  ResultSet alert_count(bool unread_only) const;
  int64_t mark_alerts_read() const;
  ResultSet alerts_for_detections(const std::vector<Value>& ids) const;

 private:
  Connection open() const { return Connection(path_, kBusyTimeoutMs); }
  ResultSet read(const std::string& sql, const std::vector<Value>& params) const;
  WriteResult write(const std::string& sql, const std::vector<Value>& params) const;

  std::string path_;
};

}  // namespace zv::storage

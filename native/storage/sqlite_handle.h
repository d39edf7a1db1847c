#pragma once
// Thin RAII layer over SQLite's C library. Nothing here touches Python, so every call may run
// with the GIL released; failures are thrown as SqlError and turned into the host runtime's
// sqlite3 exception classes at the binding edge.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::storage {

// One SQL value as bound or read: NULL, 64-bit integer, double, UTF-8 text or blob.
struct Value {
  enum class Kind { Null, Int, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double d = 0.0;
  std::string s;  // text or blob bytes

  static Value null() { return {}; }
  static Value integer(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static Value real(double v) {
    Value x;
    x.kind = Kind::Real;
    x.d = v;
    return x;
  }
  static Value text(std::string v) {
    Value x;
    x.kind = Kind::Text;
    x.s = std::move(v);
    return x;
  }
  static Value blob(std::string v) {
    Value x;
    x.kind = Kind::Blob;
    x.s = std::move(v);
    return x;
  }
  bool is_null() const { return kind == Kind::Null; }
};

using Row = std::vector<Value>;

// Rows of one query with the column names of its result, in column order.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// An error reported by SQLite: its (extended) result code and message.
class SqlError : public std::runtime_error {
 public:
  SqlError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
};

class Statement;

// One open database handle, closed by the destructor.
class Connection {
 public:
  // Opens (and creates when missing) the file with the given busy timeout.
  Connection(const std::string& path, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs statements that take no parameters and return nothing.
  void exec(const char* sql);
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int64_t changes() const { return sqlite3_changes64(db_); }
  [[noreturn]] void fail(int rc) const;

 private:
  static int on_busy(void* self, int attempt);

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_;
};

// One prepared statement, finalised by the destructor.
class Statement {
 public:
  Statement(Connection& conn, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Value& v);  // index from 1
  void bind_all(const std::vector<Value>& values);
  // Advances to the next row; false when the statement is done.
  bool step();
  int column_count() const { return sqlite3_column_count(stmt_); }
  std::vector<std::string> column_names() const;
  Value column(int i) const;
  // Raw text of a column, without copying; empty for NULL.
  std::string_view column_text(int i) const;
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  Row row() const;

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs a query and reads every row.
ResultSet query_all(Connection& conn, const std::string& sql, const std::vector<Value>& params);

// Runs one data-changing statement inside its own transaction: BEGIN, the statement, COMMIT.
// Any failure rolls back what is pending and rethrows.
struct WriteResult {
  int64_t last_rowid = 0;
  int64_t changes = 0;
};
WriteResult write_one(Connection& conn, const std::string& sql, const std::vector<Value>& params);

// Rolls back an open transaction when a scope is left by an error; never throws.
class RollbackGuard {
 public:
  explicit RollbackGuard(Connection& conn) : conn_(conn) {}
  ~RollbackGuard();
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  Connection& conn_;
};

// SQLite's symbolic name of a result code ("SQLITE_BUSY", ...).
const char* result_code_name(int code);

}  // namespace zv::storage

/*
 * Opens SQLite connections, runs prepared statements and copies their results into plain C++
 * values, with SQLite's error codes thrown as SqlError. Data goes from a list of Values through
 * bind_all into a Statement, and step then yields rows that row copies out column by column.
 * query_all and write_one wrap that path, the second inside a transaction watched by a
 * RollbackGuard. Statements and guards hold a reference to their Connection, so it must outlive
 * them. Connection::fail reads the handle's current error state, so it has to run before another
 * SQLite call on that handle replaces it.
 */
#include "storage/sqlite_handle.h"

#include <random>
#include <thread>
#include <utility>

namespace zv::storage {

Connection::Connection(const std::string& path, int busy_timeout_ms)
    : busy_timeout_(busy_timeout_ms) {
  // The handle is used by one thread for one operation, so SQLite's own mutexes are not needed.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // A failed open usually still yields a handle, which holds the detailed message and must be
  // closed; without one the generic text for rc is used. Message and code are copied first because
  // closing frees them. The destructor does not run for a constructor that throws, so the close
  // has to happen here.
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqlError(code, message);
  }
  // SQLite keeps this raw pointer for later callbacks, so the object must stay at its address; the
  // deleted copy operations ensure that.
  sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

// Waits for a lock up to the busy timeout. SQLite's own timeout handler backs off to sleeps of
// 100 ms; a process that writes back to back re-takes the lock long before such a sleep ends,
// so the other writer starves and fails. Short sleeps with jitter find the gaps between the
// other side's transactions.
int Connection::on_busy(void* self, int attempt) {
  auto* conn = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite counts attempts from 0 for each lock it waits on, so the time budget restarts with
  // every new wait.
  if (attempt == 0) conn->busy_since_ = now;
  // Returning 0 tells SQLite to give up, and the blocked call reports SQLITE_BUSY. A timeout of 0
  // gives up on the first attempt.
  if (now - conn->busy_since_ >= conn->busy_timeout_) return 0;
  thread_local std::minstd_rand rng(std::random_device{}());
  // The first ten attempts pause 50 to 100 microseconds, later ones 50 to 300.
  const int ceiling_us = attempt < 10 ? 100 : 300;
  std::uniform_int_distribution<int> pause(50, ceiling_us);
  auto delay = std::chrono::microseconds(pause(rng));
  const auto left = conn->busy_timeout_ - (now - conn->busy_since_);
  // The last pause is cut to the time left: with 40 microseconds remaining, a drawn 90 becomes 40.
  if (delay > left) delay = std::chrono::duration_cast<std::chrono::microseconds>(left);
  std::this_thread::sleep_for(delay);
  return 1;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::fail(int rc) const {
  // The extended code names the cause more closely: a unique violation gives 2067, whose low byte
  // 19 is SQLITE_CONSTRAINT. If the low bytes differ, the handle's state does not belong to rc, so
  // rc itself is reported.
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  throw SqlError(code, sqlite3_errmsg(db_));
}

void Connection::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement::Statement(Connection& conn, const std::string& sql) : conn_(conn) {
  // The length counts the terminating zero, which spares SQLite a copy of the text. With no tail
  // pointer requested, text after the first statement is ignored.
  int rc = sqlite3_prepare_v2(conn.handle(), sql.c_str(), static_cast<int>(sql.size() + 1),
                              &stmt_, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind) {
    case Value::Kind::Null:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Value::Kind::Int:
      rc = sqlite3_bind_int64(stmt_, index, v.i);
      break;
    case Value::Kind::Real:
      rc = sqlite3_bind_double(stmt_, index, v.d);
      break;
    case Value::Kind::Text:
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value may be gone before step runs.
      rc = sqlite3_bind_text64(stmt_, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    case Value::Kind::Blob:
      rc = sqlite3_bind_blob64(stmt_, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) conn_.fail(rc);
}

void Statement::bind_all(const std::vector<Value>& values) {
  // SQLite would treat unbound parameters as NULL without complaint, so a count mismatch is
  // rejected before anything is bound. The count is the highest parameter index, so a repeated ?1
  // needs one value.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (expected != static_cast<int>(values.size())) {
    throw SqlError(SQLITE_RANGE, "Incorrect number of bindings supplied. The current statement uses " +
                                     std::to_string(expected) + ", and there are " +
                                     std::to_string(values.size()) + " supplied.");
  }
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_.fail(rc);
}

std::vector<std::string> Statement::column_names() const {
  std::vector<std::string> names;
  int n = column_count();
  names.reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names.emplace_back(name ? name : "");
  }
  return names;
}

Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return Value::real(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: {
      // The pointer is fetched before the length, because fetching text may convert the value and
      // the length must describe the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return Value::text(std::string(p ? p : "", static_cast<size_t>(n)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      // A zero-length blob comes back as a null pointer, which std::string must not be given; the
      // empty literal stands in, with n being 0.
      return Value::blob(std::string(p ? p : "", static_cast<size_t>(n)));
    }
    default:
      return Value::null();
  }
}

// The view points into SQLite's own memory and dies with the next step or the end of the
// statement. NULL and empty text look alike here; column_type tells them apart.
std::string_view Statement::column_text(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(n));
}

Row Statement::row() const {
  Row r;
  int n = column_count();
  r.reserve(n);
  for (int i = 0; i < n; ++i) r.push_back(column(i));
  return r;
}

ResultSet query_all(Connection& conn, const std::string& sql, const std::vector<Value>& params) {
  Statement st(conn, sql);
  st.bind_all(params);
  ResultSet rs;
  // Names come from the prepared statement, so a query without rows still reports its columns.
  rs.columns = st.column_names();
  while (st.step()) rs.rows.push_back(st.row());
  return rs;
}

RollbackGuard::~RollbackGuard() {
  // SQLite ends the transaction itself on some errors, and after COMMIT none is open, hence the
  // check. The result is ignored because this may run while another error is unwinding.
  if (conn_.in_transaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

WriteResult write_one(Connection& conn, const std::string& sql, const std::vector<Value>& params) {
  RollbackGuard guard(conn);
  // Preparing and binding before BEGIN lets bad SQL or a wrong value count fail with no
  // transaction opened. Being declared after the guard, the statement is finalised before any
  // ROLLBACK. Call this outside a transaction, since BEGIN fails inside one.
  Statement st(conn, sql);
  st.bind_all(params);
  conn.exec("BEGIN");
  while (st.step()) {
  }
  // Both numbers belong to the connection: after an UPDATE, last_rowid still shows an earlier
  // insert, or 0 if there was none.
  WriteResult result{conn.last_insert_rowid(), conn.changes()};
  conn.exec("COMMIT");
  return result;
}

// Codes are matched whole, so an extended code that is not listed gives nullptr even if its
// primary code has a name: 275, a CHECK violation, is one. Callers must handle null.
const char* result_code_name(int code) {
  switch (code) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    case SQLITE_BUSY_SNAPSHOT: return "SQLITE_BUSY_SNAPSHOT";
    case SQLITE_BUSY_RECOVERY: return "SQLITE_BUSY_RECOVERY";
    case SQLITE_CONSTRAINT_NOTNULL: return "SQLITE_CONSTRAINT_NOTNULL";
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "SQLITE_CONSTRAINT_PRIMARYKEY";
    case SQLITE_CONSTRAINT_UNIQUE: return "SQLITE_CONSTRAINT_UNIQUE";
    case SQLITE_READONLY_DBMOVED: return "SQLITE_READONLY_DBMOVED";
    case SQLITE_CANTOPEN_ISDIR: return "SQLITE_CANTOPEN_ISDIR";
    default: return nullptr;
  }
}

}  // namespace zv::storage

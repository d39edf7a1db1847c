/*
 * Arguments become SQL values or plain C++ types while the GIL is held, the call on db_ runs with
 * the GIL released, and the result turns into Python objects once the GIL is back. Code inside a
 * release block must therefore touch no Python object. The writing methods convert all their
 * arguments before the call, so a bad argument raises with the stored data unchanged. Detection
 * rows go through row_dict and decode_json_columns; watchlist, alert and hourly rows go through
 * row_dict alone. SQLite failures travel as SqlError until set_python_error turns them into Python
 * exceptions.
 */
#include "storage/anpr_database.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace zv::storage {

namespace {

// Columns that decode_json_columns parses when a row holds them. A JSON column left out of this
// list reaches the caller as raw text.
constexpr const char* kJsonColumns[] = {"plates", "confidences", "bboxes", "mmc_data",
                                        "detection_confidences"};

// Needs the GIL. Python keeps imported modules cached, so repeated calls cost little more than a
// lookup.
py::object sqlite3_module() { return py::module_::import("sqlite3"); }

// The error must be set before the throw, because error_already_set takes over the pending Python
// error when it is constructed.
[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Python value -> SQL value, with the conversions of the runtime's sqlite3 module.
Value to_value(const py::handle& v, size_t index) {
  PyObject* o = v.ptr();
  if (o == Py_None) return Value::null();
  // bool is a subclass of int in Python, so True and False pass here and are stored as 1 and 0.
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    // On overflow the call returns -1 without a pending exception, so this flag is tested before
    // the -1 check below. 2**63 is the first positive value to fail.
    if (overflow != 0) raise_python(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value::integer(x);
  }
  if (PyFloat_Check(o)) return Value::real(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    // Strict UTF-8: a lone surrogate raises UnicodeEncodeError here. The buffer belongs to the str
    // object, so the text is copied while the GIL is held, and the explicit length keeps embedded
    // NUL characters.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) throw py::error_already_set();
    return Value::text(std::string(s, static_cast<size_t>(n)));
  }
  // Takes bytes, bytearray, memoryview and other buffer objects. The copy detaches the value from
  // memory that Python code could change once the GIL is released.
  if (PyObject_CheckBuffer(o)) {
    py::bytes b = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(o));
    if (!b) throw py::error_already_set();
    return Value::blob(std::string(b));
  }
  std::string type_name = py::str(py::type::handle_of(v).attr("__name__"));
  // index serves this message alone: it is the 1-based position of the SQL parameter, which
  // callers have to count themselves.
  PyErr_SetString(sqlite3_module().attr("ProgrammingError").ptr(),
                  ("Error binding parameter " + std::to_string(index) + ": type '" + type_name +
                   "' is not supported")
                      .c_str());
  throw py::error_already_set();
}

// The column name is needed just for the error text when stored bytes are not valid UTF-8.
py::object to_python(const Value& v, const std::string& column) {
  switch (v.kind) {
    case Value::Kind::Int:
      return py::int_(v.i);
    case Value::Kind::Real:
      return py::float_(v.d);
    case Value::Kind::Text: {
      PyObject* s = PyUnicode_DecodeUTF8(v.s.data(), static_cast<Py_ssize_t>(v.s.size()), nullptr);
      if (s == nullptr) {
        // The UnicodeDecodeError has to be cleared first, since the import and attribute lookup on
        // the next line must not run with an exception pending.
        PyErr_Clear();
        PyErr_SetString(sqlite3_module().attr("OperationalError").ptr(),
                        ("Could not decode to UTF-8 column '" + column + "'").c_str());
        throw py::error_already_set();
      }
      return py::reinterpret_steal<py::object>(s);
    }
    case Value::Kind::Blob:
      return py::bytes(v.s);
    // SQL NULL comes back as None.
    default:
      return py::none();
  }
}

// Relies on the row holding a value for each column of the result set. If two columns share a
// name, the later one wins.
py::dict row_dict(const ResultSet& rs, const Row& row) {
  py::dict d;
  for (size_t i = 0; i < rs.columns.size(); ++i) {
    d[py::str(rs.columns[i])] = to_python(row[i], rs.columns[i]);
  }
  return d;
}

// For results without JSON columns; detection_rows is the counterpart that decodes them.
py::list plain_rows(const ResultSet& rs) {
  py::list out;
  for (const auto& r : rs.rows) out.append(row_dict(rs, r));
  return out;
}

void decode_json_columns(py::dict& d) {
  py::object loads = py::module_::import("json").attr("loads");
  for (const char* name : kJsonColumns) {
    py::str key(name);
    // Queries may select a subset of the columns, so a missing key is normal and is not added to
    // the dict.
    if (!d.contains(key)) continue;
    py::object value = d[key];
    // None and empty text are left alone: None would raise TypeError in loads and "" would raise
    // ValueError.
    if (!PyObject_IsTrue(value.ptr())) continue;
    try {
      // The assignment happens after loads has succeeded, so a failure leaves the old value in the
      // dict. JSONDecodeError is a ValueError, and a value of an unsuitable type, such as a
      // number, gives TypeError.
      d[key] = loads(value);
    } catch (py::error_already_set& e) {
      // A value that another writer stored and that is not JSON stays as it is.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
}

py::list detection_rows(const ResultSet& rs) {
  py::list out;
  for (const auto& r : rs.rows) {
    py::dict d = row_dict(rs, r);
    decode_json_columns(d);
    out.append(d);
  }
  return out;
}

// One-line JSON with ", " and ": " separators and every non-ASCII character escaped: the
// runtime's encoder with its default settings.
Value json_text(const py::object& value) {
  py::object text = py::module_::import("json").attr("dumps")(value);
  return Value::text(text.cast<std::string>());
}

bool truthy(const py::handle& v) {
  int r = PyObject_IsTrue(v.ptr());
  // A negative result means that the object's own __bool__ or __len__ raised; that error is passed
  // on instead of counting as true.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

int64_t to_int64(const py::object& v, const char* name) {
  py::object index;
  try {
    // PyNumber_Index takes ints and objects with __index__ but refuses floats and strings, so 10.0
    // ends as "limit must be an integer" and is not silently cut to 10.
    index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!index) throw py::error_already_set();
  } catch (py::error_already_set& e) {
    // Just the TypeError gets the clearer message with the argument's name; an error raised inside
    // a custom __index__ goes through unchanged.
    if (!e.matches(PyExc_TypeError)) throw;
    raise_python(PyExc_TypeError, std::string(name) + " must be an integer");
  }
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) raise_python(PyExc_OverflowError, std::string(name) + " is out of range");
  return x;
}

// Text kept byte for byte, lone surrogates in their 3-byte form, so that it compares with the
// strings the JSON reader decodes.
std::string raw_utf8(const py::handle& s) {
  // surrogatepass writes U+D800 as the bytes ED A0 80, where the strict codec would raise.
  py::bytes b = py::reinterpret_steal<py::bytes>(
      PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!b) throw py::error_already_set();
  return std::string(b);
}

// The text as the stored JSON writes it inside a string: the encoder's output without quotes.
std::string json_escaped(const py::str& s) {
  std::string quoted = py::module_::import("json").attr("dumps")(s).cast<std::string>();
  return quoted.substr(1, quoted.size() - 2);
}

// Watchlist form of a plate: upper-cased with the full case mapping, blanks and hyphens gone.
std::string normalised_plate(const py::handle& plate) {
  // "b-mx 12" becomes "BMX12", and "ß" becomes "SS". Only the plain space and the ASCII hyphen are
  // removed; tabs and other dashes stay and take part in the comparison.
  py::object up = plate.attr("upper")();
  up = up.attr("replace")(" ", "").attr("replace")("-", "");
  return raw_utf8(up);
}

// Characters (not bytes) of a UTF-8 text.
size_t char_count(const std::string& utf8) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "ÄB1" has four bytes but gives
  // 3, which keeps it below kMinPartialRead.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// A read this short is a fragment (one to three characters); as a substring it would hit
// nearly every entry, so it matches only an entry that is exactly the same.
constexpr size_t kMinPartialRead = 4;

// Gives a TypeError naming the argument, such as "plate must be text, not NoneType", before upper
// or strip is looked up on the object.
void require_text(const py::handle& v, const char* what) {
  if (!PyUnicode_Check(v.ptr())) {
    std::string type_name = py::str(py::type::handle_of(v).attr("__name__"));
    raise_python(PyExc_TypeError, std::string(what) + " must be text, not " + type_name);
  }
}

}  // namespace

// Leaves a Python exception pending and does not throw, as an exception translator has to. The
// class is chosen by the primary code, so extended codes of one family share a class.
void set_python_error(const SqlError& e) {
  const int primary = e.primary_code();
  // Running out of memory becomes MemoryError, which is outside the sqlite3 exception family.
  if (primary == SQLITE_NOMEM) {
    PyErr_NoMemory();
    return;
  }
  // Fallback for primary codes not listed in the switch, SQLITE_CORRUPT among them.
  const char* cls = "DatabaseError";
  switch (primary) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      cls = "InternalError";
      break;
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      cls = "OperationalError";
      break;
    case SQLITE_TOOBIG:
      cls = "DataError";
      break;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      cls = "IntegrityError";
      break;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      cls = "InterfaceError";
      break;
    default:
      break;
  }
  try {
    py::object type = sqlite3_module().attr(cls);
    py::object exc = type(e.what());
    // The instance is built first so that the attributes can be attached to it. They carry the
    // full code: a UNIQUE violation reports 2067, that is 19 + 8 * 256, while its class came from
    // primary code 19.
    exc.attr("sqlite_errorcode") = e.code();
    const char* name = result_code_name(e.code());
    // An extended code without a name of its own is reported under the name of its primary code.
    if (name == nullptr) name = result_code_name(primary);
    exc.attr("sqlite_errorname") = name ? name : "unknown error code";
    PyErr_SetObject(type.ptr(), exc.ptr());
  } catch (py::error_already_set& err) {
    // If building the exception fails, that failure becomes the pending error, so the caller still
    // finds one set.
    err.restore();
  }
}

// path_ has to stay declared before db_ in the class, because the initialiser of db_ reads it.
// fsencode gives the bytes the file system uses, even for names that are not valid text.
AnprDatabase::AnprDatabase(const py::object& db_path)
    : path_(py::module_::import("pathlib").attr("Path")(db_path)),
      db_(std::string(py::module_::import("os").attr("fsencode")(path_).cast<py::bytes>())) {
  // SQLite creates a missing database file but not a missing directory, so this comes before the
  // schema is set up. An existing directory is no error.
  path_.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  init_schema();
}

// Opens a new Python-side connection on each call, independent of db_; the caller owns it and
// closes it. A locked database is waited on for up to 5 seconds. sqlite3.Row offers keys(), which
// row_to_dict relies on.
py::object AnprDatabase::get_conn() const {
  py::object sqlite3 = sqlite3_module();
  py::object conn = sqlite3.attr("connect")(path_, py::arg("timeout") = 5.0);
  conn.attr("row_factory") = sqlite3.attr("Row");
  return conn;
}

void AnprDatabase::init_schema() const {
  py::gil_scoped_release nogil;
  db_.init_schema();
}

py::object AnprDatabase::add_detection(const py::object& plates, const py::object& confidences,
                                       const py::object& bboxes,
                                       const py::object& processing_time,
                                       const py::object& detector_time,
                                       const py::object& ocr_time, const py::object& image_path,
                                       const py::object& thumbnail_path,
                                       const py::object& success,
                                       const py::object& detection_confidences,
                                       const py::object& source) const {
  std::vector<Value> values;
  values.reserve(12);
  // The count is taken from the list itself and cannot disagree with the JSON beside it. None or
  // another object without a length raises here.
  values.push_back(Value::integer(static_cast<int64_t>(py::len(plates))));
  values.push_back(json_text(plates));
  values.push_back(json_text(confidences));
  values.push_back(json_text(bboxes));
  // The index is one more than the value's place in this vector: processing_time is fifth and
  // reported as parameter 6, source is twelfth and reported as 13. Keep both in step when adding a
  // value.
  values.push_back(to_value(processing_time, 6));
  values.push_back(to_value(detector_time, 7));
  values.push_back(to_value(ocr_time, 8));
  values.push_back(to_value(image_path, 9));
  values.push_back(to_value(thumbnail_path, 10));
  values.push_back(Value::integer(truthy(success) ? 1 : 0));
  // None and an empty list are both stored as NULL, not as the text "[]".
  values.push_back(truthy(detection_confidences) ? json_text(detection_confidences)
                                                 : Value::null());
  values.push_back(truthy(source) ? to_value(source, 13) : Value::null());
  int64_t id = 0;
  {
    py::gil_scoped_release nogil;
    // values is given away here and must not be used afterwards. The block ends before the int is
    // built, so the GIL is held again by then.
    id = db_.add_detection(std::move(values));
  }
  return py::int_(id);
}

py::list AnprDatabase::get_history(const py::object& limit, const py::object& offset,
                                   const py::object& date_from,
                                   const py::object& date_to) const {
  // None and "" both mean no bound on that side, and the optional stays unset.
  std::optional<Value> from, to;
  if (truthy(date_from)) from = to_value(date_from, 1);
  if (truthy(date_to)) to = to_value(date_to, from ? 2 : 1);
  // Positions shift with the bounds in use: with date_to alone it is parameter 1, limit 2 and
  // offset 3; with both dates limit is 3 and offset 4.
  Value lim = to_value(limit, 1 + (from ? 1 : 0) + (to ? 1 : 0));
  Value off = to_value(offset, 2 + (from ? 1 : 0) + (to ? 1 : 0));
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.get_history(lim, off, from, to);
  }
  return detection_rows(rs);
}

py::list AnprDatabase::history_before(const py::object& before_id,
                                      const py::object& limit) const {
  // py::int_ converts like Python's int(), so "12" is accepted and 3.7 becomes 3, unlike the
  // strict to_int64. To page on, pass the smallest id of the last page as before_id.
  const int64_t before = py::int_(before_id).cast<int64_t>();
  const int64_t n = py::int_(limit).cast<int64_t>();
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.history_before(before, n);
  }
  return detection_rows(rs);
}

py::object AnprDatabase::get_detection(const py::object& detection_id) const {
  Value id = to_value(detection_id, 1);
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.get_detection(id);
  }
  if (rs.rows.empty()) return py::none();
  // Cuts the result to the one row that is returned, so no other row is converted or JSON-decoded.
  // An unknown id has already returned None.
  rs.rows.resize(1);
  return detection_rows(rs)[0];
}

bool AnprDatabase::delete_detection(const py::object& detection_id) const {
  Value id = to_value(detection_id, 1);
  // The GIL stays released until the function returns, which works because the result is a plain
  // bool.
  py::gil_scoped_release nogil;
  return db_.delete_detection(id);
}

py::object AnprDatabase::delete_detections(const py::object& ids) const {
  if (!truthy(ids)) return py::int_(0);
  std::vector<Value> values;
  size_t i = 0;
  // Every id is converted before the delete starts, so one unsupported id raises and nothing is
  // removed. The counter makes the error name the 1-based position.
  for (py::handle id : ids) values.push_back(to_value(id, ++i));
  int64_t n = 0;
  {
    py::gil_scoped_release nogil;
    n = db_.delete_detections(values);
  }
  return py::int_(n);
}

py::dict AnprDatabase::get_statistics() const {
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.get_statistics();
  }
  // Columns are read by position, so the order in the query must match the keys below. at() throws
  // if the result has no row.
  const Row& row = rs.rows.at(0);
  auto or_zero = [&](size_t i) -> py::object {
    py::object v = to_python(row[i], rs.columns[i]);
    // Sums and averages over an empty table are NULL in SQL; callers get 0 in place of None. A 0.0
    // also comes back as the integer 0.
    return truthy(v) ? v : py::int_(0);
  };
  py::dict out;
  out["total_detections"] = or_zero(0);
  out["successful_detections"] = or_zero(1);
  out["failed_detections"] = or_zero(2);
  out["total_plates_found"] = or_zero(3);
  // Python's round with four decimals: 0.123456 becomes 0.1235.
  out["avg_processing_sec"] = py::module_::import("builtins").attr("round")(or_zero(4), 4);
  return out;
}

void AnprDatabase::update_image_paths(const py::object& detection_id,
                                      const py::object& image_path,
                                      const py::object& thumbnail_path) const {
  // The indexes give image path, thumbnail, id, while the call below takes the id first. None is
  // passed on as SQL NULL.
  Value img = to_value(image_path, 1);
  Value thumb = to_value(thumbnail_path, 2);
  Value id = to_value(detection_id, 3);
  py::gil_scoped_release nogil;
  db_.update_image_paths(id, img, thumb);
}

void AnprDatabase::update_mmc_data(const py::object& detection_id,
                                   const py::object& mmc_data) const {
  // None is encoded as the JSON text null, not as SQL NULL; decode_json_columns turns it back into
  // None.
  Value text = json_text(mmc_data);
  Value id = to_value(detection_id, 2);
  py::gil_scoped_release nogil;
  db_.update_mmc_data(id, text);
}

void AnprDatabase::cleanup_old(const py::object& max_entries) const {
  Value n = to_value(max_entries, 1);
  py::gil_scoped_release nogil;
  db_.cleanup_old(n);
}

py::list AnprDatabase::prune_history(const py::object& max_entries) const {
  const int64_t keep = py::int_(max_entries).cast<int64_t>();
  // Zero passes this check; a negative bound is refused before any row is touched.
  if (keep < 0) raise_python(PyExc_ValueError, "max_entries must not be negative");
  std::vector<std::pair<int64_t, int64_t>> removed;
  {
    py::gil_scoped_release nogil;
    removed = db_.prune(keep);
  }
  py::list out;
  size_t made = 0;
  for (const auto& [id, plates] : removed) {
    py::dict row;
    row["id"] = id;
    row["num_plates"] = plates;
    out.append(row);
    // A backlog of many thousand rows: other threads, the event loop among them, get the GIL
    // now and then.
    if (++made % 4096 == 0) {
      py::gil_scoped_release let_go;
    }
  }
  return out;
}

py::list AnprDatabase::delete_listed(const py::object& ids) const {
  std::vector<int64_t> wanted;
  for (py::handle id : ids) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    // An id too large for 64 bits also yields -1 but sets no exception, so it gets past this line
    // and is dropped by the next. delete_detections differs: there such an id raises
    // OverflowError.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) wanted.push_back(v);  // beyond SQLite's integers: names no row
  }
  std::vector<int64_t> deleted;
  {
    py::gil_scoped_release nogil;
    deleted = db_.delete_listed(wanted);
  }
  py::list out;
  size_t made = 0;
  for (int64_t id : deleted) {
    out.append(py::int_(id));
    if (++made % 4096 == 0) {
      py::gil_scoped_release let_go;  // lets the event loop in on long lists
    }
  }
  return out;
}

py::list AnprDatabase::image_rows(const py::object& after, const py::object& up_to,
                                  const py::object& limit) const {
  // Taking up_to from last_id and passing the last id of one page as after for the next walks the
  // table in pages, leaving out rows with larger ids added meanwhile.
  const int64_t a = py::int_(after).cast<int64_t>(), u = py::int_(up_to).cast<int64_t>();
  const int64_t n = py::int_(limit).cast<int64_t>();
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.image_rows(a, u, n);
  }
  py::list out;
  for (const Row& row : rs.rows) {
    out.append(py::make_tuple(to_python(row[0], rs.columns[0]), to_python(row[1], rs.columns[1]),
                              to_python(row[2], rs.columns[2])));
  }
  return out;
}

py::int_ AnprDatabase::last_id() const {
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.last_id();
  }
  const Value& v = rs.rows.at(0).at(0);
  // The largest id of an empty table is NULL, not an integer, and is answered as 0.
  return py::int_(v.kind == Value::Kind::Int ? v.i : 0);
}

py::list AnprDatabase::search_plates(const py::object& query, const py::object& date_from,
                                     const py::object& date_to,
                                     const py::object& min_confidence,
                                     const py::object& mmc_make, const py::object& mmc_model,
                                     const py::object& mmc_color, const py::object& mmc_type,
                                     const py::object& mmc_nation, const py::object& mmc_side,
                                     const py::object& limit, const py::object& offset,
                                     const py::object& source) const {
  SearchRequest rq;
  size_t index = 0;
  if (truthy(query)) {
    py::str q = py::str(query);
    rq.query = raw_utf8(q);
    rq.query_escaped = json_escaped(q);
    ++index;
  }
  if (truthy(date_from)) rq.date_from = to_value(date_from, ++index);
  if (truthy(date_to)) rq.date_to = to_value(date_to, ++index);
  double min_conf = py::float_(min_confidence).cast<double>();
  // Zero, negative and NaN thresholds all fail this test and leave the filter off.
  if (min_conf > 0) rq.min_confidence = min_conf;
  if (truthy(source)) rq.source = to_value(source, ++index);
  // Pairs each argument with its key in the search request. Two differ from the argument names:
  // mmc_nation goes to mmc_plate_nation and mmc_side to mmc_vehicle_side. The pointers refer to
  // the parameters and hold for this call only.
  const std::pair<const py::object*, const char*> attributes[] = {
      {&mmc_make, "mmc_make"},   {&mmc_model, "mmc_model"},
      {&mmc_color, "mmc_color"}, {&mmc_type, "mmc_type"},
      {&mmc_nation, "mmc_plate_nation"}, {&mmc_side, "mmc_vehicle_side"}};
  for (const auto& [value, key] : attributes) {
    if (!truthy(*value)) continue;
    py::str text = py::str(*value);
    rq.attributes.push_back({key, raw_utf8(text), json_escaped(text)});
  }
  rq.limit = to_int64(limit, "limit");
  rq.offset = to_int64(offset, "offset");
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.search(rq);
  }
  return detection_rows(rs);
}

py::list AnprDatabase::get_hourly_stats(const py::object& hours) const {
  py::object dt = py::module_::import("datetime");
  // Local time without a zone, passed on as ISO text: at 15:30 with hours = 6 the cutoff is 09:30.
  // Fractional hours work; text raises TypeError.
  py::object cutoff = dt.attr("datetime").attr("now")() -
                      dt.attr("timedelta")(py::arg("hours") = hours);
  std::string text = cutoff.attr("isoformat")().cast<std::string>();
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.hourly_stats(text);
  }
  return plain_rows(rs);
}

py::list AnprDatabase::get_top_plates(const py::object& limit) const {
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.recent_plate_lists();
  }
  py::object loads = py::module_::import("json").attr("loads");
  // Insertion-ordered tally: among equal counts the plate met first (newest) stays first.
  py::dict counts;
  for (const auto& row : rs.rows) {
    // Guards one row at a time, so a NULL or malformed list is skipped and the tally goes on.
    // Plates counted before an error within a row stay counted.
    try {
      py::object plates = loads(to_python(row[0], rs.columns[0]));
      for (py::handle plate : plates) {
        // A plate listed twice in one detection counts twice.
        py::object current = counts.attr("get")(plate, 0);
        counts[plate] = current + py::int_(1);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
  py::list pairs = py::list(counts.attr("items")());
  py::object sorted = py::module_::import("builtins").attr("sorted");
  py::object by_count = py::module_::import("operator").attr("itemgetter")(1);
  // Python's sort is stable even with reverse=True, so the order of first appearance survives
  // among equal counts.
  py::list ordered = sorted(pairs, py::arg("key") = by_count, py::arg("reverse") = true);
  // An ordinary Python slice: None returns all plates, 0 none, and -1 all but the last.
  py::object page = ordered[py::slice(py::none(), limit, py::none())];
  py::list out;
  for (py::handle pair : page) {
    py::dict item;
    item["plate"] = pair[py::int_(0)];
    item["count"] = pair[py::int_(1)];
    out.append(item);
  }
  return out;
}

py::list AnprDatabase::get_watchlist() const {
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.get_watchlist();
  }
  return plain_rows(rs);
}

py::object AnprDatabase::add_watchlist(const py::object& plate, const py::object& label) const {
  require_text(plate, "plate");
  require_text(label, "label");
  // Blanks and hyphens inside the plate are kept for display: " ab-12 " is stored as "AB-12", and
  // check_watchlist compares it as "AB12".
  py::object stored = plate.attr("upper")().attr("strip")();
  py::object stored_label = label.attr("strip")();
  // An entry that normalises to nothing would match every plate read, unread ones included.
  if (normalised_plate(stored).empty()) raise_python(PyExc_ValueError, "Plate text is required");
  std::string p = stored.cast<std::string>();
  std::string l = stored_label.cast<std::string>();
  int64_t id = 0;
  {
    py::gil_scoped_release nogil;
    id = db_.add_watchlist(p, l);
  }
  return py::int_(id);
}

bool AnprDatabase::remove_watchlist(const py::object& watchlist_id) const {
  Value id = to_value(watchlist_id, 1);
  py::gil_scoped_release nogil;
  return db_.remove_watchlist(id);
}

py::list AnprDatabase::check_watchlist(const py::object& plates) const {
  py::list out;
  if (plates.is_none() || !truthy(plates)) return out;
  std::vector<std::pair<py::object, std::string>> detected;
  for (py::handle p : plates) {
    require_text(p, "plate");
    // Keeps the plate as passed in for the answer next to its normalised form for matching. The
    // borrow takes a reference of its own, since the iterator may drop the item.
    detected.emplace_back(py::reinterpret_borrow<py::object>(p), normalised_plate(p));
  }
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.watchlist_entries();
  }
  struct Entry {
    py::dict row;
    std::string normalised;
  };
  std::vector<Entry> entries;
  for (const auto& r : rs.rows) {
    py::dict row = row_dict(rs, r);
    py::object plate = row.contains("plate") ? py::object(row["plate"]) : py::object(py::none());
    if (!PyUnicode_Check(plate.ptr())) continue;
    std::string n = normalised_plate(plate);
    // An entry with no plate characters left would match everything: it matches nothing.
    if (n.empty()) continue;
    entries.push_back({row, std::move(n)});
  }
  for (const auto& [text, d] : detected) {
    if (d.empty()) continue;  // an unread plate is no hit for any entry
    // The limit is on the read, not on the entry: the entry "AB" still hits the read "XAB12",
    // while the read "AB" hits nothing but an entry "AB".
    const bool partial_ok = char_count(d) >= kMinPartialRead;
    for (const auto& e : entries) {
      const std::string& w = e.normalised;
      if (!partial_ok) {
        // Containment counts in both directions: the read "AB1234" hits the entry "B123", and the
        // read "B123" hits the entry "AB1234". One read can give several matches.
        if (d != w) continue;
      } else if (d.find(w) == std::string::npos && w.find(d) == std::string::npos) {
        continue;
      }
      py::dict match;
      match["detected_plate"] = text;
      match["watchlist_plate"] = e.row["plate"];
      match["label"] = e.row.contains("label") ? py::object(e.row["label"]) : py::object(py::none());
      match["watchlist_id"] = e.row.contains("id") ? py::object(e.row["id"]) : py::object(py::none());
      out.append(match);
    }
  }
  return out;
}

py::object AnprDatabase::add_alert(const py::object& plate, const py::object& label,
                                   const py::object& detection_id,
                                   const py::object& confidence) const {
  // Numbering starts at 2 because these four values follow the statement's first parameter, which
  // is not an argument here.
  Value p = to_value(plate, 2);
  Value l = to_value(label, 3);
  Value d = to_value(detection_id, 4);
  Value c = to_value(confidence, 5);
  int64_t id = 0;
  {
    py::gil_scoped_release nogil;
    id = db_.add_alert(p, l, d, c);
  }
  return py::int_(id);
}

py::list AnprDatabase::get_alerts(const py::object& limit) const {
  Value lim = to_value(limit, 1);
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.get_alerts(lim);
  }
  return plain_rows(rs);
}

py::object AnprDatabase::get_alert_count(const py::object& unread_only) const {
  bool unread = truthy(unread_only);
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.alert_count(unread);
  }
  py::object v = to_python(rs.rows.at(0).at(0), rs.columns.at(0));
  return truthy(v) ? v : py::int_(0);
}

py::object AnprDatabase::mark_alerts_read() const {
  int64_t n = 0;
  {
    py::gil_scoped_release nogil;
    n = db_.mark_alerts_read();
  }
  return py::int_(n);
}

py::dict AnprDatabase::get_alerts_for_detections(const py::object& detection_ids) const {
  py::dict out;
  if (detection_ids.is_none() || !truthy(detection_ids)) return out;
  std::vector<Value> ids;
  size_t i = 0;
  for (py::handle id : detection_ids) ids.push_back(to_value(id, ++i));
  ResultSet rs;
  {
    py::gil_scoped_release nogil;
    rs = db_.alerts_for_detections(ids);
  }
  int col = -1;
  // The column is looked up by name, so its place in the query does not matter. Without it, all
  // rows are grouped under None.
  for (size_t k = 0; k < rs.columns.size(); ++k) {
    if (rs.columns[k] == "detection_id") col = static_cast<int>(k);
  }
  for (const auto& r : rs.rows) {
    py::object key = col >= 0 ? to_python(r[col], rs.columns[col]) : py::object(py::none());
    // Creates the list at the first alert of a detection and returns the same list afterwards, so
    // append changes the one held in out. Detections without alerts get no key.
    py::object bucket = out.attr("setdefault")(key, py::list());
    bucket.attr("append")(row_dict(rs, r));
  }
  return out;
}

py::dict AnprDatabase::row_to_dict(const py::object& row) {
  py::dict d;
  // sqlite3.Row and dicts have keys() and are copied entry by entry, so decoding does not alter
  // the caller's row. Anything else must be acceptable to dict(), such as a list of pairs.
  if (py::hasattr(row, "keys")) {
    for (py::handle key : row.attr("keys")()) d[key] = row[key];
  } else {
    d = py::dict(row);
  }
  decode_json_columns(d);
  return d;
}

}  // namespace zv::storage

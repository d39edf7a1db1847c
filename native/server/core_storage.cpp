/*
 * Keeps one fault reason per store for the whole process and probes both stores by really writing
 * to them. A probe returns an empty string for success or the error text, and check_storage turns
 * that into a call to storage_fine or storage_fault. Those two change the marks under a mutex and
 * log only when a store changes between fine and faulty. storage_problem joins the current reasons
 * without touching either store.
 */
#include "server/core_storage.h"

#include <mutex>

#include "server/core_module.h"

namespace zv::server {

namespace {

struct Marks {
  std::mutex mu;
  std::string database;  // "" while fine
  std::string images;
};

Marks& marks() {
  static Marks* m = new Marks();  // outlives the interpreter's last worker thread
  return *m;
}

const char* name_of(Store store) { return store == Store::kDatabase ? "database" : "images"; }

std::string& slot(Marks& m, Store store) {
  return store == Store::kDatabase ? m.database : m.images;
}

// The probes ask the store to write and leave nothing behind.
std::string probe_database(py::object db) {
  // With isolation_level None the connection opens no transaction of its own, so the explicit
  // BEGIN and ROLLBACK alone decide what is kept. BEGIN IMMEDIATE asks for the write lock at once,
  // and the rollback removes the probe table again.
  py::object conn = db.attr("_get_conn")();
  try {
    conn.attr("isolation_level") = py::none();
    conn.attr("execute")("BEGIN IMMEDIATE");
    try {
      conn.attr("execute")("CREATE TABLE _zv_write_probe (x)");
    } catch (...) {
      conn.attr("execute")("ROLLBACK");
      throw;
    }
    conn.attr("execute")("ROLLBACK");
  } catch (py::error_already_set& e) {
    conn.attr("close")();
    std::string why = error_text(e);
    // A busy database is working, just not free this instant.
    if (why.find("locked") != std::string::npos || why.find("busy") != std::string::npos) {
      return "";
    }
    return why.empty() ? std::string("the database cannot be written") : why;
  }
  conn.attr("close")();
  return "";
}

std::string probe_images(py::object results_dir) {
  py::object dir = py::module_::import("pathlib").attr("Path")(results_dir).attr("joinpath")(
      "images");
  try {
    dir.attr("mkdir")(py::arg("exist_ok") = true);
    // The process id keeps server processes that share the folder from deleting each other's probe
    // file.
    py::object probe = dir.attr("joinpath")(
        ".write-probe-" + text_of(py::module_::import("os").attr("getpid")()));
    probe.attr("write_bytes")(py::bytes("probe"));
    probe.attr("unlink")();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of being recorded as a storage fault.
    if (!e.matches(PyExc_Exception)) throw;
    return error_text(e);
  }
  return "";
}

py::dict check_storage() {
  py::object st = state();
  py::dict out;
  py::object db = st.attr("db");
  out["database"] = py::none();
  if (!db.is_none() && py::hasattr(db, "_get_conn")) {
    std::string why;
    // Opening the connection happens outside the try block in probe_database, so a failure there
    // arrives here and still counts as a database fault.
    try {
      why = probe_database(db);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      why = error_text(e);
    }
    if (why.empty()) {
      storage_fine(Store::kDatabase);
    } else {
      storage_fault(Store::kDatabase, why);
      out["database"] = why;
    }
  }
  out["images"] = py::none();
  py::object results_dir = st.attr("results_dir");
  if (!results_dir.is_none() && py::bool_(results_dir)) {
    std::string why = probe_images(results_dir);
    if (why.empty()) {
      storage_fine(Store::kImages);
    } else {
      storage_fault(Store::kImages, why);
      out["images"] = why;
    }
  }
  return out;
}

}  // namespace

void storage_fault(Store store, const std::string& why) {
  bool was_fine = false;
  {
    Marks& m = marks();
    std::lock_guard<std::mutex> lk(m.mu);
    std::string& s = slot(m, store);
    // Read before the reason is overwritten: if "disk full" is followed by "read-only", the mark
    // ends as "read-only" but only the first is logged. The log call waits until the mutex is
    // released, so no Python code runs under it.
    was_fine = s.empty();
    s = why.empty() ? std::string("write failed") : why;
  }
  if (was_fine) {
    log(std::string("Storage problem (") + name_of(store) + "): " + why, "error");
  }
}

void storage_fine(Store store) {
  bool was_faulty = false;
  {
    Marks& m = marks();
    std::lock_guard<std::mutex> lk(m.mu);
    std::string& s = slot(m, store);
    was_faulty = !s.empty();
    s.clear();
  }
  if (was_faulty) log(std::string("Storage recovered (") + name_of(store) + ")", "success");
}

std::string storage_problem() {
  Marks& m = marks();
  std::lock_guard<std::mutex> lk(m.mu);
  std::string out;
  if (!m.database.empty()) out = "database: " + m.database;
  if (!m.images.empty()) out += (out.empty() ? "" : "; ") + std::string("images: ") + m.images;
  return out;
}

void register_core_storage(py::module_& m) {
  m.def("_check_storage", &check_storage,
        "Probes whether the history database and the image folder can be written; returns the "
        "reason per store (None when fine) and updates what the health answer reports.");
  m.def("_storage_problem", []() -> py::object {
    std::string p = storage_problem();
    if (p.empty()) return py::none();
    return py::str(p);
  });
  // Clears both marks without a recovery message, so the next fault of either store is logged as
  // new.
  m.def("_reset_storage_marks", []() {
    Marks& mk = marks();
    std::lock_guard<std::mutex> lk(mk.mu);
    mk.database.clear();
    mk.images.clear();
  });
}

}  // namespace zv::server

/*
 * Implements the shared state of the server module: a gate that lets many readers share one
 * recogniser region but gives a switch sole access, the state object Python code works on, and
 * bounded event buffers. An acquire either joins the region in force or waits its turn, runs the
 * switch and becomes its first reader; the returned lease gives the place back. Replacing the
 * recogniser through the state invalidates the gate, so the next acquire switches again. Native
 * mutexes guard the gate and the buffers, while most state fields are plain Python objects that
 * rely on the GIL. Registration exposes the types first and then creates the state instance from
 * them.
 */
#include "server/core_state.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>

#include "server/core_module.h"

namespace zv::server {

// ---------------------------------------------------------------- region gate

RegionGate::Lease& RegionGate::Lease::operator=(Lease&& other) noexcept {
  // Without this test a self-move would release the lease and leave it empty.
  if (this != &other) {
    release();
    gate_ = other.gate_;
    // Emptying the source keeps one lease tied to one count in `readers_`; otherwise both
    // destructors would lower it.
    other.gate_ = nullptr;
  }
  return *this;
}

void RegionGate::Lease::release() {
  // Clearing `gate_` makes a second release do nothing.
  if (gate_ != nullptr) {
    gate_->release_one();
    gate_ = nullptr;
  }
}

bool RegionGate::compatible(std::uintptr_t owner, const std::string& key) const {
  // A region matches by the key last asked for or by the name the switch returned: if key "a"
  // resolved to "b", requests for "a" and "b" both join. While `known_` is false nothing matches,
  // which forces a switch.
  return known_ && owner_ == owner && (key == key_ || key == region_);
}

// Readers of the region in force join unless someone waits to switch (other than the caller,
// counted in `own_wait`); that keeps a steady stream of one region from starving a request for
// another.
bool RegionGate::joinable(std::uintptr_t owner, const std::string& key, int own_wait) const {
  return !switching_ && compatible(owner, key) && switchers_waiting_ == own_wait;
}

RegionGate::Lease RegionGate::acquire(std::uintptr_t owner, const std::string& key,
                                      const std::function<std::string()>& do_switch,
                                      bool force) {
  if (!force) {
    // The common case, a read with the region in force and nobody switching, joins at once:
    // the mutex is only ever held for a few instructions, so trying it with the GIL held never
    // waits, and giving the GIL up for it would cost a wait for the GIL on every plate read.
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    // If the mutex is busy or the region differs, control falls through to the waiting path below.
    if (lk.owns_lock() && joinable(owner, key, 0)) {
      ++readers_;
      return Lease(this);
    }
  }
  {
    // The GIL must go before waiting, since readers need it to finish and release their leases.
    // The lock is declared after it and so is dropped first on leaving the scope; no thread waits
    // for the GIL while holding `mu_`.
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lk(mu_);
    bool counted = false;
    for (;;) {
      // Someone else's switch may have brought the wanted region. With two waiters for "b", the
      // first switches and leaves the count at 1, which is the second's own entry, so the second
      // joins without switching again.
      if (!force && joinable(owner, key, counted ? 1 : 0)) {
        if (counted) --switchers_waiting_;
        ++readers_;
        return Lease(this);
      }
      if (!switching_ && readers_ == 0) {
        if (counted) --switchers_waiting_;
        // The flag keeps joiners and other switchers out once the mutex is dropped, so the switch
        // itself runs with the GIL but without `mu_`.
        switching_ = true;
        break;
      }
      // A waiter is counted once at most. A reader of the region in force is not counted, but
      // becomes so if the region changes while it waits.
      if (!counted && (force || !compatible(owner, key))) {
        ++switchers_waiting_;
        counted = true;
      }
      cv_.wait(lk);
    }
  }
  // This thread alone may touch the recogniser's region now.
  std::string resolved;
  try {
    resolved = do_switch();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // After a failed switch the recogniser's region is uncertain, so the next acquire has to
      // switch, whatever its key.
      known_ = false;
      switching_ = false;
    }
    cv_.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    known_ = true;
    owner_ = owner;
    key_ = key;
    region_ = resolved;
    switching_ = false;
    // Counted in the same locked step that ends the switch, so no other switcher can slip in
    // before this caller reads.
    ++readers_;
  }
  // Waiters may be readers or switchers, so all are woken to test their own condition.
  cv_.notify_all();
  return Lease(this);
}

void RegionGate::release_one() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only a count of zero can let a switch begin, so earlier releases wake nobody.
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

void RegionGate::invalidate() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Leases already given out stay counted; a later switch still waits for them.
    known_ = false;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- server state

namespace {
// Whole UTC days since the epoch, from the same clock as time.time(). Needs the GIL.
long long utc_day_now() {
  double now = py::module_::import("time").attr("time")().cast<double>();
  // Second 86399 falls on day 0 and second 86400 on day 1.
  return static_cast<long long>(std::floor(now / 86400.0));
}
}  // namespace

ServerState::ServerState() {
  auto threading = py::module_::import("threading");
  auto collections = py::module_::import("collections");
  detector = py::none();
  ocr_ = py::none();
  default_region = py::str("univ");
  mmc = py::none();
  mmc_backend = py::str("cloud");
  mmc_calls_today = py::int_(0);
  mmc_daily_limit = py::int_(0);
  mmc_usage_url = py::str("");
  mmc_user_id = py::str("");
  mmc_signature = py::str("");
  mmc_key = py::str("");
  api_token = py::str("");
  start_time = py::module_::import("time").attr("time")();
  // Reentrant: the thread that holds it can take it again without blocking.
  model_reload_lock = threading.attr("RLock")();
  model_reload_in_progress = py::bool_(false);
  config = py::dict();
  db = py::none();
  // At 500 entries, each further append drops one from the opposite end.
  log_queue = collections.attr("deque")(py::arg("maxlen") = 500);
  results_dir = py::none();
  ocr_cache = py::dict();
}

// A negative `quota_day_` means not exhausted; otherwise it holds the day of the mark. Marked on
// day 20000, it reads true that day and false on day 20001, when it is also cleared. The
// compare-exchange clears only the value read here, so a mark set meanwhile survives.
bool ServerState::quota_exhausted() {
  long long day = quota_day_.load();
  if (day < 0) return false;
  if (utc_day_now() != day) {
    // The service's day has turned over: the quota is fresh again.
    quota_day_.compare_exchange_strong(day, -1);
    return false;
  }
  return true;
}

void ServerState::set_quota_exhausted(bool v) { quota_day_.store(v ? utc_day_now() : -1); }

void ServerState::set_ocr(py::object v) {
  ocr_ = std::move(v);
  // The new recogniser's region is unknown to the gate, even if its owner value happens to equal
  // the old one.
  gate_.invalidate();
}

// Returns null when `state` was replaced by another kind of object; process_image then counts
// requests through the Python attribute. The pointer is borrowed and lasts only as long as that
// object.
ServerState* native_state(py::handle state) {
  if (!py::isinstance<ServerState>(state)) return nullptr;
  return &state.cast<ServerState&>();
}

// ---------------------------------------------------------------- event buffers

void EventBuffer::append(py::object item) {
  // Declared outside the locked block so that the evicted item's last reference, which may run
  // Python code, is dropped after the mutex is free.
  py::object dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.size() >= maxlen_) {
      dropped = std::move(items_.front());
      items_.pop_front();
    }
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
}

// Takes the oldest item, waiting up to `timeout` seconds; zero or less does not wait. None means
// nothing arrived, and a stored None looks the same.
py::object EventBuffer::pop(double timeout) {
  py::object item;
  {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty() && timeout > 0) {
      // The predicate covers spurious wake-ups and the case where another pop took the item first.
      cv_.wait_for(lk, std::chrono::duration<double>(timeout), [this] { return !items_.empty(); });
    }
    if (!items_.empty()) {
      // Moving the reference changes no reference count, so it can be done without the GIL.
      item = std::move(items_.front());
      items_.pop_front();
    }
  }
  if (!item) return py::none();
  return item;
}

std::deque<py::object> EventBuffer::take_all() {
  std::deque<py::object> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The swap empties the buffer in one step; the references then belong to the caller, who needs
    // the GIL to drop them.
    out.swap(items_);
  }
  return out;
}

std::size_t EventBuffer::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

py::list EventBuffer::snapshot() {
  py::list out;
  std::lock_guard<std::mutex> lk(mu_);
  // Copies references and leaves the items queued, unlike pop and take_all.
  for (const auto& item : items_) out.append(item);
  return out;
}

// ---------------------------------------------------------------- registration

namespace {

void reconfigure_windows_streams() {
  auto sys = py::module_::import("sys");
  if (sys.attr("platform").cast<std::string>() != "win32") return;
  for (const char* name : {"stdout", "stderr"}) {
    try {
      py::object stream = sys.attr(name);
      // A process without a console can have None here, and a replacement stream may lack
      // `reconfigure`.
      if (!stream.is_none() && py::hasattr(stream, "reconfigure")) {
        stream.attr("reconfigure")(py::arg("encoding") = "utf-8",
                                   py::arg("errors") = "backslashreplace");
      }
    } catch (py::error_already_set&) {
      // A stream that cannot be reconfigured keeps its encoding; add_log copes with it.
    }
  }
}

// A missing module and a missing `__version__` both give "unknown", so registration goes on.
py::object package_version() {
  try {
    return py::module_::import("zentrova_anpr._version").attr("__version__");
  } catch (py::error_already_set&) {
    return py::str("unknown");
  }
}

// Removes one subscriber buffer from the list by identity: two buffers with equal contents
// (two empty ones, say) are still different subscribers.
bool unsubscribe(py::handle buffer) {
  // Looked up at call time; when the global is a list, this is the same object and the deletion
  // changes it in place.
  py::list subscribers = global("_sse_subscribers");
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(subscribers)); ++i) {
    if (subscribers[i].ptr() == buffer.ptr()) {
      if (PySequence_DelItem(subscribers.ptr(), i) != 0) throw py::error_already_set();
      // Returning at once means the shifted indexes after a deletion are never used.
      return true;
    }
  }
  return false;
}

}  // namespace

void register_core_state(py::module_& m) {
  reconfigure_windows_streams();
  m.attr("_pkg_version") = package_version();

  // `dynamic_attr` lets Python code set attributes not bound here. `ocr` is a property so that
  // assigning it from Python also invalidates the gate.
  py::class_<ServerState>(m, "ServerState", py::dynamic_attr())
      .def(py::init<>())
      .def_readwrite("detector", &ServerState::detector)
      .def_property("ocr", &ServerState::ocr, &ServerState::set_ocr)
      .def_readwrite("default_region", &ServerState::default_region)
      .def_readwrite("mmc", &ServerState::mmc)
      .def_readwrite("mmc_backend", &ServerState::mmc_backend)
      .def_property("mmc_quota_exhausted", &ServerState::quota_exhausted,
                    [](ServerState& s, py::handle v) { s.set_quota_exhausted(PyObject_IsTrue(v.ptr()) == 1); })
      .def_readwrite("mmc_calls_today", &ServerState::mmc_calls_today)
      .def_readwrite("mmc_daily_limit", &ServerState::mmc_daily_limit)
      .def_readwrite("mmc_usage_url", &ServerState::mmc_usage_url)
      .def_readwrite("mmc_user_id", &ServerState::mmc_user_id)
      .def_readwrite("mmc_signature", &ServerState::mmc_signature)
      .def_readwrite("mmc_key", &ServerState::mmc_key)
      .def_readwrite("api_token", &ServerState::api_token)
      .def_readwrite("start_time", &ServerState::start_time)
      .def_property("request_count", &ServerState::request_count,
                    &ServerState::set_request_count)
      .def_property("error_count", &ServerState::error_count, &ServerState::set_error_count)
      .def_readwrite("model_reload_lock", &ServerState::model_reload_lock)
      .def_readwrite("model_reload_in_progress", &ServerState::model_reload_in_progress)
      .def_readwrite("config", &ServerState::config)
      .def_readwrite("db", &ServerState::db)
      .def_readwrite("log_queue", &ServerState::log_queue)
      .def_readwrite("results_dir", &ServerState::results_dir)
      .def_readwrite("ocr_cache", &ServerState::ocr_cache);

  py::class_<EventBuffer>(m, "_EventBuffer")
      .def(py::init<std::size_t>(), py::arg("maxlen") = 100)
      .def("append", &EventBuffer::append, py::arg("item"))
      .def("pop", &EventBuffer::pop, py::arg("timeout") = 0.0)
      .def("__len__", &EventBuffer::size)
      .def_property_readonly("maxlen", &EventBuffer::maxlen)
      .def("snapshot", &EventBuffer::snapshot);

  // The class must be registered before this call, which runs the constructor and its Python
  // imports.
  m.attr("state") = m.attr("ServerState")();
  m.attr("executor") = py::none();
  m.attr("health_monitor") = py::none();
  m.attr("_sse_subscribers") = py::list();
  m.attr("_ocr_cache_lock") = py::module_::import("threading").attr("Lock")();
  m.attr("_mcp_session_mgr") = py::none();
  m.attr("_mcp_ctx") = py::none();
  m.def("_unsubscribe", &unsubscribe, py::arg("buffer"),
        "Removes an event-stream buffer from _sse_subscribers by identity.");
}

}  // namespace zv::server

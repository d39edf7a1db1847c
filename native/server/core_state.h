#pragma once
// The shared state of one server process: the `ServerState` record, the region gate that keeps
// every recognition on the region it asked for, and the bounded event buffers of the live
// event stream.

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zv::server {

namespace py = pybind11;

// Shared/exclusive gate over the region of the one shared recogniser. Requests that read with
// the region in force share it; a request for another region waits until those reads are done,
// switches the recogniser alone, and then reads with its own region. So a switch never lands in
// the middle of another request's read. Waiting never holds the GIL.
class RegionGate {
 public:
  class Lease {
   public:
    Lease() = default;
    explicit Lease(RegionGate* gate) : gate_(gate) {}
    Lease(Lease&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();

   private:
    RegionGate* gate_ = nullptr;
  };

  // Called with the GIL held. `key` is the wanted region, lower-cased and stripped. `owner`
  // identifies the recogniser object. When the region in force may differ, `do_switch` runs
  // alone (GIL held, no reader active) and returns the recogniser's resolved region.
  // With `force`, the switch runs even when the region in force already matches.
  Lease acquire(std::uintptr_t owner, const std::string& key,
                const std::function<std::string()>& do_switch, bool force = false);

  // Forgets what region is in force (a new recogniser was installed). Never waits long.
  void invalidate();

 private:
  void release_one();
  bool compatible(std::uintptr_t owner, const std::string& key) const;
  bool joinable(std::uintptr_t owner, const std::string& key, int own_wait) const;

  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int switchers_waiting_ = 0;
  bool switching_ = false;
  bool known_ = false;
  std::uintptr_t owner_ = 0;
  std::string key_;     // the request text of the last switch
  std::string region_;  // the recogniser's resolved region after it
};

// The record of everything one server process shares. Most fields are plain Python values;
// the counters are atomic, the quota flag expires with the service's day, and replacing the
// recogniser resets the region gate.
class ServerState {
 public:
  ServerState();

  long long request_count() const { return request_count_.load(); }
  void set_request_count(long long v) { request_count_.store(v); }
  long long add_request() { return ++request_count_; }
  long long error_count() const { return error_count_.load(); }
  void set_error_count(long long v) { error_count_.store(v); }
  long long add_error() { return ++error_count_; }

  // The quota flag reads false again once the UTC day on which it was raised is over.
  bool quota_exhausted();
  void set_quota_exhausted(bool v);

  py::object ocr() const { return ocr_; }
  void set_ocr(py::object v);

  RegionGate& gate() { return gate_; }

  // Plain fields, in the order of the record.
  py::object detector;
  py::object default_region;
  py::object mmc;
  py::object mmc_backend;
  py::object mmc_calls_today;
  py::object mmc_daily_limit;
  py::object mmc_usage_url;
  py::object mmc_user_id;
  py::object mmc_signature;
  py::object mmc_key;
  py::object api_token;
  py::object start_time;
  py::object model_reload_lock;
  py::object model_reload_in_progress;
  py::object config;
  py::object db;
  py::object log_queue;
  py::object results_dir;
  py::object ocr_cache;

 private:
  std::atomic<long long> request_count_{0};
  std::atomic<long long> error_count_{0};
  // UTC day number on which the quota flag was raised; -1 while it is down.
  std::atomic<long long> quota_day_{-1};
  py::object ocr_;
  RegionGate gate_;
};

// The state object behind `state`, or nullptr when `state` was replaced by something else.
ServerState* native_state(py::handle state);

// Bounded first-in, first-out buffer of one event-stream subscriber: appending to a full buffer
// drops its oldest entry, never blocks and never fails. Compared by identity only.
class EventBuffer {
 public:
  explicit EventBuffer(std::size_t maxlen) : maxlen_(maxlen == 0 ? 1 : maxlen) {}
  void append(py::object item);
  // Takes the oldest entry, waiting (without the GIL) up to `timeout` seconds; None when empty.
  py::object pop(double timeout);
  std::size_t size();
  std::size_t maxlen() const { return maxlen_; }
  py::list snapshot();
  // Takes every entry at once, oldest first, keeping the GIL: the mutex is only ever held for a
  // few instructions, and giving the GIL up per entry cost the event loop a wait for it each time.
  std::deque<py::object> take_all();

 private:
  std::size_t maxlen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<py::object> items_;
};

}  // namespace zv::server

// The log tail and the live event stream.
//
// A stream is an asynchronous iterator of text frames. On its first pull it registers a bounded
// buffer of its own in _sse_subscribers (add_log and the watchlist alerts append to every buffer
// there) and sends the opening frame. Then: check whether the client is gone or the server is
// stopping, send what the buffer holds in one piece, and wait for more. The waits of all streams
// on one event loop share a single half-second timer, which wakes only the streams that have
// something to send (and, now and then, an idle one for its disconnect check): an idle stream
// costs the loop nothing, however many are open. At most kMaxStreams are open at once.
// However the stream ends (the client left, the server stopped or cancelled it, a record failed
// to serialise, or it was simply dropped) its buffer leaves the list, so producers stop feeding
// it.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "server/admin_module.h"
#include "server/admin_ops.h"
#include "server/app_flow.h"
#include "server/core_module.h"
#include "server/core_state.h"

namespace zv::server::admin {

namespace {

using app::flow;
using app::FlowStep;
using app::ready;

constexpr double kPollSeconds = 0.5;
// An idle stream still looks for a client that left this often; the framework normally ends
// such a stream at once by itself.
constexpr double kIdleCheckSeconds = 2.0;
constexpr long kMaxStreams = 100;
// Streams woken in one turn of the loop: the others wait for the next turn, so that requests
// that arrived meanwhile are served between them rather than after all of them.
constexpr std::size_t kWakeBatch = 8;
constexpr int kBufferSize = 100;
constexpr long kRingSize = 500;
const char* kOpening = "event: connected\ndata: {}\n\n";

[[noreturn]] void stop_async_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

// Streams created and not yet ended; counted when the route makes them.
std::atomic<long> open_streams{0};

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The shared timer of the waiting streams of one event loop.
class EventHub {
 public:
  // A future of the running loop that is resolved when `buffer` holds something, the server
  // is stopping, or the idle check of the stream is due.
  static py::object wait(py::object self, py::object buffer) {
    EventHub& hub = self.cast<EventHub&>();
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    hub.waiters_.push_back(Waiter{std::move(buffer), future, monotonic()});
    if (!hub.scheduled_) {
      hub.scheduled_ = true;
      loop.attr("call_later")(kPollSeconds, py::cpp_function([self]() { tick(self); }));
    }
    return future;
  }

  // Streams waiting for the next tick.
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    py::object buffer;
    py::object future;
    double since;
  };

  static void tick(py::object self) {
    EventHub& hub = self.cast<EventHub&>();
    hub.scheduled_ = false;
    bool stopping = py::bool_(global("_stopping"));
    double now = monotonic();
    std::vector<Waiter> still;
    std::vector<Waiter> waiters;
    waiters.swap(hub.waiters_);
    for (Waiter& w : waiters) {
      if (py::bool_(w.future.attr("done")())) continue;  // cancelled: that stream has ended
      if (stopping || py::len(w.buffer) > 0 || now - w.since >= kIdleCheckSeconds) {
        hub.due_.push_back(std::move(w.future));
      } else {
        still.push_back(std::move(w));
      }
    }
    hub.waiters_.swap(still);
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    if (!hub.releasing_ && !hub.due_.empty()) {
      hub.releasing_ = true;
      wake_some(self);
    }
    if (!hub.waiters_.empty()) {
      hub.scheduled_ = true;
      loop.attr("call_later")(kPollSeconds, py::cpp_function([self]() { tick(self); }));
    }
  }

  // Wakes the next few due streams, and the rest in later turns of the loop.
  static void wake_some(py::object self) {
    EventHub& hub = self.cast<EventHub&>();
    std::size_t n = 0;
    while (!hub.due_.empty() && n < kWakeBatch) {
      py::object future = std::move(hub.due_.front());
      hub.due_.pop_front();
      if (py::bool_(future.attr("done")())) continue;
      future.attr("set_result")(py::none());
      ++n;
    }
    if (hub.due_.empty()) {
      hub.releasing_ = false;
      return;
    }
    py::module_::import("asyncio").attr("get_running_loop")().attr("call_soon")(
        py::cpp_function([self]() { wake_some(self); }));
  }

  std::vector<Waiter> waiters_;
  std::deque<py::object> due_;
  bool scheduled_ = false;
  bool releasing_ = false;
};

// The hub of the running loop; loops that are gone take theirs with them.
py::object hub_of_running_loop() {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object hubs = global("_event_hubs");
  py::object hub = hubs.attr("get")(loop);
  if (hub.is_none()) {
    hub = global("_EventHub")();
    hubs[loop] = hub;
  }
  return hub;
}

class EventStream {
 public:
  enum class Phase { kNew, kCheck, kDrain, kDone };

  explicit EventStream(py::object request) : request_(std::move(request)) { ++open_streams; }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  ~EventStream() {
    // Dropped without being closed: still leave the subscriber list. Deallocation runs with the
    // GIL held; nothing may escape a destructor.
    if (counted_) --open_streams;
    counted_ = false;
    if (!buffer_ || Py_IsFinalizing()) return;
    py::error_scope keep;  // an exception already in flight survives the clean-up
    try {
      end();
    } catch (...) {
    }
  }

  // Leaves _sse_subscribers (by identity); later calls do nothing.
  void end() {
    phase_ = Phase::kDone;
    if (counted_) --open_streams;
    counted_ = false;
    if (!buffer_) return;
    py::object buffer = std::move(buffer_);
    global("_unsubscribe")(buffer);
  }

  static py::object anext(py::object self);
  static py::object aclose(py::object self) {
    self.cast<EventStream&>().end();
    return ready(py::none());
  }

  Phase phase() const { return phase_; }

 private:
  static EventStream& of(py::handle self) { return self.cast<EventStream&>(); }

  // The frames of every buffered record, oldest first, in one piece (a null object when the
  // buffer is empty): a burst costs one send, not one per record.
  py::object take() {
    if (!buffer_) return py::object();
    std::deque<py::object> items = buffer_.cast<EventBuffer&>().take_all();
    if (items.empty()) return py::object();
    py::object dumps = py::module_::import("json").attr("dumps");
    std::string chunk;
    for (const py::object& item : items) {
      chunk += "data: " + py::str(dumps(item)).cast<std::string>() + "\n\n";
    }
    return py::str(chunk);
  }

  static FlowStep check(py::object self) {
    EventStream& s = of(self);
    s.phase_ = Phase::kCheck;
    // The server is stopping: end the stream, so that it is not cancelled mid-way.
    if (py::bool_(global("_stopping"))) {
      s.end();
      stop_async_iteration();
    }
    // With something to send there is no need to ask: the framework ends the stream of a
    // client that left, and a send to it fails. The check costs a turn of the loop per stream.
    if (s.buffer_ && py::len(s.buffer_) > 0) return s.drain_or_sleep(self);
    return FlowStep::await(s.request_.attr("is_disconnected")(), [self](py::object gone) {
      EventStream& s = of(self);
      if (py::bool_(gone)) {
        s.end();
        stop_async_iteration();
      }
      return s.drain_or_sleep(self);
    });
  }

  FlowStep drain_or_sleep(py::object self) {
    py::object chunk = take();
    if (chunk) {
      phase_ = Phase::kDrain;
      return FlowStep::finish(chunk);
    }
    phase_ = Phase::kCheck;
    py::object wake = EventHub::wait(hub_of_running_loop(), buffer_);
    return FlowStep::await(wake, [self](py::object) { return check(self); });
  }

  py::object request_;
  py::object buffer_;
  Phase phase_ = Phase::kNew;
  bool counted_ = true;
};

// The awaitable of one pull. It forwards the protocol to the inner awaitable and, when that
// ends in anything but a frame (an error, a cancellation, the end of the stream, or a close),
// takes the stream out of the subscriber list before the exception goes on.
class Pull {
 public:
  Pull(py::object stream, py::object inner)
      : stream_(std::move(stream)), iter_(inner.attr("__await__")()) {}

  py::object send(py::object value) {
    return guarded([&] { return iter_.attr("send")(value); });
  }
  py::object next() {
    return guarded([&] { return iter_.attr("__next__")(); });
  }
  py::object throw_(py::object type, py::object value, py::object traceback) {
    return guarded([&] {
      if (value.is_none() && traceback.is_none()) return iter_.attr("throw")(type);
      return iter_.attr("throw")(type, value, traceback);
    });
  }
  void close() {
    try {
      if (py::hasattr(iter_, "close")) iter_.attr("close")();
    } catch (...) {
      stream_.cast<EventStream&>().end();
      throw;
    }
    stream_.cast<EventStream&>().end();
  }

 private:
  template <class F>
  py::object guarded(F&& step) {
    try {
      return step();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_StopIteration)) {
        try {
          stream_.cast<EventStream&>().end();
        } catch (...) {
        }
      }
      throw;
    }
  }

  py::object stream_;
  py::object iter_;
};

py::object pull(py::object stream, py::object inner) {
  return py::cast(Pull(std::move(stream), std::move(inner)), py::return_value_policy::move);
}

py::object EventStream::anext(py::object self) {
  EventStream& s = of(self);
  switch (s.phase_) {
    case Phase::kDone:
      stop_async_iteration();
    case Phase::kNew: {
      s.buffer_ = global("_EventBuffer")(kBufferSize);
      global("_sse_subscribers").attr("append")(s.buffer_);
      s.phase_ = Phase::kCheck;
      return pull(self, ready(py::str(kOpening)));
    }
    case Phase::kDrain:
      return pull(self, flow([self](py::object) { return of(self).drain_or_sleep(self); }));
    case Phase::kCheck:
      break;
  }
  return pull(self, flow([self](py::object) { return check(self); }));
}

// ---------------------------------------------------------------- routes

py::object log_tail(py::object limit) {
  py::int_ low(1);
  py::int_ high(kRingSize);
  py::object n = limit;
  if (n > high) n = high;
  if (n < low) n = low;
  long count = n.cast<long>();
  // One copy of the ring, taken at once while producers may append.
  py::list entries(global("state").attr("log_queue"));
  long size = static_cast<long>(py::len(entries));
  long start = size > count ? size - count : 0;
  py::list out;
  for (long i = start; i < size; ++i) out.append(entries[static_cast<std::size_t>(i)]);
  return out;
}

py::object event_response(py::object request) {
  // Every open stream is fed every record: their number is bounded, not left to the clients.
  if (open_streams.load() >= kMaxStreams) {
    app::raise_http(503, "Too many live event streams: at most " + std::to_string(kMaxStreams) +
                             " at once");
  }
  py::object stream = global("_EventStream")(request);
  py::dict headers;
  headers["Cache-Control"] = "no-cache";
  headers["X-Accel-Buffering"] = "no";
  return app::fastapi().attr("responses").attr("StreamingResponse")(
      stream, py::arg("media_type") = "text/event-stream", py::arg("headers") = headers);
}

}  // namespace

void add_log_routes(py::object app, py::object /*scope*/) {
  py::list params;
  params.append(app::query_param("limit", py::module_::import("builtins").attr("int"),
                                 py::int_(100)));
  add_route(app, "GET", "/api/logs", "logs", "System", params,
            [](py::dict kwargs) { return ready(log_tail(kwarg(kwargs, "limit"))); });
  py::list stream_params;
  stream_params.append(app::request_param());
  add_route(app, "GET", "/api/events", "sse_events", "System", stream_params,
            [](py::dict kwargs) { return ready(event_response(kwarg(kwargs, "request"))); });
}

void register_events(py::module_& m) {
  py::class_<Pull>(m, "_EventPull", py::module_local())
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Pull::next)
      .def("send", &Pull::send)
      .def("throw", &Pull::throw_, py::arg("type"), py::arg("value") = py::none(),
           py::arg("traceback") = py::none())
      .def("close", &Pull::close);

  py::class_<EventHub>(m, "_EventHub", py::module_local())
      .def(py::init<>())
      .def_property_readonly("waiting", &EventHub::waiting);
  m.attr("_event_hubs") = py::module_::import("weakref").attr("WeakKeyDictionary")();
  m.attr("_MAX_EVENT_STREAMS") = kMaxStreams;
  m.def("_open_event_streams", []() { return open_streams.load(); });

  py::class_<EventStream>(m, "_EventStream", py::module_local())
      .def(py::init<py::object>(), py::arg("request"))
      .def("__aiter__", [](py::object self) { return self; })
      .def("__anext__", &EventStream::anext)
      .def("aclose", &EventStream::aclose)
      .def_property_readonly("closed", [](EventStream& s) {
        return s.phase() == EventStream::Phase::kDone;
      });
}

}  // namespace zv::server::admin

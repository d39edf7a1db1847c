#pragma once
// The server's memory bounds: how many pixels one image may decode to, how large a request body
// may be, and how many decoded images may be held at once. Each is a `server` setting read when
// it is needed, so a changed configuration applies to the next request.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <deque>
#include <cstddef>
#include <mutex>
#include <set>

namespace zv::server {

namespace py = pybind11;

inline constexpr double kDefaultMaxImageMegapixels = 40.0;
inline constexpr double kDefaultMaxBodyMb = 20.0;
// A batch carries several photos in one request: three phone photos must fit.
inline constexpr double kDefaultMaxBatchMb = 100.0;
inline constexpr long kDefaultMaxDecodes = 4;
inline constexpr double kDefaultDownloadTimeoutSec = 30.0;

// `server.<key>` of the running configuration as a number; `fallback` when the section or the
// key is missing or not a number. Needs the GIL.
double server_setting(const char* key, double fallback);

// Makes freed image memory go back to the system rather than stay in the worker threads'
// heaps. Process-wide; the server calls it when it builds its application.
void limit_heap_retention();
// Shortens the interpreter's thread switch interval, so that the event loop gets the GIL back
// quickly while worker threads run Python between their native calls.
void favour_the_event_loop();

// Bytes of the request body limit (`server.max_body_mb`).
std::size_t max_body_bytes();

// How often the longest waiter of a queue has been passed over by someone who fitted while it
// did not. Both gates below share the rule: an image that fits may pass the longest waiter at
// most kMaxOvertakes times in a row, then everyone queues behind it.
class PassOver {
 public:
  static constexpr int kMaxOvertakes = 16;
  // Whether one may go now: `first` is the longest waiter itself, `nobody_waits` an empty queue.
  bool allows(bool nobody_waits, bool first) const {
    return nobody_waits || first || passed_ < kMaxOvertakes;
  }
  // One went: the longest waiter itself (the next one starts with a clean count), or someone
  // passing it.
  void went(bool nobody_waits, bool first) {
    if (first) {
      passed_ = 0;
    } else if (!nobody_waits) {
      ++passed_;
    }
  }
  void reset() { passed_ = 0; }

 private:
  int passed_ = 0;
};

// Bounds the decoded images alive at once, by their count and by their pixels together. A
// recognition takes a slot for its image's pixels before it decodes and gives it back when its
// pixels are gone; beyond either bound it waits, without the GIL. An image that fits may pass
// one that waits for more room than there is, within the bound of PassOver. An image alone may
// always go, however many pixels it has (the per-image cap bounds it).
class DecodeGate {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(DecodeGate* gate, long long pixels) : gate_(gate), pixels_(pixels) {}
    Slot(Slot&& o) noexcept : gate_(o.gate_), pixels_(o.pixels_) { o.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    DecodeGate* gate_ = nullptr;
    long long pixels_ = 0;
  };

  // Waits (GIL released) until fewer than `limit` slots are taken and `pixels` more fit in
  // `pixel_budget` (or nothing is decoded at all), then takes a slot.
  Slot acquire(long limit, long long pixels = 0, long long pixel_budget = 0);
  long in_use();
  long waiting();
  long long pixels_in_use();

 private:
  bool fits(long limit, long long pixels, long long budget) const;
  void enter(long long pixels);
  void give_back(long long pixels);
  std::mutex mu_;
  std::condition_variable cv_;
  long in_use_ = 0;
  long long pixels_ = 0;
  std::set<unsigned long long> waiters_;  // tickets in arrival order
  PassOver pass_over_;
  unsigned long long next_ticket_ = 0;
};

DecodeGate& decode_gate();

// Hands recognitions to the worker pool by the pixels their images will decode to, so that a
// large image waiting for room waits on the event loop rather than in a worker: the workers
// stay free for the small images that fit meanwhile. The same rule as the decode gate (which
// still bounds the memory): an image may pass the longest waiter when it fits, within the bound
// of PassOver. Needs the GIL; waiters may be on any event loop.
class AdmissionGate {
 public:
  // None when admitted at once, else a future of the running loop that is resolved on
  // admission. A waiter whose future is cancelled leaves the queue.
  py::object enter(long long pixels, long long pixel_budget);
  // Gives back what enter() admitted and admits whoever fits now.
  void leave(long long pixels);
  // Forgets every admission and waiter: a new application starts with the gate empty, whatever
  // one before it left behind when it stopped.
  void reset();
  long long admitted();
  long waiting();

 private:
  struct Waiter {
    long long pixels;
    long long budget;
    py::object loop;
    py::object future;
  };
  bool fits(long long pixels, long long budget) const;
  void admit_waiters(std::unique_lock<std::mutex>& lk);
  std::mutex mu_;
  long long admitted_ = 0;
  long jobs_ = 0;
  PassOver pass_over_;
  std::deque<Waiter> waiters_;
};

AdmissionGate& admission_gate();

// The per-image pixel cap (`server.max_image_megapixels`), in pixels. Needs the GIL.
long long pixel_cap();

// Pixels of a PNG or JPEG image as its header states them, read without decoding; 0 for other
// or unreadable bytes and for images over the per-image cap (refused at once when decoded).
long long header_pixels(py::handle image_bytes);

// Opens encoded image bytes and decodes them to an upright RGB image, after checking the pixel
// count from the header: an image over `server.max_image_megapixels` is refused with HTTP 413
// before its pixels cost any memory. Needs the GIL.
py::object decode_rgb(py::object image_bytes);

// An image decoded by decode_held() and the gate slot that its pixels hold.
struct HeldImage {
  DecodeGate::Slot slot;
  py::object img;
};

// decode_rgb() inside the decode gate: the header is read first, then the image waits for room
// for its pixels (at most `max_decodes` images, and together at most the per-image pixel cap,
// are decoded at once) and only then decodes. Needs the GIL.
HeldImage decode_held(py::object image_bytes, long max_decodes);

}  // namespace zv::server

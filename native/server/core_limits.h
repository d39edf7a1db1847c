#pragma once
// The server's memory bounds: how many pixels one image may decode to, how large a request body
// may be, and how many decoded images may be held at once. Each is a `server` setting read when
// it is needed, so a changed configuration applies to the next request.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zv::server {

namespace py = pybind11;

inline constexpr double kDefaultMaxImageMegapixels = 40.0;
inline constexpr double kDefaultMaxBodyMb = 20.0;
inline constexpr long kDefaultMaxDecodes = 4;
inline constexpr double kDefaultDownloadTimeoutSec = 30.0;

// `server.<key>` of the running configuration as a number; `fallback` when the section or the
// key is missing or not a number. Needs the GIL.
double server_setting(const char* key, double fallback);

// Bytes of the request body limit (`server.max_body_mb`).
std::size_t max_body_bytes();

// Counts the decoded images alive at once. A recognition takes a slot before it decodes and
// gives it back when its pixels are gone; beyond the limit it waits, without the GIL.
class DecodeGate {
 public:
  class Slot {
   public:
    Slot() = default;
    explicit Slot(DecodeGate* gate) : gate_(gate) {}
    Slot(Slot&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    DecodeGate* gate_ = nullptr;
  };

  // Waits (GIL released) until fewer than `limit` slots are taken, then takes one.
  Slot acquire(long limit);
  long in_use();
  long waiting();

 private:
  void give_back();
  std::mutex mu_;
  std::condition_variable cv_;
  long in_use_ = 0;
  long waiting_ = 0;
};

DecodeGate& decode_gate();

// Opens encoded image bytes and decodes them to an upright RGB image, after checking the pixel
// count from the header: an image over `server.max_image_megapixels` is refused with HTTP 413
// before its pixels cost any memory. Needs the GIL.
py::object decode_rgb(py::object image_bytes);

}  // namespace zv::server

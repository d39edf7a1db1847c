#include "server/core_limits.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/pil_orient.h"
#include "server/core_module.h"

namespace zv::server {

double server_setting(const char* key, double fallback) {
  try {
    py::object config = state().attr("config");
    if (!py::isinstance<py::dict>(config)) return fallback;
    py::object server = config.attr("get")("server");
    if (!py::isinstance<py::dict>(server)) return fallback;
    py::object value = server.attr("get")(key);
    if (value.is_none() || py::isinstance<py::bool_>(value)) return fallback;
    double v = value.cast<double>();
    return std::isfinite(v) ? v : fallback;
  } catch (py::error_already_set&) {
    return fallback;
  } catch (const py::cast_error&) {
    return fallback;
  }
}

std::size_t max_body_bytes() {
  double mb = server_setting("max_body_mb", kDefaultMaxBodyMb);
  if (mb <= 0) mb = kDefaultMaxBodyMb;
  return static_cast<std::size_t>(mb * 1024.0 * 1024.0);
}

void limit_heap_retention() {
#if defined(__GLIBC__)
  // Decoded images come in blocks of a few megabytes from every worker thread. glibc raises its
  // mmap threshold after the first such block is freed, and from then on keeps them in each
  // thread's heap: a few large images left every worker holding hundreds of megabytes for
  // good. A fixed threshold hands blocks of 1 MiB and more back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  // Freeing a decoded image hands its pages back one by one while holding the GIL: 10-15 ms
  // for 36 megapixels, all that time without the event loop. The image library keeps this many
  // of its blocks (16 MiB each) for the next image instead: freeing and the page faults of a
  // fresh image are both skipped, and what stays allocated is bounded.
  constexpr int kImageBlocksKept = 6;
  py::object core = py::module_::import("PIL.Image").attr("core");
  if (py::hasattr(core, "set_blocks_max") &&
      core.attr("get_blocks_max")().cast<int>() < kImageBlocksKept) {
    core.attr("set_blocks_max")(kImageBlocksKept);
  }
}

void favour_the_event_loop() {
  // At the default 5 ms every GIL hand-over to the loop waits for each busy worker in turn: a
  // health check behind a few image decodes and a model switch took over 100 ms. Workers spend
  // their time in native code with the GIL released, so the shorter turn costs them little.
  constexpr double kSwitchSeconds = 0.0005;
  py::object sys = py::module_::import("sys");
  if (sys.attr("getswitchinterval")().cast<double>() > kSwitchSeconds) {
    sys.attr("setswitchinterval")(kSwitchSeconds);
  }
}

// ---------------------------------------------------------------- decode gate

DecodeGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->give_back(pixels_);
}

bool DecodeGate::fits(long limit, long long pixels, long long budget) const {
  if (in_use_ == 0) return true;
  if (in_use_ >= limit) return false;
  return budget <= 0 || pixels_ + pixels <= budget;
}

void DecodeGate::enter(long long pixels) {
  ++in_use_;
  pixels_ += pixels;
}

DecodeGate::Slot DecodeGate::acquire(long limit, long long pixels, long long pixel_budget) {
  if (limit < 1) limit = 1;
  if (pixels < 0) pixels = 0;
  {
    // Room taken at once when there is some: the mutex is only held for a few instructions, so
    // trying it never waits, and the GIL is kept rather than waited for again under load.
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (lk.owns_lock() && pass_over_.allows(waiters_.empty(), false) &&
        fits(limit, pixels, pixel_budget)) {
      pass_over_.went(waiters_.empty(), false);
      enter(pixels);
      return Slot(this, pixels);
    }
  }
  py::gil_scoped_release nogil;
  std::unique_lock<std::mutex> lk(mu_);
  // A small image need not queue behind a large one that does not fit yet: whoever fits may go,
  // within the bound of PassOver; a large image is not kept waiting for ever by small ones.
  const unsigned long long ticket = ++next_ticket_;
  waiters_.insert(ticket);
  cv_.wait(lk, [&] {
    return pass_over_.allows(false, *waiters_.begin() == ticket) &&
           fits(limit, pixels, pixel_budget);
  });
  pass_over_.went(false, *waiters_.begin() == ticket);
  waiters_.erase(ticket);
  enter(pixels);
  lk.unlock();
  cv_.notify_all();  // another waiter may fit as well
  return Slot(this, pixels);
}

void DecodeGate::give_back(long long pixels) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    --in_use_;
    pixels_ -= pixels;
  }
  cv_.notify_all();
}

long long DecodeGate::pixels_in_use() {
  std::lock_guard<std::mutex> lk(mu_);
  return pixels_;
}

long DecodeGate::in_use() {
  std::lock_guard<std::mutex> lk(mu_);
  return in_use_;
}

long DecodeGate::waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<long>(waiters_.size());
}

DecodeGate& decode_gate() {
  // Never destroyed: worker threads may still give slots back while the interpreter exits.
  static DecodeGate* gate = new DecodeGate();
  return *gate;
}

// ---------------------------------------------------------------- admission to the workers

bool AdmissionGate::fits(long long pixels, long long budget) const {
  return jobs_ == 0 || budget <= 0 || admitted_ + pixels <= budget;
}

py::object AdmissionGate::enter(long long pixels, long long pixel_budget) {
  if (pixels < 0) pixels = 0;
  std::unique_lock<std::mutex> lk(mu_);
  if (pass_over_.allows(waiters_.empty(), false) && fits(pixels, pixel_budget)) {
    pass_over_.went(waiters_.empty(), false);
    admitted_ += pixels;
    ++jobs_;
    return py::none();
  }
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  waiters_.push_back(Waiter{pixels, pixel_budget, loop, future});
  return future;
}

void AdmissionGate::leave(long long pixels) {
  std::unique_lock<std::mutex> lk(mu_);
  // Never below nothing: jobs of an application before the last reset() may still end.
  admitted_ = std::max(0LL, admitted_ - pixels);
  jobs_ = std::max(0L, jobs_ - 1);
  admit_waiters(lk);
}

void AdmissionGate::reset() {
  std::deque<Waiter> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dropped.swap(waiters_);
    admitted_ = 0;
    jobs_ = 0;
    pass_over_.reset();
  }
}

void AdmissionGate::admit_waiters(std::unique_lock<std::mutex>& lk) {
  std::vector<Waiter> admitted;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    // Its request was cancelled meanwhile, or its server has stopped.
    if (py::bool_(it->future.attr("done")()) || py::bool_(it->loop.attr("is_closed")())) {
      it = waiters_.erase(it);
      continue;
    }
    const bool first = it == waiters_.begin();
    if (pass_over_.allows(false, first) && fits(it->pixels, it->budget)) {
      pass_over_.went(false, first);
      admitted_ += it->pixels;
      ++jobs_;
      admitted.push_back(std::move(*it));
      it = waiters_.erase(it);
      continue;
    }
    ++it;
  }
  lk.unlock();
  for (Waiter& w : admitted) {
    // Resolved on its own loop; one cancelled since gives its room back there.
    const long long pixels = w.pixels;
    py::object future = w.future;
    try {
      w.loop.attr("call_soon_threadsafe")(py::cpp_function([future, pixels]() {
        if (py::bool_(future.attr("done")())) {
          admission_gate().leave(pixels);
        } else {
          future.attr("set_result")(py::none());
        }
      }));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;  // the loop closed just now
      leave(pixels);
    }
  }
}

long long AdmissionGate::admitted() {
  std::lock_guard<std::mutex> lk(mu_);
  return admitted_;
}

long AdmissionGate::waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<long>(waiters_.size());
}

AdmissionGate& admission_gate() {
  static AdmissionGate* gate = new AdmissionGate();  // never destroyed, like the decode gate
  return *gate;
}

namespace {

unsigned be16(const unsigned char* p) { return (unsigned{p[0]} << 8) | p[1]; }
unsigned long be32(const unsigned char* p) {
  return (static_cast<unsigned long>(be16(p)) << 16) | be16(p + 2);
}

long long png_or_jpeg_pixels(const unsigned char* d, std::size_t n) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n >= 24 && std::equal(kPng, kPng + 8, d) && std::equal(d + 12, d + 16, "IHDR")) {
    return static_cast<long long>(be32(d + 16)) * static_cast<long long>(be32(d + 20));
  }
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return 0;
  // JPEG: the frame header (SOF) follows the segments before it.
  std::size_t i = 2;
  while (i + 4 <= n) {
    if (d[i] != 0xFF) return 0;
    const unsigned char marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    const unsigned length = be16(d + i + 2);
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                     marker != 0xCC;
    if (sof) {
      if (i + 9 > n) return 0;
      return static_cast<long long>(be16(d + i + 5)) * be16(d + i + 7);
    }
    if (marker == 0xD9 || marker == 0xDA || length < 2) return 0;
    i += 2 + length;
  }
  return 0;
}

}  // namespace

long long header_pixels(py::handle image_bytes) {
  if (!PyBytes_Check(image_bytes.ptr())) return 0;
  const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(image_bytes.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(image_bytes.ptr()));
  const long long pixels = png_or_jpeg_pixels(data, size);
  return pixels > pixel_cap() ? 0 : pixels;
}

// ---------------------------------------------------------------- checked decode

namespace {

std::string megapixels_text(double mp) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", mp);
  return buf;
}

double pixel_limit_mp() {
  double limit_mp = server_setting("max_image_megapixels", kDefaultMaxImageMegapixels);
  return limit_mp <= 0 ? kDefaultMaxImageMegapixels : limit_mp;
}

// `size` is "<w>x<h>", or empty when only the image library knows the image is too large.
[[noreturn]] void too_many_pixels(const std::string& size, double limit_mp) {
  std::string what = size.empty() ? "Image too large: its pixels are over the limit of "
                                   : "Image too large: " + size + " pixels is over the limit of ";
  py::object exc = py::module_::import("fastapi").attr("HTTPException")(
      py::arg("status_code") = 413, py::arg("detail") = what + megapixels_text(limit_mp) +
                                                         " megapixels");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// The image opened from its header, its size checked against the pixel cap.
py::object open_checked(py::object image_bytes, long long& pixels) {
  double limit_mp = pixel_limit_mp();
  py::module_ pil = py::module_::import("PIL.Image");
  py::object stream = py::module_::import("io").attr("BytesIO")(image_bytes);
  py::object img;
  try {
    // Opening reads the header only; the pixels are decoded by decode_opened() below.
    img = pil.attr("open")(stream);
  } catch (py::error_already_set& e) {
    // Pillow's own guard against decompression bombs speaks first for the very largest.
    if (e.matches(pil.attr("DecompressionBombError"))) too_many_pixels("", limit_mp);
    // Bytes the library does not recognise: a plain message rather than one that shows the
    // library's buffer object.
    py::object unknown = pil.attr("UnidentifiedImageError");
    if (e.matches(unknown)) {
      PyErr_SetString(unknown.ptr(), "not a recognised image format");
      throw py::error_already_set();
    }
    throw;
  }
  py::tuple size = img.attr("size");
  long long w = size[0].cast<long long>(), h = size[1].cast<long long>();
  if (static_cast<double>(w) * static_cast<double>(h) > limit_mp * 1e6) {
    too_many_pixels(std::to_string(w) + "x" + std::to_string(h), limit_mp);
  }
  pixels = w * h;
  return img;
}

py::object decode_opened(py::object img, py::object image_bytes) {
  // A camera frame in one read: the decoder otherwise takes it in 64 KiB pieces and gives up
  // and takes back the GIL for each, which under load costs a wait every time. Each read is a
  // copy of that much of the body, so larger images still go in pieces of 4 MiB.
  constexpr Py_ssize_t kDecodeBlock = Py_ssize_t{4} << 20;
  const Py_ssize_t block = std::min(static_cast<Py_ssize_t>(py::len(image_bytes)), kDecodeBlock);
  if (block > py::int_(img.attr("decodermaxblock")).cast<Py_ssize_t>()) {
    img.attr("decodermaxblock") = py::int_(block);
  }
  // Decoded (a broken image raises), turned upright and in 8-bit RGB; an RGB image is used as
  // decoded, since convert() would only copy it.
  return zv::py::as_rgb(zv::py::upright(img));
}

}  // namespace

py::object decode_rgb(py::object image_bytes) {
  long long pixels = 0;
  py::object img = open_checked(image_bytes, pixels);
  return decode_opened(img, image_bytes);
}

long long pixel_cap() { return static_cast<long long>(pixel_limit_mp() * 1e6); }

HeldImage decode_held(py::object image_bytes, long max_decodes) {
  long long pixels = 0;
  py::object img = open_checked(image_bytes, pixels);
  // The pixels of all decodes in flight together stay within one largest allowed image.
  DecodeGate::Slot slot = decode_gate().acquire(max_decodes, pixels, pixel_cap());
  py::object decoded = decode_opened(img, image_bytes);
  return HeldImage{std::move(slot), std::move(decoded)};
}

}  // namespace zv::server

namespace zv::server {

void register_core_limits(py::module_& m) {
  m.def("_decode_slots", []() {
    DecodeGate& g = decode_gate();
    return py::make_tuple(g.in_use(), g.waiting());
  }, "(decoded images held now, recognitions waiting to decode).");
  m.def("_decode_pixels", []() { return decode_gate().pixels_in_use(); },
        "Pixels of the decoded images held now.");
  m.def("_admission", []() {
    AdmissionGate& g = admission_gate();
    return py::make_tuple(g.admitted(), g.waiting());
  }, "(pixels of the recognitions handed to the workers now, recognitions waiting for room).");
}

}  // namespace zv::server

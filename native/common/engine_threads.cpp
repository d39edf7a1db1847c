#include "common/engine_threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zv::threads {

namespace pyb = pybind11;

namespace {

std::atomic<int> g_default{0};

std::string strip(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The variable's text, or "" when unset. Read through os.environ, so that changes made by
// the program itself are seen.
std::string env_text(const char* name) {
  pyb::object value = pyb::module_::import("os").attr("environ").attr("get")(name);
  return value.is_none() ? std::string() : strip(value.cast<std::string>());
}

}  // namespace

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int engine_threads(int unset) {
  const std::string text = env_text(kThreadsEnv);
  if (!text.empty()) {
    std::size_t used = 0;
    long value = 0;
    try {
      value = std::stol(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text.size() || value < 1 || value > 1024) {
      throw std::invalid_argument(std::string(kThreadsEnv) +
                                  " must be a whole number from 1 to 1024, not '" + text + "'");
    }
    return static_cast<int>(value);
  }
  const int fallback = g_default.load(std::memory_order_relaxed);
  return std::max(1, fallback > 0 ? std::min(fallback, unset) : unset);
}

int engine_threads_or_one(int unset) {
  try {
    return engine_threads(unset);
  } catch (const std::invalid_argument&) {
    return 1;
  }
}

void set_default_threads(int threads) {
  g_default.store(std::max(0, threads), std::memory_order_relaxed);
}

pyb::object session_options(const pyb::handle& ort, int unset) {
  const int threads = engine_threads(unset);
  pyb::object options = ort.attr("SessionOptions")();
  options.attr("intra_op_num_threads") = threads;
  options.attr("inter_op_num_threads") = 1;
  const char* spin = env_text(kSpinEnv) == "1" ? "1" : "0";
  options.attr("add_session_config_entry")("session.intra_op.allow_spinning", spin);
  options.attr("add_session_config_entry")("session.inter_op.allow_spinning", spin);
  return options;
}

pyb::object idle_session_options(const pyb::handle& ort, int unset) {
  if (!env_text(kSpinEnv).empty() || g_default.load(std::memory_order_relaxed) > 0) {
    return pyb::none();
  }
  const int threads = engine_threads(unset);
  if (threads < 2) return pyb::none();
  pyb::object options = ort.attr("SessionOptions")();
  options.attr("intra_op_num_threads") = threads;
  options.attr("inter_op_num_threads") = 1;
  auto entry = options.attr("add_session_config_entry");
  entry("session.intra_op.allow_spinning", "1");
  entry("session.intra_op.spin_duration_us", std::to_string(kSpinMicroseconds));
  entry("session.inter_op.allow_spinning", "0");
  // Not parked when a run returns: threads woken from a park at the next run's start were
  // slow to come back (0.75x one thread instead of 0.45x at 640); the bounded spin above
  // sends them to sleep soon enough between images.
  entry("session.force_spinning_stop", "0");
  return options;
}

void use_shared_arena(const pyb::handle& ort, const pyb::handle& options) {
  static bool registered = false;  // guarded by the GIL
  if (!registered) {
    if (!pyb::hasattr(ort, "create_and_register_allocator")) return;
    pyb::object info = ort.attr("OrtMemoryInfo")(
        "Cpu", ort.attr("OrtAllocatorType").attr("ORT_ARENA_ALLOCATOR"), 0,
        ort.attr("OrtMemType").attr("DEFAULT"));
    // -1: ONNX Runtime's own defaults for growth, first chunk and waste per chunk.
    ort.attr("create_and_register_allocator")(info, ort.attr("OrtArenaCfg")(0, -1, -1, -1));
    registered = true;
  }
  options.attr("add_session_config_entry")("session.use_env_allocators", "1");
}

namespace {

std::mutex g_source_mutex;
std::string g_source = "/proc/loadavg";

// Runnable tasks on the machine, the caller included; -1 when unknown. The fourth field of
// /proc/loadavg is "runnable/total".
long runnable_tasks() {
  std::string source;
  {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    source = g_source;
  }
  std::FILE* f = std::fopen(source.c_str(), "r");
  if (f == nullptr) return -1;
  double avg[3];
  long running = 0;
  long total = 0;
  const int got =
      std::fscanf(f, "%lf %lf %lf %ld/%ld", &avg[0], &avg[1], &avg[2], &running, &total);
  std::fclose(f);
  return got == 5 ? running : -1;
}

// The lowest reading on this thread within the last kNotedFor, and when it was taken: a
// reading this old no longer tells of now.
struct Noted {
  long running = -1;
  std::chrono::steady_clock::time_point at;
  int source = 0;  // g_source_number when read
};
thread_local Noted t_noted;
constexpr auto kNotedFor = std::chrono::milliseconds(100);
std::atomic<int> g_source_number{0};  // counts the changes of g_source

long noted_now() {
  const int source = g_source_number.load(std::memory_order_acquire);
  const long running = runnable_tasks();
  const auto now = std::chrono::steady_clock::now();
  const bool recent =
      t_noted.running >= 0 && t_noted.source == source && now - t_noted.at <= kNotedFor;
  if (running >= 0 && (!recent || running <= t_noted.running)) {
    t_noted = {running, now, source};
  }
  return recent ? t_noted.running : running;
}

}  // namespace

void note_runnable() { noted_now(); }

void read_runnable_from(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  g_source = path.empty() ? "/proc/loadavg" : path;
  g_source_number.fetch_add(1, std::memory_order_acq_rel);
}

bool cores_free(int threads) {
  const long running = noted_now();
  if (running < 0) return false;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // One other runnable task is let pass: most often it is a transient one (a kernel worker,
  // a short job of another program), and a single competitor takes a run at most one core's
  // share.
  return online > 0 && std::max(0L, running - 1) + threads <= online + 1;
}

}  // namespace zv::threads

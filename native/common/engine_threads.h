#pragma once
// How many threads the engine may use: per ONNX Runtime session (intra-op threads) and in its
// own helper pool. One setting for all of them, so that a caller can hold the engine to the
// cores it means to give it.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::threads {

// Environment variable that sets the engine's threads (a whole number, at least 1).
inline constexpr const char* kThreadsEnv = "ZENTROVA_ANPR_THREADS";
// Whether idle session threads spin instead of sleeping: 1 always, 0 never. Unset (or blank),
// a network that runs on several threads spins only while the machine has the cores free, and
// never in a process whose callers share the cores (see set_default_threads).
inline constexpr const char* kSpinEnv = "ZENTROVA_ANPR_SPIN";

// How long an idle session thread spins before it sleeps, when the engine decides to spin.
// Measured on an idle 8-core machine with the caller busy between images (decoding the next
// one, or a one-thread run): with 0.5 ms, or with the threads parked when a run returns, the
// 640 network took 0.75-0.8x its one-thread time, as the threads had gone to sleep by the
// next run's first operators; with 5-10 ms it took 0.43-0.46x (320: 0.65-0.69x). 3 ms was
// erratic. Past 10 ms a thread only burns its core.
inline constexpr int kSpinMicroseconds = 10000;

// Cores this process may run on (its affinity mask, so `taskset` counts), at least 1.
int usable_cores();

// The threads setting: ZENTROVA_ANPR_THREADS when set and not blank; else `unset`, the count
// that runs the caller's network fastest, held to this module's default when one is set
// (set_default_threads: the server shares the cores between its workers that way). A value
// that is not a whole number from 1 to 1024 throws std::invalid_argument naming the
// variable. Needs the GIL.
int engine_threads(int unset);

// As engine_threads(), but a bad value counts as 1: for places that must not fail.
int engine_threads_or_one(int unset);

// Most threads the engine objects this module builds from now on take while the variable is
// unset; 0 clears it. Each engine module keeps its own default. A default also means that
// callers of this process share the cores between them (the server's workers): the engine then
// leaves spinning to ZENTROVA_ANPR_SPIN=1.
void set_default_threads(int threads);

// ONNX Runtime session options for the current setting (engine_threads(unset)): that many
// intra-op threads, one inter-op thread, and idle threads that sleep unless
// ZENTROVA_ANPR_SPIN is 1. Needs the GIL.
pybind11::object session_options(const pybind11::handle& ort, int unset);

// Options of a second session of the same network whose idle threads spin (for at most
// kSpinMicroseconds, within a run and after it), for the runs made while the machine has
// cores free; None when the engine should not spin on its own: ZENTROVA_ANPR_SPIN set, a
// default set by set_default_threads, or a single thread. Needs the GIL.
pybind11::object idle_session_options(const pybind11::handle& ort, int unset);

// Makes the session built with `options` take its working memory from one arena that the
// process registers with ONNX Runtime on first use, so that a network's two sessions hold one
// set of intermediate buffers rather than two. Does nothing on an ONNX Runtime without such
// arenas. Needs the GIL.
void use_shared_arena(const pybind11::handle& ort, const pybind11::handle& options);

// True when the tasks running elsewhere on the machine leave `threads` cores free for the
// caller's run, give or take one. Spinning on a machine without cores to spare steals them
// from the threads doing the work. Reads the kernel's count of runnable tasks (false when it
// cannot be read) and takes the lowest count read on the same thread within the last 100 ms
// (this call's, note_runnable()'s, earlier runs'): a single reading also counts tasks that only
// pass through, such as this process's own helpers on their way back to sleep after the
// preprocessing, while work that stays shows in every reading.
bool cores_free(int threads);

// Notes the runnable tasks now, for the cores_free() call that follows on this thread; the
// engine calls it before its preprocessing wakes its own helpers.
void note_runnable();

// Makes this module read the runnable tasks from `path`, a file in the form of /proc/loadavg
// ("" for /proc/loadavg itself): tests set the machine's load that way.
void read_runnable_from(const std::string& path);

}  // namespace zv::threads

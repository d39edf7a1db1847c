#pragma once
// How many threads the engine may use: per ONNX Runtime session (intra-op threads) and in its
// own helper pool. One setting for all of them, so that a caller can hold the engine to the
// cores it means to give it.

#include <pybind11/pybind11.h>

namespace zv::threads {

// Environment variable that sets the engine's threads (a whole number, at least 1).
inline constexpr const char* kThreadsEnv = "ZENTROVA_ANPR_THREADS";
// Set to 1 to let idle session threads spin instead of sleeping (lower latency on a machine
// that has cores to spare; on a shared machine spinning takes cores from other work).
inline constexpr const char* kSpinEnv = "ZENTROVA_ANPR_SPIN";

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
// unset; 0 clears it. Each engine module keeps its own default.
void set_default_threads(int threads);

// ONNX Runtime session options for the current setting (engine_threads(unset)): that many
// intra-op threads, one inter-op thread, and idle threads that sleep unless
// ZENTROVA_ANPR_SPIN is 1. Needs the GIL.
pybind11::object session_options(const pybind11::handle& ort, int unset);

}  // namespace zv::threads

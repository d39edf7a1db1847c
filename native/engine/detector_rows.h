#pragma once
// A small pool that splits row loops of the detector's preprocessing over a few threads.

#include <functional>

namespace zv::engine {

// Calls fn(first_row, end_row) for chunks of `chunk` rows covering [0, rows), on the calling
// thread and on whichever pool threads are free. Chunks are handed out one at a time, so a
// pool thread that the system schedules late takes no work and is not waited for: on a busy
// machine the call degrades to the caller doing every chunk itself. Returns when every chunk
// is done. A call made while another call is using the pool runs on its own thread alone.
// At most `threads` threads work on one call, the caller included; the pool starts helper
// threads only as a call asks for them (never more than 7), so a process that keeps the
// engine to one thread has none.
// `fn` must not throw: it may run on a pool thread, where an exception cannot be handed back.
void for_row_chunks(int rows, int chunk, int threads, const std::function<void(int, int)>& fn);

}  // namespace zv::engine

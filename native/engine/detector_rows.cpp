#include "engine/detector_rows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zv::engine {
namespace {

struct Job {
  const std::function<void(int, int)>* fn = nullptr;
  int rows = 0;
  int chunk = 1;
  int chunks = 0;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<int> seats{0};  // helpers that may still join
};

// Shared between the pool handle and its threads, which are detached: they hold the state
// alive themselves and end with the process (also after a fork, where they do not exist and
// the caller simply does all the work).
struct PoolState {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable finished;
  std::shared_ptr<Job> job;
  unsigned long generation = 0;
  std::mutex busy;  // one job at a time
  int helpers = 0;  // started so far; guarded by `busy`
};

constexpr int kMaxHelpers = 7;

// Takes chunks of `job` until none is left; true when this call finished the last chunk.
bool work_on(Job& job) {
  bool finished_last = false;
  for (;;) {
    const int c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.chunks) break;
    const int r0 = c * job.chunk;
    (*job.fn)(r0, std::min(job.rows, r0 + job.chunk));
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.chunks) finished_last = true;
  }
  return finished_last;
}

void worker(std::shared_ptr<PoolState> state) {
  unsigned long seen = 0;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(state->mu);
      state->wake.wait(lock, [&] { return state->generation != seen; });
      seen = state->generation;
      job = state->job;
    }
    if (job && job->seats.fetch_sub(1, std::memory_order_acq_rel) > 0 && work_on(*job)) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->finished.notify_all();
    }
  }
}

std::shared_ptr<PoolState> pool() {
  static const std::shared_ptr<PoolState> state = std::make_shared<PoolState>();
  return state;
}

}  // namespace

void for_row_chunks(int rows, int chunk, int threads, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  chunk = std::max(1, chunk);
  const int chunks = (rows + chunk - 1) / chunk;
  const int wanted = std::min({threads - 1, chunks - 1, kMaxHelpers});
  if (wanted <= 0) {
    fn(0, rows);
    return;
  }
  std::shared_ptr<PoolState> state = pool();
  std::unique_lock<std::mutex> busy(state->busy, std::try_to_lock);
  if (!busy.owns_lock()) {
    fn(0, rows);
    return;
  }
  for (; state->helpers < wanted; ++state->helpers) std::thread(worker, state).detach();
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->rows = rows;
  job->chunk = chunk;
  job->chunks = chunks;
  job->seats.store(wanted, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->job = job;
    ++state->generation;
  }
  state->wake.notify_all();
  work_on(*job);
  std::unique_lock<std::mutex> lock(state->mu);
  state->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == chunks; });
  state->job.reset();
}

}  // namespace zv::engine

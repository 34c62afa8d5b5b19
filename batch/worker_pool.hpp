// batch/worker_pool.hpp — the CompiledSolver's own pool of worker threads: one oneTBB arena that
// lives as long as the solver. Work is handed to it as an index range; results land by index, and
// the first exception thrown by a task (a Panic included) is re-thrown on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorix::batch {

// Upper bound of every pool's size; larger requests are refused at construction.
inline constexpr std::uint64_t kMaxPoolThreads = 65535;

// Environment overrides read when the solver is given num_threads = 0, in this order:
// QUORIX_NUM_THREADS (a positive count is used, 0 means the processor count, anything unparsable
// is ignored), then the older QUORIX_CPU_NUM_THREADS (a positive count is used).
inline constexpr const char* kThreadsEnv = "QUORIX_NUM_THREADS";
inline constexpr const char* kThreadsEnvSecondary = "QUORIX_CPU_NUM_THREADS";

// Processors online as the operating system reports them; nothing when it cannot tell.
std::optional<std::uint64_t> online_processors();

// The pool size for a num_threads request: the request when above 0, else the overrides above,
// else the online processor count (1 when unknown); at most kMaxPoolThreads.
std::uint64_t pool_size_for(std::uint64_t num_threads);

class WorkerPool {
 public:
  // Starts an arena of `threads` threads (1 ≤ threads ≤ kMaxPoolThreads), or of as many as oneTBB
  // can run at once when that is fewer (the processors this process may use).
  explicit WorkerPool(std::uint64_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::uint64_t threads() const { return threads_; }  // the arena's real size

  // Runs body(i) for every i in [0, count) on the pool and returns when all have run. The calling
  // thread joins the arena (or waits for it when the arena is full). Tasks may run in any order;
  // they must write their results by index.
  template <class Body>
  void for_each_index(std::size_t count, Body&& body) {
    if (count == 0) return;
    arena_.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      });
    });
  }

 private:
  std::uint64_t threads_;
  tbb::task_arena arena_;
};

}  // namespace quorix::batch

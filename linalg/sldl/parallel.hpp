// linalg/sldl/parallel.hpp — the library's one way to spread work over the calling context's oneTBB
// pool: a fixed list of independent items handed out in order to a few tasks. Used for the subtree
// groups of both engines, the column chunks of the supernodal dense products and assembly, and the
// workers of a panel's tile graph.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quorix::linalg::sldl::detail {

// Runs body(i) once for every i < count on at most min(threads, count) tasks of the current arena;
// each task takes the next index from a shared counter until none is left. A body that takes two
// arguments also gets the index of its task (below min(threads, count)), e.g. for a scratch slot. Items must be
// independent: each is computed by body alone, so no result depends on the task that ran it or on
// the thread count. Isolation keeps a waiting thread from picking up unrelated work of the caller.
template <class Body>
void for_each_item(std::size_t count, std::size_t threads, Body&& body) {
  const std::size_t tasks = std::min(threads, count);
  std::atomic<std::size_t> next{0};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, tasks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t t = range.begin(); t != range.end(); ++t) {
            for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
                 i = next.fetch_add(1, std::memory_order_relaxed)) {
              if constexpr (std::is_invocable_v<Body&, std::size_t, std::size_t>) {
                body(i, t);
              } else {
                body(i);
              }
            }
          }
        },
        tbb::simple_partitioner{});
  });
}

}  // namespace quorix::linalg::sldl::detail

// The batch fan-out: thread counts, contiguous chunks, the failure of the lowest thread, and a
// thread that cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "activeset/fan_out.hpp"

namespace quorix::activeset {
namespace {

TEST(FanOut, ThreadCount) {
  EXPECT_EQ(fan_out_thread_count(0, 8), 1u);
  EXPECT_EQ(fan_out_thread_count(1, 8), 1u);
  EXPECT_EQ(fan_out_thread_count(5, 8), 5u);
  EXPECT_EQ(fan_out_thread_count(100, 8), 8u);
  EXPECT_EQ(fan_out_thread_count(100, 0), 4u);  // hardware concurrency unknown
  EXPECT_EQ(fan_out_thread_count(5, 1), 1u);
}

TEST(FanOut, ContiguousChunksInAscendingOrder) {
  // Batch 5 on 4 threads: chunk 2, so three threads with [0,2), [2,4), [4,5).
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  std::atomic<int> started{0};
  fan_out(5, 4, [&](std::size_t k, std::size_t i) {
    std::scoped_lock lock(mu);
    seen.emplace_back(k, i);
  }, [&](std::function<void()> run) {
    ++started;
    return std::thread(std::move(run));
  });
  EXPECT_EQ(started.load(), 3);
  std::set<std::pair<std::size_t, std::size_t>> got(seen.begin(), seen.end());
  EXPECT_EQ(got, (std::set<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}}));
  // Serial: everything on the calling thread as "thread 0", in order.
  std::vector<std::size_t> order;
  fan_out(3, 1, [&](std::size_t k, std::size_t i) {
    EXPECT_EQ(k, 0u);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(FanOut, RethrowsTheLowestThreadsFailureAfterJoiningAll) {
  std::atomic<int> done{0};
  try {
    fan_out(8, 4, [&](std::size_t, std::size_t i) {
      if (i == 1 || i == 7) throw std::runtime_error("problem " + std::to_string(i));
      if (i == 0) throw std::logic_error("problem 0");
      ++done;
    });
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "problem 0");
  }
  // Chunks of two: problem 0's failure ends thread 0 (1 never runs); 2..6 run, 7 fails.
  EXPECT_EQ(done.load(), 5);
}

TEST(FanOut, ThreadThatCannotStart) {
  std::atomic<int> ran{0};
  int starts = 0;
  try {
    fan_out(4, 4, [&](std::size_t, std::size_t) { ++ran; }, [&](std::function<void()> run) -> std::thread {
      if (++starts == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(run));
    });
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "thread constructor failed");
  }
  EXPECT_EQ(ran.load(), 2);  // the two started threads finished and were joined
}

}  // namespace
}  // namespace quorix::activeset

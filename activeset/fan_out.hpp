// activeset/fan_out.hpp — how a batch operation of the active-set solver spreads its problems over
// threads: one contiguous chunk of problems per thread, threads started per call and joined before
// it returns. Problems are independent, so no result depends on the thread count.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>

namespace quorix::activeset {

// The hardware concurrency, read once per process (reading it asks the operating system each time).
unsigned cached_hardware_concurrency();

// 1 for a batch of at most one; otherwise min(hardware, batch), with 4 when hardware reads 0.
std::size_t fan_out_thread_count(std::size_t batch, unsigned hardware = cached_hardware_concurrency());

// A worker thread could not be started. what() is exactly "thread constructor failed".
class ThreadStartError : public std::system_error {
 public:
  explicit ThreadStartError(std::error_code ec) : std::system_error(ec) {}
  const char* what() const noexcept override { return "thread constructor failed"; }
};

// Starts one thread around `run`; the default is std::thread (tests substitute one that fails).
using ThreadStarter = std::function<std::thread(std::function<void()> run)>;

// Runs body(k, i) for every problem i of the batch, k being the index of the thread (0 when serial).
// With threads < 2 the problems run in order on the calling thread and an exception leaves at once.
// Otherwise thread k takes problems [k·chunk, min(batch, (k+1)·chunk)) with chunk = ⌈batch/threads⌉;
// an exception ends that thread's range, and after every thread is joined the one of the lowest k
// is rethrown. A thread that cannot start: the started ones are joined, then ThreadStartError.
void fan_out(std::size_t batch, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& body,
             const ThreadStarter& start = {});

}  // namespace quorix::activeset

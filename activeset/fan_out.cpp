/*
 * Runs a batch of independent problems either serially on the caller or split into contiguous
 * chunks, one started thread per chunk. Every started thread is joined before fan_out returns or
 * throws. Exceptions are collected per chunk and rethrown only after the joins.
 */
#include "activeset/fan_out.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace quorix::activeset {

unsigned cached_hardware_concurrency() {
  static const unsigned hardware = std::thread::hardware_concurrency();
  return hardware;
}

std::size_t fan_out_thread_count(std::size_t batch, unsigned hardware) {
  if (batch <= 1) return 1;
  const std::size_t h = hardware == 0 ? 4 : hardware;
  return std::min(h, batch);
}

void fan_out(std::size_t batch, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& body,
             const ThreadStarter& start) {
  if (batch == 0) return;
  if (threads < 2) {
    for (std::size_t i = 0; i < batch; ++i) body(0, i);
    return;
  }
  // With batch 5 and threads 4, chunk is 2 and count is 3, so fewer threads than asked can start;
  // batch 10 and threads 4 give chunk 3, count 4, and a last range of [9, 10).
  const std::size_t chunk = (batch + threads - 1) / threads;
  std::vector<std::exception_ptr> failures;
  std::vector<std::thread> started;
  const std::size_t count = (batch + chunk - 1) / chunk;
  // One slot per chunk, each written only by its own thread, so no lock is needed.
  failures.resize(count);
  started.reserve(count);
  auto join_all = [&] {
    for (std::thread& t : started) t.join();
  };
  for (std::size_t k = 0; k < count; ++k) {
    std::function<void()> run = [&, k] {
      const std::size_t end = std::min(batch, (k + 1) * chunk);
      try {
        for (std::size_t i = k * chunk; i < end; ++i) body(k, i);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    };
    try {
      started.push_back(start ? start(std::move(run)) : std::thread(std::move(run)));
    } catch (const std::system_error& e) {
      join_all();
      throw ThreadStartError(e.code());
    } catch (...) {
      join_all();  // a joinable std::thread must never be destroyed
      throw;
    }
  }
  join_all();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace quorix::activeset

#include "batch/worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <tbb/global_control.h>

namespace quorix::batch {

namespace {

// A whole decimal count, or nothing when the variable is unset or not such a number.
std::optional<std::uint64_t> env_count(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> online_processors() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

std::uint64_t pool_size_for(std::uint64_t num_threads) {
  std::uint64_t size = num_threads;
  if (size == 0) {
    const auto primary = env_count(kThreadsEnv);
    const auto secondary = env_count(kThreadsEnvSecondary);
    if (primary && *primary > 0) {
      size = *primary;
    } else if (!primary && secondary && *secondary > 0) {
      size = *secondary;
    } else {
      size = online_processors().value_or(1);
    }
  }
  return std::clamp<std::uint64_t>(size, 1, kMaxPoolThreads);
}

namespace {
// oneTBB runs at most this many threads in all arenas together (the processors this process may
// use, unless a global_control lowers it); an arena asked for more gets no more threads than that.
std::uint64_t runnable_threads(std::uint64_t requested) {
  const std::size_t limit =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::clamp<std::uint64_t>(requested, 1, std::max<std::uint64_t>(limit, 1));
}
}  // namespace

WorkerPool::WorkerPool(std::uint64_t threads)
    : threads_(runnable_threads(threads)), arena_(static_cast<int>(threads_)) {
  arena_.initialize();
}

}  // namespace quorix::batch

// batch/detail/numbers.hpp — small numeric helpers shared by the batch engine's files: decimal text
// of counts for messages, overflow-checked sizes, and elapsed seconds.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorix::batch::detail {

inline std::string decimal(std::uint64_t v) { return std::to_string(v); }

// a·b, or nothing when the product overflows 64 bits (a batch size times a per-problem length).
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Whether `count` items of `bytes` each fit in this machine's physical memory (the product not
// overflowing 64 bits); true when the memory size cannot be read.
inline bool fits_in_memory(std::uint64_t count, std::uint64_t bytes) {
  const auto total = checked_mul(count, bytes);
  if (!total) return false;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return true;
  const auto memory = checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
  return !memory || *total <= *memory;
}

// Seconds since `start` on the monotonic clock; 0 when the clock reads earlier.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() <= 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
}

}  // namespace quorix::batch::detail

// tests/cpp/support/alloc_counter.hpp — a process-wide count of operator new calls, for tests that
// show a call allocates nothing. Every test binary links alloc_counter.cpp, whose global operator
// new/delete (plain, array, nothrow and aligned forms) are counting versions over malloc/free: one
// relaxed atomic count for all threads, so work handed to a thread pool is counted too. Under
// AddressSanitizer the sanitizer's own operators stay and nothing is counted.
#pragma once

#include <cstdint>

namespace quorix::testing {

// False in sanitizer builds, where the sanitizer's own operator new stays; tests then skip.
bool allocation_counting_enabled();
// Number of operator new calls so far (all threads, all forms).
std::uint64_t allocation_count();

}  // namespace quorix::testing

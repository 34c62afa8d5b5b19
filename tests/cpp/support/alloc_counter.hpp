// tests/cpp/support/alloc_counter.hpp — a process-wide count of operator new calls, for tests that
// show a call allocates nothing. The global operator new/delete of every test binary are the
// counting versions in alloc_counter.cpp (a relaxed atomic increment over malloc/free), except
// under AddressSanitizer.
#pragma once

#include <cstdint>

namespace quorix::testing {

// False in sanitizer builds, where the sanitizer's own operator new stays; tests then skip.
bool allocation_counting_enabled();
// Number of operator new calls so far (all threads).
std::uint64_t allocation_count();

}  // namespace quorix::testing

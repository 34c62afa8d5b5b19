// The allocation counter that the "allocates nothing" tests rely on: it must see allocations made
// on other threads and through the aligned operator new, or those tests would pass vacuously.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "support/alloc_counter.hpp"

namespace {

using quorix::testing::allocation_count;
using quorix::testing::allocation_counting_enabled;

struct alignas(256) OverAligned {
  double value[4];
};

TEST(AllocationCounter, SeesOtherThreadsAndAlignedForms) {
  if (!allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
  std::uint64_t before = allocation_count();
  std::vector<double>* made = nullptr;
  std::thread worker([&made] { made = new std::vector<double>(10); });
  worker.join();  // the thread's own start-up may allocate too, hence GE
  EXPECT_GE(allocation_count() - before, 2u);
  delete made;

  before = allocation_count();
  auto one = std::make_unique<OverAligned>();
  auto many = std::make_unique<OverAligned[]>(3);
  OverAligned* quiet = new (std::nothrow) OverAligned;
  EXPECT_EQ(allocation_count() - before, 3u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(one.get()) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(many.get()) % 256, 0u);
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(quiet) % 256, 0u);
  delete quiet;
}

}  // namespace

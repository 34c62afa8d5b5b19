// tests/cpp/support/alloc_counter.cpp — counting global operator new/delete; see alloc_counter.hpp.
#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QX_TEST_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_TEST_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QX_TEST_COUNT_ALLOCATIONS
#define QX_TEST_COUNT_ALLOCATIONS 1
#endif

namespace {
// One count for the whole process: allocations on worker threads count like any other.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// AddressSanitizer owns operator new/delete (it checks that they pair up); there the counter stays
// off and the tests that need it skip.
#if QX_TEST_COUNT_ALLOCATIONS
namespace {
void* counted_alloc_nothrow(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* counted_alloc(std::size_t size) {
  if (void* p = counted_alloc_nothrow(size)) return p;
  throw std::bad_alloc();
}
// aligned_alloc wants a size that is a multiple of the alignment (a power of two).
void* counted_aligned_alloc_nothrow(std::size_t size, std::align_val_t al) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(al);
  const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  if (rounded < size) return nullptr;
  return std::aligned_alloc(align, rounded);
}
void* counted_aligned_alloc(std::size_t size, std::align_val_t al) {
  if (void* p = counted_aligned_alloc_nothrow(size, al)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Kept out of line so that the compiler does not pair malloc/free with inlined new/delete calls.
[[gnu::noinline]] void* operator new(std::size_t size) { return counted_alloc(size); }
[[gnu::noinline]] void* operator new[](std::size_t size) { return counted_alloc(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_alloc_nothrow(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_alloc_nothrow(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t al) { return counted_aligned_alloc(size, al); }
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t al) {
  return counted_aligned_alloc(size, al);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_aligned_alloc_nothrow(size, al);
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return counted_aligned_alloc_nothrow(size, al);
}
// Memory from malloc and from aligned_alloc is released alike with free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace quorix::testing {
bool allocation_counting_enabled() { return QX_TEST_COUNT_ALLOCATIONS != 0; }
std::uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace quorix::testing

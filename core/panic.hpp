// core/panic.hpp — the one channel for broken invariants and unrecoverable conditions.
// A Panic carries its message up to the binding layer, which raises the module's panic
// exception; the process goes on. Checks are real code and always on, never assert().
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorix {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& msg) : std::runtime_error(msg) {}
};

[[noreturn]] void panic(std::string_view msg);

// Stops the call with `msg` unless `ok`.
inline void check(bool ok, std::string_view msg) {
  if (!ok) [[unlikely]] panic(msg);
}

namespace detail {
[[noreturn]] void panic_eq(const char* what, long double left, long double right);
}

// Equality assertion: stops with "assertion `left == right` failed: {what}" and both values.
template <class A, class B>
inline void check_eq(const A& a, const B& b, const char* what = "") {
  static_assert(std::is_arithmetic_v<A> && std::is_arithmetic_v<B>);
  bool equal;
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
    equal = std::cmp_equal(a, b);
  } else {
    equal = (a == b);
  }
  if (!equal) [[unlikely]] detail::panic_eq(what, static_cast<long double>(a), static_cast<long double>(b));
}

}  // namespace quorix

// core/expected.hpp — a small stand-in for std::expected (not in GCC 12's C++20 mode).
// Member names follow std::expected so that a later swap is mechanical.
#pragma once

#include <utility>
#include <variant>

#include "core/panic.hpp"

namespace quorix {

// Wrapping the error in its own type lets Expected pick the error constructor even when T and E
// are the same type.
template <class E>
struct Unexpected {
  E error;
  explicit Unexpected(E e) : error(std::move(e)) {}
};

template <class T, class E>
class Expected {
 public:
  // Implicit so a function can return a T or an Unexpected directly; in_place_index keeps the slot
  // unambiguous, with index 0 for the value and 1 for the error.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(Unexpected<E> err) : v_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Each accessor runs check first, so misuse raises a Panic with this message rather than
  // std::bad_variant_access.
  T& value() & { check(has_value(), "Expected::value on an error"); return std::get<0>(v_); }
  const T& value() const& { check(has_value(), "Expected::value on an error"); return std::get<0>(v_); }
  // Moves the value out of an rvalue Expected.
  T&& value() && { check(has_value(), "Expected::value on an error"); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }

  E& error() & { check(!has_value(), "Expected::error on a value"); return std::get<1>(v_); }
  const E& error() const& { check(!has_value(), "Expected::error on a value"); return std::get<1>(v_); }
  E&& error() && { check(!has_value(), "Expected::error on a value"); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Expected<void, E>: success carries nothing.
template <class E>
class Expected<void, E> {
 public:
  // Default construction means success; err_ is then a default-constructed E, so E must be
  // default-constructible.
  Expected() = default;
  Expected(Unexpected<E> err) : err_(std::move(err.error)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { check(ok_, "Expected::value on an error"); }
  const E& error() const& { check(!ok_, "Expected::error on a value"); return err_; }
  E&& error() && { check(!ok_, "Expected::error on a value"); return std::move(err_); }

 private:
  E err_{};
  bool ok_ = true;
};

}  // namespace quorix

// core/boxed.hpp — a heap-held value with value semantics: copying copies the value, and a const
// box gives only const access. For large per-object state kept out of a variant's inline storage.
#pragma once

#include <memory>
#include <utility>

#include "core/panic.hpp"

namespace quorix {

template <class T>
class Boxed {
 public:
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o)) {}
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o);
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  T* get() const {
    check(p_ != nullptr, "Boxed value used after it was moved from");
    return p_.get();
  }
  std::unique_ptr<T> p_;
};

}  // namespace quorix

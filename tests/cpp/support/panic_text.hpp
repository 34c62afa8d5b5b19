// tests/cpp/support/panic_text.hpp — the message of the Panic a call stops with, for exact-text checks.
#pragma once

#include <string>

#include "core/panic.hpp"

namespace quorix::testing {

// The Panic's message, or "<no panic>" when the call returns normally.
template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

}  // namespace quorix::testing

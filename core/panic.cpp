/*
 * Raises Panic for failed checks; panic_eq joins the fixed failure text, an optional label after a
 * colon, and both operands printed to 17 significant digits.
 */
#include "core/panic.hpp"

#include <cstdio>
#include <string>

namespace quorix {

void panic(std::string_view msg) { throw Panic(std::string(msg)); }

namespace detail {
void panic_eq(const char* what, long double left, long double right) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "\n  left: %.17Lg\n right: %.17Lg", left, right);
  std::string msg = "assertion `left == right` failed";
  if (what != nullptr && *what != '\0') {
    msg += ": ";
    msg += what;
  }
  msg += buf;
  throw Panic(msg);
}
}  // namespace detail

}  // namespace quorix

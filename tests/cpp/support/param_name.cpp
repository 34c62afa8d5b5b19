// tests/cpp/support/param_name.cpp — readable parameter names; see param_name.hpp.
#include "param_name.hpp"

#include <array>
#include <charconv>

namespace quorix::testing {
namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A sign starts a number when a digit, '.', "inf" or "NaN" follows and it does not join two words
// (it may follow the 'e' of an exponent: "1e-8").
bool is_sign_of_number(std::string_view t, std::size_t i) {
  const std::string_view rest = t.substr(i + 1);
  const bool number_follows = !rest.empty() && (is_digit(rest[0]) || rest[0] == '.' || rest.starts_with("inf") ||
                                                rest.starts_with("nan") || rest.starts_with("NaN"));
  if (!number_follows) return false;
  if (i == 0 || !is_alnum(t[i - 1])) return true;
  return (t[i - 1] == 'e' || t[i - 1] == 'E') && i >= 2 && (is_digit(t[i - 2]) || t[i - 2] == '.');
}

}  // namespace

std::string param_name(std::string_view text) {
  std::string out;
  const auto separate = [&out] {
    if (!out.empty() && out.back() != '_') out += '_';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_alnum(c)) {
      out += c;
    } else if ((c == '-' || c == '+') && is_sign_of_number(text, i)) {
      out += c == '-' ? "minus" : "plus";
    } else if (c == '.' && i > 0 && i + 1 < text.size() && is_digit(text[i - 1]) && is_digit(text[i + 1])) {
      out += 'p';
    } else {
      separate();
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) return "empty";
  // CTest's test discovery replaces a name of digits only by the printed parameter.
  if (out.find_first_not_of("0123456789") == std::string::npos) return "value_" + out;
  return out;
}

std::string param_name(double v) {
  std::array<char, 32> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return param_name(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
}

}  // namespace quorix::testing

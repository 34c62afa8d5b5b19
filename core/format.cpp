#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/panic.hpp"

namespace quorix {
namespace {

// A finite double as its shortest round-trip decimal digits: value = ±d0.d1d2… × 10^exp10.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // at least one digit, no leading zero unless the value is zero
  int exp10 = 0;
};

ShortestDigits shortest_digits(double v) {
  // 17 significant digits, sign, point, "e-324": 32 bytes always suffice.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  check(ec == std::errc{}, "to_chars: buffer too small for shortest scientific form");
  ShortestDigits out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') out.digits.push_back(*p);
  }
  check(p != end, "to_chars: scientific form without exponent");
  ++p;  // skip 'e'
  int e = 0;
  auto [eend, eec] = std::from_chars(*p == '+' ? p + 1 : p, end, e);
  check(eec == std::errc{} && eend == end, "to_chars: malformed exponent");
  out.exp10 = e;
  return out;
}

// Text for NaN and the infinities, or empty for finite values.
std::string non_finite_text(double v, bool force_sign) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : (force_sign ? "+inf" : "inf");
  return {};
}

// Plain decimal layout of shortest digits.
std::string plain_layout(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int k = static_cast<int>(d.digits.size());
  const int e = d.exp10;
  if (e >= k - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(e - (k - 1)), '0');
  } else if (e >= 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1), std::string::npos);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  }
  return out;
}

// Exponent layout of shortest digits: "1.5e-7", "1e16".
std::string exp_layout(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  out += std::to_string(d.exp10);
  return out;
}

// Rewrites the printf-style exponent of to_chars ("e+05", "e-08") to the plain form ("e5", "e-8").
std::string plain_exponent(std::string_view s) {
  const auto epos = s.find('e');
  check(epos != std::string_view::npos, "scientific text without exponent");
  std::string out(s.substr(0, epos + 1));
  std::size_t i = epos + 1;
  if (i < s.size() && s[i] == '-') {
    out.push_back('-');
    ++i;
  } else if (i < s.size() && s[i] == '+') {
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;  // keep at least one digit
  out.append(s.substr(i));
  return out;
}

void check_precision(int precision) {
  check(precision >= 0 && precision <= kMaxPrecision, "format precision out of range");
}

// Puts "+" in front of a finite non-negative text when asked to.
void add_sign(std::string& s, bool force_sign) {
  if (force_sign && (s.empty() || s[0] != '-')) s.insert(0, 1, '+');
}

// v as std::to_chars writes it in `format` with `precision` digits; `extra` is the room beyond the
// digits that the longest such text needs.
std::string to_chars_text(double v, std::chars_format format, int precision, std::size_t extra,
                          const char* overflow) {
  std::string buf(static_cast<std::size_t>(precision) + extra, '\0');
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, format, precision);
  check(ec == std::errc{}, overflow);
  buf.resize(static_cast<std::size_t>(end - buf.data()));
  return buf;
}

}  // namespace

std::string fmt_display(double v) {
  if (auto t = non_finite_text(v, false); !t.empty()) return t;
  return plain_layout(shortest_digits(v));
}

std::string fmt_debug(double v) {
  if (auto t = non_finite_text(v, false); !t.empty()) return t;
  const double a = std::fabs(v);
  const ShortestDigits d = shortest_digits(v);
  if (a >= 1e16 || (a != 0.0 && a < 1e-4)) return exp_layout(d);
  std::string out = plain_layout(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string fmt_exp_shortest(double v, bool force_sign) {
  if (auto t = non_finite_text(v, force_sign); !t.empty()) return t;
  std::string out = exp_layout(shortest_digits(v));
  add_sign(out, force_sign);
  return out;
}

std::string fmt_exp(double v, int precision, bool force_sign) {
  check_precision(precision);
  if (auto t = non_finite_text(v, force_sign); !t.empty()) return t;
  // sign, one digit, point, digits, "e-308"
  std::string out = plain_exponent(to_chars_text(v, std::chars_format::scientific, precision, 16,
                                                 "to_chars: buffer too small for scientific form"));
  add_sign(out, force_sign);
  return out;
}

std::string fmt_fixed(double v, int precision, bool force_sign) {
  check_precision(precision);
  if (auto t = non_finite_text(v, force_sign); !t.empty()) return t;
  // sign, up to 309 integer digits, point, digits
  std::string out =
      to_chars_text(v, std::chars_format::fixed, precision, 320, "to_chars: buffer too small for fixed form");
  add_sign(out, force_sign);
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  std::string out;
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out += s;
  return out;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string fmt_debug_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(u));
          out += hex;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string fmt_debug_list(std::span<const double> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt_debug(v[i]);
  }
  out.push_back(']');
  return out;
}

std::string fmt_debug_list(std::span<const std::uint64_t> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(v[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quorix

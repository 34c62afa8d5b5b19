// core/format.hpp — the one place where numbers become text.
// Every float form the system prints (error messages, record texts, iteration logs) is built here
// from std::to_chars, so digits are exact, locale-free and never cut by a fixed buffer.
// Non-finite values always print as "NaN", "inf" and "-inf" (a NaN never carries a sign).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorix {

// Plain decimal, fewest digits that read back to the same double, never an exponent:
// 1e20 → "100000000000000000000", 1e-7 → "0.0000001", 0.5 → "0.5", 3.0 → "3", -0.0 → "-0".
std::string fmt_display(double v);

// Record/list form: fewest round-trip digits; exponent notation ("1e16", "1e-5", "1.5e-7",
// lower-case e, no plus sign, no padding) when |v| ≥ 1e16 or 0 < |v| < 1e-4, otherwise decimal with
// at least one fractional digit ("3.0", "0.5", "200.0"); -0.0 → "-0.0".
std::string fmt_debug(double v);

// Shortest round-trip digits in exponent notation: 1e-8 → "1e-8", 150.0 → "1.5e2", 0.0 → "0e0".
// force_sign puts "+" in front of non-negative values (not of NaN).
std::string fmt_exp_shortest(double v, bool force_sign = false);

// Exponent notation with `precision` digits after the point, correctly rounded; exponent without
// plus sign or zero padding: (1e-8, 8) → "1.00000000e-8", (123.456, 4) → "1.2346e2".
// force_sign as above ("+1.2346e2", "+inf"). precision must lie in [0, kMaxPrecision] (else panic).
std::string fmt_exp(double v, int precision, bool force_sign = false);

// Fixed notation with `precision` digits after the point, correctly rounded from the exact value:
// (0.99, 3) → "0.990", (2.5, 0) → "2", (inf, 1) → "inf". precision in [0, kMaxPrecision] (else panic).
std::string fmt_fixed(double v, int precision, bool force_sign = false);

inline constexpr int kMaxPrecision = 1074;  // enough for every digit of the smallest subnormal

// Left-pads (right-aligns) `s` with spaces to at least `width` bytes; longer text is kept whole.
std::string pad_left(std::string_view s, std::size_t width);
// Right-pads (left-aligns) `s` with spaces to at least `width` bytes.
std::string pad_right(std::string_view s, std::size_t width);

// Quoted text with backslash escapes for '"', '\\' and control characters:
// \t \r \n \0 by name, other bytes below 0x20 and 0x7f as \u{hex}; other bytes (UTF-8) verbatim.
std::string fmt_debug_string(std::string_view s);

// "[a, b, c]" with every element in fmt_debug form; "[]" when empty.
std::string fmt_debug_list(std::span<const double> v);
// "[1, 2, 3]" of unsigned integers.
std::string fmt_debug_list(std::span<const std::uint64_t> v);

}  // namespace quorix

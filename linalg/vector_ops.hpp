// linalg/vector_ops.hpp — small dense vector kernels shared by the solver's files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace quorix::linalg {

// Σ a_i·b_i over the common length, summed in index order.
inline double dot(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// max_i |v_i|, 0 for an empty vector; NaN as soon as one entry is NaN (a plain fmax would skip it).
inline double norm_inf_nan(std::span<const double> v) {
  double out = 0.0;
  for (double x : v) {
    if (std::isnan(x)) return x;
    // What fmax gives for two numbers, without its library call.
    const double a = std::fabs(x);
    if (a > out) out = a;
  }
  return out;
}

}  // namespace quorix::linalg

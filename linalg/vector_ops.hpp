// linalg/vector_ops.hpp — small dense vector kernels shared by the solver's files.
#pragma once

#include <algorithm>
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

}  // namespace quorix::linalg

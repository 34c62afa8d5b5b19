// tests/cpp/support/augmented_system.hpp — the backward pass's augmented system [I, B; Bᵀ, −1e-8·I]
// (upper triangle) with right-hand side [0; g], for a B given dense by rows.
#pragma once

#include <cstddef>
#include <vector>

#include "diff/derivative_matrix.hpp"

namespace quorix::testing {

// Entries of B stored where B is nonzero, or, with `pattern`, wherever the pattern is (zeros too).
inline diff::DerivativeSystem augmented_system(const std::vector<std::vector<double>>& B, const std::vector<double>& g,
                                               const std::vector<std::vector<double>>* pattern = nullptr) {
  const std::size_t N = B.size();
  diff::DerivativeSystem sys;
  linalg::CscMatrix& K = sys.K;
  K.m = K.n = 2 * N;
  K.colptr.assign(1, 0);
  for (std::size_t j = 0; j < N; ++j) {
    K.rowval.push_back(j);
    K.nzval.push_back(1.0);
    K.colptr.push_back(K.rowval.size());
  }
  for (std::size_t c = 0; c < N; ++c) {
    for (std::size_t i = 0; i < N; ++i) {
      if ((pattern != nullptr ? (*pattern)[i][c] : B[i][c]) == 0.0) continue;
      K.rowval.push_back(i);
      K.nzval.push_back(B[i][c]);
    }
    K.rowval.push_back(N + c);
    K.nzval.push_back(-diff::kDerivativeRegularization);
    K.colptr.push_back(K.rowval.size());
  }
  sys.rhs.assign(2 * N, 0.0);
  for (std::size_t c = 0; c < N; ++c) sys.rhs[N + c] = g[c];
  return sys;
}

}  // namespace quorix::testing

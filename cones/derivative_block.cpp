// cones/derivative_block.cpp — sizes and the dense form of a projection-derivative block.
#include "cones/derivative_block.hpp"

#include <type_traits>

namespace quorix::cones {

// Zero, SocSparse, GenPowerSparse and PsdEigen blocks all report their `dim` field. A Diagonal
// block reports its diagonal's length, and a Dense block reports its `order`.
std::size_t block_order(const ConeDerivativeBlock& block) {
  return std::visit(
      [](const auto& b) -> std::size_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DiagonalBlock>) return b.diag.size();
        else if constexpr (std::is_same_v<B, DenseBlock>) return b.order;
        else return b.dim;
      },
      block);
}

std::size_t block_expansion_count(const ConeDerivativeBlock& block) {
  if (std::holds_alternative<SocSparseBlock>(block)) return 2;
  if (std::holds_alternative<GenPowerSparseBlock>(block)) return 3;
  // A PsdEigen block of order k = 3 with two side eigenvectors adds 3·3·2 = 18 indices.
  if (const auto* b = std::get_if<PsdEigenBlock>(&block)) return 3 * b->order * b->side.size();
  return 0;
}

DenseBlock to_dense(const ConeDerivativeBlock& block) {
  const std::size_t n = block_order(block);
  // The matrix starts as n×n zeros, so a ZeroBlock, which no branch below matches, comes back as
  // the zero matrix.
  DenseBlock out{std::vector<double>(n * n, 0.0), n};
  auto at = [&](std::size_t i, std::size_t j) -> double& { return out.values[i * n + j]; };
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DiagonalBlock>) {
          for (std::size_t i = 0; i < n; ++i) at(i, i) = b.diag[i];
        } else if constexpr (std::is_same_v<B, DenseBlock>) {
          out.values = b.values;
        } else if constexpr (std::is_same_v<B, SocSparseBlock>) {
          for (std::size_t i = 0; i < n; ++i) {
            // The diagonal is added after the rank-one terms of row i, so D(i, i) = c1·u_i² +
            // c2·v_i² + diag_i.
            for (std::size_t j = 0; j < n; ++j) at(i, j) = b.c1 * b.u[i] * b.u[j] + b.c2 * b.v[i] * b.v[j];
            at(i, i) += b.diag[i];
          }
        } else if constexpr (std::is_same_v<B, GenPowerSparseBlock>) {
          for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j)
              at(i, j) = b.left1[i] * b.right1[j] + b.left2[i] * b.right2[j] + b.sigma * b.w[i] * b.w[j];
            at(i, i) += b.diag[i];
          }
        } else if constexpr (std::is_same_v<B, PsdEigenBlock>) {
          // Column j: diag·e_j + Fᵀ·Γ·F·e_j.
          std::vector<double> unit(n, 0.0);
          // Entry (i, j) is (F·e_i)ᵀ·Γ·(F·e_j): column j applies F to the unit vector e_j and
          // weighs it by gamma, then each row i dots it with F·e_i.
          for (std::size_t j = 0; j < n; ++j) {
            unit[j] = 1.0;
            std::vector<double> y = psd_eigen_forward(b, unit);
            // The unit vector is reset before the inner loop reuses the same buffer, so each F·e_i
            // sees only its own 1.
            unit[j] = 0.0;
            for (std::size_t t = 0; t < y.size(); ++t) y[t] *= b.gamma[t];
            for (std::size_t i = 0; i < n; ++i) {
              unit[i] = 1.0;
              const std::vector<double> fi = psd_eigen_forward(b, unit);
              unit[i] = 0.0;
              double v = 0.0;
              for (std::size_t t = 0; t < y.size(); ++t) v += fi[t] * y[t];
              at(i, j) = v;
            }
            // The identity term goes in after the loop over i has written D(j, j).
            at(j, j) += b.diag;
          }
        }
      },
      block);
  return out;
}

std::vector<double> psd_eigen_forward(const PsdEigenBlock& b, std::span<const double> h) {
  constexpr double kInvSqrt2 = 0.7071067811865476;
  const std::size_t k = b.order, r = b.side.size();
  // G = H·Q_side with H = smat(h): an off-diagonal entry h(i, j) stands for H_ij = H_ji = h/√2.
  std::vector<double> G(k * r, 0.0);
  // `pos` walks svec(h) by columns of the upper triangle; for k = 2, 0 is (0,0), 1 is (0,1) and 2
  // is (1,1).
  std::size_t pos = 0;
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i <= j; ++i, ++pos) {
      const double v = h[pos];
      // Skipping zeros makes a unit-vector input from to_dense cost one entry's work.
      if (v == 0.0) continue;
      for (std::size_t c = 0; c < r; ++c) {
        // `q` is column side[c] of the column-major Q, that is, eigenvector q_side[c].
        const double* q = b.Q.data() + b.side[c] * k;
        if (i == j) {
          G[i + c * k] += v * q[i];
        } else {
          // An off-diagonal h feeds rows i and j of G, because H is symmetric.
          G[i + c * k] += kInvSqrt2 * v * q[j];
          G[j + c * k] += kInvSqrt2 * v * q[i];
        }
      }
    }
  }
  // The second step forms y = Qᵀ·G, so y(a, c) is q_a dotted with column c of G.
  std::vector<double> y(k * r, 0.0);
  for (std::size_t c = 0; c < r; ++c) {
    for (std::size_t a = 0; a < k; ++a) {
      double v = 0.0;
      for (std::size_t i = 0; i < k; ++i) v += b.Q[i + a * k] * G[i + c * k];
      y[a + c * k] = v;
    }
  }
  return y;
}

}  // namespace quorix::cones

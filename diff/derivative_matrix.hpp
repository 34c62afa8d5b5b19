// diff/derivative_matrix.hpp — the sparse symmetric system of the backward pass. A square matrix B
// collects, at the chosen primal-dual point, P, A, q, b, the homogeneous column and the cones'
// projection derivatives (low-rank blocks expanded by auxiliary indices); the system solved is the
// regularised augmented form K = [I, B; Bᵀ, −1e-8·I] of order 2N, whose solution (r, t) for the
// right-hand side [0; g] has r = B(BᵀB + 1e-8·I)⁻¹g, the regularised solution of Bᵀr = g.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::diff {

// Index layout of B (rows and columns alike), for n variables, m rows and L direct-x entries:
// x [0, n), z [n, n+m), s [n+m, n+2m), direct-x entries [n+2m, T) cone by cone, τ at T = n+2m+L,
// then 2 (SocSparse) or 3 (GenPowerSparse) auxiliary indices per slack block, then per direct-x block.
struct DerivativeLayout {
  std::size_t n = 0, m = 0, L = 0;
  std::size_t tau() const { return n + 2 * m + L; }
};

// The homogeneous column: col_x = −2·P̂x̂ − q̂, col_z = −b̂, and x̂ᵀP̂x̂.
struct EmbeddingColumn {
  std::vector<double> col_x;  // n
  std::vector<double> col_z;  // m
  double xPx = 0.0;
};

// The regularisation of the lower-right block of K.
inline constexpr double kDerivativeRegularization = 1e-8;

struct DerivativeSystem {
  linalg::CscMatrix K;       // 2N × 2N, upper triangle
  std::vector<double> rhs;   // 2N
};

// Assembles K and its right-hand side. cone_blocks: one per slack cone (in `cones` order, tiling the
// m rows); dir_cones with dir_blocks: one block per direct-x cone. g (length T + 1) lands at N
// (backward) or at 0 (the batch engine's pattern build). Every listing of an x position in the
// direct-x cones couples to its own entry; equal rows within a column are summed. The pattern
// depends only on the sizes, the patterns of P̂ and Â, the cone list and the blocks' kinds: no
// entry is dropped for being zero. Inconsistent inputs stop the call.
DerivativeSystem build_derivative_matrix(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                         std::span<const double> q, std::span<const double> b,
                                         std::span<const cones::SupportedConeT> cones,
                                         std::span<const cones::ConeDerivativeBlock> cone_blocks,
                                         std::span<const cones::SupportedXConeT> dir_cones,
                                         std::span<const cones::ConeDerivativeBlock> dir_blocks,
                                         const EmbeddingColumn& column, std::span<const double> g, bool backward);

}  // namespace quorix::diff

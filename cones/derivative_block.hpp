// cones/derivative_block.hpp — the Jacobian of one cone's projection in the compact form the
// backward pass expands into its derivative matrix: large second-order and generalised power cones
// stay diagonal plus low rank (a few auxiliary indices each), only small cones are dense.
// D(i, j) is the derivative of output i with respect to input j.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

namespace quorix::cones {

// D = 0 of order dim.
struct ZeroBlock {
  std::size_t dim = 0;
};
// D = Diag(diag).
struct DiagonalBlock {
  std::vector<double> diag;
};
// D(i, j) = values[i·order + j] (row by row).
struct DenseBlock {
  std::vector<double> values;
  std::size_t order = 0;
};
// D = Diag(diag) + c1·u·uᵀ + c2·v·vᵀ (two auxiliary indices in the derivative matrix).
struct SocSparseBlock {
  std::vector<double> diag, u, v;  // each of length dim
  std::size_t dim = 0;
  double c1 = 0.0;
  double c2 = 0.0;
};
// D = Diag(diag) + left1·right1ᵀ + left2·right2ᵀ + sigma·w·wᵀ (three auxiliary indices).
struct GenPowerSparseBlock {
  std::vector<double> diag, left1, right1, left2, right2, w;  // each of length dim
  std::size_t dim = 0;
  double sigma = 0.0;
};

// D = Diag(diag) + Σ_t coeff[t]·u_t·u_tᵀ, u_t = vectors[t·dim, (t+1)·dim) (one auxiliary index per term):
// a large PSD cone's Jacobian in its eigenbasis, where the terms of one side of the spectrum vanish.
struct LowRankBlock {
  std::vector<double> diag;     // dim
  std::vector<double> vectors;  // coeff.size() · dim, term by term
  std::vector<double> coeff;
  std::size_t dim = 0;
};

// Alternatives in the order Zero, Diagonal, Dense, SocSparse, GenPowerSparse, LowRank.
using ConeDerivativeBlock =
    std::variant<ZeroBlock, DiagonalBlock, DenseBlock, SocSparseBlock, GenPowerSparseBlock, LowRankBlock>;

// The block's order (rows of the cone it stands for).
std::size_t block_order(const ConeDerivativeBlock& block);
// Auxiliary indices the block adds to the derivative matrix: 2 (SocSparse), 3 (GenPowerSparse), one per
// term (LowRank), else 0.
std::size_t block_expansion_count(const ConeDerivativeBlock& block);
// The matrix D of any block as a Dense block of the same order.
DenseBlock to_dense(const ConeDerivativeBlock& block);

// The smoothing floor of the smoothed blocks when μ is not positive: 2⁻⁵².
inline constexpr double kSmoothingFloor = 2.220446049250313e-16;
// The text of a smoothed derivative asked of a kind that has none.
inline constexpr const char* kSmoothedNotImplemented =
    "Smoothed differentiation not yet implemented for _. Use diff_method='exact'.";

}  // namespace quorix::cones

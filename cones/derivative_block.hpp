// cones/derivative_block.hpp — the Jacobian of one cone's projection in the compact form the
// backward pass expands into its derivative matrix: large second-order and generalised power cones
// stay diagonal plus low rank (a few auxiliary indices each), only small cones are dense.
// D(i, j) is the derivative of output i with respect to input j.
#pragma once

#include <cstddef>
#include <span>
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

// A PSD cone's Jacobian D = diag·I + Fᵀ·Γ·F of order k(k+1)/2, kept in the eigenbasis of the k × k
// point: F maps h = svec(H) to y(a, c) = q_aᵀ·H·q_c over every eigenvector a and the r eigenvectors c
// of `side`, in two sparse steps (G = H·Q_side, then y = Qᵀ·G), and Γ weighs each y. In the derivative
// matrix it takes 3·k·r auxiliary indices with O(k²·r) entries instead of (k(k+1)/2)² (diff/derivative_matrix).
struct PsdEigenBlock {
  std::size_t order = 0;            // k
  std::size_t dim = 0;              // k(k+1)/2
  double diag = 0.0;
  std::vector<double> Q;            // k × k eigenvectors, column-major: Q[i + a·k] = q_a(i)
  std::vector<std::size_t> side;    // r eigenvector indices
  std::vector<double> gamma;        // k × r: gamma[a + c·k] weighs y(a, side[c])
};

// Alternatives in the order Zero, Diagonal, Dense, SocSparse, GenPowerSparse, PsdEigen.
using ConeDerivativeBlock =
    std::variant<ZeroBlock, DiagonalBlock, DenseBlock, SocSparseBlock, GenPowerSparseBlock, PsdEigenBlock>;

// The block's order (rows of the cone it stands for).
std::size_t block_order(const ConeDerivativeBlock& block);
// Auxiliary indices the block adds to the derivative matrix: 2 (SocSparse), 3 (GenPowerSparse), 3·k·r
// (PsdEigen), else 0.
std::size_t block_expansion_count(const ConeDerivativeBlock& block);
// The matrix D of any block as a Dense block of the same order.
DenseBlock to_dense(const ConeDerivativeBlock& block);
// F of a PsdEigen block applied to h (length dim): y(a, c) at [a + c·k], k·r entries.
std::vector<double> psd_eigen_forward(const PsdEigenBlock& b, std::span<const double> h);

// The smoothing floor of the smoothed blocks when μ is not positive: 2⁻⁵².
inline constexpr double kSmoothingFloor = 2.220446049250313e-16;
// The text of a smoothed derivative asked of a kind that has none.
inline constexpr const char* kSmoothedNotImplemented =
    "Smoothed differentiation not yet implemented for _. Use diff_method='exact'.";

}  // namespace quorix::cones

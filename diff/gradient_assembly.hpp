// diff/gradient_assembly.hpp — the small pieces of the backward pass around its linear system, in
// the solver's internal (equilibrated) scaling: the homogeneous column, the right-hand side built
// from the upstream gradients, and the gradients read back from the system's solution.
#pragma once

#include <span>
#include <vector>

#include "diff/derivative_matrix.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::diff {

// Gradients with respect to the stored values of P (upper triangle) and A, q and b. dP and dA
// have exactly the patterns of the matrices they differentiate; callers read their nzval.
struct ProblemGradients {
  linalg::CscMatrix dP;
  std::vector<double> dq;
  linalg::CscMatrix dA;
  std::vector<double> db;
};

// col_x = −2·P̂x̂ − q̂, col_z = −b̂, xPx = x̂ᵀP̂x̂ (P̂ the symmetric matrix of its upper triangle).
EmbeddingColumn build_embedding_column(const linalg::CscMatrix& P, std::span<const double> q,
                                       std::span<const double> b, std::span<const double> x);

// The right-hand side g (length T + 1 in the layout of derivative_matrix.hpp) of the upstream
// gradients dx, dz, ds, dz_x at the point (x, s, z, z_x); flat_indices lists the direct-x cones'
// positions of x in order (length L). A direct-x gradient also reaches the x row it constrains.
std::vector<double> assemble_backward_rhs(std::span<const double> dx, std::span<const double> dz,
                                          std::span<const double> ds, std::span<const double> dzx,
                                          std::span<const double> x, std::span<const double> s,
                                          std::span<const double> z, std::span<const double> zx,
                                          std::span<const std::size_t> flat_indices);

// The gradients from the system's solution w (its first half r: r_x, r_z and r_τ at T) at (x, z).
// Every stored P entry gets the gradient for perturbing the symmetric matrix: an off-diagonal
// entry of the upper triangle stands for itself and its mirror, so it gets both halves.
ProblemGradients assemble_gradients(std::span<const double> w, const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                    std::span<const double> x, std::span<const double> z, std::size_t L);

}  // namespace quorix::diff

// tests/cpp/support/dense_reference.hpp — dense oracles and generators for the sparse LDL tests:
// a dense LU solve that shares no code with the factorisations, residuals computed from the
// upper triangle entry by entry, seeded quasi-definite KKT matrices, and a cone's scaling block
// read column by column through its product kernel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cones/cone.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::testing {

using linalg::CscMatrix;

// Full symmetric n×n matrix (row-major) from an upper triangle; duplicated entries are summed.
std::vector<double> dense_from_upper(const CscMatrix& K);
// Solves A·x = b for a dense row-major n×n A by LU with partial pivoting.
std::vector<double> dense_lu_solve(std::vector<double> A, std::vector<double> b);
// Dense LDLᵀ without pivoting (in the given order); returns D. Used to compare pivots.
std::vector<double> dense_ldl_pivots(std::vector<double> A, std::uint64_t n);

// y = K·x for symmetric K given by its upper triangle (entries below the diagonal rejected).
std::vector<double> sym_upper_mul(const CscMatrix& K, std::span<const double> x);
// Induced infinity norm of the symmetric matrix whose upper triangle is K.
double sym_upper_norm_inf(const CscMatrix& K);
double norm_inf(std::span<const double> v);
// ‖Kx − b‖∞ / (‖K‖∞‖x‖∞ + ‖b‖∞), the backward-error style residual the LDL tests bound.
double relative_residual(const CscMatrix& K, std::span<const double> x, std::span<const double> b);

struct KktCase {
  CscMatrix K;                     // upper triangle of [P + δI, Aᵀ; A, −δI]
  std::vector<std::int8_t> signs;  // +1 for the first nx rows, −1 for the rest
  std::uint64_t nx = 0;
  std::uint64_t nz = 0;
};

// Random sparse quasi-definite KKT: P symmetric positive semidefinite-ish with the given density,
// A nz×nx with the given density (at least one entry per row when nx > 0), seeded.
KktCase random_kkt(std::uint64_t nx, std::uint64_t nz, double density, double delta, std::uint64_t seed);
// Structured cases: P tridiagonal (a 1-D Laplacian) with A the first-difference operator.
KktCase laplacian_kkt(std::uint64_t nx, double delta);
// An arrow: P diagonal and one dense row in A, which the ordering should push last.
KktCase arrow_kkt(std::uint64_t nx, double delta);

std::vector<double> random_vector(std::uint64_t n, std::uint64_t seed);
// svec(Q·diag(λ)·Qᵀ) (upper triangle column by column, off-diagonal entries ×√2) with Q a seeded
// random orthogonal matrix (Gram–Schmidt of Gaussian columns): one seed, one Q, whatever λ.
std::vector<double> svec_with_eigenvalues(std::span<const double> lambda, std::uint64_t seed);

// The cone's H as a dense matrix (rows of columns H·eⱼ from mul_H), whatever its stored form.
std::vector<std::vector<double>> dense_scaling_block(const cones::Cone& c);

}  // namespace quorix::testing

// cones/psd_triangle.hpp — the positive-semidefinite cone on packed triangles: n(n+1)/2 rows hold
// svec(X) of a symmetric n×n matrix X (upper triangle by columns, off-diagonals times √2, so that
// dot products are trace products). Self-dual and symmetric; scaled with the Nesterov–Todd
// matrices R and R⁻¹: Rᵀ·Z·R = R⁻¹·S·R⁻ᵀ = Λ (diagonal), W = R, and the KKT block
// H = (R·Rᵀ) ⊗ₛ (R·Rᵀ) is a dense packed triangle of order n(n+1)/2.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "cones/cone_spec.hpp"
#include "cones/kernel_types.hpp"
#include "core/boxed.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"

namespace quorix::cones {

using linalg::DenseMatrix;

// All matrices n×n, zero at construction.
struct PsdConeData {
  DenseMatrix chol_s;              // lower Cholesky factor of mat(s) (strictly upper part stays 0)
  DenseMatrix chol_z;              // lower Cholesky factor of mat(z)
  linalg::SvdWorkspace svd;        // of chol_zᵀ·chol_s: U, σ, Vᵀ
  std::vector<double> lambda;      // the scaled point Λ = σ, length n
  std::vector<double> lambda_isqrt;  // 1/sqrt(λ_i)
  DenseMatrix R;                   // scaling: Rᵀ·mat(z)·R = Λ
  DenseMatrix Rinv;                // R⁻¹: R⁻¹·mat(s)·R⁻ᵀ = Λ
  // R·Rᵀ, full symmetric. The packed block H = Hs ⊗ₛ Hs is formed from it when written into the
  // KKT values, so that no matrix of order n(n+1)/2 is kept here.
  DenseMatrix Hs;
  // Scratch of the kernels, also of those that leave the scaling unchanged.
  mutable linalg::SymEigWorkspace eig;  // eigenvalues of step-length and margin matrices
  mutable DenseMatrix work1, work2, work3;
  mutable std::vector<double> workvec;  // length n(n+1)/2
};

struct PsdTriangleCone {
  static constexpr ConeKind kKind = ConeKind::PSDTriangle;
  Boxed<PsdConeData> data;
  std::size_t n = 0;      // matrix order
  std::size_t numel = 0;  // n(n+1)/2
};

PsdTriangleCone new_psd_triangle_cone(std::size_t n);
inline PsdTriangleCone new_cone_state(const PSDTriangleConeT& spec) { return new_psd_triangle_cone(spec.n); }

std::size_t numel(const PsdTriangleCone& k);
std::size_t degree(const PsdTriangleCone& k);      // n
std::size_t block_size(const PsdTriangleCone& k);  // numel(numel+1)/2
HBlockShape h_block_shape(const PsdTriangleCone& k);  // PackedTriangle
bool equalizes_by_mean(const PsdTriangleCone& k);     // true

// Nesterov–Todd scaling from (s, z); false when either matrix is not positive definite or the
// SVD of the factor product fails (the iteration then ends in a status). The direct-x form
// exchanges the roles: the z_x slice stands for s and the gathered x for z.
bool update_scaling(PsdTriangleCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);
bool update_scaling_x(PsdTriangleCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);
void set_identity_scaling(PsdTriangleCone& k);  // R = R⁻¹ = Hs = I; λ untouched
void unit_initial_point(const PsdTriangleCone& k, std::span<double> s, std::span<double> z);  // svec(I)
// (smallest eigenvalue of mat(x), Σ of its positive eigenvalues); a failed eigen-decomposition
// gives a NaN margin, which the shift ignores and the next scaling update rejects.
Margins cone_margins(const PsdTriangleCone& k, std::span<const double> x);
void add_scaled_unit(const PsdTriangleCone& k, std::span<double> x, double alpha, ConeSide side);  // x += α·svec(I)
void fill_H_block(const PsdTriangleCone& k, std::span<double> out);  // upper triangle of H by columns
void mul_H(const PsdTriangleCone& k, std::span<double> y, std::span<const double> x, std::span<double> work);
void step_s_offset(const PsdTriangleCone& k, std::span<double> out, std::span<const double> ds,
                   std::span<double> work, std::span<const double> z);
void affine_ds(const PsdTriangleCone& k, std::span<double> out, std::span<const double> s);  // svec(Λ²)
// out = svec(½(B·A + A·B)) − σμ·svec(I) with A = Rᵀ·mat(dz)·R, B = R⁻¹·mat(ds)·R⁻ᵀ; dz and ds
// are overwritten with svec(A) and svec(B).
void combined_ds_shift(const PsdTriangleCone& k, std::span<double> out, std::span<double> dz,
                       std::span<double> ds, double sigma_mu);
StepPair step_length(const PsdTriangleCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);
// −log det mat(s + α ds) − log det mat(z + α dz); +inf outside the cone.
double barrier_along_step(const PsdTriangleCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);

// The kernels behind the table above.
bool psd_update_scaling(PsdConeData& d, std::span<const double> s, std::span<const double> z);
// Largest steps keeping z + α dz and s + α ds positive semidefinite, each capped at alpha_max.
StepPair psd_step_length(const PsdConeData& d, std::span<const double> dz, std::span<const double> ds,
                         double alpha_max);
// min(alpha_max, −1/γ) for γ the smallest eigenvalue of Λ^-½·mat(dir)·Λ^-½ when γ < 0, else
// alpha_max; 0 when the eigen-decomposition fails (no step is trusted through it).
double psd_min_eigenvalue(const PsdConeData& d, std::span<const double> dir, double alpha_max);
// log det mat(p + α q); −inf when that matrix is not positive definite, 0 for order 0.
double psd_logdet_along_step(const PsdConeData& d, std::span<const double> p, std::span<const double> q,
                             double alpha);
// y = H·x = svec(Hs·mat(x)·Hs).
void psd_mul_H(const PsdConeData& d, std::span<double> y, std::span<const double> x);
// out = svec(R·X·Rᵀ) with X solving Λ·X + X·Λ = 2·mat(ds).
void psd_step_s_offset(const PsdConeData& d, std::span<double> out, std::span<const double> ds);
void psd_correction_product(const PsdConeData& d, std::span<double> out, std::span<double> a, std::span<double> b,
                            double sigma_mu);

}  // namespace quorix::cones

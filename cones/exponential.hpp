// cones/exponential.hpp — the exponential cone: closure of {x : x1 > 0, x1·exp(x0/x1) ≤ x2}, three
// rows, barrier degree 3. Its dual is {z : z0 < 0, z2 > 0, z1 − z0 − z0·log(−z2/z0) ≥ 0}. Not
// self-scaled: the scaling comes from the dual barrier at z and the primal gradient at s (see
// cones/detail/three_dim.hpp), and steps are found by backtracking on the interior tests.
#pragma once

#include <cstddef>
#include <span>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"
#include "cones/detail/three_dim.hpp"
#include "cones/kernel_types.hpp"

namespace quorix::cones {

// Dual barrier f*(z) = −log ψ − log(−z0) − log z2, ψ = z1 − z0 − z0·log(−z2/z0).
// Primal barrier (direct-x only) f(x) = −log ψp − log x1 − log x2, ψp = x1·log(x2/x1) − x0.
struct ExponentialCone : ThreeDimState {
  static constexpr ConeKind kKind = ConeKind::Exponential;
};

inline ExponentialCone new_cone_state(const ExponentialConeT&) { return ExponentialCone{}; }

std::size_t numel(const ExponentialCone& k);        // 3
std::size_t degree(const ExponentialCone& k);       // 3
std::size_t block_size(const ExponentialCone& k);   // 6 (packed 3×3)
HBlockShape h_block_shape(const ExponentialCone& k);
bool equalizes_by_mean(const ExponentialCone& k);   // true

// PrimalDual: the primal-dual scaling (falls back to μ̃·∇²f*(z)); Dual: μ·∇²f*(z). Never fails.
bool update_scaling(ExponentialCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);
// Direct-x: false unless x is inside the primal cone and z_x inside the dual one. PrimalDual: the
// inverse of the primal-dual scaling with x as s and z_x as z (falls back to the next); Dual:
// H = μ·∇²f(x).
bool update_scaling_x(ExponentialCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);
// The next three stop the call: nonsymmetric problems start from the central point instead.
void set_identity_scaling(ExponentialCone& k);
Margins cone_margins(const ExponentialCone& k, std::span<const double> x);
void add_scaled_unit(const ExponentialCone& k, std::span<double> x, double alpha, ConeSide side);
// s = z = (−1.051383945322714, 0.55640961946937, 1.258967884768947), the central point.
void unit_initial_point(const ExponentialCone& k, std::span<double> s, std::span<double> z);
void fill_H_block(const ExponentialCone& k, std::span<double> out);  // the six packed entries of Hs
void mul_H(const ExponentialCone& k, std::span<double> y, std::span<const double> x, std::span<double> work);
void step_s_offset(const ExponentialCone& k, std::span<double> out, std::span<const double> ds,
                   std::span<double> work, std::span<const double> z);  // out = ds
void affine_ds(const ExponentialCone& k, std::span<double> out, std::span<const double> s);  // out = s
// σμ·grad_dual − η, η the third-order correction at the saved z (dz and ds are left unchanged).
void combined_ds_shift(const ExponentialCone& k, std::span<double> out, std::span<double> dz,
                       std::span<double> ds, double sigma_mu);
// Direct-x: σμ·grad_primal − η(dx) at the saved x, or after a primal-dual update σμ·g̃ − Hs·η*
// (η* the slack rows' correction with dx as ds and dz_x as dz).
void combined_ds_shift_x(const ExponentialCone& k, std::span<double> out, std::span<double> dx,
                      std::span<double> dz_x, double sigma_mu);
// Backtracking on the interior tests from alpha_max; a search below the floor gives 0.
StepPair step_length(const ExponentialCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);
// Dual-barrier part at z + α dz plus the conjugate-barrier part at s + α ds (through wright_omega).
double barrier_along_step(const ExponentialCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);

// ---- Kernels ----
// H_dual = ∇²f*(z) and grad_dual = ∇f*(z) from z[0..3].
void exp_dual_barrier_terms(ExponentialCone& k, std::span<const double> z);
// H_primal = ∇²f(x) and grad_primal = ∇f(x) from x[0..3].
void exp_primal_barrier_terms(ExponentialCone& k, std::span<const double> x);
// uᵀ∇²f*(z)⁻¹u from z in closed form, accurate where z lies next to its boundary; NaN outside K*.
double exp_dual_inverse_quadratic(const Vec3& z, const Vec3& u);
// uᵀ∇²f(x)⁻¹u of the primal barrier likewise, accurate next to the boundary; NaN outside K.
double exp_primal_inverse_quadratic(const Vec3& x, const Vec3& u);
// g̃ with ∇f*(−g̃) = −s for s inside the primal cone (⟨g̃, s⟩ = −3).
Vec3 exp_primal_gradient(std::span<const double> s);
// w with w + log w = x, for x ≥ 0 (two high-order corrections of a series start); 1.0 for x < 0.
double wright_omega(double x);
// Strict interior tests (log of a non-positive argument counts as −∞).
bool exp_is_primal_interior(const Vec3& y);
bool exp_is_dual_interior(const Vec3& y);
// ∇³f*(z)[u, v] and ∇³f(x)[d, d]; zeros where the point is too close to the boundary (|z0|, |z2|,
// |ψ| below 2⁻²⁶; |x1|, |x2|, |ψp| below 2⁻²⁶) for the correction to be trusted.
Vec3 exp_dual_third(const Vec3& z, const Vec3& u, const Vec3& v);
Vec3 exp_primal_third(const Vec3& x, const Vec3& d);

// ---- Projection derivative (cones/exponential_projection.cpp) ----
// Euclidean projection of p onto the exponential cone: the point itself, 0, the face
// {x ≤ 0, y = 0, z ≥ 0}, or the boundary point found by a bracketed root search.
Vec3 exp_projection(const Vec3& p);
// Jacobian at v of the projection onto the dual cone, I − J with J the Jacobian of the projection
// of −v onto the cone itself; a Dense block of order 3.
ConeDerivativeBlock projection_derivative_exact(const ExponentialConeT& spec, std::span<const double> v);

}  // namespace quorix::cones

// cones/power.hpp — the power cone with exponent α ∈ (0, 1): {x : x0, x1 ≥ 0, x0^α·x1^(1−α) ≥ |x2|},
// three rows, barrier degree 3. Its dual is {z : z0, z1 ≥ 0, (z0/α)^α·(z1/(1−α))^(1−α) ≥ |z2|}.
// Scaled like the exponential cone (cones/detail/three_dim.hpp); the primal gradient at s comes
// from a one-dimensional Newton solve instead of a closed form.
#pragma once

#include <cstddef>
#include <span>

#include "cones/cone_spec.hpp"
#include "cones/derivative_block.hpp"
#include "cones/detail/three_dim.hpp"
#include "cones/kernel_types.hpp"

namespace quorix::cones {

// Dual barrier f*(z) = −log(φ − z2²) − (1−α)·log z0 − α·log z1, φ = (z0/α)^(2α)·(z1/(1−α))^(2−2α).
// Primal barrier (direct-x only) f(x) = −log(φp − x2²) − (1−α)·log x0 − α·log x1, φp = x0^(2α)·x1^(2−2α).
struct PowerCone : ThreeDimState {
  static constexpr ConeKind kKind = ConeKind::Power;
  double alpha = 0.5;  // in (0, 1); validated before the cone is built
};

inline PowerCone new_cone_state(const PowerConeT& spec) {
  PowerCone k;
  k.alpha = spec.alpha;
  return k;
}

std::size_t numel(const PowerCone& k);        // 3
std::size_t degree(const PowerCone& k);       // 3
std::size_t block_size(const PowerCone& k);   // 6 (packed 3×3)
HBlockShape h_block_shape(const PowerCone& k);
bool equalizes_by_mean(const PowerCone& k);   // true

// As for the exponential cone (PrimalDual with fall-back, or μ·∇²f*(z)); never fails.
bool update_scaling(PowerCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy);
// Direct-x: false unless x is inside the primal cone and z_x inside the dual one; H = μ·∇²f(x).
bool update_scaling_x(PowerCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy);
// The next three stop the call: nonsymmetric problems start from the central point instead.
void set_identity_scaling(PowerCone& k);
Margins cone_margins(const PowerCone& k, std::span<const double> x);
void add_scaled_unit(const PowerCone& k, std::span<double> x, double alpha, ConeSide side);
// s = z = (sqrt(1 + α), sqrt(2 − α), 0).
void unit_initial_point(const PowerCone& k, std::span<double> s, std::span<double> z);
void fill_H_block(const PowerCone& k, std::span<double> out);  // the six packed entries of Hs
void mul_H(const PowerCone& k, std::span<double> y, std::span<const double> x, std::span<double> work);
void step_s_offset(const PowerCone& k, std::span<double> out, std::span<const double> ds, std::span<double> work,
                   std::span<const double> z);  // out = ds
void affine_ds(const PowerCone& k, std::span<double> out, std::span<const double> s);  // out = s
// σμ·grad_dual − η, η the third-order correction at the saved z (dz and ds are left unchanged).
void combined_ds_shift(const PowerCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu);
// Direct-x: σμ·grad_primal − η(dx) at the saved x (dz_x unused).
void combined_ds_shift_x(const PowerCone& k, std::span<double> out, std::span<double> dx, std::span<double> dz_x,
                      double sigma_mu);
StepPair step_length(const PowerCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings);
// Dual-barrier part at z + α dz plus the conjugate-barrier part at s + α ds.
double barrier_along_step(const PowerCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha);

// ---- Kernels ----
// H_dual = ∇²f*(z) and grad_dual = ∇f*(z) from z[0..3] and the cone's α.
void pow_dual_barrier_terms(PowerCone& k, std::span<const double> z);
// H_primal = ∇²f(x) and grad_primal = ∇f(x) from x[0..3].
void pow_primal_barrier_terms(PowerCone& k, std::span<const double> x);
// out = g̃ with ∇f*(−g̃) = −s for s inside the primal cone: a safeguarded Newton solve for the
// third entry, converged for every α. Returns out[1].
double pow_conjugate_gradient(std::span<double> out, std::span<const double> s, double alpha);
bool pow_is_primal_interior(double alpha, const Vec3& y);
bool pow_is_dual_interior(double alpha, const Vec3& y);
// ∇³f*(z)[u, v] and ∇³f(x)[d, d]; the primal one is zero where |x0|, |x1| or |φp − x2²| is
// below 2⁻²⁶.
Vec3 pow_dual_third(double alpha, const Vec3& z, const Vec3& u, const Vec3& v);
Vec3 pow_primal_third(double alpha, const Vec3& x, const Vec3& d);

// ---- Projection derivative (cones/power_projection.cpp) ----
// Euclidean projection of p onto the power cone with exponent α.
Vec3 pow_projection(double alpha, const Vec3& p);
// Jacobian at v of the projection onto the dual cone, I − J with J the Jacobian of the projection
// of −v onto the cone itself; a Dense block of order 3.
ConeDerivativeBlock projection_derivative_exact(const PowerConeT& spec, std::span<const double> v);

}  // namespace quorix::cones

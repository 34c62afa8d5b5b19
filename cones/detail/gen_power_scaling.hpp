// cones/detail/gen_power_scaling.hpp — pieces shared by the generalised power cone's kernels
// (gen_power.cpp) and its primal-dual scaling (gen_power_scaling.cpp).
#pragma once

#include <cmath>
#include <span>

#include "cones/gen_power.hpp"
#include "linalg/vector_ops.hpp"

namespace quorix::cones::detail {

inline constexpr double kEps = 2.220446049250313e-16;    // 2^-52
inline constexpr double kTheta = 1.4901161193847656e-8;  // 2^-26

inline double norm2(std::span<const double> v) { return std::sqrt(linalg::dot(v, v)); }
inline void scale(std::span<double> v, double factor) {
  for (double& x : v) x *= factor;
}

// y += Σ σ_k c_k (w_kᵀx) w_k over the terms with c_k ≠ 0.
void add_correction(const GenPowerCorrection& corr, std::span<double> y, std::span<const double> x);
// Zero vectors and coefficients, signs +1, inactive.
void clear_correction(GenPowerCorrection& corr);
// y = H*·x: μ times the Hessian of the last barrier terms (no correction).
void hessian_product(const GenPowerCone& k, double mu, std::span<double> y, std::span<const double> x);

// The scaling exact on z ↦ s and δz ↦ δs (δs = s + μ̃g, δz = z + μ̃g̃, μ̃ = ⟨s,z⟩/degree) and equal to
// H* on the rest, in the cone's form: dense_H (dense) or the correction (low rank). g is the
// gradient at z of the barrier whose factors are current, g̃ the other barrier's gradient at s.
// False when the point is degenerate or the result fails its secant checks; the caller then
// falls back to H* (for the low-rank form the correction is left untouched).
bool genpow_primal_dual_scaling(GenPowerCone& k, std::span<const double> s, std::span<const double> z,
                                std::span<const double> g, std::span<const double> gt, double mu);

}  // namespace quorix::cones::detail

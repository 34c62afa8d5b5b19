// cones/direct_x_correction.hpp — the combined-step shift of a direct-x exponential or power cone.
// Such a cone keeps x in the primal cone and scales with the primal barrier f at x, so its
// higher-order term comes from f's third derivative: η = μ⁴·½·∇³f(x)[d, d] with d = dx[indices],
// capped at half the largest |dᵢ|, and the shift is σμ·∇f(x) − η. The kinds' own kernels
// (combined_ds_shift_x) call these with their saved x, gradient and μ.
#pragma once

#include <array>
#include <span>

namespace quorix::cones {

// ∇³f(x)[d, d] of f(x) = −log(x₁·log(x₂/x₁) − x₀) − log x₁ − log x₂ (exponential cone).
std::array<double, 3> exp_primal_third_derivative(std::span<const double, 3> x, std::span<const double, 3> d);
// ∇³f(x)[d, d] of f(x) = −log(x₀^{2α}·x₁^{2(1−α)} − x₂²) − (1 − α)·log x₀ − α·log x₁ (power cone).
std::array<double, 3> pow_primal_third_derivative(std::span<const double, 3> x, std::span<const double, 3> d,
                                                  double alpha);

// out = σμ·grad − η for the saved point x (3 entries each). η is dropped (0) when x is too close to
// where the barrier's closed form breaks down (an entry or the barrier's argument below 2⁻²⁶).
void exp_direct_x_shift(std::span<double> out, std::span<const double> x, std::span<const double> grad,
                        double mu, std::span<const double> d, double sigma_mu);
void pow_direct_x_shift(std::span<double> out, std::span<const double> x, std::span<const double> grad,
                        double mu, double alpha, std::span<const double> d, double sigma_mu);

}  // namespace quorix::cones

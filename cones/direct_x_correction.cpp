// cones/direct_x_correction.cpp — third derivatives of the exponential and power primal barriers
// and the capped higher-order shift of their direct-x cones.
//
// Both barriers have the form f = −log ψ − Σ cᵢ log xᵢ. With ψ' = ∇ψ·d and ψ'' = dᵀ∇²ψ d, the
// directional second derivative is dᵀ∇²f d = −ψ''/ψ + ψ'²/ψ² + Σ cᵢ dᵢ²/xᵢ², and its gradient in x
// (d held fixed) is the contraction ∇³f[d, d]:
//   −∇³ψ[d, d]/ψ + ψ''·∇ψ/ψ² + 2ψ'·∇²ψ d/ψ² − 2ψ'²·∇ψ/ψ³ − Σ 2cᵢ dᵢ²/xᵢ³ eᵢ.
#include "cones/direct_x_correction.hpp"

#include <algorithm>
#include <cmath>

#include "core/panic.hpp"

namespace quorix::cones {

namespace {

using V3 = std::array<double, 3>;

constexpr double kGuard = 1.4901161193847656e-08;  // 2⁻²⁶

// The contraction above from ψ and its derivatives along d.
V3 log_barrier_third(double psi, const V3& grad_psi, const V3& hess_psi_d, const V3& third_psi_dd, const V3& c,
                     std::span<const double, 3> x, std::span<const double, 3> d) {
  double dpsi = 0.0, ddpsi = 0.0;
  for (int i = 0; i < 3; ++i) {
    dpsi += grad_psi[i] * d[i];
    ddpsi += hess_psi_d[i] * d[i];
  }
  const double p2 = psi * psi;
  V3 t{};
  for (int i = 0; i < 3; ++i) {
    t[i] = -third_psi_dd[i] / psi + ddpsi * grad_psi[i] / p2 + 2.0 * dpsi * hess_psi_d[i] / p2 -
           2.0 * dpsi * dpsi * grad_psi[i] / (p2 * psi) - 2.0 * c[i] * d[i] * d[i] / (x[i] * x[i] * x[i]);
  }
  return t;
}

// out = σμ·grad − η with η capped at half the largest |dᵢ|.
void capped_shift(std::span<double> out, std::span<const double> grad, V3 eta, std::span<const double> d,
                  double sigma_mu) {
  double dmax = 0.0, emax = 0.0;
  for (int i = 0; i < 3; ++i) {
    dmax = std::fmax(dmax, std::fabs(d[i]));
    emax = std::fmax(emax, std::fabs(eta[i]));
  }
  const double cap = 0.5 * dmax;
  if (cap > 0.0 && emax > cap) {
    for (double& e : eta) e *= cap / emax;
  }
  for (std::size_t i = 0; i < 3; ++i) out[i] = sigma_mu * grad[i] - eta[i];
}

void check_three(std::span<double> out, std::span<const double> x, std::span<const double> grad,
                 std::span<const double> d) {
  check(out.size() == 3 && x.size() == 3 && grad.size() == 3 && d.size() == 3,
        "direct-x correction: slices of length 3");
}

}  // namespace

std::array<double, 3> exp_primal_third_derivative(std::span<const double, 3> x, std::span<const double, 3> d) {
  // ψ = x₁ log(x₂/x₁) − x₀.
  const double x1 = x[1], x2 = x[2];
  const double psi = x1 * std::log(x2 / x1) - x[0];
  const V3 grad{-1.0, std::log(x2 / x1) - 1.0, x1 / x2};
  const V3 hess_d{0.0, -d[1] / x1 + d[2] / x2, d[1] / x2 - x1 * d[2] / (x2 * x2)};
  const V3 third{0.0, d[1] * d[1] / (x1 * x1) - d[2] * d[2] / (x2 * x2),
                 -2.0 * d[1] * d[2] / (x2 * x2) + 2.0 * x1 * d[2] * d[2] / (x2 * x2 * x2)};
  return log_barrier_third(psi, grad, hess_d, third, V3{0.0, 1.0, 1.0}, x, d);
}

std::array<double, 3> pow_primal_third_derivative(std::span<const double, 3> x, std::span<const double, 3> d,
                                                  double alpha) {
  // ψ = φ − x₂² with the monomial φ = x₀^a₀ x₁^a₁, a = (2α, 2(1 − α)): its derivatives along d are
  // φ·L and φ·(L² − Q) with L = Σ aᵢdᵢ/xᵢ, Q = Σ aᵢdᵢ²/xᵢ².
  const double a[2] = {2.0 * alpha, 2.0 * (1.0 - alpha)};
  const double phi = std::exp(a[0] * std::log(x[0]) + a[1] * std::log(x[1]));
  const double psi = phi - x[2] * x[2];
  double L = 0.0, Q = 0.0;
  for (int i = 0; i < 2; ++i) {
    L += a[i] * d[i] / x[i];
    Q += a[i] * d[i] * d[i] / (x[i] * x[i]);
  }
  V3 grad{}, hess_d{}, third{};
  for (int i = 0; i < 2; ++i) {
    const double gi = a[i] * phi / x[i];
    grad[i] = gi;
    hess_d[i] = gi * L - phi * a[i] * d[i] / (x[i] * x[i]);
    third[i] = gi * (L * L - Q) + phi * (-2.0 * L * a[i] * d[i] / (x[i] * x[i]) +
                                         2.0 * a[i] * d[i] * d[i] / (x[i] * x[i] * x[i]));
  }
  grad[2] = -2.0 * x[2];
  hess_d[2] = -2.0 * d[2];
  third[2] = 0.0;
  return log_barrier_third(psi, grad, hess_d, third, V3{1.0 - alpha, alpha, 0.0}, x, d);
}

void exp_direct_x_shift(std::span<double> out, std::span<const double> x, std::span<const double> grad, double mu,
                        std::span<const double> d, double sigma_mu) {
  check_three(out, x, grad, d);
  V3 eta{};
  const bool usable = std::fabs(x[1]) >= kGuard && std::fabs(x[2]) >= kGuard &&
                      std::fabs(x[1] * std::log(x[2] / x[1]) - x[0]) >= kGuard;
  if (usable) {
    const V3 t = exp_primal_third_derivative(x.first<3>(), d.first<3>());
    const double mu4 = mu * mu * mu * mu;
    for (int i = 0; i < 3; ++i) eta[i] = mu4 * 0.5 * t[i];
  }
  capped_shift(out, grad, eta, d, sigma_mu);
}

void pow_direct_x_shift(std::span<double> out, std::span<const double> x, std::span<const double> grad, double mu,
                        double alpha, std::span<const double> d, double sigma_mu) {
  check_three(out, x, grad, d);
  V3 eta{};
  const bool usable =
      std::fabs(x[0]) >= kGuard && std::fabs(x[1]) >= kGuard &&
      std::fabs(std::exp(2.0 * alpha * std::log(x[0]) + 2.0 * (1.0 - alpha) * std::log(x[1])) - x[2] * x[2]) >= kGuard;
  if (usable) {
    const V3 t = pow_primal_third_derivative(x.first<3>(), d.first<3>(), alpha);
    const double mu4 = mu * mu * mu * mu;
    for (int i = 0; i < 3; ++i) eta[i] = mu4 * 0.5 * t[i];
  }
  capped_shift(out, grad, eta, d, sigma_mu);
}

}  // namespace quorix::cones

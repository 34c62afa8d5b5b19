// The direct-x higher-order term of the exponential and power cones: third derivatives of the
// primal barriers against central differences of the barrier itself, and the μ⁴ weight, the cap
// and the guards of the shift.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "cones/direct_x_correction.hpp"

namespace qc = quorix::cones;

namespace {

using V3 = std::array<double, 3>;
using F = std::function<long double(const std::array<long double, 3>&)>;

long double exp_barrier(const std::array<long double, 3>& x) {
  return -std::log(x[1] * std::log(x[2] / x[1]) - x[0]) - std::log(x[1]) - std::log(x[2]);
}

F pow_barrier(double alpha) {
  return [alpha](const std::array<long double, 3>& x) {
    const long double a = alpha;
    return -std::log(std::pow(x[0], 2 * a) * std::pow(x[1], 2 * (1 - a)) - x[2] * x[2]) - (1 - a) * std::log(x[0]) -
           a * std::log(x[1]);
  };
}

// ∂ᵢ (dᵀ∇²f d) by nested central differences in long double.
V3 third_by_differences(const F& f, const V3& x, const V3& d) {
  const long double h = 1e-4L, delta = 1e-4L;
  auto second = [&](std::array<long double, 3> y) {
    std::array<long double, 3> p = y, m = y;
    for (int i = 0; i < 3; ++i) {
      p[i] += h * d[i];
      m[i] -= h * d[i];
    }
    return (f(p) - 2 * f(y) + f(m)) / (h * h);
  };
  V3 out{};
  for (int i = 0; i < 3; ++i) {
    std::array<long double, 3> p = {x[0], x[1], x[2]}, m = p;
    p[i] += delta;
    m[i] -= delta;
    out[i] = static_cast<double>((second(p) - second(m)) / (2 * delta));
  }
  return out;
}

V3 random_dir(std::mt19937& g) {
  std::normal_distribution<double> nd(0.0, 1.0);
  return {nd(g), nd(g), nd(g)};
}

TEST(DirectXCorrection, ThirdDerivativesMatchDifferences) {
  std::mt19937 g(4);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  for (int trial = 0; trial < 20; ++trial) {
    const V3 d = random_dir(g);
    // Exponential primal interior: x₁, x₂ > 0 and x₀ < x₁ log(x₂/x₁).
    const double x1 = u(g), x2 = u(g);
    const V3 xe = {x1 * std::log(x2 / x1) - u(g), x1, x2};
    const V3 te = qc::exp_primal_third_derivative(xe, d);
    const V3 fe = third_by_differences(exp_barrier, xe, d);
    // Power primal interior: x₀, x₁ > 0 and x₂² < x₀^{2α} x₁^{2(1−α)}.
    const double alpha = 0.2 + 0.03 * trial;
    const double y0 = u(g), y1 = u(g);
    const V3 xp = {y0, y1, 0.8 * std::pow(y0, alpha) * std::pow(y1, 1 - alpha) * (trial % 2 ? 1 : -1)};
    const V3 tp = qc::pow_primal_third_derivative(xp, d, alpha);
    const V3 fp = third_by_differences(pow_barrier(alpha), xp, d);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(te[i], fe[i], 1e-5 * (1 + std::fabs(fe[i]))) << "exp trial " << trial << " entry " << i;
      EXPECT_NEAR(tp[i], fp[i], 1e-5 * (1 + std::fabs(fp[i]))) << "pow trial " << trial << " entry " << i;
    }
  }
}

TEST(DirectXCorrection, ShiftWeightsCapsAndGuards) {
  const V3 x = {0.5, 1.2, 0.3};  // power interior for α = 0.4: x₂² = 0.09 < x₀^0.8 x₁^1.2 ≈ 0.72
  const double alpha = 0.4;
  const V3 grad = {-1.0, -0.5, 0.25};
  std::vector<double> out(3);
  // Small d: η = μ⁴·½·∇³f[d, d], below the cap.
  const V3 d_small = {1e-2, -2e-2, 1e-2};
  const double mu = 0.7, sm = 0.05;
  qc::pow_direct_x_shift(out, x, grad, mu, alpha, d_small, sm);
  const V3 t = qc::pow_primal_third_derivative(x, d_small, alpha);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], sm * grad[i] - std::pow(mu, 4) * 0.5 * t[i], 1e-15);
  // Large d: η is scaled so that its largest entry is half the largest |dᵢ|.
  const V3 d_big = {3.0, -1.0, 2.0};
  qc::pow_direct_x_shift(out, x, grad, 1.0, alpha, d_big, sm);
  double emax = 0.0;
  for (int i = 0; i < 3; ++i) emax = std::fmax(emax, std::fabs(sm * grad[i] - out[i]));
  EXPECT_NEAR(emax, 1.5, 1e-12);
  // Guards: an entry below 2⁻²⁶ drops η, leaving σμ·grad.
  const V3 x_edge = {0.5, 1e-9, 0.9};
  qc::exp_direct_x_shift(out, x_edge, grad, 1.0, d_big, sm);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], sm * grad[i]);
}

}  // namespace

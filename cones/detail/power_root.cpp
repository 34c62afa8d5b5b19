// cones/detail/power_root.cpp — safeguarded Newton for the power-cone projection root.
#include "cones/detail/power_root.hpp"

#include <cmath>
#include <limits>

#include "core/panic.hpp"

namespace quorix::cones::detail {

void power_root_x(std::span<double> x, std::span<const double> u, std::span<const double> alpha, double r0,
                  double r, double floor) {
  check_eq(x.size(), u.size(), "power root: x length");
  check_eq(alpha.size(), u.size(), "power root: alpha length");
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double gain = 4.0 * alpha[i] * r * (r0 - r);
    const double root = std::sqrt(std::fmax(u[i] * u[i] + gain, 0.0));
    const double xi = u[i] >= 0.0 ? 0.5 * (u[i] + root) : (root - u[i] > 0.0 ? 0.5 * gain / (root - u[i]) : 0.0);
    x[i] = std::fmax(xi, floor);
  }
}

namespace {
double weighted_geometric_mean(std::span<const double> x, std::span<const double> alpha) {
  double log_sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) log_sum += alpha[i] * std::log(x[i]);
  return std::exp(log_sum);
}
}  // namespace

double power_root(std::span<double> x, std::span<const double> u, std::span<const double> alpha, double r0,
                  double floor) {
  // f(r) = Π x_i(r)^α_i − r is positive at 0 (every x_i ≥ floor) and negative at r₀ for a point
  // outside the cone, and decreasing in between.
  double lo = 0.0;
  double hi = r0;
  double r = 0.5 * r0;
  // Tolerances relative to the root: near a face of the cone the root can be many orders of
  // magnitude below r₀, and an absolute tolerance would stop far above it.
  constexpr double kRel = 4.0 * std::numeric_limits<double>::epsilon();
  for (int k = 0; k < 200; ++k) {
    power_root_x(x, u, alpha, r0, r, floor);
    const double phi = weighted_geometric_mean(x, alpha);
    const double f = phi - r;
    if (std::fabs(f) <= kRel * std::fmax(phi, r)) break;
    if (f > 0.0) {
      lo = r;
    } else {
      hi = r;
    }
    double slope = -1.0;
    for (std::size_t i = 0; i < u.size(); ++i) {
      const double den = 2.0 * x[i] - u[i];
      if (x[i] > floor) slope += phi * alpha[i] * (alpha[i] * (r0 - 2.0 * r) / (den + std::copysign(1e-8, den))) / x[i];
    }
    double next = r - f / slope;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    r = next;
    if (hi - lo <= kRel * hi) break;
  }
  power_root_x(x, u, alpha, r0, r, floor);
  return r;
}

}  // namespace quorix::cones::detail

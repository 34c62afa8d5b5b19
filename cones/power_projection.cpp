// cones/power_projection.cpp — the projection onto the power cone and the Jacobian of the
// projection onto its dual, for the exact backward pass.
//
// Off the easy regions the projection of p is (x₀(r), x₁(r), sign(p₂)·r), r the root of
// cones/detail/power_root.hpp with u = (p₀, p₁), exponents (α, 1 − α) and r₀ = |p₂|.
#include <array>
#include <cmath>

#include "cones/detail/power_root.hpp"
#include "cones/detail/unit_scale.hpp"
#include "cones/power.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

namespace {

// The floor of x_i(r) here: far below any size that matters, yet its reciprocal stays finite. A
// projection near a face x_i = 0 (x_i of 1e-12, say) must keep x_i's true size, since both the
// root and the Jacobian (through ∂r/∂p) depend on it.
constexpr double kPowFloor = 1e-200;

struct PowRoot {
  double r = 0.0;
  std::array<double, 2> x{};  // x_i(r), floored at kPowFloor
};

PowRoot pow_root(const Vec3& p, const std::array<double, 2>& a, double zeta) {
  PowRoot root;
  const std::array<double, 2> u{p[0], p[1]};
  root.r = detail::power_root(root.x, u, a, zeta, kPowFloor);
  return root;
}

bool in_power_cone(const Vec3& p, double alpha) {
  return p[0] >= 0.0 && p[1] >= 0.0 && std::pow(p[0], alpha) * std::pow(p[1], 1.0 - alpha) >= std::fabs(p[2]);
}
bool in_power_dual(const Vec3& p, double alpha) {
  return p[0] >= 0.0 && p[1] >= 0.0 &&
         std::pow(p[0] / alpha, alpha) * std::pow(p[1] / (1.0 - alpha), 1.0 - alpha) >= std::fabs(p[2]);
}

}  // namespace

Vec3 pow_projection(double alpha, const Vec3& p) {
  if (in_power_cone(p, alpha)) return p;
  if (in_power_dual({-p[0], -p[1], -p[2]}, alpha)) return {0.0, 0.0, 0.0};
  const double zeta = std::fabs(p[2]);
  if (zeta == 0.0) return {std::fmax(p[0], 0.0), std::fmax(p[1], 0.0), 0.0};
  const PowRoot root = pow_root(p, {alpha, 1.0 - alpha}, zeta);
  return {root.x[0], root.x[1], std::copysign(root.r, p[2])};
}

ConeDerivativeBlock projection_derivative_exact(const PowerConeT& spec, std::span<const double> v_in) {
  check(v_in.size() >= 3, "power cone derivative: slice shorter than 3");
  const double alpha = spec.alpha;
  const std::array<double, 2> a{alpha, 1.0 - alpha};
  const double unit = detail::unit_scale(v_in.subspan(0, 3));
  const Vec3 v{unit * v_in[0], unit * v_in[1], unit * v_in[2]};
  const double zeta = std::fabs(v[2]);
  const double sigma = std::isnan(v[2]) ? v[2] : (-v[2] >= 0.0 ? 1.0 : -1.0);
  DenseBlock out{std::vector<double>(9, 0.0), 3};
  // −v strictly inside the cone: the dual projection is 0 nearby.
  if (std::fmax(v[0], v[1]) < -1e-6 && std::pow(-v[0], alpha) * std::pow(-v[1], 1.0 - alpha) >= zeta + 1e-6) {
    return out;
  }
  // v strictly inside the dual cone: the identity.
  if (std::fmin(v[0], v[1]) > 1e-6 &&
      std::pow(v[0] / alpha, alpha) * std::pow(v[1] / (1.0 - alpha), 1.0 - alpha) >= zeta + 1e-6) {
    for (std::size_t i = 0; i < 3; ++i) out.values[4 * i] = 1.0;
    return out;
  }
  std::array<std::array<double, 3>, 3> J{};
  if (zeta <= 1e-8) {
    // On the plane p₂ = 0 the projection acts coordinatewise on (p₀, p₁); the third row follows
    // from which of the two bounds dominates.
    for (std::size_t i = 0; i < 2; ++i) {
      if (std::fabs(v[i]) > 1e-8) {
        J[i][i] = v[i] < 0.0 ? 1.0 : 0.0;
      } else {
        J[i][i] = 0.5;
      }
    }
    double j22 = 0.0;
    if (v[0] < 0.0 && v[1] > 0.0) {
      if (alpha > 0.5) j22 = 1.0;
      else if (alpha < 0.5) j22 = 0.0;
      else j22 = std::fabs(v[1]) > 1e-8 ? -v[0] / (2.0 * std::fabs(v[1]) - v[0]) : 1.0;
    } else if (v[0] > 0.0 && v[1] < 0.0) {
      if (alpha < 0.5) j22 = 1.0;
      else if (alpha > 0.5) j22 = 0.0;
      else j22 = std::fabs(v[0]) > 1e-8 ? -v[1] / (2.0 * std::fabs(v[0]) - v[1]) : 1.0;
    }
    J[2][2] = j22;
  } else {
    const Vec3 p{-v[0], -v[1], -v[2]};
    const PowRoot root = pow_root(p, a, zeta);
    const double r = root.r;
    std::array<double, 2> av{}, bv{}, cv{};
    double phi = -1.0;
    for (std::size_t i = 0; i < 2; ++i) {
      const double gain = 4.0 * a[i] * r * (zeta - r);
      const double s = std::sqrt(std::fmax(v[i] * v[i] + gain, 1e-8));
      // ∂x_i/∂p_i = ½ − v_i/(2s) = (s² − v_i²)/(2s(s + v_i)); the second form for v_i > 0, where
      // the first cancels (x_i near its face: the one that matters there).
      av[i] = v[i] > 0.0 ? std::fmax(gain, 1e-8 - v[i] * v[i]) / (2.0 * s * (s + v[i])) : 0.5 - v[i] / (2.0 * s);
      bv[i] = a[i] * r / s;            // ∂x_i/∂ζ at fixed r
      cv[i] = a[i] * (zeta - 2.0 * r) / s;  // ∂x_i/∂r
      phi += a[i] * r * cv[i] / root.x[i];
    }
    std::array<double, 2> g{};
    double g_zeta = 0.0;
    if (std::fabs(phi) > 1e-8) {
      for (std::size_t i = 0; i < 2; ++i) g[i] = -a[i] * r * av[i] / (root.x[i] * phi);
      g_zeta = -(a[0] * r * bv[0] / root.x[0] + a[1] * r * bv[1] / root.x[1]) / phi;
    }
    J = {{{av[0] + cv[0] * g[0], cv[0] * g[1], sigma * (bv[0] + cv[0] * g_zeta)},
          {cv[1] * g[0], av[1] + cv[1] * g[1], sigma * (bv[1] + cv[1] * g_zeta)},
          {sigma * g[0], sigma * g[1], g_zeta}}};
  }
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) out.values[3 * i + j] = (i == j ? 1.0 : 0.0) - J[i][j];
  }
  return out;
}

}  // namespace quorix::cones

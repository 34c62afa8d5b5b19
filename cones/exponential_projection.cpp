// cones/exponential_projection.cpp — the projection onto the exponential cone and the Jacobian of
// the projection onto its dual, for the exact backward pass.
#include <array>
#include <cmath>
#include <limits>

#include "cones/detail/unit_scale.hpp"
#include "cones/exponential.hpp"
#include "core/panic.hpp"

namespace quorix::cones {

namespace {

using Mat4 = std::array<std::array<double, 4>, 4>;

// Inverse by Gauss–Jordan elimination with partial pivoting. A pivot below 1e-12 in magnitude is
// replaced by ±1e-12, so a singular system still yields finite numbers.
Mat4 invert4(Mat4 a) {
  Mat4 inv{};
  for (std::size_t i = 0; i < 4; ++i) inv[i][i] = 1.0;
  for (std::size_t c = 0; c < 4; ++c) {
    std::size_t best = c;
    for (std::size_t r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[best][c])) best = r;
    }
    std::swap(a[c], a[best]);
    std::swap(inv[c], inv[best]);
    double pivot = a[c][c];
    if (std::fabs(pivot) < 1e-12) pivot = std::copysign(1e-12, pivot);
    for (std::size_t j = 0; j < 4; ++j) {
      a[c][j] /= pivot;
      inv[c][j] /= pivot;
    }
    for (std::size_t r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      if (f == 0.0) continue;
      for (std::size_t j = 0; j < 4; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

// For a multiplier ρ, the third coordinate t of the boundary point: t = q − v₂ for the root q of
// F(q) = 1 + v₁/ρ + q(q − v₂)/ρ² + ln(q/ρ), which increases on q > max(v₂, 0). No root there
// (F ≥ 0 at the lower end) means t = 0. Newton's method from max(v₂, 1e-6) keeps a sign bracket
// and bisects when a step leaves it: an unguarded step can jump below v₂ and lose a tiny but
// positive t. The Jacobian is evaluated at this point, so the root is found to rounding level.
double exp_t_of_rho(const Vec3& v, double rho) {
  const double r2 = rho * rho;
  auto F = [&](double q) { return 1.0 + v[1] / rho + q * (q - v[2]) / r2 + std::log(q / rho); };
  double lo = std::fmax(v[2], 0.0);
  if (v[2] > 0.0 && F(v[2]) >= 0.0) return 0.0;
  double hi = std::numeric_limits<double>::infinity();
  double q = std::fmax(v[2], 1e-6);
  if (!(q > lo)) q = lo + 1e-6;
  for (int k = 0; k < 200; ++k) {
    const double f = F(q);
    if (std::fabs(f) < 1e-14) break;
    if (f < 0.0) {
      lo = q;
    } else {
      hi = q;
    }
    double next = q - f / ((2.0 * q - v[2]) / r2 + 1.0 / q);
    if (!(next > lo && next < hi)) next = std::isinf(hi) ? 2.0 * q : 0.5 * (lo + hi);
    if (!std::isinf(hi) && hi - lo <= 4.0 * std::numeric_limits<double>::epsilon() * hi) break;
    q = next;
  }
  return q - v[2];
}

double exp_s_of_rho(const Vec3& v, double rho, double t) { return t * (v[2] + t) / rho; }

double exp_h_of_rho(const Vec3& v, double rho) {
  const double t = exp_t_of_rho(v, rho);
  const double s = exp_s_of_rho(v, rho, t);
  double h = -v[0] - rho;
  if (s > 1e-12) h += s * std::log(s / t);
  return h;
}

// The projection of −v, by the region v falls in (rules a–f of the derivative below).
Vec3 exp_projection_of_negative(const Vec3& v) {
  const Vec3 p{-v[0], -v[1], -v[2]};
  if (v[2] <= 0.0 && v[0] >= 0.0 && std::fabs(v[1]) <= 1e-8) return p;
  if (v[1] < 0.0 && v[2] - v[1] * std::exp(v[0] / v[1]) <= 1e-8) return p;
  if (std::fabs(v[0]) <= 1e-8 && v[1] >= 0.0 && v[2] >= 0.0) return {0.0, 0.0, 0.0};
  if (v[0] < 0.0 && -v[0] * std::exp(v[1] / v[0] - 1.0) - v[2] <= 1e-8) return {0.0, 0.0, 0.0};
  if (v[0] > 0.0 && v[1] > 0.0) return {-v[0], 0.0, std::fmax(-v[2], 0.0)};
  // Boundary point: bracket the multiplier ρ by doubling, then bisect down to rounding level.
  double lo = 0.0;
  double rho = 0.125;
  while (exp_h_of_rho(v, rho) > 0.0) {
    lo = rho;
    rho *= 2.0;
  }
  double hi = rho;
  for (int k = 0; k < 200; ++k) {
    rho = 0.5 * (lo + hi);
    if (exp_h_of_rho(v, rho) > 0.0) {
      lo = rho;
    } else {
      hi = rho;
    }
    if (hi - lo <= 4.0 * std::numeric_limits<double>::epsilon() * hi) break;
  }
  const double t = exp_t_of_rho(v, rho);
  return {-v[0] - rho, exp_s_of_rho(v, rho, t), t};
}

}  // namespace

Vec3 exp_projection(const Vec3& p) { return exp_projection_of_negative({-p[0], -p[1], -p[2]}); }

ConeDerivativeBlock projection_derivative_exact(const ExponentialConeT&, std::span<const double> v_in) {
  check(v_in.size() >= 3, "exponential cone derivative: slice shorter than 3");
  const double unit = detail::unit_scale(v_in.subspan(0, 3));
  const Vec3 v{unit * v_in[0], unit * v_in[1], unit * v_in[2]};
  DenseBlock out{std::vector<double>(9, 0.0), 3};
  auto set_identity = [&] {
    for (std::size_t i = 0; i < 3; ++i) out.values[4 * i] = 1.0;
  };
  // −v strictly inside the cone: the dual projection is constant (0) nearby.
  if (v[1] < -1e-6 && 1e-6 - v[1] * std::exp(v[0] / v[1]) < -v[2]) return out;
  // v strictly inside the dual cone: the dual projection is the identity nearby.
  if (v[0] < -1e-6 && 1e-6 - v[0] * std::exp(v[1] / v[0] - 1.0) < v[2]) {
    set_identity();
    return out;
  }
  // −v projects onto the face {x ≤ 0, y = 0, z ≥ 0}.
  if (v[0] > 1e-6 && v[1] > 1e-6) {
    out.values[4] = 1.0;
    out.values[8] = v[2] > 0.0 || std::isnan(v[2]) ? 1.0 : 0.0;
    return out;
  }
  const Vec3 proj = exp_projection_of_negative(v);
  // −v inside the cone, however close to the face y = 0 (where the margin test above cannot see it:
  // y·e^{x/y} underflows): the projection is −v itself nearby and the dual projection constant.
  if (proj[0] == -v[0] && proj[1] == -v[1] && proj[2] == -v[2] && proj[1] > 0.0 &&
      proj[1] * std::exp(proj[0] / proj[1]) < proj[2]) {
    return out;
  }
  if (proj[1] <= 1e-10) {
    // The projection sits on (or within rounding of) the face {x ≤ 0, y = 0, z ≥ 0}, where the
    // boundary's curvature is unresolvable: differentiate the face projection instead.
    out.values[0] = proj[0] < 0.0 ? 0.0 : 1.0;
    out.values[4] = 1.0;
    out.values[8] = proj[2] > 0.0 ? 0.0 : 1.0;
    return out;
  }
  const double x = proj[0];
  const double y = proj[1];
  const double lambda = proj[2] + v[2];  // the multiplier of the boundary constraint
  const double E = std::exp(x / y);
  // Implicit differentiation of (projection − p + λ∇g = 0, g = y·e^{x/y} − z = 0) in (x, y, z, λ).
  const Mat4 M{{{E, E * (y - x) / y, -1.0, 0.0},
                {1.0 + E * lambda / y, -E * x * lambda / (y * y), 0.0, E},
                {-E * x * lambda / (y * y), 1.0 + E * x * x * lambda / (y * y * y), 0.0, E * (1.0 - x / y)},
                {0.0, 0.0, 1.0, -1.0}}};
  const Mat4 inv = invert4(M);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) out.values[3 * i + j] = (i == j ? 1.0 : 0.0) - inv[i][j + 1];
  }
  return out;
}

}  // namespace quorix::cones

// cones/exponential.cpp — kernels of the exponential cone: its two barriers with their derivatives,
// the primal gradient through the Wright omega function, interior tests and barrier terms. The
// strategy logic shared with the power cone is in cones/detail/three_dim.hpp.
#include "cones/exponential.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/panic.hpp"

namespace quorix::cones {

using namespace nonsym3;

namespace {

// The kind's barrier mathematics, as the shared templates want it.
struct ExpKernels {
  static void dual_terms(ExponentialCone& k, std::span<const double> z) { exp_dual_barrier_terms(k, z); }
  static void primal_terms(ExponentialCone& k, std::span<const double> x) { exp_primal_barrier_terms(k, x); }
  static Vec3 primal_gradient(const ExponentialCone&, std::span<const double> s) { return exp_primal_gradient(s); }
  static bool is_primal_interior(const ExponentialCone&, const Vec3& y) { return exp_is_primal_interior(y); }
  static bool is_dual_interior(const ExponentialCone&, const Vec3& y) { return exp_is_dual_interior(y); }
  static Vec3 dual_third(const ExponentialCone&, const Vec3& z, const Vec3& u, const Vec3& v) {
    return exp_dual_third(z, u, v);
  }
  static Vec3 primal_third(const ExponentialCone&, const Vec3& x, const Vec3& d) { return exp_primal_third(x, d); }
  static constexpr InverseQuadratic dual_inverse_quadratic = exp_dual_inverse_quadratic;
  static constexpr InverseQuadratic primal_inverse_quadratic = exp_primal_inverse_quadratic;
};

// Stand-in for a dual part that cannot be evaluated safely: large, finite, and still summable.
constexpr double kHugeBarrier = 4.4942328371557893e307;  // the largest double / 4

}  // namespace

std::size_t numel(const ExponentialCone&) { return 3; }
std::size_t degree(const ExponentialCone&) { return 3; }
std::size_t block_size(const ExponentialCone&) { return 6; }
HBlockShape h_block_shape(const ExponentialCone&) { return HBlockShape::PackedTriangle; }
bool equalizes_by_mean(const ExponentialCone&) { return true; }

bool update_scaling(ExponentialCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy) {
  return nonsym3::update_scaling<ExpKernels>(k, s, z, mu, strategy);
}
bool update_scaling_x(ExponentialCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy) {
  return nonsym3::update_scaling_x<ExpKernels>(k, x, z_x, mu, strategy);
}

void set_identity_scaling(ExponentialCone&) { unreachable(); }
Margins cone_margins(const ExponentialCone&, std::span<const double>) { unreachable(); }
void add_scaled_unit(const ExponentialCone&, std::span<double>, double, ConeSide) { unreachable(); }

void unit_initial_point(const ExponentialCone&, std::span<double> s, std::span<double> z) {
  // The point where s = z = −∇f*(z): the centre of the cone for its own barrier.
  static constexpr Vec3 kCentre{-1.051383945322714, 0.55640961946937, 1.258967884768947};
  check_eq(s.size(), 3u, "exponential cone: s length");
  check_eq(z.size(), 3u, "exponential cone: z length");
  std::copy(kCentre.begin(), kCentre.end(), s.begin());
  std::copy(kCentre.begin(), kCentre.end(), z.begin());
}

void fill_H_block(const ExponentialCone& k, std::span<double> out) { nonsym3::fill_H_block(k, out); }

void mul_H(const ExponentialCone& k, std::span<double> y, std::span<const double> x, std::span<double>) {
  sym3_mul_vec(k.Hs, y, x);
}

void step_s_offset(const ExponentialCone&, std::span<double> out, std::span<const double> ds, std::span<double>,
                   std::span<const double>) {
  copy_block(out, ds);
}

void affine_ds(const ExponentialCone&, std::span<double> out, std::span<const double> s) { copy_block(out, s); }

void combined_ds_shift(const ExponentialCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  nonsym3::combined_ds_shift<ExpKernels>(k, out, dz, ds, sigma_mu);
}

void combined_ds_shift_x(const ExponentialCone& k, std::span<double> out, std::span<double> dx,
                         std::span<double> dz_x, double sigma_mu) {
  nonsym3::combined_x_shift<ExpKernels>(k, out, dx, dz_x, sigma_mu);
}

StepPair step_length(const ExponentialCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings) {
  return nonsym3::step_length<ExpKernels>(k, dz, ds, z, s, alpha_max, settings);
}

double barrier_along_step(const ExponentialCone&, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  check(z.size() >= 3 && s.size() >= 3 && dz.size() >= 3 && ds.size() >= 3, "exponential barrier: slice length");
  const Vec3 u{z[0] + alpha * dz[0], z[1] + alpha * dz[1], z[2] + alpha * dz[2]};
  const Vec3 v{s[0] + alpha * ds[0], s[1] + alpha * ds[1], s[2] + alpha * ds[2]};
  double dual = kHugeBarrier;
  if (!(std::fabs(u[0]) < kSqrtEps)) {
    const double r = log_minus(-u[2] / u[0]);
    if (std::isfinite(r)) dual = neg_log_plus(-u[0] * u[2]) - log_minus(u[1] - u[0] - u[0] * r);
  }
  // The conjugate of the dual barrier at v, in closed form through ω.
  const double omega = wright_omega(1.0 - v[0] / v[1] - log_minus(v[1] / v[2]));
  const double primal =
      neg_log_plus((omega - 1.0) * (omega - 1.0) / omega) - 2.0 * log_minus(v[1]) - log_minus(v[2]) - 3.0;
  return dual + primal;
}

void exp_dual_barrier_terms(ExponentialCone& k, std::span<const double> z) {
  const Vec3 y = first3(z);
  const double z0 = y[0], z1 = y[1], z2 = y[2];
  const double l = log_or_neg_inf(-z2 / z0);
  const double psi = z1 - z0 - z0 * l;
  const double p2 = psi * psi;
  k.grad_dual = {l / psi - 1.0 / z0, -1.0 / psi, (z0 / psi - 1.0) / z2};
  k.H_dual = {(z0 * z0 * l * l + p2 - z0 * psi) / (z0 * z0 * p2),
              -l / p2,
              1.0 / p2,
              (z1 - z0) / (z2 * p2),
              -z0 / (z2 * p2),
              (z0 * z0 + p2 - z0 * psi) / (z2 * z2 * p2)};
}

void exp_primal_barrier_terms(ExponentialCone& k, std::span<const double> x) {
  const Vec3 y = first3(x);
  const double x0 = y[0], x1 = y[1], x2 = y[2];
  const double lp = log_or_neg_inf(x2 / x1);
  const double psi = x1 * lp - x0;
  const double p2 = psi * psi;
  const double kk = lp - 1.0, rho = x1 / x2;
  k.grad_primal = {1.0 / psi, -1.0 / x1 - kk / psi, -1.0 / x2 - rho / psi};
  k.H_primal = {1.0 / p2,
                -kk / p2,
                1.0 / (x1 * x1) + kk * kk / p2 + 1.0 / (x1 * psi),
                -rho / p2,
                rho * kk / p2 - 1.0 / (x2 * psi),
                rho * rho / p2 + x1 / (x2 * x2 * psi) + 1.0 / (x2 * x2)};
}

double exp_dual_inverse_quadratic(const Vec3& z, const Vec3& u) {
  // ∇²f*(z) = a·aᵀ + B with a = ∇ψ/ψ, ∇ψ = (−ℓ, 1, −z0/z2), and B = c·cᵀ/(−z0·ψ) + diag(1/z0², 0, 1/z2²)
  // with c = (1, 0, −z0/z2), which has no z1 entry. The z1 row of H v = u gives aᵀv = u1·ψ; the
  // (z0, z2) rows then leave B's 2×2 block to solve with r = (u0 + ℓ·u1, u2 + u1·z0/z2), and
  // uᵀv = rᵀB⁻¹r + (u1·ψ)², written below as a sum of non-negative terms. Near the boundary H's
  // eigenvalues span 1 to 1/ψ², and a factorisation of the formed matrix loses the small ones.
  const double z0 = z[0], z1 = z[1], z2 = z[2];
  const double l = log_or_neg_inf(-z2 / z0);
  const double psi = z1 - z0 - z0 * l;
  if (!(z0 < 0.0 && z2 > 0.0 && psi > 0.0 && std::isfinite(l))) return std::numeric_limits<double>::quiet_NaN();
  const double r0 = u[0] + u[1] * l, r2 = u[2] + u[1] * z0 / z2;
  const double f = -z0 * psi;
  const double cross = z0 * r0 + z2 * r2;
  const double rbr = (z0 * z0 * cross * cross + f * (z0 * z0 * r0 * r0 + z2 * z2 * r2 * r2)) / (2.0 * z0 * z0 + f);
  return rbr + (u[1] * psi) * (u[1] * psi);
}

double exp_primal_inverse_quadratic(const Vec3& x, const Vec3& u) {
  // ∇²f(x) = a·aᵀ + B with a = ∇ψp/ψp, ∇ψp = (−1, ℓp − 1, x1/x2), and B = c·cᵀ/(x1·ψp) + diag(0, 1/x1², 1/x2²)
  // with c = (0, 1, −x1/x2), which has no x0 entry. The x0 row of H v = u gives aᵀv = −u0·ψp; the
  // (x1, x2) rows then leave B's 2×2 block to solve with r = (u1 + u0·(ℓp − 1), u2 + u0·x1/x2), and
  // uᵀv = rᵀB⁻¹r + (u0·ψp)², written below as a sum of non-negative terms.
  const double x0 = x[0], x1 = x[1], x2 = x[2];
  const double lp = log_or_neg_inf(x2 / x1);
  const double psi = x1 * lp - x0;
  if (!(x1 > 0.0 && x2 > 0.0 && psi > 0.0 && std::isfinite(lp))) return std::numeric_limits<double>::quiet_NaN();
  const double r1 = u[1] + u[0] * (lp - 1.0), r2 = u[2] + u[0] * x1 / x2;
  const double f = x1 * psi;
  const double cross = x1 * r1 + x2 * r2;
  const double rbr = (x1 * x1 * cross * cross + f * (x1 * x1 * r1 * r1 + x2 * x2 * r2 * r2)) / (2.0 * x1 * x1 + f);
  return rbr + (u[0] * psi) * (u[0] * psi);
}

Vec3 exp_primal_gradient(std::span<const double> s) {
  const Vec3 y = first3(s);
  const double s0 = y[0], s1 = y[1], s2 = y[2];
  const double a = 1.0 - s0 / s1 - log_or_neg_inf(s1 / s2);
  const double w = wright_omega(a);
  const double g0 = 1.0 / (s1 * (w - 1.0));
  return {g0, g0 + g0 * log_or_neg_inf(w * s1 / s2) - 1.0 / s1, w / (s2 * (1.0 - w))};
}

double wright_omega(double x) {
  if (x < 0.0) return 1.0;  // guard value: callers only pass arguments > 1
  double w;
  if (x < 4.141592653589793) {  // π + 1: a series around x = 1 (where w = 1)
    const double c = x - 1.0;
    const double c2 = c * c, c3 = c2 * c, c4 = c3 * c, c5 = c4 * c;
    w = 1.0 + c / 2.0 + c2 / 16.0 - c3 / 192.0 - c4 / 3072.0 + 0.00021158854166666667 * c5;
  } else {  // asymptotic expansion for large x
    const double l = std::log(x), x2 = x * x, x3 = x2 * x;
    w = x - l + l / x + (l / x2) * (l / 2.0 - 1.0) + (l / x3) * (l * l / 3.0 - 1.5 * l + 1.0);
  }
  // Two fourth-order (Fritsch–Shafer–Crowley) corrections; the second reuses an estimate of the
  // first one's residual instead of a new logarithm.
  const double r = x - w - log_or_neg_inf(w);
  const double e = (1.0 + w) * (1.0 + w + 2.0 * r / 3.0);
  const double w1 = w * (1.0 + (r / (1.0 + w)) * (e - r / 2.0) / (e - r));
  const double opw = 1.0 + w, opw2 = opw * opw;
  const double r1 = r * r * r * r * (2.0 * w1 * w1 - 8.0 * w1 - 1.0) / (72.0 * opw2 * opw2 * opw2);
  const double f = (1.0 + w1) * (1.0 + w1 + 2.0 * r1 / 3.0);
  return w1 * (1.0 + (r1 / (1.0 + w1)) * (f - r1 / 2.0) / (f - r1));
}

bool exp_is_primal_interior(const Vec3& y) {
  return y[2] > 0.0 && y[1] > 0.0 && y[0] < y[1] * log_or_neg_inf(y[2] / y[1]);
}

bool exp_is_dual_interior(const Vec3& y) {
  return y[2] > 0.0 && y[0] < 0.0 && y[1] - y[0] > y[0] * log_or_neg_inf(-y[2] / y[0]);
}

Vec3 exp_dual_third(const Vec3& z, const Vec3& u, const Vec3& v) {
  const double z0 = z[0], z1 = z[1], z2 = z[2];
  const double l = log_or_neg_inf(-z2 / z0);
  const double psi = z1 - z0 - z0 * l;
  if (!(std::fabs(z0) >= kSqrtEps && std::fabs(z2) >= kSqrtEps && std::fabs(psi) >= kSqrtEps)) return {};
  // ψ = z1 − z0 − z0·log(−z2/z0): ∇ψ = (−ℓ, 1, −z0/z2), and only the (0, 2) block is curved.
  const Vec3 g{-l, 1.0, -z0 / z2};
  const std::array<double, 9> h{1.0 / z0, 0.0, -1.0 / z2, 0.0, 0.0, 0.0, -1.0 / z2, 0.0, z0 / (z2 * z2)};
  const double iz0 = 1.0 / z0, iz2 = 1.0 / z2;
  const Vec3 t{-u[0] * v[0] * iz0 * iz0 + u[2] * v[2] * iz2 * iz2, 0.0,
               (u[0] * v[2] + u[2] * v[0]) * iz2 * iz2 - 2.0 * z0 * u[2] * v[2] * iz2 * iz2 * iz2};
  Vec3 out = neg_log_third(psi, g, h, t, u, v);
  add_neg_log_third(out, 0, 1.0, z0, u, v);
  add_neg_log_third(out, 2, 1.0, z2, u, v);
  return out;
}

Vec3 exp_primal_third(const Vec3& x, const Vec3& d) {
  const double x0 = x[0], x1 = x[1], x2 = x[2];
  const double lp = log_or_neg_inf(x2 / x1);
  const double psi = x1 * lp - x0;
  if (!(std::fabs(x1) >= kSqrtEps && std::fabs(x2) >= kSqrtEps && std::fabs(psi) >= kSqrtEps)) return {};
  // ψp = x1·log(x2/x1) − x0: ∇ψp = (−1, ℓp − 1, x1/x2), curved only in (x1, x2).
  const Vec3 g{-1.0, lp - 1.0, x1 / x2};
  const std::array<double, 9> h{0.0, 0.0, 0.0, 0.0, -1.0 / x1, 1.0 / x2, 0.0, 1.0 / x2, -x1 / (x2 * x2)};
  const double ix1 = 1.0 / x1, ix2 = 1.0 / x2;
  const Vec3 t{0.0, d[1] * d[1] * ix1 * ix1 - d[2] * d[2] * ix2 * ix2,
               -2.0 * d[1] * d[2] * ix2 * ix2 + 2.0 * x1 * d[2] * d[2] * ix2 * ix2 * ix2};
  Vec3 out = neg_log_third(psi, g, h, t, d, d);
  add_neg_log_third(out, 1, 1.0, x1, d, d);
  add_neg_log_third(out, 2, 1.0, x2, d, d);
  return out;
}

}  // namespace quorix::cones

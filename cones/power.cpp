// cones/power.cpp — kernels of the power cone: its two barriers with their derivatives, the
// conjugate gradient by a one-dimensional Newton solve, interior tests and barrier terms. The
// strategy logic shared with the exponential cone is in cones/detail/three_dim.hpp.
#include "cones/power.hpp"

#include <algorithm>
#include <cmath>

#include "core/panic.hpp"

namespace quorix::cones {

using namespace nonsym3;

namespace {

// Binds the power cone's barrier, gradient, interior and third-derivative kernels into the static
// interface that the nonsym3 templates call. Both inverse-quadratic hooks are null for this cone.
struct PowKernels {
  static void dual_terms(PowerCone& k, std::span<const double> z) { pow_dual_barrier_terms(k, z); }
  static void primal_terms(PowerCone& k, std::span<const double> x) { pow_primal_barrier_terms(k, x); }
  static Vec3 primal_gradient(const PowerCone& k, std::span<const double> s) {
    Vec3 g{};
    // The primal gradient at s is not evaluated in closed form; it comes from the Newton solve in
    // pow_conjugate_gradient, whose return value is dropped here.
    pow_conjugate_gradient(g, s, k.alpha);
    return g;
  }
  static bool is_primal_interior(const PowerCone& k, const Vec3& y) { return pow_is_primal_interior(k.alpha, y); }
  static bool is_dual_interior(const PowerCone& k, const Vec3& y) { return pow_is_dual_interior(k.alpha, y); }
  static Vec3 dual_third(const PowerCone& k, const Vec3& z, const Vec3& u, const Vec3& v) {
    return pow_dual_third(k.alpha, z, u, v);
  }
  static Vec3 primal_third(const PowerCone& k, const Vec3& x, const Vec3& d) {
    return pow_primal_third(k.alpha, x, d);
  }
  static constexpr InverseQuadratic dual_inverse_quadratic = nullptr;
  static constexpr InverseQuadratic primal_inverse_quadratic = nullptr;
};

// Gradient and Hessian of −log(φ − y2²) − (1−α)·log y0 − α·log y1 with φ given; both barriers have
// this form (the dual one with y0/α and y1/(1−α) inside φ, which does not change ∇ log φ).
void barrier_terms(double alpha, double phi, const Vec3& y, Vec3& grad, Sym3& hess) {
  // psi is the slack inside the first log. t0 and t1 equal (∂φ/∂y0)/ψ and (∂φ/∂y1)/ψ, because
  // ∂φ/∂y0 = 2αφ/y0 and ∂φ/∂y1 = 2(1−α)φ/y1. −m is the y2 component 2y2/ψ.
  const double y0 = y[0], y1 = y[1], y2 = y[2];
  const double psi = phi - y2 * y2;
  const double m = -2.0 * y2 / psi;
  const double t0 = 2.0 * alpha * phi / (y0 * psi);
  const double t1 = 2.0 * (1.0 - alpha) * phi / (y1 * psi);
  // The six entries are packed in the order (0,0), (0,1), (1,1), (0,2), (1,2), (2,2), which is the
  // upper triangle column by column, matching the PackedTriangle block shape.
  hess = {(1.0 - alpha) / (y0 * y0) + t0 * t0 - 2.0 * alpha * (2.0 * alpha - 1.0) * phi / (y0 * y0 * psi),
          t0 * t1 - 4.0 * alpha * (1.0 - alpha) * phi / (y0 * y1 * psi),
          alpha / (y1 * y1) + t1 * t1 - 2.0 * (1.0 - alpha) * (1.0 - 2.0 * alpha) * phi / (y1 * y1 * psi),
          t0 * m,
          t1 * m,
          2.0 / psi + m * m};
  grad = {-t0 - (1.0 - alpha) / y0, -t1 - alpha / y1, -m};
}

double dual_phi(double alpha, const Vec3& z) {
  return std::pow(z[0] / alpha, 2.0 * alpha) * std::pow(z[1] / (1.0 - alpha), 2.0 - 2.0 * alpha);
}
double primal_phi(double alpha, const Vec3& x) {
  return std::pow(x[0], 2.0 * alpha) * std::pow(x[1], 2.0 - 2.0 * alpha);
}

// The third derivative of a barrier of the form above, contracted with (u, v).
Vec3 barrier_third(double alpha, double phi, const Vec3& y, const Vec3& u, const Vec3& v) {
  // The third derivative is the −log ψ part, built from ψ's gradient, Hessian and third
  // derivative, plus one term for each of the two weighted −log y_i terms.
  const PowerPsi p = power_psi(phi, y, alpha, 1.0 - alpha);
  Vec3 out = neg_log_third(p.psi, p.grad, p.hess, power_psi_third(phi, y, alpha, 1.0 - alpha, u, v), u, v);
  add_neg_log_third(out, 0, 1.0 - alpha, y[0], u, v);
  add_neg_log_third(out, 1, alpha, y[1], u, v);
  return out;
}

// log(−g) for g < 0, −∞ otherwise.
double log_neg(double g) { return g < 0.0 ? std::log(-g) : kNegInf; }

}  // namespace

std::size_t numel(const PowerCone&) { return 3; }
std::size_t degree(const PowerCone&) { return 3; }
// Six is the packed upper triangle of the 3×3 scaling matrix.
std::size_t block_size(const PowerCone&) { return 6; }
HBlockShape h_block_shape(const PowerCone&) { return HBlockShape::PackedTriangle; }
bool equalizes_by_mean(const PowerCone&) { return true; }

bool update_scaling(PowerCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy) {
  return nonsym3::update_scaling<PowKernels>(k, s, z, mu, strategy);
}
bool update_scaling_x(PowerCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy) {
  return nonsym3::update_scaling_x<PowKernels>(k, x, z_x, mu, strategy);
}

void set_identity_scaling(PowerCone&) { unreachable(); }
Margins cone_margins(const PowerCone&, std::span<const double>) { unreachable(); }
void add_scaled_unit(const PowerCone&, std::span<double>, double, ConeSide) { unreachable(); }

void unit_initial_point(const PowerCone& k, std::span<double> s, std::span<double> z) {
  check_eq(s.size(), 3u, "power cone: s length");
  check_eq(z.size(), 3u, "power cone: z length");
  // (1 − α) + 1 is 2 − α, so the point is (sqrt(1 + α), sqrt(2 − α), 0). For α = ½ that is (√1.5,
  // √1.5, 0); s and z receive the same point.
  const Vec3 centre{std::sqrt(1.0 + k.alpha), std::sqrt((1.0 - k.alpha) + 1.0), 0.0};
  std::copy(centre.begin(), centre.end(), s.begin());
  std::copy(centre.begin(), centre.end(), z.begin());
}

void fill_H_block(const PowerCone& k, std::span<double> out) { nonsym3::fill_H_block(k, out); }

void mul_H(const PowerCone& k, std::span<double> y, std::span<const double> x, std::span<double>) {
  // Hs is the matrix saved by the last update_scaling, so this product is only meaningful after a
  // scaling update; the work buffer is not used.
  sym3_mul_vec(k.Hs, y, x);
}

void step_s_offset(const PowerCone&, std::span<double> out, std::span<const double> ds, std::span<double>,
                   std::span<const double>) {
  // Nonsymmetric cones take ds unchanged as the offset, so the z argument is not read.
  copy_block(out, ds);
}

void affine_ds(const PowerCone&, std::span<double> out, std::span<const double> s) { copy_block(out, s); }

void combined_ds_shift(const PowerCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  nonsym3::combined_ds_shift<PowKernels>(k, out, dz, ds, sigma_mu);
}

void combined_ds_shift_x(const PowerCone& k, std::span<double> out, std::span<double> dx,
                         std::span<double> dz_x, double sigma_mu) {
  nonsym3::combined_x_shift<PowKernels>(k, out, dx, dz_x, sigma_mu);
}

StepPair step_length(const PowerCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings) {
  return nonsym3::step_length<PowKernels>(k, dz, ds, z, s, alpha_max, settings);
}

double barrier_along_step(const PowerCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  check(z.size() >= 3 && s.size() >= 3 && dz.size() >= 3 && ds.size() >= 3, "power barrier: slice length");
  const double a = k.alpha;
  // u is the dual trial point and v the primal trial point at step α.
  const Vec3 u{z[0] + alpha * dz[0], z[1] + alpha * dz[1], z[2] + alpha * dz[2]};
  const Vec3 v{s[0] + alpha * ds[0], s[1] + alpha * ds[1], s[2] + alpha * ds[2]};
  const double dual =
      neg_log_plus(dual_phi(a, u) - u[2] * u[2]) - (1.0 - a) * log_minus(u[0]) - a * log_minus(u[1]);
  // The primal barrier as the conjugate of the dual one: f(v) = −f*(−g̃) − 3 with g̃ = ∇f(v).
  Vec3 g{};
  pow_conjugate_gradient(g, v, a);
  // dual_phi reads only entries 0 and 1, so the zero third entry is a placeholder. The g̃2² term
  // and the two log_neg terms rebuild −f*(−g̃) term by term.
  const double phi_p = dual_phi(a, {-g[0], -g[1], 0.0}) - g[2] * g[2];
  const double primal = log_minus(phi_p) + (1.0 - a) * log_neg(g[0]) + a * log_neg(g[1]) - 3.0;
  return dual + primal;
}

void pow_dual_barrier_terms(PowerCone& k, std::span<const double> z) {
  const Vec3 y = first3(z);
  barrier_terms(k.alpha, dual_phi(k.alpha, y), y, k.grad_dual, k.H_dual);
}

void pow_primal_barrier_terms(PowerCone& k, std::span<const double> x) {
  const Vec3 y = first3(x);
  barrier_terms(k.alpha, primal_phi(k.alpha, y), y, k.grad_primal, k.H_primal);
}

double pow_conjugate_gradient(std::span<double> out, std::span<const double> s, double alpha) {
  check(out.size() >= 3, "pow_conjugate_gradient: out shorter than 3");
  const Vec3 p = first3(s);
  // Only the first three entries are cleared; any longer tail of out is left untouched.
  std::fill(out.begin(), out.begin() + 3, 0.0);
  const double phi = primal_phi(alpha, p);
  // With x2 at zero the root is γ = 0, and the general formulas at the end reduce to these two
  // entries. For example, α = ½ and p = (1, 1, 0) gives (−1.5, −1.5, 0).
  if (std::fabs(p[2]) <= kEps) {
    out[0] = -(1.0 + alpha) / p[0];
    out[1] = -(2.0 - alpha) / p[1];
    return out[1];
  }
  // The conjugate gradient is fixed by one scalar o = |g̃2| > 0, the root of F below. F falls from
  // +∞ at o → 0 to log(p2²/φ) < 0 at o → ∞, and is convex there, so Newton converges monotonically
  // from below the root. The start is the exact root for α = ½ and close to it otherwise; a step
  // that leaves the bracket [lo, hi] of known signs is replaced by bisection.
  const double h = std::fabs(p[2]);
  double o = (2.0 * h + std::sqrt(3.0 * phi + phi * phi / (p[2] * p[2]))) / (phi - p[2] * p[2]) - 1.0 / h;
  // The constant collects the log α and log(1 − α) terms of F; for α = ½ it is 2·log 2.
  const double c = -2.0 * alpha * std::log(alpha) - 2.0 * (1.0 - alpha) * std::log(1.0 - alpha);
  double lo = 0.0, hi = std::numeric_limits<double>::infinity();
  // The loop runs at most 100 times; if no exit test fires, the last o is used as the root.
  for (int it = 0; it < 100; ++it) {
    const double G = o * o, Hh = 2.0 * o / h, I = G + Hh;
    const double J = 2.0 * alpha * G + (1.0 + alpha) * Hh;
    const double N = 2.0 * (1.0 - alpha) * G + (2.0 - alpha) * Hh;
    const double F = c + 2.0 * alpha * log_or_neg_inf(J) + 2.0 * (1.0 - alpha) * log_or_neg_inf(N) -
                     std::log(phi) - log_or_neg_inf(I) - 2.0 * log_or_neg_inf(Hh);
    const double dF = 2.0 * alpha * alpha / ((1.0 + alpha) / h + alpha * o) +
                      2.0 * (1.0 - alpha) * (1.0 - alpha) / ((2.0 - alpha) / h + (1.0 - alpha) * o) -
                      2.0 * (1.0 / h + o) / I;
    // A non-finite F ends the search with the current o rather than taking a Newton step from it.
    if (F == 0.0 || !std::isfinite(F)) break;
    // F decreases in o, so a positive F puts o below the root and a negative F puts it above.
    if (F > 0.0) lo = o; else hi = o;
    double next = o - F / dF;
    // Before any upper bound is known, a rejected step doubles o instead of bisecting. For
    // example, lo = 1 with hi = inf moves o from 1 to 2.
    if (!(next > lo && next < hi)) next = std::isfinite(hi) ? 0.5 * (lo + hi) : 2.0 * o;
    const double step = next - o;
    o = next;
    // Quadratic convergence: after a step this small the remaining error is at rounding level.
    if (std::fabs(step) <= kSqrtEps * o || hi - lo <= kEps * o) break;
  }
  // The root is the magnitude |g̃2|, and the sign of γ follows the sign of p2.
  const double gamma = p[2] < 0.0 ? -o : o;
  out[0] = -(1.0 + alpha + alpha * p[2] * gamma) / p[0];
  out[1] = -(2.0 - alpha + (1.0 - alpha) * p[2] * gamma) / p[1];
  out[2] = gamma;
  return out[1];
}

bool pow_is_primal_interior(double alpha, const Vec3& y) {
  // The cone inequality x0^(2α)·x1^(2−2α) > x2² is evaluated through exp of a sum of logs. The
  // positivity tests come first, so with &&'s short-circuiting the logs only see positive
  // arguments.
  return y[0] > 0.0 && y[1] > 0.0 &&
         std::exp(2.0 * alpha * log_or_neg_inf(y[0]) + 2.0 * (1.0 - alpha) * log_or_neg_inf(y[1])) > y[2] * y[2];
}

bool pow_is_dual_interior(double alpha, const Vec3& y) {
  // This is the same test with x0/α and x1/(1−α) in place of x0 and x1, matching the dual cone's
  // definition.
  return y[0] > 0.0 && y[1] > 0.0 &&
         std::exp(2.0 * alpha * log_or_neg_inf(y[0] / alpha) +
                  2.0 * (1.0 - alpha) * log_or_neg_inf(y[1] / (1.0 - alpha))) > y[2] * y[2];
}

Vec3 pow_dual_third(double alpha, const Vec3& z, const Vec3& u, const Vec3& v) {
  return barrier_third(alpha, dual_phi(alpha, z), z, u, v);
}

Vec3 pow_primal_third(double alpha, const Vec3& x, const Vec3& d) {
  const double phi = primal_phi(alpha, x);
  // The condition is written as a negation, so a NaN in any of the three tests also returns the
  // zero vector.
  if (!(std::fabs(x[0]) >= kSqrtEps && std::fabs(x[1]) >= kSqrtEps && std::fabs(phi - x[2] * x[2]) >= kSqrtEps))
    return {};
  return barrier_third(alpha, phi, x, d, d);
}

}  // namespace quorix::cones

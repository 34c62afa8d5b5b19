// cones/second_order.cpp — kernels of the second-order cone. Every product with W, W⁻¹ or H uses
// the structure of the scaling (a rank-one update of the identity), so no kernel forms a matrix
// and none allocates.
#include "cones/second_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/panic.hpp"

namespace quorix::cones {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ‖(entry(i))_i‖ over i in [begin, end) without overflow or underflow: a running scale (largest
// magnitude so far) and the sum of squares relative to it. Zero entries are skipped; an empty or
// all-zero range gives 0.
template <class Entry>
double stable_norm_of(std::size_t begin, std::size_t end, Entry entry) {
  double scale = 0.0;
  double ssq = 1.0;
  for (std::size_t i = begin; i < end; ++i) {
    const double e = entry(i);
    if (e == 0.0) continue;
    const double a = std::fabs(e);
    if (a > scale) {
      ssq = 1.0 + ssq * (scale / a) * (scale / a);
      scale = a;
    } else {
      ssq += (a / scale) * (a / scale);
    }
  }
  return scale * std::sqrt(ssq);
}

double stable_norm(std::span<const double> x) {
  return stable_norm_of(0, x.size(), [x](std::size_t i) { return x[i]; });
}

std::span<const double> tail(std::span<const double> x) { return x.subspan(1); }

// Σ a_i b_i over the common length of the two tails.
double tail_dot(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// x₀² − ‖x₁‖², as a product of two factors so that a point near the boundary keeps its digits.
double residual(std::span<const double> x) {
  check(!x.empty(), "second-order cone: empty vector");
  const double t = stable_norm(tail(x));
  return (x[0] - t) * (x[0] + t);
}

double sqrt_residual_or_zero(std::span<const double> x) {
  const double r = residual(x);
  return r > 0.0 ? std::sqrt(r) : 0.0;
}

void check_dim(const SecondOrderCone& k, std::size_t len, const char* what) {
  check_eq(len, k.dim, what);
  check(k.dim > 0, "second-order cone: empty vector");
}

// 2wwᵀ − J = I + uuᵀ − vvᵀ for res(w) = 1 and r = ‖w₁‖. On the plane of e₀ and (0, w₁/r), 2wwᵀ − J
// has the eigenvectors (1, ±w₁/r)/√2 with the eigenvalues (w₀ ± r)², and it is the identity
// elsewhere, so u = √((w₀ + r)² − 1)·(1, w₁/r)/√2 and v = √(1 − (w₀ − r)²)·(1, −w₁/r)/√2, with
// (w₀ + r)² − 1 = 2r(w₀ + r) and 1 − (w₀ − r)² = 2r/(w₀ + r) written without cancellation. With
// u ⟂ v and ‖v‖ < 1 the cone's rows and its two columns form a quasi-definite block (the u column
// beside the positive rows, the v column beside the negative ones) whatever ‖w‖² (which grows like
// 1/μ near the boundary), so the KKT matrix needs no regularisation on the columns and the factor
// keeps its pivot signs in any elimination order.
void set_sparse_terms(SocSparseData& sp, std::span<const double> w, double r) {
  check(sp.u.size() == w.size() && sp.v.size() == w.size(), "second-order scaling: sparse vectors length");
  if (!(r > 0.0)) {  // w = e: H = η²I
    std::fill(sp.u.begin(), sp.u.end(), 0.0);
    std::fill(sp.v.begin(), sp.v.end(), 0.0);
    return;
  }
  const double far = w[0] + r;  // w₀ + r ≥ 1
  const double cu = std::sqrt(far / r);
  const double cv = -1.0 / std::sqrt(r * far);
  sp.u[0] = std::sqrt(r * far);
  sp.v[0] = std::sqrt(r / far);
  for (std::size_t i = 1; i < w.size(); ++i) {
    sp.u[i] = cu * w[i];
    sp.v[i] = cv * w[i];
  }
}

bool soc_update_scaling(SecondOrderCone& k, std::span<const double> s, std::span<const double> z) {
  const double z_scale = sqrt_residual_or_zero(z);
  const double s_scale = sqrt_residual_or_zero(s);
  if (z_scale == 0.0 || s_scale == 0.0) return false;
  check_eq(s.size(), z.size(), "second-order scaling: s and z lengths");
  check_eq(k.w.size(), s.size(), "second-order scaling: w length");

  k.eta = std::sqrt(s_scale / z_scale);
  // w ∝ s/‖s‖_J + J z/‖z‖_J, the NT point up to normalisation.
  std::vector<double>& w = k.w;
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = s[i] / s_scale;
  w[0] += z[0] / z_scale;
  for (std::size_t i = 1; i < w.size(); ++i) w[i] -= z[i] / z_scale;
  const double w_scale = sqrt_residual_or_zero(w);
  if (w_scale == 0.0) return false;
  for (double& e : w) e /= w_scale;
  double tail_sq = 0.0;
  for (std::size_t i = 1; i < w.size(); ++i) tail_sq += w[i] * w[i];
  w[0] = std::sqrt(1.0 + tail_sq);  // res(w) = 1 exactly, whatever the rounding above

  // λ = W z from the normalised points, without forming W.
  const double gamma = 0.5 * w_scale;
  std::vector<double>& lambda = k.lambda;
  check(!lambda.empty(), "second-order scaling: empty λ");
  lambda[0] = gamma;
  if (k.dim > 1) {
    const double cs = (gamma + z[0] / z_scale) / s_scale;
    const double cz = (gamma + s[0] / s_scale) / z_scale;
    const double inv = 1.0 / (s[0] / s_scale + z[0] / z_scale + 2.0 * gamma);
    for (std::size_t i = 1; i < lambda.size(); ++i) lambda[i] = (cs * s[i] + cz * z[i]) * inv;
  }
  const double lambda_scale = std::sqrt(s_scale * z_scale);
  for (double& e : lambda) e *= lambda_scale;

  if (k.sparse_data) set_sparse_terms(*k.sparse_data, w, std::sqrt(tail_sq));
  return true;
}

}  // namespace

SecondOrderCone new_second_order_cone(std::size_t dim) {
  SecondOrderCone k;
  k.w.assign(dim, 0.0);
  k.lambda.assign(dim, 0.0);
  if (dim >= kSocSparseDim) k.sparse_data = SocSparseData{std::vector<double>(dim, 0.0), std::vector<double>(dim, 0.0)};
  k.dim = dim;
  k.eta = 0.0;
  return k;
}

std::size_t numel(const SecondOrderCone& k) { return k.dim; }
std::size_t degree(const SecondOrderCone&) { return 1; }
std::size_t block_size(const SecondOrderCone& k) { return k.sparse_data ? k.dim : k.dim * (k.dim + 1) / 2; }
HBlockShape h_block_shape(const SecondOrderCone& k) {
  return k.sparse_data ? HBlockShape::Diagonal : HBlockShape::PackedTriangle;
}
bool equalizes_by_mean(const SecondOrderCone&) { return true; }

bool update_scaling(SecondOrderCone& k, std::span<const double> s, std::span<const double> z, double,
                    ScalingStrategy) {
  return soc_update_scaling(k, s, z);
}

bool update_scaling_x(SecondOrderCone& k, std::span<const double> x, std::span<const double> z_x, double,
                      ScalingStrategy) {
  return soc_update_scaling(k, z_x, x);
}

void set_identity_scaling(SecondOrderCone& k) {
  check(!k.w.empty(), "second-order cone: empty w");
  std::fill(k.w.begin(), k.w.end(), 0.0);
  k.w[0] = 1.0;
  k.eta = 1.0;
  if (k.sparse_data) {
    SocSparseData& sp = *k.sparse_data;
    check(!sp.u.empty(), "second-order cone: empty u");
    set_sparse_terms(sp, k.w, 0.0);
  }
}

void unit_initial_point(const SecondOrderCone& k, std::span<double> s, std::span<double> z) {
  check_dim(k, s.size(), "second-order cone: s length");
  check_dim(k, z.size(), "second-order cone: z length");
  std::fill(s.begin(), s.end(), 0.0);
  std::fill(z.begin(), z.end(), 0.0);
  s[0] = 1.0;
  z[0] = 1.0;
}

Margins cone_margins(const SecondOrderCone&, std::span<const double> x) {
  check(!x.empty(), "second-order cone: empty vector");
  const double margin = x[0] - stable_norm(tail(x));
  return {margin, std::fmax(margin, 0.0)};
}

void add_scaled_unit(const SecondOrderCone&, std::span<double> x, double alpha, ConeSide) {
  check(!x.empty(), "second-order cone: empty vector");
  x[0] += alpha;
}

void fill_H_block(const SecondOrderCone& k, std::span<double> out) {
  check(!k.w.empty() && !out.empty(), "second-order cone: empty H block");
  const double eta2 = k.eta * k.eta;
  if (k.sparse_data) {
    check_eq(out.size(), k.dim, "second-order cone: sparse H block length");
    std::fill(out.begin(), out.end(), eta2);
    return;
  }
  check_eq(out.size(), k.dim * (k.dim + 1) / 2, "second-order cone: dense H block length");
  const std::vector<double>& w = k.w;
  constexpr double kSqrt2 = 1.4142135623730951;
  // Packed upper triangle by columns of η²(2wwᵀ − J); (0,0) as a product keeps 2w₀² − 1 accurate.
  out[0] = (kSqrt2 * w[0] - 1.0) * (kSqrt2 * w[0] + 1.0);
  std::size_t p = 1;
  for (std::size_t i = 1; i < k.dim; ++i) {
    for (std::size_t j = 0; j < i; ++j) out[p++] = 2.0 * w[j] * w[i];
    out[p++] = 2.0 * w[i] * w[i] + 1.0;
  }
  for (double& e : out) e *= eta2;
}

void mul_H(const SecondOrderCone& k, std::span<double> y, std::span<const double> x, std::span<double>) {
  check_dim(k, x.size(), "second-order H product: x length");
  check_eq(y.size(), x.size(), "second-order H product: y length");
  check_eq(k.w.size(), x.size(), "second-order H product: w length");
  double f = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) f += k.w[i] * x[i];
  f *= 2.0;
  const double eta2 = k.eta * k.eta;
  y[0] = eta2 * (-x[0] + f * k.w[0]);
  for (std::size_t i = 1; i < y.size(); ++i) y[i] = eta2 * (x[i] + f * k.w[i]);
}

void step_s_offset(const SecondOrderCone& k, std::span<double> out, std::span<const double> ds, std::span<double>,
                   std::span<const double> z) {
  check_dim(k, out.size(), "second-order step offset: out length");
  check_eq(ds.size(), out.size(), "second-order step offset: ds length");
  check_eq(z.size(), out.size(), "second-order step offset: z length");
  const std::vector<double>& lambda = k.lambda;
  const std::vector<double>& w = k.w;
  // W(λ \ ds) in a form that avoids λ⁻¹: the J z term and the W-product of ds, both of which carry
  // a factor λ₀ that the final division takes out again.
  const double c = (lambda[0] * ds[0] - tail_dot(lambda, ds)) / residual(z);
  out[0] = c * z[0];
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = -c * z[i];
  const double t = tail_dot(w, ds);
  const double eta = k.eta;
  out[0] += eta * t;
  for (std::size_t i = 1; i < out.size(); ++i) out[i] += eta * (ds[i] + (t / (w[0] + 1.0)) * w[i]);
  const double inv_l0 = 1.0 / lambda[0];
  for (double& e : out) e *= inv_l0;
}

void affine_ds(const SecondOrderCone& k, std::span<double> out, std::span<const double>) {
  soc_jordan_product(out, k.lambda, k.lambda);
}

void combined_ds_shift(const SecondOrderCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  check_dim(k, out.size(), "second-order correction: out length");
  check_eq(dz.size(), out.size(), "second-order correction: dz length");
  check_eq(ds.size(), out.size(), "second-order correction: ds length");
  // out serves as the copy of the unscaled vector while each is scaled in place.
  std::copy(dz.begin(), dz.end(), out.begin());
  soc_mul_W(k, dz, out);
  std::copy(ds.begin(), ds.end(), out.begin());
  soc_mul_Winv(k, ds, out);
  soc_jordan_product(out, ds, dz);
  out[0] -= sigma_mu;
}

StepPair step_length(const SecondOrderCone&, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings&) {
  return {soc_step_length(z, dz, alpha_max), soc_step_length(s, ds, alpha_max)};
}

double barrier_along_step(const SecondOrderCone&, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  return soc_barrier_along_step(s, z, ds, dz, alpha);
}

std::pair<std::size_t, std::size_t> expansion_rows(const SecondOrderCone& k, std::size_t column) {
  check(k.sparse_data.has_value() && column < 2, "second-order cone: no such expansion column");
  return {0, k.dim};
}

void fill_expansion(const SecondOrderCone& k, std::span<double> columns, std::span<double> diag,
                    std::span<std::int8_t> signs, bool direct_x) {
  check(k.sparse_data.has_value(), "sparse-expandable SOC must have sparse_data");
  check(columns.size() == 2 * k.dim && diag.size() == 2 && signs.size() == 2,
        "second-order cone: expansion column lengths");
  // Eliminating a column y with diagonal δ adds −yyᵀ/δ to the block it couples to. A slack cone's
  // block holds −η²I, so (−η²v, −η²) and (−η²u, +η²) make it −η²(I + uuᵀ − vvᵀ) = −H; a direct-x
  // block holds +η²I and takes the negated columns and diagonals, giving +H.
  const SocSparseData& sp = *k.sparse_data;
  const double eta2 = k.eta * k.eta;
  const double f = direct_x ? eta2 : -eta2;
  for (std::size_t i = 0; i < k.dim; ++i) {
    columns[i] = f * sp.v[i];
    columns[k.dim + i] = f * sp.u[i];
  }
  diag[0] = f;
  diag[1] = -f;
  signs[0] = direct_x ? std::int8_t{1} : std::int8_t{-1};
  signs[1] = static_cast<std::int8_t>(-signs[0]);
}

double soc_step_length(std::span<const double> x, std::span<const double> dx, double alpha_max) {
  check(!x.empty() && !dx.empty(), "second-order step length: empty vector");
  double out = alpha_max;
  if (x[0] >= 0.0 && dx[0] < 0.0) out = std::fmin(out, -x[0] / dx[0]);

  // res(x + α dx) = aα² + bα + c; the step ends at its first positive root.
  const double ndx = stable_norm(tail(dx));
  const double nx = stable_norm(tail(x));
  const double a = (dx[0] - ndx) * (dx[0] + ndx);
  const double b = 2.0 * (x[0] * dx[0] - tail_dot(x, dx));
  const double c = std::fmax((x[0] - nx) * (x[0] + nx), 0.0);

  if (a > 0.0 && b > 0.0) return out;  // res only grows along the ray
  if (a == 0.0) return b < 0.0 ? std::fmin(out, -c / b) : out;  // linear: root at −c/b
  if (c == 0.0) {
    // On the boundary: the ray enters the cone only where aα + b > 0 near α = 0.
    if (b < 0.0) return 0.0;
    if (b == 0.0) return a > 0.0 ? out : 0.0;
    return a > 0.0 ? out : std::fmin(out, -b / a);
  }
  const double disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return out;
  // Both roots without cancellation: q = −(b + sign(b)√disc)/2, roots c/q and q/a.
  const double t = b >= 0.0 ? -b - std::sqrt(disc) : std::sqrt(disc) - b;
  double r1 = 2.0 * c / t;
  double r2 = t / (2.0 * a);
  if (r1 < 0.0) r1 = kInf;
  if (r2 < 0.0) r2 = kInf;
  return std::fmin(out, std::fmin(r1, r2));
}

double soc_barrier_along_step(std::span<const double> x, std::span<const double> y, std::span<const double> dx,
                              std::span<const double> dy, double alpha) {
  auto res_along = [alpha](std::span<const double> p, std::span<const double> dp) {
    check(!p.empty() && !dp.empty(), "second-order barrier: empty vector");
    const double head = p[0] + alpha * dp[0];
    const std::size_t n = std::min(p.size(), dp.size());
    const double t = stable_norm_of(1, n, [&](std::size_t i) { return p[i] + alpha * dp[i]; });
    return (head - t) * (head + t);
  };
  const double p = res_along(y, dy);
  const double q = res_along(x, dx);
  if (!(p > 0.0 && q > 0.0)) return kInf;
  const double pq = p * q;
  return pq > 0.0 ? -0.5 * std::log(pq) : kInf;
}

void soc_jordan_product(std::span<double> out, std::span<const double> x, std::span<const double> y) {
  check_eq(out.size(), y.size(), "second-order Jordan product: out length");
  check_eq(x.size(), y.size(), "second-order Jordan product: x length");
  check(!x.empty(), "second-order Jordan product: empty vector");
  double d = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) d += x[i] * y[i];
  const double x0 = x[0], y0 = y[0];
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = x0 * y[i] + y0 * x[i];
  out[0] = d;
}

void soc_mul_W(const SecondOrderCone& k, std::span<double> y, std::span<const double> x) {
  check_dim(k, x.size(), "second-order W product: x length");
  check_eq(y.size(), x.size(), "second-order W product: y length");
  const std::vector<double>& w = k.w;
  const double t = tail_dot(w, x);
  y[0] = k.eta * (w[0] * x[0] + t);
  const double f = t / (1.0 + w[0]) + x[0];
  for (std::size_t i = 1; i < y.size(); ++i) y[i] = k.eta * (x[i] + f * w[i]);
}

void soc_mul_Winv(const SecondOrderCone& k, std::span<double> y, std::span<const double> x) {
  check_dim(k, x.size(), "second-order W⁻¹ product: x length");
  check_eq(y.size(), x.size(), "second-order W⁻¹ product: y length");
  const std::vector<double>& w = k.w;
  const double t = tail_dot(w, x);
  const double inv_eta = 1.0 / k.eta;
  y[0] = inv_eta * (w[0] * x[0] - t);
  const double f = t / (1.0 + w[0]) - x[0];
  for (std::size_t i = 1; i < y.size(); ++i) y[i] = inv_eta * (x[i] + f * w[i]);
}

namespace {
SocSparseBlock soc_identity_block(std::size_t n, double value) {
  return SocSparseBlock{std::vector<double>(n, value), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), n,
                        0.0, 0.0};
}
}  // namespace

ConeDerivativeBlock projection_derivative_exact(const SecondOrderConeT&, std::span<const double> v) {
  const std::size_t n = v.size();
  if (n < 2) {
    // A one-row cone is the half line.
    std::vector<double> diag(n);
    for (std::size_t i = 0; i < n; ++i) diag[i] = v[i] >= 0.0 ? 1.0 : 0.0;
    return DiagonalBlock{std::move(diag)};
  }
  const double v0 = v[0];
  double t2 = 0.0;
  for (std::size_t i = 1; i < n; ++i) t2 += v[i] * v[i];
  const double t = std::sqrt(t2);
  if (v0 >= t) return soc_identity_block(n, 1.0);
  if (t <= -v0) return soc_identity_block(n, 0.0);
  const double alpha = (v0 + t) / (2.0 * t);
  SocSparseBlock b = soc_identity_block(n, alpha);
  b.diag[0] = 0.0;
  b.u[0] = 1.0;
  for (std::size_t i = 1; i < n; ++i) {
    b.u[i] = v[i] / t;
    b.v[i] = v[i] / t;
  }
  b.c1 = 0.5;
  b.c2 = -alpha;
  return b;
}

namespace {
SocSparseBlock smoothed_soc_block(std::span<const double> v, double mu) {
  const std::size_t n = v.size();
  const double m = mu <= 0.0 ? kSmoothingFloor : mu;
  const double v0 = v[0];
  double t2 = 0.0;
  for (std::size_t i = 1; i < n; ++i) t2 += v[i] * v[i];
  const double beta = v0 * v0 - t2;
  // Outside the region v₀² > ‖v̄‖² the smoothed map is taken as the identity; NaN goes the other way.
  if (beta <= 0.0) return soc_identity_block(n, 1.0);
  const double a = m / beta;
  const double omega = 1.0 + a;
  const double delta = 1.0 / omega;
  const double k = 2.0 * m / (beta * beta);
  const double F = k / (omega * (omega + (v0 * v0 + t2) * k));
  SocSparseBlock b = soc_identity_block(n, delta);
  b.u[0] = v0;
  b.v[0] = delta - v0 * v0 * F;
  for (std::size_t i = 1; i < n; ++i) {
    b.u[i] = -v[i];
    b.v[i] = v0 * F * v[i];
  }
  b.c1 = -F;
  b.c2 = (2.0 * m / beta) / (1.0 - (2.0 * m / beta) * b.v[0]);
  return b;
}
}  // namespace

ConeDerivativeBlock projection_derivative_smoothed(const SecondOrderConeT&, std::span<const double> v, double mu) {
  if (v.size() >= 2) return smoothed_soc_block(v, mu);
  // A one-row cone is the half line. Its block takes the exact derivative's kind (diagonal, no
  // auxiliary indices), so that both methods give one derivative-matrix pattern; the value is the
  // 1×1 matrix of the general formula.
  std::vector<double> diag;
  if (v.size() == 1) diag.push_back(to_dense(smoothed_soc_block(v, mu)).values[0]);
  return DiagonalBlock{std::move(diag)};
}

}  // namespace quorix::cones

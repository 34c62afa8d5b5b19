// cones/gen_power.cpp — kernels of the generalised power cone. The primal and dual barriers share
// one shape, f(u, w) = −log(φ(u) − ‖w‖²) − Σ(1 − α_i) log u_i with φ = Π (u_i/c_i)^(2α_i) (c_i = α_i
// for the dual barrier, 1 for the primal one), so one set of formulas serves both: only φ differs.
// Every vector is sized at construction; nothing here allocates.
#include "cones/gen_power.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cones/detail/gen_power_scaling.hpp"
#include "core/panic.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/vector_ops.hpp"

namespace quorix::cones {

namespace {

using linalg::dot;

using detail::kEps;
using detail::kTheta;
using detail::scale;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kUnreachable = "internal error: entered unreachable code";

// log t, with −∞ for t ≤ 0 (a NaN argument stays NaN).
double log_or_neg_inf(double t) {
  if (t > 0.0) return std::log(t);
  return std::isnan(t) ? t : -kInf;
}

// φ = exp(Σ 2α_i log(x_i/α_i)) for the dual cone, exp(Σ 2α_i log x_i) for the primal one.
double phi_of(std::span<const double> alpha, std::span<const double> x, bool dual) {
  double sum = 0.0;
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    sum += 2.0 * alpha[i] * log_or_neg_inf(dual ? x[i] / alpha[i] : x[i]);
  }
  return std::exp(sum);
}

// Σ x_j² over the w block.
double tail_sq(std::span<const double> x, std::size_t dim1) {
  double f = 0.0;
  for (std::size_t j = dim1; j < x.size(); ++j) f += x[j] * x[j];
  return f;
}

// ‖v‖ without overflow or underflow: running scale and scaled sum of squares, zeros skipped.
double safe_norm(std::span<const double> v) {
  double scale = 0.0;
  double ssq = 1.0;
  for (double x : v) {
    if (x == 0.0) continue;
    const double a = std::fabs(x);
    if (scale < a) {
      ssq = 1.0 + ssq * (scale / a) * (scale / a);
      scale = a;
    } else {
      ssq += (a / scale) * (a / scale);
    }
  }
  return scale * std::sqrt(ssq);
}

// The interior test of z + a·dz: the u block positive and φ above the tail's squared norm.
bool interior_along(std::span<const double> alpha, std::span<const double> base, std::span<const double> dir,
                    double a, bool dual) {
  const std::size_t dim1 = alpha.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < dim1; ++i) {
    const double y = base[i] + a * dir[i];
    if (!(y > 0.0)) return false;
    sum += 2.0 * alpha[i] * log_or_neg_inf(dual ? y / alpha[i] : y);
  }
  double f = 0.0;
  for (std::size_t j = dim1; j < base.size(); ++j) {
    const double y = base[j] + a * dir[j];
    f += y * y;
  }
  return std::exp(sum) > f;
}

double backtrack(std::span<const double> alpha, std::span<const double> base, std::span<const double> dir,
                 double a, bool dual, const StepSearchSettings& settings) {
  while (!interior_along(alpha, base, dir, a, dual)) {
    a *= settings.backtrack_step;
    if (a < settings.min_terminate_step) return 0.0;
  }
  return a;
}

// The barrier at base + a·dir; +inf outside the cone.
double barrier_along(std::span<const double> alpha, std::span<const double> base, std::span<const double> dir,
                     double a, bool dual) {
  const std::size_t dim1 = alpha.size();
  double sum = 0.0;
  double logs = 0.0;
  for (std::size_t i = 0; i < dim1; ++i) {
    const double y = base[i] + a * dir[i];
    // Outside the cone; testing here also keeps a weight α_i = 1 from forming 0·(−∞).
    if (!(y > 0.0)) return kInf;
    sum += 2.0 * alpha[i] * std::log(dual ? y / alpha[i] : y);
    logs += (1.0 - alpha[i]) * std::log(y);
  }
  double f = 0.0;
  for (std::size_t j = dim1; j < base.size(); ++j) {
    const double y = base[j] + a * dir[j];
    f += y * y;
  }
  const double psi = std::exp(sum) - f;
  const double log_term = psi > 0.0 ? -std::log(psi) : kInf;
  return log_term - logs;
}

// The barrier's gradient at x for a given φ: −2α_iφ/(x_iψ) − (1 − α_i)/x_i on u, 2w/ψ on w.
void barrier_gradient(std::span<const double> alpha, std::span<const double> x, double phi, std::span<double> out) {
  const std::size_t dim1 = alpha.size();
  const double psi = phi - tail_sq(x, dim1);
  for (std::size_t i = 0; i < dim1; ++i) {
    const double b = 2.0 * alpha[i] / x[i];
    out[i] = -b * phi / psi - (1.0 - alpha[i]) / x[i];
  }
  for (std::size_t j = dim1; j < x.size() && j < out.size(); ++j) out[j] = (2.0 / psi) * x[j];
}

// Gradient into grad and the Hessian factors D, p, q, r at x (φ given). The Hessian's u-u block is
// φ f/ψ² β βᵀ + diag(d1) with β_i = 2α_i/x_i and f = ‖w‖²; p pᵀ − q qᵀ splits that rank-one term so
// that p also carries the u-w coupling −2φ β wᵀ/ψ², and r r̂ᵀ trims p's w-w part to 4 w wᵀ/ψ².
void write_barrier_terms(GenPowerCone& k, std::span<const double> x, double phi, std::span<double> grad) {
  GenPowerConeData& d = k.data;
  const std::size_t dim1 = k.dim1();
  check(x.size() >= dim1 && grad.size() >= dim1, "generalised power cone: point shorter than dim1");
  barrier_gradient(k.alpha, x, phi, grad);
  const double f = tail_sq(x, dim1);
  const double psi = phi - f;
  const double v = phi + f > kEps ? 2.0 * std::sqrt(psi / (phi + f)) : 0.0;
  const double w_hat = std::sqrt(phi * (phi + f) / 2.0);
  const double g = w_hat > kEps ? -2.0 * phi / w_hat : 0.0;
  const double q_scale = std::sqrt(phi * psi / 2.0) / psi;
  for (std::size_t i = 0; i < dim1; ++i) {
    const double b = 2.0 * k.alpha[i] / x[i];
    d.d1[i] = phi * b / (psi * x[i]) + (1.0 - k.alpha[i]) / (x[i] * x[i]);
    d.p[i] = (w_hat / psi) * b;
    d.q[i] = b * q_scale;
  }
  d.d2 = 2.0 / psi;
  for (std::size_t j = 0; j < k.dim2 && dim1 + j < x.size(); ++j) {
    d.p[dim1 + j] = (g / psi) * x[dim1 + j];
    d.r[j] = (v / psi) * x[dim1 + j];
  }
}

// out = ½∇³f(x)[a, c] for the barrier with the given φ at x. All scalar contractions are formed
// first, so out may be the same storage as a or c.
void barrier_third_derivative(std::span<const double> alpha, std::span<const double> x, double phi,
                              std::span<const double> a, std::span<const double> c, std::span<double> out) {
  const std::size_t dim1 = alpha.size();
  const std::size_t n = x.size();
  const double psi = phi - tail_sq(x, dim1);
  double beta_a = 0.0, beta_c = 0.0, beta_ac = 0.0;
  for (std::size_t i = 0; i < dim1; ++i) {
    const double b = 2.0 * alpha[i] / x[i];
    beta_a += b * a[i];
    beta_c += b * c[i];
    beta_ac += b * a[i] * c[i] / x[i];
  }
  double w_a = 0.0, w_c = 0.0, ac_w = 0.0;
  for (std::size_t j = dim1; j < n; ++j) {
    w_a += x[j] * a[j];
    w_c += x[j] * c[j];
    ac_w += a[j] * c[j];
  }
  // ψ's first and second directional derivatives: ∇ψ = (φβ, −2w), ∇²ψ = (φ(ββᵀ − diag(β/u)), −2I).
  const double grad_a = phi * beta_a - 2.0 * w_a;
  const double grad_c = phi * beta_c - 2.0 * w_c;
  const double a_hess_c = phi * (beta_a * beta_c - beta_ac) - 2.0 * ac_w;
  const double psi2 = psi * psi;
  const double psi3 = psi2 * psi;
  for (std::size_t i = 0; i < dim1; ++i) {
    const double b = 2.0 * alpha[i] / x[i];
    const double ai = a[i], ci = c[i];
    const double psi_i = phi * b;
    const double hess_a_i = phi * (b * beta_a - b * ai / x[i]);
    const double hess_c_i = phi * (b * beta_c - b * ci / x[i]);
    const double third_psi = phi * b * (beta_a * beta_c - beta_ac - ai * beta_c / x[i] - ci * beta_a / x[i] +
                                        2.0 * ai * ci / (x[i] * x[i]));
    const double t = -third_psi / psi + a_hess_c * psi_i / psi2 + (hess_a_i * grad_c + hess_c_i * grad_a) / psi2 -
                     2.0 * grad_a * grad_c * psi_i / psi3 - 2.0 * (1.0 - alpha[i]) * ai * ci / (x[i] * x[i] * x[i]);
    out[i] = 0.5 * t;
  }
  for (std::size_t j = dim1; j < n; ++j) {
    const double psi_j = -2.0 * x[j];
    const double t = a_hess_c * psi_j / psi2 - 2.0 * (a[j] * grad_c + c[j] * grad_a) / psi2 -
                     2.0 * grad_a * grad_c * psi_j / psi3;
    out[j] = 0.5 * t;
  }
}

// H = μ∇²(barrier of the last terms): the dense matrix, or no correction on top of the factors.
void use_hessian_scaling(GenPowerCone& k) {
  if (k.is_dense) {
    genpow_assemble_dense_H(k);
  } else {
    genpow_reset_workspace(k);
  }
}

bool has_interior_u(std::span<const double> x, std::size_t dim1) {
  for (std::size_t i = 0; i < dim1; ++i) {
    if (x[i] <= 0.0) return false;
  }
  return true;
}

// u block positive and φ > ‖w‖² (dual: φ with the α_i divided out).
bool is_interior(const GenPowerCone& k, std::span<const double> x, bool dual) {
  check(x.size() >= k.dim1(), "generalised power cone: point shorter than dim1");
  if (!has_interior_u(x, k.dim1())) return false;
  return !(phi_of(k.alpha, x, dual) <= tail_sq(x, k.dim1()));
}

void save(std::vector<double>& dst, std::span<const double> src) {
  check_eq(dst.size(), src.size(), "generalised power cone: saved point length");
  std::copy(src.begin(), src.end(), dst.begin());
}

}  // namespace

GenPowerCone new_gen_power_cone(std::vector<double> alpha, std::size_t dim2, GenPowerForm form) {
  GenPowerCone k;
  const std::size_t dim1 = alpha.size();
  const std::size_t n = dim1 + dim2;
  double sum_sq = 0.0;
  for (double a : alpha) sum_sq += a * a;
  k.alpha = std::move(alpha);
  k.dim2 = dim2;
  k.is_dense = form == GenPowerForm::Dense || (form == GenPowerForm::BySize && n <= kGenPowerDenseMaxDim);

  GenPowerConeData& d = k.data;
  d.p.assign(n, 0.0);
  d.q.assign(dim1, 0.0);
  d.r.assign(dim2, 0.0);
  d.d1.assign(dim1, 0.0);
  d.grad.assign(n, 0.0);
  d.grad_primal.assign(n, 0.0);
  d.z_saved.assign(n, 0.0);
  d.x_saved.assign(n, 0.0);
  for (auto* corr : {&d.correction, &d.staged}) {
    for (auto& v : corr->vectors) v.assign(n, 0.0);
  }
  if (k.is_dense) {
    d.dense_H.assign(n * n, 0.0);
    d.pd_matrix.assign(n * n, 0.0);
  }
  GenPowerWork& w = d.work;
  for (auto* v : {&w.shadow_s, &w.shadow_z, &w.u1, &w.u2, &w.h1, &w.h2, &w.u3, &w.u4, &w.product, &w.unit,
                  &w.conj_grad}) {
    v->assign(n, 0.0);
  }
  d.trial.assign(n, 0.0);
  d.trial_grad.assign(n, 0.0);
  w.eig_a = linalg::DenseMatrix::zeros(4, 4);
  w.eig_v = linalg::DenseMatrix::identity(4);
  d.inv_diag.assign(n, 0.0);
  d.inv_sum_alpha_sq = 1.0 / sum_sq;
  return k;
}

std::size_t numel(const GenPowerCone& k) { return k.dim(); }
std::size_t degree(const GenPowerCone& k) { return k.dim1() + 1; }
std::size_t block_size(const GenPowerCone& k) { return k.is_dense ? k.dim() * (k.dim() + 1) / 2 : k.dim(); }
HBlockShape h_block_shape(const GenPowerCone& k) {
  return k.is_dense ? HBlockShape::PackedTriangle : HBlockShape::Diagonal;
}
bool equalizes_by_mean(const GenPowerCone&) { return true; }

bool update_scaling(GenPowerCone& k, std::span<const double> s, std::span<const double> z, double mu,
                    ScalingStrategy strategy) {
  if (!is_interior(k, z, true)) return false;
  genpow_dual_barrier_terms(k, z);
  GenPowerConeData& d = k.data;
  d.mu = mu;
  save(d.z_saved, z);
  if (strategy == ScalingStrategy::PrimalDual) {
    genpow_conjugate_gradient(k, d.work.conj_grad, s);
    if (detail::genpow_primal_dual_scaling(k, s, d.z_saved, d.grad, d.work.conj_grad, mu)) return true;
  }
  use_hessian_scaling(k);
  return true;
}

namespace {

// The gradient at z of the conjugate of the primal barrier f. The dual barrier is f* = f∘D + const
// with D = diag(1/α_i on u, 1 on w), so the conjugate of f has the gradient D·∇(f*)^conj(D z), and
// ∇(f*)^conj is what genpow_conjugate_gradient computes. The mirrored primal-dual scaling needs this
// pair (f at x with its own conjugate at z_x). scaled is scratch for D z; it may be z's own storage
// (each entry is read before it is written), never out's.
void conjugate_of_primal_gradient(const GenPowerCone& k, std::span<double> out, std::span<const double> z,
                                  std::span<double> scaled) {
  const std::size_t dim1 = k.dim1();
  check(z.size() == scaled.size() && out.size() == scaled.size(), "generalised power cone: conjugate slices");
  for (std::size_t i = 0; i < z.size(); ++i) scaled[i] = i < dim1 ? z[i] / k.alpha[i] : z[i];
  genpow_conjugate_gradient(k, out, scaled);
  for (std::size_t i = 0; i < dim1; ++i) out[i] /= k.alpha[i];
}

// (μH*)⁻¹ for H* = D + U S Uᵀ, U = (p, q̂, r̂), S = diag(1, −1, −1), by Woodbury:
// (1/μ)(D⁻¹ − D⁻¹U K⁻¹ UᵀD⁻¹) with K = S + UᵀD⁻¹U. K⁻¹ is split by its eigenvectors into three
// signed rank-one terms of the correction; the low-rank form keeps (μD)⁻¹ in inv_diag, the dense
// one assembles the whole inverse. False (nothing usable) when K is near singular.
bool inverse_dual_scaling(GenPowerCone& k) {
  GenPowerConeData& d = k.data;
  const std::size_t n = k.dim();
  const std::size_t dim1 = k.dim1();
  auto diag = [&](std::size_t i) { return i < dim1 ? d.d1[i] : d.d2; };
  double k00 = 1.0, k11 = -1.0, k22 = -1.0, k01 = 0.0, k02 = 0.0;
  for (std::size_t i = 0; i < n; ++i) k00 += d.p[i] * d.p[i] / diag(i);
  for (std::size_t i = 0; i < dim1; ++i) {
    k11 += d.q[i] * d.q[i] / d.d1[i];
    k01 += d.p[i] * d.q[i] / d.d1[i];
  }
  for (std::size_t j = 0; j < k.dim2; ++j) {
    k22 += d.r[j] * d.r[j] / d.d2;
    k02 += d.p[dim1 + j] * d.r[j] / d.d2;
  }
  const double det = k00 * k11 * k22 - k01 * k01 * k22 - k02 * k02 * k11;
  const double size = std::fabs(k00) + std::fabs(k11) + std::fabs(k22);
  if (!std::isfinite(det) || !(std::fabs(det) > kEps * size * size * size)) return false;
  // K⁻¹ by cofactors (K symmetric, K12 = 0).
  linalg::DenseMatrix& m = d.work.eig_a;
  linalg::DenseMatrix& v = d.work.eig_v;
  m.fill(0.0);
  m(0, 0) = k11 * k22 / det;
  m(1, 1) = (k00 * k22 - k02 * k02) / det;
  m(2, 2) = (k00 * k11 - k01 * k01) / det;
  m(0, 1) = m(1, 0) = -k01 * k22 / det;
  m(0, 2) = m(2, 0) = -k02 * k11 / det;
  m(1, 2) = m(2, 1) = k01 * k02 / det;
  v.set_identity();
  linalg::jacobi_eigen_sym(m, v);
  GenPowerCorrection& corr = d.correction;
  detail::clear_correction(corr);
  const double inv_mu = 1.0 / d.mu;
  for (std::size_t i = 0; i < n; ++i) d.inv_diag[i] = inv_mu / diag(i);
  for (std::size_t t = 0; t < 3; ++t) {
    const double lambda = m(t, t);
    if (!std::isfinite(lambda)) return false;
    std::vector<double>& w = corr.vectors[t];
    for (std::size_t i = 0; i < n; ++i) {
      const double ut = d.p[i] * v(0, t) + (i < dim1 ? d.q[i] * v(1, t) : d.r[i - dim1] * v(2, t));
      w[i] = ut / diag(i);
    }
    corr.coefs[t] = std::fabs(lambda) * inv_mu;
    corr.signs[t] = lambda > 0.0 ? -1 : 1;
  }
  corr.active = true;
  d.inverse_dual = true;
  if (k.is_dense) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double h = i == j ? d.inv_diag[i] : 0.0;
        for (std::size_t t = 0; t < 3; ++t) {
          h += corr.signs[t] * corr.coefs[t] * corr.vectors[t][i] * corr.vectors[t][j];
        }
        d.dense_H[i * n + j] = h;
      }
    }
  }
  return true;
}

}  // namespace

bool update_scaling_x_inverse_dual(GenPowerCone& k, std::span<const double> x, std::span<const double> z_x,
                                   double mu) {
  GenPowerConeData& d = k.data;
  d.inverse_dual = false;
  if (!is_interior(k, x, false) || !is_interior(k, z_x, true)) return false;
  genpow_dual_barrier_terms(k, z_x);
  d.mu = mu;
  if (!inverse_dual_scaling(k)) return false;
  save(d.x_saved, x);
  save(d.z_saved, z_x);
  return true;
}

// Below kGenPowerManyWeights weights the primal-dual scaling mirrored from the slack cone's (f at x,
// its conjugate at z_x); from there on μ∇²f(x) whatever the strategy: the mirrored scaling steers the
// iterates into z_x's boundary on problems whose optimal z_x has some u entries near zero, with
// steps held at 0.02–0.3 for hundreds of iterations, where μ∇²f(x) with the step search's
// proximity bound converges in 20–60.
bool update_scaling_x(GenPowerCone& k, std::span<const double> x, std::span<const double> z_x, double mu,
                      ScalingStrategy strategy) {
  if (!is_interior(k, x, false) || !is_interior(k, z_x, true)) return false;
  GenPowerConeData& d = k.data;
  d.inverse_dual = false;
  // Mirrored roles: x is the point whose barrier gives H*, z_x the target of H·x.
  if (!has_many_weights(k) && strategy == ScalingStrategy::PrimalDual && genpow_barrier_terms(k, x)) {
    conjugate_of_primal_gradient(k, d.work.conj_grad, z_x, d.work.product);
    if (detail::genpow_primal_dual_scaling(k, z_x, x, d.grad_primal, d.work.conj_grad, mu)) {
      save(d.x_saved, x);
      save(d.z_saved, z_x);
      d.mu = mu;
      return true;
    }
  }
  genpow_reset_workspace(k);
  if (!genpow_barrier_terms(k, x)) return false;
  save(d.x_saved, x);
  save(d.z_saved, z_x);
  d.mu = mu;
  if (k.is_dense) genpow_assemble_dense_H(k);
  return true;
}

void set_identity_scaling(GenPowerCone&) { panic(kUnreachable); }
Margins cone_margins(const GenPowerCone&, std::span<const double>) { panic(kUnreachable); }
void add_scaled_unit(const GenPowerCone&, std::span<double>, double, ConeSide) { panic(kUnreachable); }

void unit_initial_point(const GenPowerCone& k, std::span<double> s, std::span<double> z) {
  check(s.size() >= k.dim1(), "generalised power cone: initial point shorter than dim1");
  check_eq(z.size(), s.size(), "generalised power cone: initial z length");
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = i < k.dim1() ? std::sqrt(1.0 + k.alpha[i]) : 0.0;
  std::copy(s.begin(), s.end(), z.begin());
}

void fill_H_block(const GenPowerCone& k, std::span<double> out) { genpow_fill_H_block(k, out); }

void mul_H(const GenPowerCone& k, std::span<double> y, std::span<const double> x, std::span<double>) {
  genpow_mul_H(k, y, x);
}

void step_s_offset(const GenPowerCone&, std::span<double> out, std::span<const double> ds, std::span<double>,
                   std::span<const double>) {
  check_eq(out.size(), ds.size(), "generalised power cone: step offset length");
  std::copy(ds.begin(), ds.end(), out.begin());
}

void affine_ds(const GenPowerCone&, std::span<double> out, std::span<const double> s) {
  check_eq(out.size(), s.size(), "generalised power cone: affine term length");
  std::copy(s.begin(), s.end(), out.begin());
}

namespace {

// out = ½∇³f(x)[H⁻¹a, c] for the barrier whose Hessian factors the cone holds (the dual barrier at
// x = z_saved for a slack cone, the primal one at x = x_saved for a direct-x cone). H = D + U S Uᵀ
// with U = (p, q̂, r̂), S = diag(1, −1, −1) is inverted by Woodbury with K = S⁻¹ + UᵀD⁻¹U (q̂ and r̂
// have disjoint supports, so K12 = 0). False, with out unspecified, near the boundary, where the
// third derivative is unreliable, and when the rank-three solve is close to singular. out may be
// the storage of a or c only if it is neither: it receives H⁻¹a first.
bool second_order_term(const GenPowerCone& k, std::span<const double> x, bool dual, std::span<const double> a,
                       std::span<const double> c, std::span<double> out) {
  const GenPowerConeData& d = k.data;
  const std::size_t n = k.dim();
  const std::size_t dim1 = k.dim1();
  const double phi = phi_of(k.alpha, x, dual);
  const double psi = phi - tail_sq(x, dim1);
  if (!(psi > 0.0) || psi < phi * kTheta) return false;
  auto diag = [&](std::size_t i) { return i < dim1 ? d.d1[i] : d.d2; };
  double k00 = 1.0, k11 = -1.0, k22 = -1.0, k01 = 0.0, k02 = 0.0;
  double y0 = 0.0, y1 = 0.0, y2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = a[i] / diag(i);
    k00 += d.p[i] * d.p[i] / diag(i);
    y0 += d.p[i] * out[i];
  }
  for (std::size_t i = 0; i < dim1; ++i) {
    k11 += d.q[i] * d.q[i] / d.d1[i];
    k01 += d.p[i] * d.q[i] / d.d1[i];
    y1 += d.q[i] * out[i];
  }
  for (std::size_t j = 0; j < k.dim2; ++j) {
    k22 += d.r[j] * d.r[j] / d.d2;
    k02 += d.p[dim1 + j] * d.r[j] / d.d2;
    y2 += d.r[j] * out[dim1 + j];
  }
  // Cramer's rule on [[k00, k01, k02], [k01, k11, 0], [k02, 0, k22]].
  const double det = k00 * k11 * k22 - k01 * k01 * k22 - k02 * k02 * k11;
  if (std::fabs(det) < kEps) return false;
  const double t0 = (y0 * k11 * k22 - k01 * y1 * k22 - k02 * k11 * y2) / det;
  const double t1 = (k00 * y1 * k22 - y0 * k01 * k22 + k02 * k01 * y2 - k02 * k02 * y1) / det;
  const double t2 = (k00 * k11 * y2 - k01 * k01 * y2 + k01 * k02 * y1 - y0 * k11 * k02) / det;
  for (std::size_t i = 0; i < n; ++i) {
    const double ut = d.p[i] * t0 + (i < dim1 ? d.q[i] * t1 : d.r[i - dim1] * t2);
    out[i] -= ut / diag(i);
  }
  barrier_third_derivative(k.alpha, x, phi, out, c, out);
  return true;
}

}  // namespace

void combined_ds_shift(const GenPowerCone& k, std::span<double> out, std::span<double> dz, std::span<double> ds,
                       double sigma_mu) {
  const GenPowerConeData& d = k.data;
  const std::size_t n = k.dim();
  check_eq(out.size(), n, "generalised power cone: shift length");
  check_eq(dz.size(), n, "generalised power cone: shift dz length");
  check_eq(ds.size(), n, "generalised power cone: shift ds length");
  std::span<const double> z = d.z_saved;

  // The second-order (Mehrotra-like) term ½∇³f*(z)[H⁻¹ds, dz]; dropped near the boundary, where
  // the third derivative is unreliable, and when the rank-three solve is close to singular.
  const bool with_eta = second_order_term(k, z, true, ds, dz, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = sigma_mu * d.grad[i] - (with_eta ? out[i] : 0.0);
}

StepPair step_length(const GenPowerCone& k, std::span<const double> dz, std::span<const double> ds,
                     std::span<const double> z, std::span<const double> s, double alpha_max,
                     const StepSearchSettings& settings) {
  const std::size_t n = k.dim();
  check(z.size() == n && dz.size() == n && s.size() == n && ds.size() == n,
        "generalised power cone: step length slices");
  return {backtrack(k.alpha, z, dz, alpha_max, true, settings), backtrack(k.alpha, s, ds, alpha_max, false, settings)};
}

double barrier_along_step(const GenPowerCone& k, std::span<const double> z, std::span<const double> s,
                          std::span<const double> dz, std::span<const double> ds, double alpha) {
  const std::size_t n = k.dim();
  check(z.size() == n && dz.size() == n && s.size() == n && ds.size() == n,
        "generalised power cone: barrier slices");
  return barrier_along(k.alpha, z, dz, alpha, true) + barrier_along(k.alpha, s, ds, alpha, false);
}

namespace {

// The conjugate F of the dual barrier f* at an interior y, up to −ν: F(y) + ν = −f*(−g̃) with
// g̃ = ∇F(y) (−g̃ ∈ K*, ∇f*(−g̃) = −y), since ⟨g̃, y⟩ = −ν. The conjugate of the primal barrier f
// follows from it: f* = f∘D + const with D = diag(1/α_i on u, 1 on w), so ∇f^conj(v) = D∇F(Dv)
// and f^conj(v) + ν = −f(−∇f^conj(v)). trial_grad receives −∇F(y) or −∇f^conj(y).
double conjugate_barrier_plus_degree(const GenPowerCone& k, std::span<const double> y, bool of_primal) {
  const GenPowerConeData& d = k.data;
  std::vector<double>& g = d.trial_grad;
  if (of_primal) {
    conjugate_of_primal_gradient(k, g, y, d.trial);
  } else {
    genpow_conjugate_gradient(k, g, y);
  }
  for (double& v : g) v = -v;
  // An inaccurate root can leave −g̃ outside; the barrier is then +inf and so is the proximity.
  return -barrier_along(k.alpha, g, g, 0.0, !of_primal);
}

// F(y) + f(u) + ν·log(⟨y, u⟩/ν) + ν for the primal point base_p + α·dir_p and the dual point
// base_d + α·dir_d, F the conjugate of the barrier f of the side that is given explicitly (the dual
// one for a slack cone, the primal one for a direct-x cone).
double proximity_along(const GenPowerCone& k, std::span<const double> base_p, std::span<const double> dir_p,
                       std::span<const double> base_d, std::span<const double> dir_d, double alpha,
                       bool explicit_dual) {
  const std::size_t n = k.dim();
  check(base_p.size() == n && dir_p.size() == n && base_d.size() == n && dir_d.size() == n,
        "generalised power cone: proximity slices");
  // The explicit side's barrier is +inf outside its cone, which then ends the measure; the other
  // side must be interior before its conjugate gradient is sought.
  const double direct = explicit_dual ? barrier_along(k.alpha, base_d, dir_d, alpha, true)
                                      : barrier_along(k.alpha, base_p, dir_p, alpha, false);
  if (direct == kInf || (explicit_dual ? !interior_along(k.alpha, base_p, dir_p, alpha, false)
                                       : !interior_along(k.alpha, base_d, dir_d, alpha, true))) {
    return kInf;
  }
  // The point whose conjugate barrier is needed, formed in trial (the primal-barrier case scales it
  // into trial again, entry by entry, which the loop there allows).
  std::vector<double>& y = k.data.trial;
  double yu = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = base_p[i] + alpha * dir_p[i], u = base_d[i] + alpha * dir_d[i];
    y[i] = explicit_dual ? p : u;
    yu += p * u;
  }
  if (!(yu > 0.0)) return kInf;
  const double nu = static_cast<double>(degree(k));
  const double conj = conjugate_barrier_plus_degree(k, y, !explicit_dual);
  return direct + conj + nu * std::log(yu / nu);
}

}  // namespace

double proximity(const GenPowerCone& k, std::span<const double> z, std::span<const double> s,
                 std::span<const double> dz, std::span<const double> ds, double alpha) {
  return proximity_along(k, s, ds, z, dz, alpha, true);
}

double proximity_x(const GenPowerCone& k, std::span<const double> x, std::span<const double> dx,
                   std::span<const double> z_x, std::span<const double> dz_x, double alpha) {
  return proximity_along(k, x, dx, z_x, dz_x, alpha, false);
}

void combined_ds_shift_x(const GenPowerCone& k, std::span<double> out, std::span<double> dx, std::span<double> dz_x,
                         double sigma_mu) {
  genpow_direct_x_shift(k, out, dx, dz_x, sigma_mu);
}

static_assert(cone_kind_info(ConeKind::GenPower).expansion_columns == kGenPowerExpansionColumns,
              "the kind table and the cone disagree on the expansion columns");

std::pair<std::size_t, std::size_t> expansion_rows(const GenPowerCone& k, std::size_t column) {
  check(!k.is_dense && column < kGenPowerExpansionColumns, "generalised power cone: no such expansion column");
  if (column == 0) return {0, k.dim1()};
  if (column == 1) return {k.dim1(), k.dim()};
  return {0, k.dim()};
}

void fill_expansion(const GenPowerCone& k, std::span<double> columns, std::span<double> diag,
                    std::span<std::int8_t> signs, bool direct_x) {
  const GenPowerConeData& d = k.data;
  const GenPowerCorrection& corr = d.correction;
  const std::size_t n = k.dim();
  check(!k.is_dense, "generalised power cone: the dense form has no expansion columns");
  check(columns.size() == k.dim1() + k.dim2 + 7 * n && diag.size() == kGenPowerExpansionColumns &&
            signs.size() == kGenPowerExpansionColumns,
        "generalised power cone: expansion column lengths");
  // Eliminating a column −σ·y with diagonal δ adds −σ²·y yᵀ/δ to the block it couples to. A slack
  // cone's block holds −μD; with σ = √ω and δ = ∓1 the columns add ±ω·y yᵀ, which makes it −H. A
  // direct-x block holds +μD and takes everything negated.
  //
  // The unit diagonal is kept however large ω‖y‖² grows (near the end p and the secant terms grow
  // without bound). A residual ρ that refinement leaves in a column's own row reaches the cone's
  // rows multiplied by σ‖y‖/|δ|, here √ω‖y‖; a diagonal shrunk to 1/(ω‖y‖²) would multiply it by
  // ω‖y‖² instead and sit far below the static regularisation of the factor.
  std::size_t offset = 0;
  std::size_t j = 0;
  auto put = [&](std::span<const double> y, double omega, std::int8_t sign) {
    // No division by ‖y‖: a zero vector gives a zero column, and a short vector of large weight
    // keeps its term.
    const double scale_y = std::sqrt(omega);
    const std::int8_t s = direct_x ? static_cast<std::int8_t>(-sign) : sign;
    const double f = direct_x ? scale_y : -scale_y;
    for (std::size_t i = 0; i < y.size(); ++i) columns[offset + i] = f * y[i];
    offset += y.size();
    diag[j] = s;
    signs[j] = s;
    ++j;
  };
  // The inverse dual scaling carries all of its low-rank part in the correction.
  const double factor_weight = d.inverse_dual ? 0.0 : d.mu;
  put(d.q, factor_weight, -1);
  put(d.r, factor_weight, -1);
  put(d.p, factor_weight, 1);
  for (std::size_t c = 0; c < corr.vectors.size(); ++c) {
    // An inactive correction contributes nothing (its coefficients are cleared with it).
    put(corr.vectors[c], corr.active ? std::fabs(corr.coefs[c]) : 0.0, corr.signs[c]);
  }
}

void genpow_dual_barrier_terms(GenPowerCone& k, std::span<const double> z) {
  check(z.size() >= k.dim1(), "generalised power cone: z shorter than dim1");
  write_barrier_terms(k, z, phi_of(k.alpha, z, true), k.data.grad);
}

bool genpow_barrier_terms(GenPowerCone& k, std::span<const double> x) {
  check(x.size() >= k.dim1(), "generalised power cone: x shorter than dim1");
  const double phi = phi_of(k.alpha, x, false);
  if (!(phi - tail_sq(x, k.dim1()) > 0.0)) return false;
  write_barrier_terms(k, x, phi, k.data.grad_primal);
  return true;
}

void genpow_conjugate_gradient(const GenPowerCone& k, std::span<double> out, std::span<const double> s) {
  const std::size_t dim1 = k.dim1();
  check(s.size() >= dim1 && out.size() >= dim1, "generalised power cone: conjugate gradient slices");
  const double phi = phi_of(k.alpha, s, false);
  const std::size_t tail_end = std::min(s.size(), out.size());
  const double h = safe_norm(s.subspan(dim1, tail_end - dim1));
  if (h <= kEps) {
    for (std::size_t j = dim1; j < out.size(); ++j) out[j] = 0.0;
    for (std::size_t i = 0; i < dim1; ++i) out[i] = -(1.0 + k.alpha[i]) / s[i];
    return;
  }
  // −g̃ has w block of norm t along s_w; t solves one scalar equation F(t) = 0, and the start is
  // the exact root when all α_i are equal.
  const double o = k.data.inv_sum_alpha_sq;
  double t = (h * o + std::sqrt(phi * (phi / (h * h) + o * o - 1.0))) / (phi - h * h) - 1.0 / h;
  for (int iter = 0; iter < 100; ++iter) {
    const double omega = t * t + 2.0 * t / h;
    double f = omega > 0.0 ? -std::log(omega) : kInf;
    double fp = -(2.0 / h + 2.0 * t) / omega;
    for (std::size_t i = 0; i < dim1; ++i) {
      const double a = k.alpha[i];
      const double arg = h * t + (1.0 + a) / a;
      f += 2.0 * a * (log_or_neg_inf(arg) - log_or_neg_inf(s[i]));
      fp += 2.0 * a * h / arg;
    }
    // F falls from +∞ (t → 0) to log(h²/φ) < 0 (t → ∞) and is convex, so a Newton step from either
    // side of the root lands on its left, from where the steps rise to it. The start is the root
    // when all α_i are equal but can lie above it otherwise (a negative first step), and near the
    // boundary (φ − h² small) the root is large and F′ tiny: neither ends the iteration. A step
    // that would leave t > 0 halves t instead.
    const double step = -f / fp;
    if (!(std::fabs(step) >= kEps) || !(std::fabs(fp) > 0.0) || !std::isfinite(step)) break;
    const double next = t + step > 0.0 ? t + step : 0.5 * t;
    const double applied = next - t;
    t = next;
    // A step below the relative tolerance is still the best correction at hand: take it, then stop.
    if (std::fabs(applied / t) < kTheta) break;
  }
  for (std::size_t j = dim1; j < tail_end; ++j) out[j] = (t / h) * s[j];
  for (std::size_t i = 0; i < dim1; ++i) out[i] = -(k.alpha[i] + 1.0 + k.alpha[i] * h * t) / s[i];
}

void genpow_low_rank_product(std::span<const double> p, std::span<const double> q, std::span<const double> r,
                             std::span<const double> d1, double d2, double mu, std::size_t dim1,
                             std::span<double> y, std::span<const double> x) {
  check(x.size() >= dim1 && y.size() >= dim1 && d1.size() >= dim1, "generalised power cone: product slices");
  const double a = dot(p, x);
  const double b = dot(q.first(std::min(dim1, q.size())), x.first(dim1));
  const double c = dot(r, x.subspan(dim1));
  for (std::size_t i = 0; i < dim1; ++i) y[i] = d1[i] * x[i] - (i < q.size() ? b * q[i] : 0.0);
  for (std::size_t j = dim1; j < y.size(); ++j) {
    const std::size_t t = j - dim1;
    y[j] = d2 * (j < x.size() ? x[j] : 0.0) - (t < r.size() ? c * r[t] : 0.0);
  }
  check_eq(p.size(), y.size(), "generalised power cone: product p length");
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = mu * (y[i] + a * p[i]);
}

void genpow_mul_H(const GenPowerCone& k, std::span<double> y, std::span<const double> x) {
  const std::size_t n = k.dim();
  if (k.is_dense) {
    check(y.size() >= n && x.size() >= n, "generalised power cone: dense product slices");
    const std::vector<double>& h = k.data.dense_H;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) sum += h[i * n + j] * x[j];
      y[i] = sum;
    }
    return;
  }
  if (k.data.inverse_dual) {
    check(y.size() >= n && x.size() >= n, "generalised power cone: product slices");
    for (std::size_t i = 0; i < n; ++i) y[i] = k.data.inv_diag[i] * x[i];
  } else {
    detail::hessian_product(k, k.data.mu, y, x);
  }
  if (k.data.correction.active) detail::add_correction(k.data.correction, y, x);
}

void genpow_fill_H_block(const GenPowerCone& k, std::span<double> out) {
  const GenPowerConeData& d = k.data;
  const std::size_t n = k.dim();
  check_eq(out.size(), block_size(k), "generalised power cone: H block length");
  if (k.is_dense) {
    std::size_t pos = 0;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i <= j; ++i) out[pos++] = d.dense_H[i * n + j];
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = d.inverse_dual ? d.inv_diag[i] : d.mu * (i < k.dim1() ? d.d1[i] : d.d2);
}

void genpow_reset_workspace(GenPowerCone& k) { detail::clear_correction(k.data.correction); }

void genpow_assemble_dense_H(GenPowerCone& k) {
  GenPowerConeData& d = k.data;
  const std::size_t n = k.dim();
  const std::size_t dim1 = k.dim1();
  check_eq(d.dense_H.size(), n * n, "generalised power cone: dense H size");
  const double mu = d.mu;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double v = mu * d.p[i] * d.p[j];
      if (i == j) v += mu * (i < dim1 ? d.d1[i] : d.d2);
      if (i < dim1 && j < dim1) v -= mu * d.q[i] * d.q[j];
      if (i >= dim1 && j >= dim1) v -= mu * d.r[i - dim1] * d.r[j - dim1];
      d.dense_H[i * n + j] = v;
    }
  }
  d.correction.active = false;
}

void genpow_direct_x_shift(const GenPowerCone& k, std::span<double> out, std::span<const double> dx,
                           std::span<const double> dz_x, double sigma_mu) {
  const GenPowerConeData& d = k.data;
  const std::size_t n = k.dim();
  check_eq(out.size(), n, "generalised power cone: direct-x shift length");
  check_eq(dx.size(), n, "generalised power cone: direct-x dx length");
  check_eq(dz_x.size(), n, "generalised power cone: direct-x dz_x length");
  if (d.inverse_dual) {
    // x + μ∇f*(z_x) = 0 linearised: the slack cone's term ½∇³f*(z_x)[H*⁻¹dx, dz_x].
    if (!second_order_term(k, d.z_saved, true, dx, dz_x, out)) std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) out[i] = sigma_mu * d.grad[i] - out[i];
    return;
  }
  // The mirror of the slack cone's term: ½∇³f(x)[H⁻¹dz_x, dx] with the primal barrier f at x and
  // H its Hessian there. It is not capped, as the slack cone's is not: a cap on the size of dz_x
  // cuts the term exactly where the direction needs it and leaves the step blocked by the dual cone.
  if (!second_order_term(k, d.x_saved, false, dz_x, dx, out)) std::fill(out.begin(), out.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) out[i] = sigma_mu * d.grad_primal[i] - out[i];
}

}  // namespace quorix::cones

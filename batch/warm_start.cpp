// batch/warm_start.cpp — loading a warm start into a slot and moving it onto the central path.
#include "batch/warm_start.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "cones/cone.hpp"
#include "cones/direct_x.hpp"
#include "cones/psd_triangle.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"
#include "core/panic.hpp"
#include "solver/equilibration.hpp"
#include "solver/residuals.hpp"

namespace quorix::batch {

namespace {

using cones::Sym3;
using cones::Vec3;

// Scaled by the largest diagonal magnitude, this gives the diagonal shift added on each Cholesky
// retry.
constexpr double kEps = 2.220446049250313e-16;          // 2⁻⁵²
// Newton stops once the Euclidean norm of the residual z + μ∇f*(z) − w falls below this.
constexpr double kNewtonTol = 1.4901161193847656e-8;    // 2⁻²⁶
// A Newton decrement λ at or above this takes the damped step 1/(1 + λ); below it the full step is
// taken.
constexpr double kDampingThreshold = 0.2679491924311228;  // 2 − √3
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// For a non-positive argument the interior tests below compare against an infinity instead of
// taking the logarithm of a non-positive number.
double log_or_neg_inf(double t) { return t > 0.0 ? std::log(t) : kNegInf; }

// ---- Symmetric cones: closed forms ----

void smooth(const cones::ZeroCone&, std::span<double> z, std::span<const double> w, double) {
  // Zero cone: z = w, so the rebuilt s = z − w is zero.
  std::copy(w.begin(), w.end(), z.begin());
}

void smooth(const cones::NonnegativeCone&, std::span<double> z, std::span<const double> w, double mu) {
  // Each z is the positive root of z² − wz − μ = 0, so s = z − w gives s·z = μ; e.g. w = 3, μ = 1
  // gives z = (3 + √13)/2 ≈ 3.303 and s ≈ 0.303.
  for (std::size_t k = 0; k < z.size(); ++k) z[k] = (w[k] + std::sqrt(w[k] * w[k] + 4.0 * mu)) / 2.0;
}

// z = (z₀, z̄) with z − s = w and s ∘ z = μe in the second-order cone's Jordan algebra.
void smooth(const cones::SecondOrderCone&, std::span<double> z, std::span<const double> w, double mu) {
  const double w0 = w[0];
  double t = 0.0;
  for (std::size_t k = 1; k < w.size(); ++k) t += w[k] * w[k];
  const double wbar = std::sqrt(t);
  // a = (w₀² − ‖w̄‖²)/μ, formed as a product of two factors.
  const double a = (w0 - wbar) * (w0 + wbar) / mu;
  const double beta = (a + std::sqrt(a * a + 4.0 * (4.0 + 2.0 * (w0 * w0 + t) / mu))) / 2.0;
  const double root = std::sqrt(beta * beta - 4.0);
  // γ and 1/γ are the two roots of γ² − βγ + 1 = 0; the larger root is taken when w₀ > 0, the
  // smaller otherwise.
  const double gamma = w0 > 0.0 ? (beta + root) / 2.0 : (beta - root) / 2.0;
  // When γ is within kEps of 1, w₀γ/(γ − 1) would divide by almost zero, so z₀ comes from √(μ +
  // ‖w̄‖²/4) instead.
  z[0] = std::fabs(gamma - 1.0) < kEps ? std::sqrt(mu + t / 4.0) : w0 * gamma / (gamma - 1.0);
  const double f = gamma / (gamma + 1.0);
  // The vector part is w̄ scaled by γ/(γ + 1).
  for (std::size_t k = 1; k < w.size(); ++k) z[k] = f * w[k];
}

// ---- Three-dimensional nonsymmetric cones: damped Newton on z + μ∇f*(z) = w ----

// Cholesky of the 3×3 matrix J (full, row-major) into L; false on a pivot that is not positive.
bool cholesky3(const std::array<double, 9>& J, std::array<double, 9>& L) {
  L.fill(0.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = J[i * 3 + j];
      for (int k = 0; k < j; ++k) sum -= L[i * 3 + k] * L[j * 3 + k];
      if (i == j) {
        // The negated test also rejects a NaN pivot.
        if (!(sum > 0.0)) return false;
        L[i * 3 + i] = std::sqrt(sum);
      } else {
        L[i * 3 + j] = sum / L[j * 3 + j];
      }
    }
  }
  return true;
}

Vec3 cholesky3_solve(const std::array<double, 9>& L, const Vec3& r) {
  Vec3 y{}, x{};
  // Forward substitution L y = r, then backward substitution Lᵀ x = y, which reads L by columns.
  for (int i = 0; i < 3; ++i) {
    double sum = r[i];
    for (int k = 0; k < i; ++k) sum -= L[i * 3 + k] * y[k];
    y[i] = sum / L[i * 3 + i];
  }
  for (int i = 2; i >= 0; --i) {
    double sum = y[i];
    for (int k = i + 1; k < 3; ++k) sum -= L[k * 3 + i] * x[k];
    x[i] = sum / L[i * 3 + i];
  }
  return x;
}

// Full row-major form of a packed symmetric 3×3 matrix.
std::array<double, 9> unpack(const Sym3& h) {
  // The packed entries hold the triangle column by column: h[0]; h[1], h[2]; h[3], h[4], h[5].
  return {h[0], h[1], h[3], h[1], h[2], h[4], h[3], h[4], h[5]};
}

// `terms(k, z)` fills k.grad_dual and k.H_dual at z. Ends when the residual is small, the Newton
// matrix cannot be factorised (z is kept) or after 100 iterations.
template <class Kind, class Terms>
void damped_newton3(Kind& k, Terms terms, std::span<double> z, std::span<const double> w, double mu) {
  for (int it = 0; it < 100; ++it) {
    // grad_dual and H_dual are read only after this call refreshes them at the current z.
    terms(k, std::span<const double>(z));
    Vec3 r{};
    // This is the residual of the smoothing equation; its Jacobian is I + μ times the dual-barrier
    // Hessian, built below.
    for (int i = 0; i < 3; ++i) r[i] = z[i] + mu * k.grad_dual[i] - w[i];
    if (std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) < kNewtonTol) return;
    std::array<double, 9> J = unpack(k.H_dual);
    double largest = 0.0;
    for (double& v : J) v *= mu;
    // J[i*4] walks the diagonal of the row-major 3×3 matrix, at indices 0, 4 and 8.
    for (int i = 0; i < 3; ++i) J[i * 4] += 1.0;
    for (double v : J) largest = std::fmax(largest, std::fabs(v));
    const double eps = kEps * largest;
    std::array<double, 9> L{};
    bool factored = false;
    // Attempt 0 factors J unchanged; attempt a adds a·ε to the diagonal, up to 9ε.
    for (int attempt = 0; attempt < 10 && !factored; ++attempt) {
      std::array<double, 9> Jr = J;
      for (int i = 0; i < 3; ++i) Jr[i * 4] += static_cast<double>(attempt) * eps;
      factored = cholesky3(Jr, L);
    }
    // z keeps its last value, and smoothing ends without converging.
    if (!factored) return;
    const Vec3 delta = cholesky3_solve(L, r);
    // rd = rᵀJ⁻¹r; the square root of rd/μ is the Newton decrement λ used for damping.
    const double rd = r[0] * delta[0] + r[1] * delta[1] + r[2] * delta[2];
    double h = 1.0;
    if (rd > 0.0) {
      const double lambda = std::sqrt(rd / mu);
      if (lambda >= kDampingThreshold) h = 1.0 / (1.0 + lambda);
    }
    // The step is z ← z − h·J⁻¹r; e.g. λ = 1 gives h = 0.5.
    for (int i = 0; i < 3; ++i) z[i] -= h * delta[i];
  }
}

constexpr Vec3 kExpCentral{-1.051383945322714, 0.55640961946937, 1.258967884768947};

void smooth(cones::ExponentialCone& k, std::span<double> z, std::span<const double> w, double mu) {
  // The incoming z is shifted by μ·kExpCentral before its interior test.
  for (int i = 0; i < 3; ++i) z[i] += mu * kExpCentral[i];
  // The point is kept as the start only when z₀ < 0 and z₂ > 0, both at least 1e-6 in size, and z₁
  // − z₀ > z₀·ln(−z₂/z₀); otherwise Newton starts from kExpCentral.
  const bool inside = z[0] < 0.0 && z[2] > 0.0 && !(z[2] < 1e-6) && !(std::fabs(z[0]) < 1e-6) &&
                      z[1] - z[0] > z[0] * log_or_neg_inf(-z[2] / z[0]);
  if (!inside) std::copy(kExpCentral.begin(), kExpCentral.end(), z.begin());
  damped_newton3(k, [](cones::ExponentialCone& c, std::span<const double> v) { cones::exp_dual_barrier_terms(c, v); },
                 z, w, mu);
}

void smooth(cones::PowerCone& k, std::span<double> z, std::span<const double> w, double mu) {
  const double a = k.alpha;
  // The shift is μ·(√(1+α), √(2−α)) on the first two entries; z₂ is unchanged.
  z[0] += mu * std::sqrt(1.0 + a);
  z[1] += mu * std::sqrt(2.0 - a);
  // The point is kept only when z₀ and z₁ are at least 1e-6 and (z₀/α)^{2α}·(z₁/(1−α))^{2(1−α)} >
  // z₂²; otherwise Newton starts from (√(1+α), √(2−α), 0).
  const bool inside =
      z[0] > 0.0 && z[1] > 0.0 && !(z[1] < 1e-6) && !(z[0] < 1e-6) &&
      std::exp(2.0 * a * log_or_neg_inf(z[0] / a) + 2.0 * (1.0 - a) * log_or_neg_inf(z[1] / (1.0 - a))) > z[2] * z[2];
  if (!inside) {
    z[0] = std::sqrt(1.0 + a);
    z[1] = std::sqrt(2.0 - a);
    z[2] = 0.0;
  }
  damped_newton3(k, [](cones::PowerCone& c, std::span<const double> v) { cones::pow_dual_barrier_terms(c, v); }, z, w,
                 mu);
}

// In-place Cholesky of the dense symmetric n×n matrix J (row-major, lower triangle used) into its
// lower triangle; false on a pivot that is not positive.
bool cholesky_dense(std::vector<double>& J, std::size_t n) {
  // Each column computes its pivot and then the entries below it; only the diagonal and lower
  // triangle are read or written, so the strict upper triangle keeps J.
  for (std::size_t j = 0; j < n; ++j) {
    double d = J[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= J[j * n + k] * J[j * n + k];
    if (!(d > 0.0)) return false;
    const double ljj = std::sqrt(d);
    J[j * n + j] = ljj;
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = J[i * n + j];
      for (std::size_t k = 0; k < j; ++k) v -= J[i * n + k] * J[j * n + k];
      J[i * n + j] = v / ljj;
    }
  }
  return true;
}

// Solves L Lᵀ x = r with the factor of cholesky_dense; x may alias nothing.
void cholesky_dense_solve(const std::vector<double>& L, std::size_t n, std::span<const double> r,
                          std::vector<double>& x) {
  // The forward pass stores y in x; the backward pass overwrites x in place from the last index,
  // reading L's columns as the rows of Lᵀ.
  for (std::size_t i = 0; i < n; ++i) {
    double v = r[i];
    for (std::size_t k = 0; k < i; ++k) v -= L[i * n + k] * x[k];
    x[i] = v / L[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double v = x[i];
    for (std::size_t k = i + 1; k < n; ++k) v -= L[k * n + i] * x[k];
    x[i] = v / L[i * n + i];
  }
}

// Whether z lies inside the generalised power cone's dual cone as the smoothing rule tests it: the
// first dim1 entries positive and exp(Σ 2α_k ln(z_k/α_k)) above the squared norm of the rest.
bool genpow_smoothing_interior(const cones::GenPowerCone& k, std::span<const double> z) {
  const std::size_t d1 = k.dim1();
  double log_phi = 0.0;
  for (std::size_t i = 0; i < d1; ++i) {
    // A non-positive leading entry fails at once, before its logarithm is taken.
    if (!(z[i] > 0.0)) return false;
    log_phi += 2.0 * k.alpha[i] * log_or_neg_inf(z[i] / k.alpha[i]);
  }
  double tail = 0.0;
  for (std::size_t i = d1; i < z.size(); ++i) tail += z[i] * z[i];
  return std::exp(log_phi) > tail;
}

// Newton on F(z) = z + μ g(z) − w with the dense matrix I + μH, H = D + p pᵀ − q̂ q̂ᵀ − r̂ r̂ᵀ the
// dual-barrier Hessian; a step that leaves the cone is undone and ends the smoothing.
void smooth(cones::GenPowerCone& k, std::span<double> z, std::span<const double> w, double mu) {
  const std::size_t d1 = k.dim1();
  const std::size_t n = z.size();
  // Only the leading d1 entries are shifted, by μ√(1+α_i); the tail is unchanged.
  for (std::size_t i = 0; i < std::min(d1, n); ++i) z[i] += mu * std::sqrt(1.0 + k.alpha[i]);
  bool start_inside = genpow_smoothing_interior(k, z);
  // A leading entry below 1e-6 in size also rejects the start, as in the three-dimensional
  // kernels.
  for (std::size_t i = 0; i < d1 && start_inside; ++i) start_inside = !(std::fabs(z[i]) < 1e-6);
  if (!start_inside) {
    // The fallback start is √(1+α_i) in the leading block and zeros in the tail.
    for (std::size_t i = 0; i < n; ++i) z[i] = i < d1 ? std::sqrt(1.0 + k.alpha[i]) : 0.0;
  }
  // Work for the whole call, sized once: the Newton iterations themselves allocate nothing.
  std::vector<double> J(n * n), diag(n), saved(n), r(n), delta(n);
  const cones::GenPowerConeData& h = k.data;
  for (int it = 0; it < 100; ++it) {
    // Each iterate is tested before use. If the previous step left the cone, z returns to the
    // point saved before that step; on the first iteration nothing is saved, and z is left as it
    // is.
    if (!genpow_smoothing_interior(k, z)) {
      if (it > 0) std::copy(saved.begin(), saved.end(), z.begin());
      return;
    }
    std::copy(z.begin(), z.end(), saved.begin());
    // This call fills k.data, which h refers to: grad, p, q, r, d1 and d2 at the current z.
    cones::genpow_dual_barrier_terms(k, std::span<const double>(z));
    double rr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = mu * h.grad[i] + z[i] - w[i];
      rr += r[i] * r[i];
    }
    if (std::sqrt(rr) < kNewtonTol) return;
    double largest_diag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double hij = h.p[i] * h.p[j];
        // The −q qᵀ term applies only to the leading d1×d1 block, and −r rᵀ only to the tail
        // block, with r indexed from d1.
        if (i < d1 && j < d1) hij -= h.q[i] * h.q[j];
        if (i >= d1 && j >= d1) hij -= h.r[i - d1] * h.r[j - d1];
        if (i == j) hij += i < d1 ? h.d1[i] : h.d2;
        J[i * n + j] = (i == j ? 1.0 : 0.0) + mu * hij;
      }
      // diag keeps J's diagonal for the retries, because cholesky_dense overwrites the diagonal.
      diag[i] = J[i * n + i];
      largest_diag = std::fmax(largest_diag, std::fabs(diag[i]));
    }
    const double eps = kEps * largest_diag;
    bool factored = false;
    for (int attempt = 0; attempt < 10 && !factored; ++attempt) {
      if (attempt > 0) {
        // A failed attempt overwrote the lower triangle and the diagonal; the strict upper
        // triangle still holds J, and each retry adds one more ε to the diagonal.
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < i; ++j) J[i * n + j] = J[j * n + i];
          J[i * n + i] = diag[i] + static_cast<double>(attempt) * eps;
        }
      }
      factored = cholesky_dense(J, n);
    }
    // z keeps the current iterate, which has already passed the interior test.
    if (!factored) return;
    cholesky_dense_solve(J, n, r, delta);
    double rd = 0.0;
    for (std::size_t i = 0; i < n; ++i) rd += r[i] * delta[i];
    double step = 1.0;
    if (rd > 0.0) {
      const double lambda = std::sqrt(rd / mu);
      if (lambda >= kDampingThreshold) step = 1.0 / (1.0 + lambda);
    }
    for (std::size_t i = 0; i < n; ++i) z[i] -= step * delta[i];
  }
}

// z = V·diag(λ')·Vᵀ from the eigen-decomposition W = V·diag(λ)·Vᵀ of mat(w), λ' = (λ + √(λ² + 4μ))/2:
// z and z − w then commute, with the product μI. False when the decomposition fails (a point too
// large to decompose, or not finite): the warm start is then unusable.
bool smooth(cones::PsdTriangleCone& k, std::span<double> z, std::span<const double> w, double mu) {
  // The cone's scratch matrices and eigen workspace are reused on every call.
  cones::PsdConeData& d = *k.data;
  linalg::DenseMatrix& W = d.work1;
  linalg::svec_to_mat(W, w);
  // On failure the call returns false before z is written.
  if (!linalg::eigen_sym(d.eig, W)) return false;
  check(d.eig.z.has_value(), "Eigenvectors required");
  const linalg::DenseMatrix& V = *d.eig.z;
  linalg::DenseMatrix& scaled = d.work2;
  scaled = V;
  for (std::uint64_t c = 0; c < k.n; ++c) {
    const double lambda = d.eig.w[c];
    // This is the nonnegative-cone root applied to each eigenvalue; e.g. λ = 0 and μ = 1 give 1.
    const double shifted = (lambda + std::sqrt(lambda * lambda + 4.0 * mu)) / 2.0;
    // Scaling column c of V by λ'_c forms V·diag(λ'), and matmul_nt with V then gives
    // V·diag(λ')·Vᵀ.
    for (std::uint64_t r = 0; r < k.n; ++r) scaled(r, c) *= shifted;
  }
  linalg::matmul_nt(d.work3, scaled, V);
  linalg::mat_to_svec(z, d.work3);
  return true;
}

// Kinds without kernels never reach a solver (construction refuses them).
template <cones::ConeKind K>
void smooth(const cones::UnbuiltCone<K>&, std::span<double>, std::span<const double>, double) {
  panic("warm start: cone kind without kernels");
}

// mu is the smoothing parameter; near_optimal records whether the solver's stopping tolerances are
// already met.
struct Quality {
  double mu;
  bool near_optimal;
};

// How far the loaded iterate (τ = 1) is from optimal, in the caller's units.
Quality measure(solver::DefaultSolver& S) {
  solver::ProblemData& d = S.data;
  const solver::EquilibrationData& eq = d.equilibration;
  const solver::Variables& v = S.variables;
  const solver::DefaultResiduals& r = S.residuals;
  const double c = eq.c;
  check_eq(d.b.size(), eq.Einv.size(), "warm start: len(b) = len(Einv)");
  check_eq(d.q.size(), eq.Dinv.size(), "warm start: len(q) = len(Dinv)");
  check_eq(v.x.size(), eq.D.size(), "warm start: len(x) = len(D)");
  check_eq(v.z.size(), eq.E.size(), "warm start: len(z) = len(E)");
  check_eq(v.s.size(), eq.Einv.size(), "warm start: len(s) = len(Einv)");
  check_eq(r.rz.size(), eq.Einv.size(), "warm start: len(rz) = len(Einv)");
  check_eq(r.rx.size(), eq.Dinv.size(), "warm start: len(rx) = len(Dinv)");
  // The unscaled infinity norms of q and b are computed once and then reused from the problem
  // data.
  if (!d.normq) d.normq = eq.unscaled_q_norm_inf(d.q);
  if (!d.normb) d.normb = eq.unscaled_b_norm_inf(d.b);
  // Both objectives come from the residual dot products and are divided by the cost scaling c.
  const double cost_primal = (0.5 * r.dot_xPx + r.dot_qx) / c;
  const double cost_dual = (-0.5 * r.dot_xPx - r.dot_bz) / c;
  const double x_norm = eq.unscaled_x_norm(v.x);
  const double res_primal = eq.unscaled_s_norm(r.rz) / std::fmax(1.0, *d.normb + x_norm + eq.unscaled_s_norm(v.s));
  const double res_dual =
      (eq.dual_residual_norm(r.rx) / c) / std::fmax(1.0, *d.normq + x_norm + eq.unscaled_z_norm(v.z));
  const double gap_abs = std::fabs(cost_primal - cost_dual);
  const double gap_rel = gap_abs / std::fmax(1.0, std::fmin(std::fabs(cost_primal), std::fabs(cost_dual)));
  // For example, residuals of 1e-3 and 1e-4 with gap_abs 0.5 and gap_rel 0.01 give μ = max(1e-3,
  // 0.01) = 0.01.
  const double mu = std::fmax(std::fmax(res_primal, res_dual), std::fmax(std::fmin(gap_abs, gap_rel), 1e-6));
  const solver::SolverSettings& st = S.settings;
  // Near-optimal needs μ ≤ 1, both residuals under tol_feas, and either the absolute or the
  // relative gap under its tolerance.
  const bool near = mu <= 1.0 && res_primal < st.tol_feas && res_dual < st.tol_feas &&
                    (gap_abs < st.tol_gap_abs || gap_rel < st.tol_gap_rel);
  return {mu, near};
}

}  // namespace

bool smooth_warm_start(solver::DefaultSolver& S) {
  solver::Variables& v = S.variables;
  // measure reads the residuals as they stand, so it runs before any part of the iterate changes.
  const Quality quality = measure(S);
  const double mu = quality.mu;
  v.tau = 1.0;
  // With τ = 1, setting κ = μ makes τκ = μ, matching the cone pairs' product.
  v.kappa = mu;
  check(v.s.size() >= v.z.size(), "warm start: s shorter than z");
  std::vector<double> w(v.z.size());
  // w = z − s is fixed here; each cone rewrites only its slice of z, and s is rebuilt from w
  // afterwards, so z − s is unchanged.
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = v.z[k] - v.s[k];
  cones::ConeSet& cs = S.cones;
  const std::size_t count = std::min(cs.cones.size(), cs.cone_ranges.size());
  for (std::size_t t = 0; t < count; ++t) {
    const cones::IndexRange range = cs.cone_ranges[t];
    check(range.start <= range.end && range.end <= v.z.size(), "warm start: cone range outside z");
    std::span<double> zt(v.z.data() + range.start, range.size());
    std::span<const double> wt(w.data() + range.start, range.size());
    const bool smoothed = std::visit(
        [&](auto& k) {
          // Only kernels returning bool, the PSD one, can report failure; the others count as
          // success.
          if constexpr (std::is_same_v<decltype(smooth(k, zt, wt, mu)), bool>) {
            return smooth(k, zt, wt, mu);
          } else {
            smooth(k, zt, wt, mu);
            return true;
          }
        },
        cs.cones[t].data);
    // The first failure returns at once; earlier cones have already rewritten z, and s has not
    // been rebuilt.
    if (!smoothed) return false;
  }
  for (std::size_t k = 0; k < w.size(); ++k) v.s[k] = v.z[k] - w[k];

  // The direct-x shift is skipped only when the cone degree is zero and the iterate is near
  // optimal.
  if (cs.degree != 0 || !quality.near_optimal) {
    for (const cones::DirectXCone& dc : S.kktsystem.direct_x_cones) {
      const std::size_t dim = dc.indices.size();
      std::vector<double> p(dim, 0.0), d(dim, 0.0);
      cones::unit_initial_point(dc.cone, p, d);
      for (std::size_t k = 0; k < dim; ++k) v.x.at(dc.indices[k]) += mu * p[k];
      for (std::size_t k = 0; k < dim; ++k) v.z_x.at(dc.zx_range.start + k) += mu * d[k];
    }
  }
  return true;
}

void load_scaled_point(solver::DefaultSolver& S, std::span<const double> x0, std::span<const double> z0,
                       std::span<const double> s0, std::span<const double> z_x0) {
  solver::Variables& v = S.variables;
  check_eq(x0.size(), v.x.size(), "warm start: len(x)");
  check_eq(z0.size(), v.z.size(), "warm start: len(z)");
  check_eq(s0.size(), v.s.size(), "warm start: len(s)");
  const solver::EquilibrationData& eq = S.data.equilibration;
  const double c = eq.c;
  // x is scaled by D⁻¹, z by c·E⁻¹ and s by E, entry by entry.
  for (std::size_t k = 0; k < x0.size(); ++k) v.x[k] = eq.Dinv.at(k) * x0[k];
  for (std::size_t k = 0; k < z0.size(); ++k) v.z[k] = c * eq.Einv.at(k) * z0[k];
  for (std::size_t k = 0; k < s0.size(); ++k) v.s[k] = eq.E.at(k) * s0[k];
  v.tau = 1.0;
  v.kappa = 1.0;
  // An empty z_x0 leaves z_x as it was.
  if (z_x0.empty()) return;
  check_eq(z_x0.size(), v.z_x.size(), "warm start: len(z_x)");
  std::size_t j = 0;
  // j walks z_x in the order of the dir_cones' index lists; each entry is scaled by D at its own x
  // index.
  for (const cones::SupportedXConeT& spec : S.data.dir_cones) {
    for (std::size_t idx : cones::indices_of(spec)) {
      v.z_x.at(j) = c * eq.D.at(idx) * z_x0[j];
      ++j;
    }
  }
}

bool load_warm_start(solver::DefaultSolver& S, std::span<const double> x0, std::span<const double> z0,
                     std::span<const double> s0, const std::vector<double>* z_x0) {
  // The flag is cleared first, so every failure leaves it false.
  S.warm_start_ready = false;
  solver::Variables& v = S.variables;
  load_scaled_point(S, x0, z0, s0, z_x0 != nullptr ? std::span<const double>(*z_x0) : std::span<const double>{});
  if (!v.z_x.empty() && z_x0 == nullptr) {
    const auto& xcones = S.kktsystem.direct_x_cones;
    // The shifted start is used only when every cone and every direct-x cone is symmetric.
    const bool symmetric = S.cones.all_symmetric &&
                           std::none_of(xcones.begin(), xcones.end(), [](const cones::DirectXCone& dc) {
                             return cones::is_nonsymmetric(dc.cone.kind());
                           });
    for (const cones::DirectXCone& dc : xcones) {
      const std::size_t dim = dc.indices.size();
      std::span<double> zx(v.z_x.data() + dc.zx_range.start, dim);
      std::vector<double> p(dim, 0.0);
      if (symmetric) {
        // The x entries on the cone's indices are shifted into the primal interior, and the z_x
        // slice is shifted in place into the dual interior.
        for (std::size_t k = 0; k < dim; ++k) p[k] = v.x[dc.indices[k]];
        cones::shift_cone_into_interior(p, dc.cone, cones::ConeSide::Primal);
        cones::shift_cone_into_interior(zx, dc.cone, cones::ConeSide::Dual);
      } else {
        std::vector<double> d(dim, 0.0);
        // The x entries are replaced by the cone's central primal point and the duals by its
        // central dual point, so the loaded x values there are dropped.
        cones::unit_initial_point(dc.cone, p, d);
        std::copy(d.begin(), d.end(), zx.begin());
      }
      for (std::size_t k = 0; k < dim; ++k) v.x[dc.indices[k]] = p[k];
    }
  }
  // The residuals must describe the loaded point before smoothing, because measure reads them.
  solver::update_residuals(S.residuals, v, S.data);
  if (!smooth_warm_start(S)) return false;
  S.warm_start_ready = true;
  return true;
}

}  // namespace quorix::batch

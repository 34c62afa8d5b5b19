// activeset/kernel.cpp — the dual active-set kernel: preparation (factor of P, transformed rows and
// bounds, equality rows), the working-set factor with its one-row updates, and the iteration.
#include "activeset/kernel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <utility>

namespace quorix::activeset {

namespace {

using std::size_t;

constexpr double kNoStep = 1e30;  // the ratio test never takes a step this large

size_t sz(std::int64_t v) { return static_cast<size_t>(v); }
// Start of row k of the packed upper triangle (by rows) of an n × n matrix.
size_t packed_row(std::int64_t n, std::int64_t k) { return sz(k * (2 * n - k + 1) / 2); }
// Start of row r of the packed unit lower factor.
size_t lrow(std::int64_t r) { return sz(r * (r + 1) / 2); }

const double* row_of(const ActiveSetWorkspace& w, std::int32_t i) { return w.M + sz(i) * sz(w.n); }

double active_bound(const ActiveSetWorkspace& w, std::int32_t row) {
  return (w.sense[row] & ConstraintFlag::AtLower) != 0 ? w.lower[row] : w.upper[row];
}

// ---- Preparation ----

// P = RᵀR, then R⁻¹ in place (packed by rows); or the diagonal 1/√P_kk. A pivot that is not above
// zero_tol gets the regularisation once; one that stays there means P is not convex.
int factor_hessian(ActiveSetWorkspace& w, const double* P) {
  const std::int64_t n = w.n;
  const ActiveSetKernelSettings& s = w.settings;
  std::fill_n(w.reg_marks, n, 0);
  w.reg_count = 0;
  double* buf = w.rinv != nullptr ? w.rinv : w.rinv_diag;
  bool diagonal = true;
  for (std::int64_t k = 0; k < n && diagonal; ++k) {
    for (std::int64_t l = 0; l < n; ++l) {
      if (l != k && std::fabs(P[sz(k * n + l)]) > s.zero_tol) {
        diagonal = false;
        break;
      }
    }
  }
  auto regularise = [&](std::int64_t k, double e) -> double {
    if (e > s.zero_tol) return e;
    w.reg_marks[k] = 1;
    ++w.reg_count;
    return e + s.hessian_regularization;
  };
  if (diagonal) {
    w.rinv = nullptr;
    w.rinv_diag = buf;
    for (std::int64_t k = 0; k < n; ++k) {
      const double e = regularise(k, P[sz(k * n + k)]);
      if (!(e > s.zero_tol)) return ActiveSetExit::NotConvex;
      w.rinv_diag[k] = 1.0 / std::sqrt(e);
    }
    return 1;
  }
  w.rinv_diag = nullptr;
  w.rinv = buf;
  double* H = buf;
  for (std::int64_t k = 0; k < n; ++k) {
    double* row = H + packed_row(n, k);
    row[0] = P[sz(k * n + k)];
    for (std::int64_t l = k + 1; l < n; ++l) row[l - k] = (P[sz(k * n + l)] + P[sz(l * n + k)]) * 0.5;
  }
  // Row-oriented Cholesky: row k of R is the scaled row k of the updated H, whose trailing block
  // then loses the outer product of that row.
  for (std::int64_t k = 0; k < n; ++k) {
    double* rk = H + packed_row(n, k);
    const double e = regularise(k, rk[0]);
    if (!(e > s.zero_tol)) return ActiveSetExit::NotConvex;
    const double inv = 1.0 / std::sqrt(e);
    rk[0] = inv;
    for (std::int64_t l = k + 1; l < n; ++l) rk[l - k] *= inv;
    for (std::int64_t l = k + 1; l < n; ++l) {
      const double f = rk[l - k];
      if (f == 0.0) continue;
      double* rl = H + packed_row(n, l);
      for (std::int64_t t = l; t < n; ++t) rl[t - l] -= f * rk[t - k];
    }
  }
  // In-place inverse of the upper factor (its diagonal already holds 1/R_kk): row k of R⁻¹ from the
  // rows below it, columns right to left so that R[k][j] is read before its slot is overwritten.
  for (std::int64_t k = n - 1; k >= 0; --k) {
    double* rk = H + packed_row(n, k);
    const double dkk = rk[0];
    for (std::int64_t l = n - 1; l > k; --l) {
      double sum = 0.0;
      for (std::int64_t j = k + 1; j <= l; ++j) sum += rk[j - k] * H[packed_row(n, j) + sz(l - j)];
      rk[l - k] = -dkk * sum;
    }
  }
  return 1;
}

void transform_linear_term(ActiveSetWorkspace& w, const double* q) {
  const std::int64_t n = w.n;
  if (w.rinv_diag != nullptr) {
    for (std::int64_t k = 0; k < n; ++k) w.v[k] = q[k] * w.rinv_diag[k];
    return;
  }
  std::fill_n(w.v, n, 0.0);
  for (std::int64_t j = 0; j < n; ++j) {
    const double qj = q[j];
    const double* rj = w.rinv + packed_row(n, j);
    for (std::int64_t l = j; l < n; ++l) w.v[l] += rj[l - j] * qj;
  }
}

int normalize_constraints(ActiveSetWorkspace& w) {
  const ActiveSetKernelSettings& s = w.settings;
  for (std::int32_t i = 0; i < w.m; ++i) {
    double* Mi = w.M + sz(i) * sz(w.n);
    const double sq = dense_dot(Mi, Mi, w.n);
    if (sq < s.zero_tol) {
      if (w.upper[i] < -s.primal_tol || w.lower[i] > s.primal_tol) return ActiveSetExit::Infeasible;
      w.sense[i] = ConstraintFlag::Immutable;
      continue;
    }
    const double rho = 1.0 / std::sqrt(sq);
    w.row_scale[i] = rho;
    for (std::int32_t l = 0; l < w.n; ++l) Mi[l] *= rho;
  }
  return 0;
}

int form_constraint_matrix(ActiveSetWorkspace& w, const double* A) {
  const std::int64_t n = w.n;
  for (std::int64_t i = 0; i < w.m; ++i) {
    const double* Ai = A + sz(i * n);
    double* Mi = w.M + sz(i * n);
    if (w.rinv_diag != nullptr) {
      for (std::int64_t l = 0; l < n; ++l) Mi[l] = Ai[l] * w.rinv_diag[l];
      continue;
    }
    std::fill_n(Mi, n, 0.0);
    for (std::int64_t j = 0; j < n; ++j) {
      const double a = Ai[j];
      if (a == 0.0) continue;
      const double* rj = w.rinv + packed_row(n, j);
      for (std::int64_t l = j; l < n; ++l) Mi[l] += a * rj[l - j];
    }
  }
  w.n_active = 0;
  w.pending_pos = -1;
  w.reuse_pos = 0;
  return normalize_constraints(w);
}

void load_bounds(ActiveSetWorkspace& w, const double* upper_in, const double* lower_in) {
  w.reuse_pos = 0;
  for (std::int32_t i = 0; i < w.m; ++i) {
    const double t = dense_dot(row_of(w, i), w.v, w.n);
    w.upper[i] = w.row_scale[i] * upper_in[i] + t;
    w.lower[i] = w.row_scale[i] * lower_in[i] + t;
  }
}

// ---- The working-set factor L·D·Lᵀ = M_W·M_Wᵀ ----

void ldl_add_row(ActiveSetWorkspace& w, std::int32_t i) {
  const std::int32_t k = w.n_active;
  w.pending_pos = -1;
  const double* Mi = row_of(w, i);
  double d = dense_dot(Mi, Mi, w.n);
  if (k == 0) {
    w.D[0] = d;
    return;
  }
  double* Lk = w.L + lrow(k);
  for (std::int32_t j = 0; j < k; ++j) Lk[j] = dense_dot(row_of(w, w.ws[j]), Mi, w.n);
  for (std::int32_t j = 0; j < k; ++j) {
    const double* Lj = w.L + lrow(j);
    double c = Lk[j];
    for (std::int32_t t = 0; t < j; ++t) c -= Lj[t] * Lk[t];
    Lk[j] = c;
  }
  for (std::int32_t j = 0; j < k; ++j) {
    const double c = Lk[j];
    const double l = c / w.D[j];
    Lk[j] = l;
    d -= c * l;
  }
  w.D[k] = d;
  if (d < w.settings.dependent_pivot_tol || k >= w.n) {
    w.pending_pos = k;
    w.D[k] = 0.0;
  }
}

// Deletes position k: the rows below move up (dropping column k), and the trailing block takes the
// rank-one update D_k·c·cᵀ with c the dropped column.
void ldl_remove_row(ActiveSetWorkspace& w, std::int32_t k) {
  const std::int32_t na = w.n_active;
  double* c = w.fwd_scaled;
  double f = w.D[k];
  for (std::int32_t j = k + 1; j < na; ++j) {
    const double* src = w.L + lrow(j);
    double* dst = w.L + lrow(j - 1);
    c[j - 1] = src[k];
    for (std::int32_t t = 0; t < k; ++t) dst[t] = src[t];
    for (std::int32_t t = k + 1; t < j; ++t) dst[t - 1] = src[t];
    w.D[j - 1] = w.D[j];
  }
  for (std::int32_t j = k; j < na - 1; ++j) {
    const double dj = w.D[j];
    const double cj = c[j];
    const double h = dj + f * cj * cj;
    w.D[j] = h;
    const double beta = f * cj / h;
    for (std::int32_t r = j + 1; r < na - 1; ++r) {
      double* Lr = w.L + lrow(r);
      c[r] -= cj * Lr[j];
      Lr[j] += beta * c[r];
    }
    f = f * dj / h;
  }
}

void remove_constraint(ActiveSetWorkspace& w, std::int32_t k);

void add_constraint_impl(ActiveSetWorkspace& w, std::int32_t i, double lam0) {
  w.sense[i] |= ConstraintFlag::Active;
  ldl_add_row(w, i);
  w.ws[w.n_active] = i;
  w.lam[w.n_active] = lam0;
  ++w.n_active;
  if (w.n_active < 2) return;
  // A small pivot just before the new row is moved behind it, where it hurts less.
  const std::int32_t p = w.n_active - 2;
  if (w.D[p] < w.settings.pivot_tol && w.D[p] < w.D[w.n_active - 1]) {
    const std::int32_t row = w.ws[p];
    const double l = w.lam[p];
    remove_constraint(w, p);
    if (w.pending_pos < 0) add_constraint_impl(w, row, l);
  }
}

void remove_constraint(ActiveSetWorkspace& w, std::int32_t k) {
  w.sense[w.ws[k]] &= ~ConstraintFlag::Active;
  ldl_remove_row(w, k);
  --w.n_active;
  for (std::int32_t j = k; j < w.n_active; ++j) {
    w.ws[j] = w.ws[j + 1];
    w.lam[j] = w.lam[j + 1];
  }
  w.reuse_pos = std::min(w.reuse_pos, k);
  if (w.n_active == 0) return;
  const std::int32_t last = w.n_active - 1;
  if (w.D[last] < w.settings.dependent_pivot_tol) {
    w.pending_pos = last;
    w.D[last] = 0.0;
    return;
  }
  if (w.n_active >= 2 && w.D[last - 1] < w.settings.pivot_tol && w.D[last - 1] < w.D[last]) {
    const std::int32_t row = w.ws[last - 1];
    const double l = w.lam[last - 1];
    remove_constraint(w, last - 1);
    if (w.pending_pos < 0) add_constraint_impl(w, row, l);
  }
}

// Equality rows go in first. One that depends on those before it adds nothing to the factor: it
// leaves the working set and stays an ordinary row with equal bounds, which the iteration tests like
// any other. A consistent repetition is then simply satisfied, and an inconsistent one is violated,
// becomes pending and ends in an unbounded dual direction (infeasible).
void activate_initial_set(ActiveSetWorkspace& w) {
  for (std::int32_t i = 0; i < w.m; ++i) {
    if ((w.sense[i] & ConstraintFlag::Active) == 0) continue;
    add_constraint_impl(w, i, (w.sense[i] & ConstraintFlag::AtLower) != 0 ? -1.0 : 1.0);
    if (w.pending_pos < 0) continue;
    const std::int32_t dependent = w.ws[w.pending_pos];  // the last position
    w.sense[dependent] &= ~(ConstraintFlag::Active | ConstraintFlag::Immutable | ConstraintFlag::AtLower);
    --w.n_active;
    w.pending_pos = -1;
  }
}

// Factor again from the flags, in row order; a dependent row and the later inequality rows leave.
void rebuild(ActiveSetWorkspace& w) {
  w.n_active = 0;
  w.pending_pos = -1;
  w.reuse_pos = 0;
  for (std::int32_t i = 0; i < w.m; ++i) {
    if ((w.sense[i] & ConstraintFlag::Active) == 0) continue;
    add_constraint_impl(w, i, (w.sense[i] & ConstraintFlag::AtLower) != 0 ? -1.0 : 1.0);
    if (w.pending_pos < 0) continue;
    w.sense[i] &= ~ConstraintFlag::Active;
    for (std::int32_t r = i + 1; r < w.m; ++r) {
      if ((w.sense[r] & (ConstraintFlag::Active | ConstraintFlag::Immutable)) == ConstraintFlag::Active) {
        w.sense[r] &= ~ConstraintFlag::Active;
      }
    }
    --w.n_active;
    w.pending_pos = -1;
    return;
  }
}

// lam_star = −(M_W M_Wᵀ)⁻¹·d_W, reusing the forward substitution below reuse_pos.
void compute_lambda_star(ActiveSetWorkspace& w) {
  for (std::int32_t j = w.reuse_pos; j < w.n_active; ++j) {
    const double* Lj = w.L + lrow(j);
    double f = -active_bound(w, w.ws[j]);
    for (std::int32_t t = 0; t < j; ++t) f -= Lj[t] * w.fwd[t];
    w.fwd[j] = f;
    w.fwd_scaled[j] = f / w.D[j];
  }
  for (std::int32_t j = w.n_active - 1; j >= 0; --j) {
    double v = w.fwd_scaled[j];
    for (std::int32_t t = j + 1; t < w.n_active; ++t) v -= w.L[lrow(t) + sz(j)] * w.lam_star[t];
    w.lam_star[j] = v;
  }
  w.reuse_pos = w.n_active;
}

// Moves the dual point towards lam_star (or along it while a row is pending) until the first
// multiplier reaches zero, and drops that row. 1 when a row was removed.
int dual_ratio_test(ActiveSetWorkspace& w) {
  const bool pending = w.pending_pos >= 0;
  double best = kNoStep;
  std::int32_t win = -1;
  for (std::int32_t j = 0; j < w.n_active; ++j) {
    const std::int32_t flags = w.sense[w.ws[j]];
    if ((flags & ConstraintFlag::Immutable) != 0) continue;
    const double p = w.lam_star[j];
    const bool blocks = (flags & ConstraintFlag::AtLower) != 0 ? p >= w.settings.dual_tol : p <= -w.settings.dual_tol;
    if (!blocks) continue;
    const double t = pending ? -w.lam[j] / p : -w.lam[j] / (p - w.lam[j]);
    if (t < best) {
      best = t;
      win = j;
    }
  }
  if (win < 0) return 0;
  for (std::int32_t j = 0; j < w.n_active; ++j) {
    w.lam[j] += pending ? best * w.lam_star[j] : best * (w.lam_star[j] - w.lam[j]);
  }
  w.pending_pos = -1;
  remove_constraint(w, win);
  return 1;
}

// Adds the most violated row (the first of the largest violation). 1 when a row was added.
int find_most_violated(ActiveSetWorkspace& w) {
  double best = 0.0;
  std::int32_t cand = -1;
  bool at_lower = false;
  for (std::int32_t i = 0; i < w.m; ++i) {
    if ((w.sense[i] & (ConstraintFlag::Active | ConstraintFlag::Immutable)) != 0) continue;
    const double g = dense_dot(row_of(w, i), w.u, w.n);
    const double h = -w.settings.primal_tol * w.row_scale[i];
    double r = w.upper[i] - g;
    if (r < h && r < best) {
      best = r;
      cand = i;
      at_lower = false;
    } else {
      r = g - w.lower[i];
      if (r < h && r < best) {
        best = r;
        cand = i;
        at_lower = true;
      }
    }
  }
  if (cand < 0) return 0;
  if (at_lower) {
    w.sense[cand] |= ConstraintFlag::AtLower;
  } else {
    w.sense[cand] &= ~ConstraintFlag::AtLower;
  }
  std::swap(w.lam, w.lam_star);  // the dual point just computed becomes the current one
  add_constraint_impl(w, cand, at_lower ? -1.0 : 1.0);
  return 1;
}

// u = −Σ_W lam_star_j·M_j and fval = |u|².
void update_primal_point(ActiveSetWorkspace& w) {
  std::fill_n(w.u, w.n, 0.0);
  for (std::int32_t j = 0; j < w.n_active; ++j) {
    const double lj = w.lam_star[j];
    const double* Mj = row_of(w, w.ws[j]);
    for (std::int32_t l = 0; l < w.n; ++l) w.u[l] -= lj * Mj[l];
  }
  w.fval = dense_dot(w.u, w.u, w.n);
}

// One step of iterative refinement of the multipliers at the optimum.
void recompute_lambda(ActiveSetWorkspace& w) {
  const std::int32_t na = w.n_active;
  double* r = w.fwd;
  for (std::int32_t j = 0; j < na; ++j) r[j] = dense_dot(row_of(w, w.ws[j]), w.u, w.n) - active_bound(w, w.ws[j]);
  for (std::int32_t j = 0; j < na; ++j) {
    const double* Lj = w.L + lrow(j);
    for (std::int32_t t = 0; t < j; ++t) r[j] -= Lj[t] * r[t];
  }
  for (std::int32_t j = 0; j < na; ++j) r[j] /= w.D[j];
  for (std::int32_t j = na - 1; j >= 0; --j) {
    for (std::int32_t t = j + 1; t < na; ++t) r[j] -= w.L[lrow(t) + sz(j)] * r[t];
  }
  for (std::int32_t j = 0; j < na; ++j) {
    w.lam_star[j] += r[j];
    const double* Mj = row_of(w, w.ws[j]);
    for (std::int32_t l = 0; l < w.n; ++l) w.u[l] -= r[j] * Mj[l];
  }
  w.fval = dense_dot(w.u, w.u, w.n);
  w.reuse_pos = 0;  // fwd was used as scratch
}

// The direction of a pending (dependent) row k in lam_star: the combination of the rows before it
// that reproduces row k, with row k itself at 1.
void pending_direction(ActiveSetWorkspace& w) {
  const std::int32_t k = w.pending_pos;
  const double* Lk = w.L + lrow(k);
  double* p = w.lam_star;
  p[k] = 1.0;
  for (std::int32_t j = k - 1; j >= 0; --j) {
    double v = -Lk[j];
    for (std::int32_t t = j + 1; t < k; ++t) v -= w.L[lrow(t) + sz(j)] * p[t];
    p[j] = v;
  }
  if ((w.sense[w.ws[k]] & ConstraintFlag::AtLower) != 0) {
    for (std::int32_t j = 0; j <= k; ++j) p[j] = -p[j];
  }
}

}  // namespace

double dense_dot(const double* a, const double* b, std::int64_t n) {
  // Four independent partial sums let the compiler keep several multiply-adds in flight (strict
  // IEEE order forbids it to reassociate one sum); the grouping is fixed, so results never depend
  // on the thread or the batch.
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

void ActiveSetWorkspace::resize(std::int32_t n_, std::int32_t m_) {
  n = n_;
  m = m_;
  const size_t N = sz(n_), Mr = sz(m_);
  M_buf_.resize(N * Mr);
  factor_buf_.resize(N * (N + 1) / 2);
  v_buf_.resize(N);
  upper_buf_.resize(Mr);
  lower_buf_.resize(Mr);
  sense_buf_.resize(Mr);
  row_scale_buf_.resize(Mr, 1.0);
  x_buf_.resize(N);
  u_buf_.resize(N);
  lam_buf_.resize(Mr);
  lam_star_buf_.resize(Mr);
  L_buf_.resize(Mr * (Mr + 1) / 2);
  D_buf_.resize(Mr);
  fwd_buf_.resize(Mr);
  fwd_scaled_buf_.resize(Mr);
  ws_buf_.resize(Mr + 1);
  reg_marks_buf_.resize(N);
  M = M_buf_.data();
  rinv = factor_buf_.data();
  rinv_diag = nullptr;
  v = v_buf_.data();
  upper = upper_buf_.data();
  lower = lower_buf_.data();
  sense = sense_buf_.data();
  row_scale = row_scale_buf_.data();
  x = x_buf_.data();
  u = u_buf_.data();
  lam = lam_buf_.data();
  lam_star = lam_star_buf_.data();
  L = L_buf_.data();
  D = D_buf_.data();
  fwd = fwd_buf_.data();
  fwd_scaled = fwd_scaled_buf_.data();
  ws = ws_buf_.data();
  reg_marks = reg_marks_buf_.data();
}

int prepare_workspace(ActiveSetWorkspace& w, const double* P, const double* q, const double* A, double* upper,
                      double* lower) {
  const ActiveSetKernelSettings& s = w.settings;
  bool equalities = false;
  for (std::int32_t i = 0; i < w.m; ++i) {
    if ((w.sense[i] & ConstraintFlag::Immutable) != 0) continue;
    const double gap = upper[i] - lower[i];
    if (gap < -s.primal_tol) return ActiveSetExit::Infeasible;
    if (gap < s.zero_tol) {
      w.sense[i] |= ConstraintFlag::Active | ConstraintFlag::Immutable;
      equalities = true;
    }
  }
  if (factor_hessian(w, P) < 0) return ActiveSetExit::NotConvex;
  transform_linear_term(w, q);
  if (form_constraint_matrix(w, A) < 0) return ActiveSetExit::Infeasible;
  load_bounds(w, upper, lower);
  if (equalities) {
    w.n_active = 0;
    w.pending_pos = -1;
    w.reuse_pos = 0;
    activate_initial_set(w);
  }
  return ActiveSetExit::Prepared;
}

void add_constraint(ActiveSetWorkspace& w, std::int32_t i, double lam0) { add_constraint_impl(w, i, lam0); }

int active_set_iterate(ActiveSetWorkspace& w) {
  const ActiveSetKernelSettings& s = w.settings;
  const bool timed = s.time_limit < 1e29;
  const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  double recorded = -1.0;
  std::int32_t stall = 0;
  bool rebuilt = false;
  std::int32_t n_prev = w.n_active;
  for (std::int32_t i = 1;; ++i) {
    w.iterations = i;
    if (i >= s.iter_limit) return ActiveSetExit::IterationLimit;
    if (timed && i % 64 == 0) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      if (static_cast<double>(ns.count()) / 1e9 >= s.time_limit) return ActiveSetExit::TimeLimit;
    }
    if (w.pending_pos < 0) {
      compute_lambda_star(w);
      if (dual_ratio_test(w) == 0) {
        update_primal_point(w);
        if (w.fval > 2.0 * s.fval_bound) return ActiveSetExit::Infeasible;
        if (find_most_violated(w) != 0) {
          if (w.fval - recorded >= s.progress_tol) {
            recorded = w.fval;
            stall = 0;
          } else if (stall > s.cycle_tol) {
            recorded = -1.0;
            stall = 0;
            if (rebuilt) return ActiveSetExit::Cycling;
            rebuild(w);
            rebuilt = true;
          } else {
            ++stall;
          }
        } else {
          if (w.n_active == 0) return ActiveSetExit::Optimal;
          const double dmin = *std::min_element(w.D, w.D + w.n_active);
          if (w.n_active >= 3 && !rebuilt && dmin < s.refactor_pivot_tol) {
            // An ill-conditioned factor at the optimum: factor the same set again, in row order.
            for (std::int32_t j = 0; j < w.n_active; ++j) {
              std::int32_t& flags = w.sense[w.ws[j]];
              flags = w.lam[j] < 0.0 ? (flags | ConstraintFlag::AtLower) : (flags & ~ConstraintFlag::AtLower);
            }
            rebuild(w);
            rebuilt = true;
            continue;
          }
          if (dmin < s.pivot_tol) recompute_lambda(w);
          return ActiveSetExit::Optimal;
        }
      }
    } else {
      pending_direction(w);
      if (dual_ratio_test(w) == 0) return ActiveSetExit::Infeasible;  // the dual is unbounded along p
    }
    if (w.callback != nullptr) {
      w.callback(i, w.n_active, std::max(w.n_active - n_prev, 0), std::max(n_prev - w.n_active, 0), w.user_data,
                 w.fval);
      n_prev = w.n_active;
    }
  }
}

void recover_primal(ActiveSetWorkspace& w) {
  const std::int64_t n = w.n;
  for (std::int64_t k = 0; k < n; ++k) w.x[k] = w.u[k] - w.v[k];
  if (w.rinv_diag != nullptr) {
    for (std::int64_t k = 0; k < n; ++k) w.x[k] *= w.rinv_diag[k];
  } else {
    for (std::int64_t k = 0; k < n; ++k) w.x[k] = dense_dot(w.rinv + packed_row(n, k), w.x + k, n - k);
  }
  for (std::int32_t j = 0; j < w.n_active; ++j) w.lam_star[j] *= w.row_scale[w.ws[j]];
}

}  // namespace quorix::activeset

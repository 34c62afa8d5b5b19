// activeset/result_checks.cpp — the KKT test of a candidate optimum and the Farkas test of a
// candidate infeasibility certificate (see result_checks.hpp).
#include "activeset/result_checks.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorix::activeset {

double finite_max_abs(const double* v, std::size_t count) {
  double out = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    if (std::isfinite(v[k])) out = std::max(out, std::fabs(v[k]));
  }
  return out;
}

namespace {

// Within rounding of the largest terms, a column of the stationarity residual whose own terms are all
// negligible counts as satisfied.
constexpr double kNegligibleColumn = 1e-14;
// What rounding leaves of a column's sum of terms (q_j, (Px)_j and every A_kj·z_k): below this share
// of their magnitudes a residual is no information, whatever cancelled.
constexpr double kColumnRounding = 1e-13;
// What rounding leaves of a row at the answer: its coefficients times the answer's size of x, at this
// share. A point computed by a solve carries errors of this order in every entry, whatever its size.
constexpr double kRowRounding = 1e-13;

double dense_row_dot(const double* a, const double* x, std::size_t n) {
  double out = 0.0;
  for (std::size_t l = 0; l < n; ++l) out += a[l] * x[l];
  return out;
}

// Entries of a candidate certificate y whose rows carry less than kCertificateRounding of the largest
// row's share (|y_k|·‖A_k‖∞, the same whatever the row's units) are the rounding of the solve that
// found it: set to 0. Left in, such an entry is all that a column outside the certificate's rows
// holds, and that column's test (against its own terms) fails.
constexpr double kCertificateRounding = 1e-12;
void drop_rounding_entries(const ProblemView& p, double* y) {
  std::vector<double> share(p.m);
  double largest = 0.0;
  for (std::size_t k = 0; k < p.m; ++k) {
    double norm = 0.0;
    for (std::size_t j = 0; j < p.n; ++j) norm = std::max(norm, std::fabs(p.A[k * p.n + j]));
    share[k] = std::fabs(y[k]) * norm;
    largest = std::max(largest, share[k]);
  }
  for (std::size_t k = 0; k < p.m; ++k) {
    if (share[k] < kCertificateRounding * largest) y[k] = 0.0;
  }
}

}  // namespace

bool kkt_holds(const ProblemView& p, const double* x, const double* z, const double* s, double tol) {
  const std::size_t n = p.n, m = p.m;
  // r = Px + q + Aᵀz. Each column is judged against the size of what has to balance: |q_j|, |(Px)_j|
  // and |(Aᵀz)_j|, each summed before its magnitude is taken. Not against Σ_l |P_jl·x_l|: along a
  // direction without curvature (P d = 0) that sum grows with |x| while (Px)_j does not, so a point
  // run far out along a ray of an unbounded problem would pass (its residual stays as large as q).
  // Nor against Σ_k |A_kj·z_k|: multipliers grown large on rows that cancel (an unbounded problem
  // whose equality rows almost balance q) would inflate it; that sum sets only the rounding floor.
  // A negative multiplier on a nonnegative row is judged by what it adds to each column: the residual
  // without it (wrong_sign subtracted) must pass as well, so that its share is within tolerance of
  // every column it touches, in that column's units, and never against the size of other multipliers.
  std::vector<double> work(5 * n, 0.0);  // one allocation: a small problem's test costs little more
  double* r = work.data();
  double* scale = r + n;
  double* atz = scale + n;
  double* terms = atz + n;
  double* wrong_sign = terms + n;
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(x[j])) return false;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double* Pj = p.P + j * n;
    const double px = dense_row_dot(Pj, x, n);
    r[j] = px + p.q[j];
    scale[j] = std::fabs(p.q[j]) + std::fabs(px);
    terms[j] = scale[j];
  }
  double x_size = 0.0;  // the answer's size of x
  for (std::size_t j = 0; j < n; ++j) x_size = std::max(x_size, std::fabs(x[j]));
  for (std::size_t k = 0; k < m; ++k) {
    const double* Ak = p.A + k * n;
    double row = 0.0;   // Σ|A_kj·x_j|: what b_k − A_k·x is made of
    double norm = 0.0;  // ‖A_k‖∞
    for (std::size_t j = 0; j < n; ++j) {
      const double a = std::fabs(Ak[j]);
      row += a * std::fabs(x[j]);
      norm = a > norm ? a : norm;
    }
    // A NaN or infinite entry of A (x is finite) leaves row non-finite: no KKT point.
    if (!std::isfinite(row) || !std::isfinite(norm) || !std::isfinite(z[k])) return false;
    // Each row in its own units, at the answer's size of x: its bound and its terms Σ|A_kj·x_j|, so
    // that a row and the same row divided by a constant get the same verdict. Not its norm (the
    // row's size at |x| = 1): with x of size 1e-8 a violation of 1e-6 of the norm is 100 times the
    // row itself. Never below the rounding its coefficients carry at the answer's size of x (a bound
    // x_j ≥ 0 met at x_j = −1e-17 beside x of unit size). A remote bound elsewhere (1e20 standing
    // for none) must not loosen it.
    const double bound = std::max(tol * std::max(std::isfinite(p.b[k]) ? std::fabs(p.b[k]) : 0.0, row),
                                  kRowRounding * norm * x_size);
    const bool zero_row = k < p.num_zero;
    if (zero_row) {
      if (!(std::fabs(s[k]) <= bound)) return false;
    } else if (p.b[k] == HUGE_VAL) {
      if (z[k] != 0.0) return false;  // a row without a bound carries no multiplier
      continue;
    } else {
      if (!(s[k] >= -bound)) return false;
      if (z[k] > 0.0 && !(std::fabs(s[k]) <= bound)) return false;
    }
    if (z[k] == 0.0) continue;
    const bool negative = !zero_row && z[k] < 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double t = Ak[j] * z[k];
      atz[j] += t;
      terms[j] += std::fabs(t);
      if (negative) wrong_sign[j] += t;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    r[j] += atz[j];
    scale[j] += std::fabs(atz[j]);
  }
  const double largest = n > 0 ? *std::max_element(scale, scale + n) : 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double bound = std::max(tol * std::max(scale[j], kNegligibleColumn * largest), kColumnRounding * terms[j]);
    if (!(std::fabs(r[j]) <= bound) || !(std::fabs(r[j] - wrong_sign[j]) <= bound)) return false;
  }
  return true;
}

bool farkas_holds(const ProblemView& p, double* y) {
  const std::size_t n = p.n, m = p.m;
  for (std::size_t k = 0; k < m; ++k) {
    if (!std::isfinite(y[k])) return false;
  }
  // A negative entry on a nonnegative row is no part of a certificate: it is dropped, and what is left
  // must pass on its own. Not judged against the largest entry: rows in other units (1e-8 beside
  // 1e8) carry entries of any size, and an entry the kernel took for zero in its unit rows may be
  // far from zero in the caller's.
  for (std::size_t k = p.num_zero; k < m; ++k) y[k] = std::max(y[k], 0.0);
  drop_rounding_entries(p, y);
  double by = 0.0, by_scale = 0.0;
  std::vector<double> g(n, 0.0), scale(n, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    if (y[k] == 0.0) continue;
    const double t = p.b[k] * y[k];
    by += t;
    by_scale += std::fabs(t);
    const double* Ak = p.A + k * n;
    for (std::size_t j = 0; j < n; ++j) {
      const double a = Ak[j] * y[k];
      g[j] += a;
      scale[j] += std::fabs(a);
    }
  }
  if (!(by < -kFarkasTol * by_scale)) return false;  // also false for NaN and for a +inf bound in play
  for (std::size_t j = 0; j < n; ++j) {
    if (!(std::fabs(g[j]) <= kFarkasTol * scale[j])) return false;
  }
  return true;
}

}  // namespace quorix::activeset

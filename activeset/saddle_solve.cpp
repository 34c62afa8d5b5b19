// activeset/saddle_solve.cpp — equilibrated Gaussian elimination with complete pivoting on the
// saddle-point matrix: complete pivoting reveals a rank deficiency as a vanishing pivot, and the
// symmetric equilibration first makes that test independent of the units of rows and variables.
#include "activeset/saddle_solve.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace quorix::activeset {

namespace {

using std::size_t;

constexpr int kEquilibrationPasses = 4;  // Ruiz passes: near 1 already after a few
// A pivot this small next to the largest entry of the equilibrated matrix (about 1) is rounding
// noise of a singular matrix, not information.
constexpr double kSingularPivot = 1e-11;

// K (N × N row-major) of the saddle-point system.
std::vector<double> assemble(const double* P, size_t n, const double* A, const std::int32_t* rows, size_t count,
                             const double* dg) {
  const size_t N = n + count;
  std::vector<double> K(N * N, 0.0);
  for (size_t r = 0; r < n; ++r) std::copy_n(P + r * n, n, K.begin() + static_cast<std::ptrdiff_t>(r * N));
  for (size_t k = 0; k < count; ++k) {
    const double* a = A + (rows != nullptr ? static_cast<size_t>(rows[k]) : k) * n;
    for (size_t c = 0; c < n; ++c) {
      K[(n + k) * N + c] = a[c];
      K[c * N + n + k] = a[c];
    }
    if (dg != nullptr) K[(n + k) * N + n + k] = -dg[k];
  }
  return K;
}

// Factors of a symmetric scaling S·K·S whose rows have largest entries near 1; false when a row of
// K is zero (or not finite), which makes K singular.
bool equilibrate(const std::vector<double>& K, size_t N, std::vector<double>& s) {
  s.assign(N, 1.0);
  std::vector<double> row_max(N);
  for (int pass = 0; pass < kEquilibrationPasses; ++pass) {
    for (size_t i = 0; i < N; ++i) {
      double t = 0.0;
      for (size_t j = 0; j < N; ++j) {
        const double a = std::fabs(K[i * N + j]) * s[j];
        t = a > t ? a : t;  // a NaN entry is skipped here; it reaches the solution, which is refused
      }
      t *= s[i];
      if (!(t > 0.0) || !std::isfinite(t)) return false;
      row_max[i] = t;
    }
    for (size_t i = 0; i < N; ++i) s[i] /= std::sqrt(row_max[i]);
  }
  return true;
}

// LU with complete pivoting of the N × N matrix F in place; row and column permutations out.
bool factor_in_place(std::vector<double>& F, size_t N, std::vector<size_t>& prow, std::vector<size_t>& pcol) {
  prow.resize(N);
  pcol.resize(N);
  std::iota(prow.begin(), prow.end(), size_t{0});
  std::iota(pcol.begin(), pcol.end(), size_t{0});
  double largest = 0.0;
  for (double v : F) {
    const double a = std::fabs(v);
    largest = a > largest ? a : largest;
  }
  for (size_t k = 0; k < N; ++k) {
    size_t br = k, bc = k;
    double best = -1.0;
    for (size_t i = k; i < N; ++i) {
      for (size_t j = k; j < N; ++j) {
        const double a = std::fabs(F[i * N + j]);
        if (a > best) {
          best = a;
          br = i;
          bc = j;
        }
      }
    }
    if (!(best > kSingularPivot * largest)) return false;
    if (br != k) {
      std::swap_ranges(F.begin() + static_cast<std::ptrdiff_t>(k * N), F.begin() + static_cast<std::ptrdiff_t>((k + 1) * N),
                       F.begin() + static_cast<std::ptrdiff_t>(br * N));
      std::swap(prow[k], prow[br]);
    }
    if (bc != k) {
      for (size_t i = 0; i < N; ++i) std::swap(F[i * N + k], F[i * N + bc]);
      std::swap(pcol[k], pcol[bc]);
    }
    const double piv = F[k * N + k];
    for (size_t i = k + 1; i < N; ++i) {
      const double l = F[i * N + k] / piv;
      F[i * N + k] = l;
      if (l == 0.0) continue;
      for (size_t j = k + 1; j < N; ++j) F[i * N + j] -= l * F[k * N + j];
    }
  }
  return true;
}

// x := F⁻¹·b in the scaled, permuted system.
void substitute(const std::vector<double>& F, size_t N, const std::vector<size_t>& prow,
                const std::vector<size_t>& pcol, const std::vector<double>& b, std::vector<double>& x) {
  std::vector<double> y(N);
  for (size_t i = 0; i < N; ++i) {
    double v = b[prow[i]];
    for (size_t j = 0; j < i; ++j) v -= F[i * N + j] * y[j];
    y[i] = v;
  }
  for (size_t i = N; i-- > 0;) {
    double v = y[i];
    for (size_t j = i + 1; j < N; ++j) v -= F[i * N + j] * y[j];
    y[i] = v / F[i * N + i];
  }
  x.assign(N, 0.0);
  for (size_t i = 0; i < N; ++i) x[pcol[i]] = y[i];
}

}  // namespace

bool SaddleSystem::factor(const double* P, size_t n, const double* A, const std::int32_t* rows, size_t count,
                          const double* dg) {
  n_ = n;
  N_ = n + count;
  if (N_ == 0) return true;
  // A cost below unit size is brought to it: [P/p Aᵀ; A −p·Dg]·[v; y/p] = [f/p; g]. The equilibration
  // below cannot find these units itself (with P of size 1e-13 beside rows of size 1 every row of the
  // matrix already has its largest entry near 1), and without them P's pivots look like rounding. A
  // cost above unit size it brings down itself (its rows of P have the largest entries).
  double p = 0.0;
  for (size_t i = 0; i < n * n; ++i) p = std::max(p, std::fabs(P[i]));
  p_ = p > 0.0 && p < 1.0 ? p : 1.0;
  std::vector<double> Pu(n * n), dgu(dg != nullptr ? count : 0);
  for (size_t i = 0; i < n * n; ++i) Pu[i] = P[i] / p_;
  for (size_t k = 0; k < dgu.size(); ++k) dgu[k] = dg[k] * p_;
  K_ = assemble(Pu.data(), n, A, rows, count, dg != nullptr ? dgu.data() : nullptr);
  if (!equilibrate(K_, N_, s_)) return false;
  F_.resize(N_ * N_);
  for (size_t i = 0; i < N_; ++i) {
    for (size_t j = 0; j < N_; ++j) F_[i * N_ + j] = s_[i] * K_[i * N_ + j] * s_[j];
  }
  return factor_in_place(F_, N_, prow_, pcol_);
}

// rhs := K⁻¹·rhs in the unit-cost system, refined once.
void SaddleSystem::solve_unit_cost(double* rhs) const {
  const size_t N = N_;
  // K·x = b  ⇔  (S K S)·(S⁻¹x) = S·b.
  std::vector<double> b(N), t, x(N);
  for (size_t i = 0; i < N; ++i) b[i] = s_[i] * rhs[i];
  substitute(F_, N, prow_, pcol_, b, t);
  for (size_t i = 0; i < N; ++i) x[i] = s_[i] * t[i];
  // One step of refinement against K itself recovers the digits the elimination lost.
  for (size_t i = 0; i < N; ++i) {
    double r = rhs[i];
    for (size_t j = 0; j < N; ++j) r -= K_[i * N + j] * x[j];
    b[i] = s_[i] * r;
  }
  substitute(F_, N, prow_, pcol_, b, t);
  for (size_t i = 0; i < N; ++i) rhs[i] = x[i] + s_[i] * t[i];
}

bool SaddleSystem::solve(double* rhs) const {
  if (N_ == 0) return true;
  for (size_t i = 0; i < n_; ++i) rhs[i] /= p_;
  solve_unit_cost(rhs);
  if (!std::all_of(rhs, rhs + N_, [](double e) { return std::isfinite(e); })) return false;
  for (size_t k = n_; k < N_; ++k) rhs[k] *= p_;
  return true;
}

double SaddleSystem::rounding_reach(const double* u, const double* e) const {
  // In the unit-cost system K' = L·K·R (L = diag(I/p, I), R = diag(I, p·I)): u = R·u', K⁻¹e = R·K'⁻¹·L·e
  // and |K| = L⁻¹·|K'|·R⁻¹, so |K⁻¹e|ᵀ·|K|·|u| = p·|K'⁻¹·L·e|ᵀ·|K'|·|u'|.
  constexpr double kUnitRounding = 0x1p-53;
  const size_t N = N_;
  std::vector<double> up(N), t(N);
  for (size_t i = 0; i < N; ++i) {
    up[i] = i < n_ ? u[i] : u[i] / p_;
    t[i] = i < n_ ? e[i] / p_ : e[i];
  }
  solve_unit_cost(t.data());
  double reach = 0.0;
  for (size_t i = 0; i < N; ++i) {
    double terms = 0.0;
    for (size_t j = 0; j < N; ++j) terms += std::fabs(K_[i * N + j] * up[j]);
    reach += std::fabs(t[i]) * terms;
  }
  return kUnitRounding * p_ * reach;
}

bool solve_saddle(const double* P, size_t n, const double* A, const std::int32_t* rows, size_t count,
                  const double* dg, double* rhs) {
  SaddleSystem system;
  return system.factor(P, n, A, rows, count, dg) && system.solve(rhs);
}

}  // namespace quorix::activeset

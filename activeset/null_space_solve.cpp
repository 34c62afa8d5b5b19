// activeset/null_space_solve.cpp — the working set's derivative system through the null space of its
// rows (see null_space_solve.hpp): Householder QR of Gᵀ, then a Cholesky factor of ZᵀPZ.
#include "activeset/null_space_solve.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorix::activeset {

namespace {

using std::size_t;

// A diagonal entry of R (rows at unit size) or a pivot of ZᵀPZ (P at unit size) this small next to
// the largest is rounding noise of a rank deficiency, not information.
constexpr double kDependent = 1e-11;

// Q (n × n, row-major) and R (k × k, row-major upper) of the n × k matrix B = Q·[R; 0], by Householder
// reflections; B is overwritten.
void householder_qr(std::vector<double>& B, size_t n, size_t k, std::vector<double>& Q, std::vector<double>& R) {
  Q.assign(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) Q[i * n + i] = 1.0;
  std::vector<double> h(n);
  for (size_t j = 0; j < k; ++j) {
    double norm = 0.0;
    for (size_t i = j; i < n; ++i) norm = std::hypot(norm, B[i * k + j]);
    const double alpha = B[j * k + j] > 0.0 ? -norm : norm;
    std::fill(h.begin(), h.end(), 0.0);
    for (size_t i = j; i < n; ++i) h[i] = B[i * k + j];
    h[j] -= alpha;
    double hh = 0.0;
    for (size_t i = j; i < n; ++i) hh += h[i] * h[i];
    if (hh == 0.0) continue;  // the column is zero below j already
    for (size_t c = j; c < k; ++c) {  // B := (I − 2hhᵀ/hᵀh)·B
      double t = 0.0;
      for (size_t i = j; i < n; ++i) t += h[i] * B[i * k + c];
      t *= 2.0 / hh;
      for (size_t i = j; i < n; ++i) B[i * k + c] -= t * h[i];
    }
    for (size_t r = 0; r < n; ++r) {  // Q := Q·(I − 2hhᵀ/hᵀh)
      double t = 0.0;
      for (size_t i = j; i < n; ++i) t += Q[r * n + i] * h[i];
      t *= 2.0 / hh;
      for (size_t i = j; i < n; ++i) Q[r * n + i] -= t * h[i];
    }
  }
  R.assign(k * k, 0.0);
  for (size_t i = 0; i < k; ++i) {
    for (size_t c = i; c < k; ++c) R[i * k + c] = B[i * k + c];
  }
}

// h := f − P·v (P n × n).
void cost_residual(const std::vector<double>& f, const std::vector<double>& P, const std::vector<double>& v,
                   size_t n, std::vector<double>& h) {
  for (size_t c = 0; c < n; ++c) {
    double s = f[c];
    for (size_t l = 0; l < n; ++l) s -= P[c * n + l] * v[l];
    h[c] = s;
  }
}

}  // namespace

NullSpaceSolve solve_null_space(const double* P, size_t n, const double* A, const std::int32_t* rows, size_t count,
                                double* rhs) {
  const size_t k = count, d = n - std::min(n, k);
  if (k > n) return NullSpaceSolve::DependentRows;
  // Units: each row of G at unit norm (g with it, y back by the same factors), P at unit size (f with
  // it, y back times p).
  double p = 0.0;
  for (size_t i = 0; i < n * n; ++i) p = std::max(p, std::fabs(P[i]));
  if (!(p > 0.0) || !std::isfinite(p)) p = 1.0;
  std::vector<double> B(n * k), unit(k), Ps(n * n), f(n), g(k);
  for (size_t r = 0; r < k; ++r) {
    const double* a = A + static_cast<size_t>(rows[r]) * n;
    double norm = 0.0;
    for (size_t c = 0; c < n; ++c) norm = std::hypot(norm, a[c]);
    if (!(norm > 0.0) || !std::isfinite(norm)) return NullSpaceSolve::DependentRows;
    unit[r] = 1.0 / norm;
    for (size_t c = 0; c < n; ++c) B[c * k + r] = a[c] * unit[r];
    g[r] = rhs[n + r] * unit[r];
  }
  for (size_t i = 0; i < n * n; ++i) Ps[i] = P[i] / p;
  for (size_t c = 0; c < n; ++c) f[c] = rhs[c] / p;
  std::vector<double> Q, R;
  householder_qr(B, n, k, Q, R);
  double rmax = 0.0;
  for (size_t i = 0; i < k; ++i) rmax = std::max(rmax, std::fabs(R[i * k + i]));
  for (size_t i = 0; i < k; ++i) {
    if (!(std::fabs(R[i * k + i]) > kDependent * rmax)) return NullSpaceSolve::DependentRows;
  }
  // t = R⁻ᵀ·g, v = Y·t.
  std::vector<double> t(k), v(n, 0.0), h(n), w(d);
  for (size_t i = 0; i < k; ++i) {
    double s = g[i];
    for (size_t l = 0; l < i; ++l) s -= R[l * k + i] * t[l];
    t[i] = s / R[i * k + i];
  }
  for (size_t c = 0; c < n; ++c) {
    for (size_t i = 0; i < k; ++i) v[c] += Q[c * n + i] * t[i];
  }
  if (d > 0) {
    // h = f − P·v, w = Zᵀh, M = ZᵀPZ; v += Z·M⁻¹·w.
    std::vector<double> PZ(n * d, 0.0), M(d * d, 0.0);
    cost_residual(f, Ps, v, n, h);
    for (size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (size_t c = 0; c < n; ++c) s += Q[c * n + k + j] * h[c];
      w[j] = s;
    }
    for (size_t c = 0; c < n; ++c) {
      for (size_t l = 0; l < n; ++l) {
        const double pcl = Ps[c * n + l];
        if (pcl == 0.0) continue;
        for (size_t j = 0; j < d; ++j) PZ[c * d + j] += pcl * Q[l * n + k + j];
      }
    }
    for (size_t i = 0; i < d; ++i) {
      for (size_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (size_t c = 0; c < n; ++c) s += Q[c * n + k + i] * PZ[c * d + j];
        M[i * d + j] = M[j * d + i] = s;
      }
    }
    double largest = 0.0;
    for (size_t i = 0; i < d; ++i) largest = std::max(largest, M[i * d + i]);
    if (!cholesky_solve(M.data(), d, w.data(), w.data(), kDependent * largest)) return NullSpaceSolve::NotUnique;
    for (size_t c = 0; c < n; ++c) {
      for (size_t j = 0; j < d; ++j) v[c] += Q[c * n + k + j] * w[j];
    }
  }
  // y = R⁻¹·Yᵀ·(f − P·v), back to the rows' and the cost's units.
  cost_residual(f, Ps, v, n, h);
  for (size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (size_t c = 0; c < n; ++c) s += Q[c * n + i] * h[c];
    t[i] = s;
  }
  for (size_t i = k; i-- > 0;) {
    double s = t[i];
    for (size_t l = i + 1; l < k; ++l) s -= R[i * k + l] * t[l];
    t[i] = s / R[i * k + i];
  }
  for (size_t i = 0; i < k; ++i) t[i] *= unit[i] * p;
  const auto finite = [](const std::vector<double>& u) {
    return std::all_of(u.begin(), u.end(), [](double e) { return std::isfinite(e); });
  };
  if (!finite(v) || !finite(t)) return NullSpaceSolve::NotUnique;
  std::copy(v.begin(), v.end(), rhs);
  std::copy(t.begin(), t.end(), rhs + n);
  return NullSpaceSolve::Solved;
}

bool cholesky_solve(double* S, size_t k, const double* r, double* y, double min_pivot) {
  for (size_t j = 0; j < k; ++j) {
    double d = S[j * k + j];
    for (size_t t = 0; t < j; ++t) d -= S[j * k + t] * S[j * k + t];
    if (!(d > min_pivot)) return false;
    const double l = std::sqrt(d);
    S[j * k + j] = l;
    for (size_t i = j + 1; i < k; ++i) {
      double v = S[i * k + j];
      for (size_t t = 0; t < j; ++t) v -= S[i * k + t] * S[j * k + t];
      S[i * k + j] = v / l;
    }
  }
  for (size_t i = 0; i < k; ++i) {
    double v = r[i];
    for (size_t t = 0; t < i; ++t) v -= S[i * k + t] * y[t];
    y[i] = v / S[i * k + i];
  }
  for (size_t i = k; i-- > 0;) {
    double v = y[i];
    for (size_t t = i + 1; t < k; ++t) v -= S[t * k + i] * y[t];
    y[i] = v / S[i * k + i];
  }
  return true;
}

}  // namespace quorix::activeset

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

// Cholesky of the d × d matrix M in place (lower triangle), then b := M⁻¹·b. False at a pivot at or
// below kDependent times the largest diagonal entry.
bool cholesky_solve(std::vector<double>& M, size_t d, double* b) {
  double largest = 0.0;
  for (size_t i = 0; i < d; ++i) largest = std::max(largest, M[i * d + i]);
  for (size_t j = 0; j < d; ++j) {
    double p = M[j * d + j];
    for (size_t t = 0; t < j; ++t) p -= M[j * d + t] * M[j * d + t];
    if (!(p > kDependent * largest)) return false;
    const double l = std::sqrt(p);
    M[j * d + j] = l;
    for (size_t i = j + 1; i < d; ++i) {
      double v = M[i * d + j];
      for (size_t t = 0; t < j; ++t) v -= M[i * d + t] * M[j * d + t];
      M[i * d + j] = v / l;
    }
  }
  for (size_t i = 0; i < d; ++i) {
    for (size_t t = 0; t < i; ++t) b[i] -= M[i * d + t] * b[t];
    b[i] /= M[i * d + i];
  }
  for (size_t i = d; i-- > 0;) {
    for (size_t t = i + 1; t < d; ++t) b[i] -= M[t * d + i] * b[t];
    b[i] /= M[i * d + i];
  }
  return true;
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
    for (size_t c = 0; c < n; ++c) {
      double s = f[c];
      for (size_t l = 0; l < n; ++l) s -= Ps[c * n + l] * v[l];
      h[c] = s;
    }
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
    if (!cholesky_solve(M, d, w.data())) return NullSpaceSolve::NotUnique;
    for (size_t c = 0; c < n; ++c) {
      for (size_t j = 0; j < d; ++j) v[c] += Q[c * n + k + j] * w[j];
    }
  }
  // y = R⁻¹·Yᵀ·(f − P·v), back to the rows' and the cost's units.
  for (size_t c = 0; c < n; ++c) {
    double s = f[c];
    for (size_t l = 0; l < n; ++l) s -= Ps[c * n + l] * v[l];
    h[c] = s;
  }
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

}  // namespace quorix::activeset

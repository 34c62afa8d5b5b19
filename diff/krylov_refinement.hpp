// diff/krylov_refinement.hpp — refinement of a linear solve by restarted GMRES, preconditioned by a
// nearby factorisation: what iterative refinement becomes when that factorisation is far enough off
// (a regularised system whose matrix has singular values near the regularisation) that the plain
// steps shrink the error only slowly. The preconditioned operator is then the identity but for a
// few directions, which GMRES resolves in about as many iterations.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace quorix::diff {

// x refined towards A·x = b: apply(v) returns A·v, precondition(v) an approximate A⁻¹·v. Nothing is
// done unless the residual's largest entry exceeds `start_above`; then stops when it is at most `tol`,
// after `max_restarts` cycles of `cycle` iterations, or when a cycle no longer lowers it; returns the
// iterate of the lowest residual met (x itself when none is lower).
template <class Apply, class Precondition>
std::vector<double> refine_by_gmres(Apply&& apply, Precondition&& precondition, const std::vector<double>& b,
                                    std::vector<double> x, double tol, double start_above,
                                    std::size_t cycle = 30, int max_restarts = 4) {
  const std::size_t n = b.size();
  auto residual = [&](const std::vector<double>& v, std::vector<double>& r) {
    const std::vector<double> Av = apply(v);
    r.resize(n);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = b[i] - Av[i];
      largest = std::fmax(largest, std::fabs(r[i]));
    }
    return largest;
  };
  auto dot = [&](const std::vector<double>& u, const std::vector<double>& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += u[i] * v[i];
    return s;
  };
  std::vector<double> r;
  double best = residual(x, r);
  if (!(best > start_above) || !(best > tol) || !std::isfinite(best)) return x;
  for (int restart = 0; restart < max_restarts; ++restart) {
    const double beta = std::sqrt(dot(r, r));
    if (!(beta > 0.0) || !std::isfinite(beta)) break;
    std::vector<std::vector<double>> V{r}, Z;
    for (double& e : V[0]) e /= beta;
    std::vector<std::vector<double>> H;  // H[j] is column j, length j + 2
    std::vector<double> cs, sn, g{beta};
    std::size_t used = 0;
    for (std::size_t j = 0; j < cycle; ++j) {
      Z.push_back(precondition(V[j]));
      std::vector<double> w = apply(Z[j]);
      std::vector<double> h(j + 2, 0.0);
      for (std::size_t i = 0; i <= j; ++i) {  // modified Gram–Schmidt
        h[i] = dot(w, V[i]);
        for (std::size_t k = 0; k < n; ++k) w[k] -= h[i] * V[i][k];
      }
      h[j + 1] = std::sqrt(dot(w, w));
      for (std::size_t i = 0; i < j; ++i) {  // earlier rotations
        const double t = cs[i] * h[i] + sn[i] * h[i + 1];
        h[i + 1] = -sn[i] * h[i] + cs[i] * h[i + 1];
        h[i] = t;
      }
      const double rho = std::hypot(h[j], h[j + 1]);
      if (!(rho > 0.0) || !std::isfinite(rho)) break;
      cs.push_back(h[j] / rho);
      sn.push_back(h[j + 1] / rho);
      const double next = h[j + 1];
      h[j] = rho;
      h[j + 1] = 0.0;
      g.push_back(-sn[j] * g[j]);
      g[j] *= cs[j];
      H.push_back(std::move(h));
      used = j + 1;
      if (!(next > 0.0)) break;  // the Krylov space is exhausted: the solution lies in it
      for (double& e : w) e /= next;
      V.push_back(std::move(w));
      if (std::fabs(g[j + 1]) <= 1e-3 * tol) break;
    }
    if (used == 0) break;
    std::vector<double> y(used, 0.0);
    for (std::size_t i = used; i-- > 0;) {
      double s = g[i];
      for (std::size_t k = i + 1; k < used; ++k) s -= H[k][i] * y[k];
      y[i] = s / H[i][i];
    }
    std::vector<double> candidate = x;
    for (std::size_t k = 0; k < used; ++k) {
      for (std::size_t i = 0; i < n; ++i) candidate[i] += y[k] * Z[k][i];
    }
    std::vector<double> r_new;
    const double norm = residual(candidate, r_new);
    if (!(norm < best)) break;
    x = std::move(candidate);
    r = std::move(r_new);
    best = norm;
    if (!(best > tol)) break;
  }
  return x;
}

}  // namespace quorix::diff

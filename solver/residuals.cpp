// solver/residuals.cpp — residuals of the homogeneous embedding.
#include "solver/residuals.hpp"

#include <algorithm>

#include "cones/cone_spec.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/vector_ops.hpp"
#include "solver/problem_data.hpp"

namespace quorix::solver {

namespace {

using linalg::dot;

}  // namespace

DefaultResiduals new_residuals(std::size_t n, std::size_t m) {
  DefaultResiduals r;
  r.rx.assign(n, 0.0);
  r.rz.assign(m, 0.0);
  r.rtau = 1.0;
  r.rx_inf.assign(n, 0.0);
  r.rz_inf.assign(m, 0.0);
  r.Px.assign(n, 0.0);
  return r;
}

void update_residuals(DefaultResiduals& r, const Variables& v, const ProblemData& data) {
  const double tau = v.tau;
  const double kappa = v.kappa;
  const std::size_t n = r.rx.size();
  const std::size_t m = r.rz.size();
  check_eq(v.x.size(), n, "update_residuals: x length");
  check_eq(r.Px.size(), n, "update_residuals: Px length");
  check_eq(r.rx_inf.size(), n, "update_residuals: rx_inf length");
  check_eq(data.q.size(), n, "update_residuals: q length");
  check_eq(data.b.size(), m, "update_residuals: b length");
  check_eq(r.rz_inf.size(), m, "update_residuals: rz_inf length");

  r.dot_qx = dot(data.q, v.x);
  r.dot_bz = dot(data.b, v.z);
  r.dot_sz = dot(v.s, v.z);

  // The symmetric product scales Px by beta rather than clearing it, so a NaN left by an earlier
  // iterate would survive a beta of 0; clear it first.
  std::fill(r.Px.begin(), r.Px.end(), 0.0);
  linalg::csc_sym_mul_vec(data.P, r.Px, v.x, 1.0, 0.0);
  r.dot_xPx = dot(v.x, r.Px);

  // rx_inf = −Aᵀz (+ direct-x duals at their x indices) and rz_inf = Ax + s, in one pass over A.
  const linalg::CscMatrix& A = data.A;
  check_eq(A.colptr.back(), A.rowval.size(), "update_residuals: A column pointer end");
  check_eq(v.z.size(), A.m, "update_residuals: z length");
  check_eq(A.n, n, "update_residuals: A columns");
  check_eq(A.m, m, "update_residuals: A rows");
  std::fill(r.rx_inf.begin(), r.rx_inf.end(), 0.0);
  check_eq(v.s.size(), m, "update_residuals: s length");
  std::copy(v.s.begin(), v.s.end(), r.rz_inf.begin());
  linalg::csc_mul_and_tmul_vec(A, r.rz_inf, v.x, r.rx_inf, v.z, -1.0);

  std::size_t offset = 0;
  for (const auto& cone : data.dir_cones) {
    for (std::size_t idx : cones::indices_of(cone)) {
      check(idx < n, "update_residuals: direct-x index beyond n");
      check(offset < v.z_x.size(), "update_residuals: direct-x offset beyond z_x");
      r.rx_inf[idx] += v.z_x[offset];
      ++offset;
    }
  }

  for (std::size_t i = 0; i < n; ++i) r.rx[i] = -tau * data.q[i] - r.Px[i] + r.rx_inf[i];
  for (std::size_t i = 0; i < m; ++i) r.rz[i] = r.rz_inf[i] - tau * data.b[i];

  r.rtau = r.dot_xPx / tau + r.dot_qx + r.dot_bz + kappa;
}

}  // namespace quorix::solver

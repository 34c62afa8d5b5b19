// solver/ipm_measures.cpp — the measures of an iterate that the termination tests read: objective
// values, primal and dual residual norms, infeasibility residuals and gaps, all in the caller's
// scaling (the equilibration undone) and relative to the sizes of the data and the iterate.
#include <cmath>
#include <vector>

#include "core/panic.hpp"
#include "solver/detail/ipm.hpp"

namespace quorix::solver::detail {

ProductSizes product_sizes(const ProblemData& d, const Variables& v, bool dual) {
  // Reused across iterations: the loop allocates nothing per iteration.
  thread_local std::vector<double> rows;
  thread_local std::vector<double> cols;
  const linalg::CscMatrix& A = d.A;
  const linalg::CscMatrix& P = d.P;
  check(A.m == v.z.size() && A.n == v.x.size() && P.n == v.x.size() && A.colptr.size() == A.n + 1 &&
            P.colptr.size() == P.n + 1,
        "product sizes: matrices and iterate disagree in size");
  const EquilibrationData& eq = d.equilibration;
  rows.assign(A.m, 0.0);
  for (std::size_t j = 0; j < A.n; ++j) {
    const double xj = std::fabs(v.x[j]);
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) rows[A.rowval[k]] += std::fabs(A.nzval[k]) * xj;
  }
  if (!dual) return {scaled_norm(eq.Einv, rows), 0.0};
  cols.assign(A.n, 0.0);
  for (std::size_t j = 0; j < A.n; ++j) {
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k)
      cols[j] += std::fabs(A.nzval[k]) * std::fabs(v.z[A.rowval[k]]);
  }
  for (std::size_t j = 0; j < P.n; ++j) {
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      const std::size_t i = P.rowval[k];
      const double p = std::fabs(P.nzval[k]);
      cols[i] += p * std::fabs(v.x[j]);
      if (i != j) cols[j] += p * std::fabs(v.x[i]);
    }
  }
  for_each_direct_x_index(d.dir_cones, cols.size(), v.z_x.size(),
                          [&](std::size_t idx, std::size_t k) { cols[idx] += std::fabs(v.z_x[k]); });
  return {scaled_norm(eq.Einv, rows), eq.dual_residual_norm(cols)};
}

void update_info_measures(DefaultInfo& info, ProblemData& d, const Variables& v, const DefaultResiduals& r) {
  const EquilibrationData& eq = d.equilibration;
  const double tau = v.tau;
  const double c = eq.c;
  check(eq.D.size() == v.x.size() && eq.Dinv.size() == v.x.size() && eq.E.size() == v.z.size() &&
            eq.Einv.size() == v.s.size() && eq.Dinv.size() == d.q.size() && eq.Einv.size() == d.b.size() &&
            r.rx.size() == v.x.size() && r.rz.size() == v.s.size(),
        "iterate, residuals and scaling factors disagree in length");

  if (!d.normq) d.normq = eq.unscaled_q_norm_inf(d.q);
  if (!d.normb) d.normb = eq.unscaled_b_norm_inf(d.b);
  const double normq = *d.normq;
  const double normb = *d.normb;

  const double xPx_tau2 = 0.5 * r.dot_xPx / (tau * tau);
  info.cost_primal = (r.dot_qx / tau + xPx_tau2) / c;
  info.cost_dual = (-r.dot_bz / tau - xPx_tau2) / c;

  const double nx = eq.unscaled_x_norm(v.x);
  const double ns = eq.unscaled_s_norm(v.s);
  const double nz = eq.unscaled_z_norm(v.z);
  const double nzx = eq.unscaled_zx_norm(d.dir_cones, v.z_x);

  // The dual residual norms come with the cost scale c in them; P·x is compared with it kept.
  info.res_primal_inf = (eq.dual_residual_norm(r.rx_inf) / c) / std::fmax(1.0, nz + nzx);
  info.res_dual_inf = std::fmax(eq.dual_residual_norm(r.Px) / std::fmax(1.0, nx),
                                 eq.unscaled_s_norm(r.rz_inf) / std::fmax(1.0, nx + ns));
  // Each residual is measured against the terms it is made of, in its own units: Ax + s − b against
  // b, the sizes |A|·|x| of the products' terms and s; Px + q + Aᵀz against q, Px and Aᵀz. The size
  // of x itself (or of z) has the units of neither, so a solution far from 1 in size would loosen or
  // tighten the test, and a change of units could turn a wrong point into a Solved one. A side whose
  // data are all zero has no scale of its own: on the dual side the sizes of the products' terms,
  // |P|·|x| + |Aᵀ|·|z|, stand in for it (Px + Aᵀz lacks them where its terms cancel), and 1 where
  // those are small too (data_floor on the primal side, whose products are in the sum already).
  const ProductSizes products = product_sizes(d, v, /*dual=*/!(normq > 0.0));
  const double floor_dual = normq > 0.0 ? normq : std::fmax(1.0, products.dual / (tau * c));
  const double nPx_Atz = eq.dual_residual_norm(r.Px) + eq.dual_residual_norm(r.rx_inf);  // times τ·c
  info.res_primal =
      (eq.unscaled_s_norm(r.rz) / tau) / std::fmax(data_floor(normb), normb + products.primal / tau + ns / tau);
  info.res_dual = (eq.dual_residual_norm(r.rx) / (tau * c)) / std::fmax(floor_dual, normq + nPx_Atz / (tau * c));

  info.gap_abs = std::fabs(info.cost_primal - info.cost_dual);
  info.gap_rel =
      info.gap_abs / std::fmax(1.0, std::fmin(std::fabs(info.cost_primal), std::fabs(info.cost_dual)));
  info.ktratio = v.kappa / tau;
}

bool meets_reduced_tolerances(const DefaultInfo& info, const SolverSettings& t) {
  return (info.gap_abs < t.reduced_tol_gap_abs || info.gap_rel < t.reduced_tol_gap_rel) &&
         info.res_primal < t.reduced_tol_feas && info.res_dual < t.reduced_tol_feas &&
         info.ktratio <= t.reduced_tol_ktratio;
}

TerminationTolerances full_tolerances(const SolverSettings& t) {
  return {t.tol_gap_abs, t.tol_gap_rel, t.tol_feas, t.tol_ktratio, t.tol_infeas_abs, t.tol_infeas_rel};
}

TerminationTolerances reduced_tolerances(const SolverSettings& t) {
  return {t.reduced_tol_gap_abs,    t.reduced_tol_gap_rel,    t.reduced_tol_feas,
          t.reduced_tol_ktratio,    t.reduced_tol_infeas_abs, t.reduced_tol_infeas_rel};
}

bool primal_infeasibility_measures_met(const DefaultInfo& info, const DefaultResiduals& r,
                                       const TerminationTolerances& tol) {
  return r.dot_bz < -tol.infeas_abs && info.res_primal_inf < -tol.infeas_rel * r.dot_bz;
}

bool dual_infeasibility_measures_met(const DefaultInfo& info, const DefaultResiduals& r,
                                     const TerminationTolerances& tol) {
  return r.dot_qx < -tol.infeas_abs && info.res_dual_inf < -tol.infeas_rel * r.dot_qx;
}

int termination_test(const DefaultInfo& info, const DefaultResiduals& r, const TerminationTolerances& tol) {
  if (info.ktratio <= 1.0 && (info.gap_rel < tol.gap_rel || info.gap_abs < tol.gap_abs) &&
      info.res_primal < tol.feas && info.res_dual < tol.feas)
    return 1;
  if (info.ktratio > 1000.0 / tol.ktratio) {
    if (primal_infeasibility_measures_met(info, r, tol)) return 2;
    if (dual_infeasibility_measures_met(info, r, tol)) return 3;
  }
  return 0;
}

bool lost_progress(const DefaultInfo& i, const SolverSettings& t, double cost_scale) {
  constexpr double kEps = 2.220446049250313e-16;  // 2⁻⁵²
  // A small previous gap counts as progress only with small previous residuals: the primal and dual
  // costs of the first iterates can agree closely by chance (the starting point's coincide), and
  // the first real steps then move them apart while the iterate is still far from any answer.
  const bool prev_feasible = i.prev.res_primal < t.reduced_tol_feas && i.prev.res_dual < t.reduced_tol_feas;
  if (i.res_dual > i.prev.res_dual || i.res_primal > i.prev.res_primal) {
    if (i.ktratio < 100.0 * kEps && prev_feasible &&
        (i.prev.gap_abs < t.tol_gap_abs || i.prev.gap_rel < t.tol_gap_rel))
      return true;
    // κ/τ is of the size of the (working) objective: below 1 it says the iterate leans towards an
    // answer only where the objective is at least of unit size; beside a smaller objective (b of
    // size 1e-10) a κ/τ of 1e-3 already leans towards a certificate, whose residuals may grow.
    const double leaning = std::fmin(1.0, cost_scale * std::fmax(std::fabs(i.cost_primal), std::fabs(i.cost_dual)));
    if (i.ktratio < leaning && ((i.res_dual > 100.0 * t.tol_feas && i.res_dual > 100.0 * i.prev.res_dual) ||
                            (i.res_primal > 100.0 * t.tol_feas && i.res_primal > 100.0 * i.prev.res_primal)))
      return true;
  }
  // A gap that grows a hundredfold after the previous iterate had nearly converged.
  return i.ktratio < 1.0 && prev_feasible && i.prev.gap_abs < t.reduced_tol_gap_abs &&
         i.gap_abs > 100.0 * t.reduced_tol_gap_abs && i.gap_abs > 100.0 * i.prev.gap_abs;
}

bool stalled(const DefaultInfo& i, const SolverSettings& t) {
  return meets_reduced_tolerances(i, t) &&
         (i.prev.gap_abs < t.reduced_tol_gap_abs || i.prev.gap_rel < t.reduced_tol_gap_rel) &&
         (i.gap_abs >= t.tol_gap_abs && i.gap_rel >= t.tol_gap_rel) &&
         std::fabs(i.gap_abs - i.prev.gap_abs) / std::fmax(std::fabs(i.prev.gap_abs), 1e-300) < 1e-4;
}

double best_iterate_score(const MeasureSnapshot& m, const SolverSettings& t) {
  constexpr double kEps = 2.220446049250313e-16;  // 2⁻⁵²
  const double tf = std::fmax(t.tol_feas, kEps);
  // The convergence test accepts a gap that meets either tolerance, so the gap is as far from
  // passing as the nearer of the two: an absolute gap of 1e-7 on an objective of 1e2 is close.
  const double gap = std::fmin(m.gap_abs / std::fmax(t.tol_gap_abs, kEps), m.gap_rel / std::fmax(t.tol_gap_rel, kEps));
  return std::fmax(std::fmax(m.res_primal / tf, m.res_dual / tf), gap);
}

}  // namespace quorix::solver::detail

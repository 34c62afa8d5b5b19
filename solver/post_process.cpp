// solver/post_process.cpp — from the final internal iterate to the caller's solution: a last chance
// for limit and failure statuses, then undoing the homogeneous scaling, the equilibration and the
// presolve.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "chordal/reverse.hpp"
#include "cones/cone_spec.hpp"
#include "core/panic.hpp"
#include "solver/detail/ipm.hpp"
#include "solver/detail/status_checks.hpp"
#include "solver/detail/status_measure.hpp"

namespace quorix::solver::detail {

namespace {

std::uint32_t code(SolverStatus s) { return static_cast<std::uint32_t>(s); }

// Limits and numerical trouble may still leave a usable answer: the best iterate met on the way,
// or the final iterate judged with the reduced tolerances.
void upgrade_with_reduced_tolerances(DefaultSolver& s) {
  DefaultInfo& info = s.info;
  if (info.status < code(SolverStatus::MaxIterations) || info.status > code(SolverStatus::InsufficientProgress))
    return;
  if (info.best_recorded) {
    restore_best_iterate(s);
    info.status = code(SolverStatus::AlmostSolved);
    return;
  }
  switch (certified_termination_test(info, s.data, s.variables, s.residuals, reduced_tolerances(s.settings))) {
    case 1: info.status = code(SolverStatus::AlmostSolved); break;
    case 2: info.status = code(SolverStatus::AlmostPrimalInfeasible); break;
    case 3: info.status = code(SolverStatus::AlmostDualInfeasible); break;
    default: break;  // the status stays
  }
}

// x, s, z of the problem before any chordal decomposition (the internal iterate otherwise).
struct UndecomposedIterate {
  std::span<const double> x;
  std::span<const double> s;
  std::span<const double> z;
};

// Rows removed by presolve come back with s at the infinity bound used and z = 0.
void reverse_presolve(DefaultSolver& s, const UndecomposedIterate& v) {
  DefaultSolution& sol = s.solution;
  check_eq(sol.x.size(), v.x.size(), "post-process: x length");
  std::copy(v.x.begin(), v.x.end(), sol.x.begin());
  if (!s.data.presolve) {
    check_eq(sol.s.size(), v.s.size(), "post-process: s length");
    check_eq(sol.z.size(), v.z.size(), "post-process: z length");
    std::copy(v.s.begin(), v.s.end(), sol.s.begin());
    std::copy(v.z.begin(), v.z.end(), sol.z.begin());
    return;
  }
  const PresolveRecord& pre = *s.data.presolve;
  check(pre.keep_rows.size() == pre.m_full,
        "reverse_presolve called before compute_reduce_map. This is an internal error.");
  check_eq(sol.s.size(), pre.m_full, "post-process: solution rows");
  check_eq(sol.z.size(), pre.m_full, "post-process: solution rows");
  std::size_t k = 0;
  for (std::size_t i = 0; i < pre.m_full; ++i) {
    if (pre.keep_rows[i]) {
      check(k < v.s.size(), "post-process: more kept rows than internal rows");
      sol.s[i] = v.s[k];
      sol.z[i] = v.z[k];
      ++k;
    } else {
      sol.s[i] = pre.infbound;
      sol.z[i] = 0.0;
    }
  }
  check_eq(k, v.s.size(), "post-process: kept rows");
}

// The decomposed problem's tests can pass at a point that is no answer of the given problem: its
// overlap variables may grow large enough to hide a dual residual (the disagreement of two cliques'
// duals on a shared entry) in the normalisation, while mapped back that residual is of the order of
// the data. The reversed point is therefore tested again on the undecomposed problem, and its
// completed dual (`completed`) for membership of the cone as well: residuals say nothing about it.
// Either test met only with the reduced tolerances makes the answer AlmostSolved; failing even
// those, or a Solved answer held back by its completed dual alone, the problem is solved again whole
// (solve_ipm, under decomposed_verdict's rule).
void check_on_undecomposed_problem(DefaultSolver& s, const chordal::ReversedIterate& r, bool completed) {
  const SolverStatus claimed = static_cast<SolverStatus>(s.info.status);
  const SolverStatus by_residuals =
      status_earned(*s.undecomposed, Variables{r.x, r.s, r.z, r.z_x, 1.0, 0.0}, claimed, s.settings);
  const SolverStatus earned =
      completed ? status_with_completed_dual(*s.data.chordal, r.z, by_residuals, s.settings) : by_residuals;
  s.solve_whole_pending = decomposed_verdict(claimed, by_residuals, earned);
  s.info.status = code(earned);
  s.solution.status = s.info.status;
}

// An improving ray's slack is s = −A·x: on a nonnegative row without coefficients it is 0 exactly,
// whatever x is. The iterate carries there only the remnant of τ·b of the point it ran off from
// (1e-25…1e-8 of x), which no iteration removes and which the ray's measure, having no terms of
// that row to read it against, leaves aside. The ray returned is the certificate itself: 0 there.
void clear_untouched_ray_slacks(const ProblemData& d, Variables& v) {
  std::vector<char> touched(d.A.m, 0);
  for (std::uint64_t k = 0; k < d.A.colptr[d.A.n]; ++k)
    if (d.A.nzval[k] != 0.0) touched[d.A.rowval[k]] = 1;
  std::size_t row = 0;
  for (const cones::SupportedConeT& spec : d.cone_specs) {
    const std::size_t len = cones::numel(spec);
    check(row + len <= v.s.size(), "post-process: cone rows beyond the rows");
    if (std::holds_alternative<cones::NonnegativeConeT>(spec))
      for (std::size_t i = row; i < row + len; ++i)
        if (!touched[i]) v.s[i] = 0.0;
    row += len;
  }
}

}  // namespace

void restore_best_iterate(DefaultSolver& s) {
  s.info.restore_measures(s.info.best);
  s.info.iterations = s.info.best_iteration;
  copy_variables(s.variables, s.best_vars);
}

void settle_status(DefaultSolver& s) {
  if (!s.settings.yolo) upgrade_with_reduced_tolerances(s);
}

void finish_solution(DefaultSolver& s) {
  const DefaultInfo& info = s.info;
  DefaultSolution& sol = s.solution;
  sol.status = info.status;
  sol.iterations = info.iterations;
  sol.r_prim = info.res_primal;
  sol.r_dual = info.res_dual;

  // An infeasibility certificate is a ray normalised by κ; an answer is a point normalised by τ.
  const bool certificate =
      info.status == code(SolverStatus::PrimalInfeasible) || info.status == code(SolverStatus::DualInfeasible) ||
      info.status == code(SolverStatus::AlmostPrimalInfeasible) ||
      info.status == code(SolverStatus::AlmostDualInfeasible);
  double scale;
  if (certificate) {
    sol.obj_val = std::numeric_limits<double>::quiet_NaN();
    sol.obj_val_dual = std::numeric_limits<double>::quiet_NaN();
    scale = s.variables.kappa;
    if (info.status == code(SolverStatus::DualInfeasible) || info.status == code(SolverStatus::AlmostDualInfeasible))
      clear_untouched_ray_slacks(s.data, s.variables);
  } else {
    sol.obj_val = info.cost_primal;
    sol.obj_val_dual = info.cost_dual;
    scale = s.variables.tau;
  }
  s.data.equilibration.unscale_variables(s.variables, s.data.dir_cones, scale);
  // The internal iterate stays in the decomposed layout (a warm start or a backward pass reads
  // it); only the solution is mapped back.
  if (s.data.chordal) {
    const Variables& v = s.variables;
    const bool complete = s.settings.chordal_decomposition_complete_dual && has_usable_point(info.status);
    const chordal::ReversedIterate r =
        chordal::reverse_decomposition(*s.data.chordal, v.x, v.s, v.z, v.z_x, s.data.cone_specs,
                                       s.settings.chordal_decomposition_compact, complete);
    if (s.undecomposed) check_on_undecomposed_problem(s, r, complete);
    reverse_presolve(s, {r.x, r.s, r.z});
    sol.z_x.assign(r.z_x.begin(), r.z_x.end());
    return;
  }
  reverse_presolve(s, {s.variables.x, s.variables.s, s.variables.z});
  sol.z_x.assign(s.variables.z_x.begin(), s.variables.z_x.end());
}

}  // namespace quorix::solver::detail

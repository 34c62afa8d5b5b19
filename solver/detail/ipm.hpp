// solver/detail/ipm.hpp — pieces of the interior-point solve shared by its files: the measures of
// an iterate that the termination tests read, and the post-processing that turns the final internal
// iterate into the caller's solution.
#pragma once

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "cones/cone_spec.hpp"
#include "solver/default_solver.hpp"

namespace quorix::solver::detail {

// The least size a residual is measured against on a side whose data have norm `data_norm`: the
// data themselves, or 1 when they are all zero (then nothing gives that side a unit).
inline double data_floor(double data_norm) { return data_norm > 0.0 ? data_norm : 1.0; }

// The sizes of the terms that make up the rows of A·x, ‖|Â|·|x̂|‖ unscaled (times τ), and, with
// `dual`, of the rows of P·x + Aᵀz − (direct-x term), ‖|P̂|·|x̂| + |Âᵀ|·|ẑ| + |ẑ_x|‖ unscaled (times
// τ·c; 0 without `dual`). Unlike ‖A·x‖ they do not shrink when the terms cancel, as they do on an
// active row.
struct ProductSizes {
  double primal;
  double dual;
};
ProductSizes product_sizes(const ProblemData& d, const Variables& v, bool dual);

// Costs, residual norms, gaps and κ/τ of the iterate `v` (with its residuals `r`) in the caller's
// scaling, into `info`. Computes and caches data.normq and data.normb on first use.
void update_info_measures(DefaultInfo& info, ProblemData& data, const Variables& v, const DefaultResiduals& r);

// Whether the measures in `info` meet the reduced tolerances (the best-iterate and stall tests).
bool meets_reduced_tolerances(const DefaultInfo& info, const SolverSettings& t);

// One set of tolerances of the convergence and infeasibility tests: the full ones inside the
// loop, the reduced ones after it.
struct TerminationTolerances {
  double gap_abs, gap_rel, feas, ktratio, infeas_abs, infeas_rel;
  // The verdict on the point a solve returns (status_earned) also meets a column whose residual is
  // within the rounding of the iterate's size; the loop's own tests do not, and run on while the
  // steps still reduce it.
  bool rounding_met = false;
};
TerminationTolerances full_tolerances(const SolverSettings& t);
TerminationTolerances reduced_tolerances(const SolverSettings& t);

// Which of the three tests fires for the measures in `info` and the dot products of `r`:
// 0 none, 1 converged, 2 primal infeasible, 3 dual infeasible. Every comparison is ordered, so a
// NaN measure fails its test.
int termination_test(const DefaultInfo& info, const DefaultResiduals& r, const TerminationTolerances& tol);

// The residual conditions of the two infeasibility tests, without their κ/τ threshold:
// bᵀz < −infeas_abs and res_primal_inf < −infeas_rel·bᵀz; qᵀx < −infeas_abs and
// res_dual_inf < −infeas_rel·qᵀx.
bool primal_infeasibility_measures_met(const DefaultInfo& info, const DefaultResiduals& r,
                                       const TerminationTolerances& tol);
bool dual_infeasibility_measures_met(const DefaultInfo& info, const DefaultResiduals& r,
                                     const TerminationTolerances& tol);

// The progress tests against the previous iteration's measures in `info`; `cost_scale` (the
// equilibration's c) takes the objective to the working units of κ/τ.
bool lost_progress(const DefaultInfo& info, const SolverSettings& t, double cost_scale);

// The stall test: reduced tolerances met, the previous gap already small, the full gap
// tolerances not met, and the absolute gap no longer moving.
bool stalled(const DefaultInfo& info, const SolverSettings& t);

// Score of a best-iterate candidate: how many times the full tolerances its residuals and gap
// are, the gap judged by the nearer of its absolute and relative tests; smaller is better.
double best_iterate_score(const MeasureSnapshot& m, const SolverSettings& t);

// Makes the recorded best iterate the current one: its measures, its iteration count and its
// variables (the residuals are left as they were).
void restore_best_iterate(DefaultSolver& solver);

// Post-processing after the loop, first step: upgrade a limit or failure status where the best
// iterate (which then becomes the current one) or the reduced tolerances allow. Afterwards
// `variables` is the iterate the solve returns, still in the internal scaling.
void settle_status(DefaultSolver& solver);

// Post-processing, last step: fill `solution` (status, iterations, residuals, objectives) and undo
// the homogeneous scaling, the equilibration and the presolve. Leaves `variables` unscaled in the
// internal row layout.
void finish_solution(DefaultSolver& solver);

}  // namespace quorix::solver::detail

// solver/detail/status_measure.hpp — the one measure every status is decided by, applied to the
// point a solve returns.
//
// A status is a claim about the point returned, in the caller's units. An answer (Solved) holds
// when every row meets Ax + s = b, and every column Px + q + Aᵀz = 0, to tol_feas of that row's or
// column's own terms (|b|, the terms |A|·|x|, |s|; |q|, |P|·|x|, |A|ᵀ·|z|), or of its coefficients
// times the answer's size of x (z) where its terms vanish; when the norms of the residuals meet
// tol_feas; and when the duality gap meets tol_gap_rel of the objective, or tol_gap_abs, read in
// the objective's own unit where that is small, and the objective's terms, rounded, cannot move it
// by more than that (objective_met). A certificate holds
// when its ray meets every row (column) to tol_infeas_rel of that row's terms, after dividing by the
// share of its terms that its objective keeps (a ray whose bᵀz or qᵀx is a small remainder of
// large terms proves little). The "Almost" forms are the same tests at the reduced tolerances.
// Every solve, retry and second solve is judged by this measure on the problem scaled as the
// first solve scaled it, so that no retry's own scaling can loosen or tighten it; the status
// returned is the strongest one the returned point earns.
#pragma once

#include "solver/default_solver.hpp"
#include "solver/detail/ipm.hpp"

namespace quorix::solver::detail {

// Whether the objective at `v` is met in its own units: the gap |primal − dual| as the loop's test
// reads it (below tol.gap_abs, or tol.gap_rel of an objective above 1), except that an objective
// whose unit is below 1e-4 (its size, or the smaller side's terms Σ|qⱼxⱼ| + ½xᵀPx, Σ|bᵢzᵢ| + ½xᵀPx
// where larger), once known to differ from zero, meets it within max(1e-6, tol.gap_abs) of that
// unit or tol.gap_rel of its size; and the objective resolved: eps times the larger side's terms
// within the same allowance. An objective of size 1e-5 with a gap of 1e-9 is not met (the absolute
// 1e-8 alone let it pass), nor one that cancels terms far larger than itself (x grown along a
// direction that the rows and the cost hardly see).
bool objective_met(const DefaultInfo& info, const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                   const TerminationTolerances& tol);

// The status that an unscaled answer or certificate (x, s, z, z_x in the caller's units of `d`'s
// rows and columns) earns on `d`, judged in `d`'s working units (its equilibration): `claimed` or
// its full form when the tests pass with the full tolerances, its "Almost" form when only the
// reduced ones do, InsufficientProgress when neither does. A status that claims nothing comes back
// as it is; so does a failure status (MaxIterations, InsufficientProgress, NumericalError) whose
// point earns nothing, and one whose point earns an answer takes that answer's status.
SolverStatus status_earned(ProblemData& d, Variables point, SolverStatus claimed, const SolverSettings& settings);

// Decides the status of the point `solver` returns (after finish_solution: unscaled, in the
// internal row layout) on `reference`, the problem as the first solve scaled it, and writes it to
// the solver's info and solution. Left alone: yolo solves, decomposed ones (judged on the
// undecomposed problem instead), and a problem infeasible as given (no iterate).
void settle_on_reference(DefaultSolver& solver, ProblemData& reference);

}  // namespace quorix::solver::detail

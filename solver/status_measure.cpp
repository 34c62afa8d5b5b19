// solver/status_measure.cpp — the one measure every status is decided by (see
// solver/detail/status_measure.hpp): the row-by-row and norm tests of status_checks.cpp, the
// objective's resolution, and the verdict on the point a solve returns.
#include "solver/detail/status_measure.hpp"

#include <cmath>
#include <cstdint>

#include "solver/detail/status_checks.hpp"
#include "solver/problem_data.hpp"

namespace quorix::solver::detail {

namespace {

// The rounding of a sum of terms of one sign and size: a few units in the last place of the sum.
constexpr double kObjectiveRounding = 2.220446049250313e-16;
// The absolute gap tolerance (tol_gap_abs, 1e-8 by default) reads the objective in units of 1; an
// objective of a unit below kSmallUnit meets it only within kGapInUnits of that unit, or tol_gap_abs
// of it where that is larger (1e-6 of an objective of size 1e-5 is 1e-11; the reduced 5e-5 of it
// is 5e-10). An objective of unit 1e-4 or more is read as before (GOULDQP2, of size 1.8e-4, took
// three more iterations to meet it in its units at 1e-2).
constexpr double kGapInUnits = 1e-6;
// The share of the objective that its terms' rounding may always move it by.
constexpr double kObjectiveResolution = 1e-8;
constexpr double kSmallUnit = 1e-4;

std::uint32_t code(SolverStatus s) { return static_cast<std::uint32_t>(s); }

// x̂ = x/D, ŝ = E·s, ẑ = c·z/E, ẑ_x = c·D·z_x: the caller's point in `d`'s working units.
void scale_into_working_units(const ProblemData& d, Variables& v) {
  const EquilibrationData& eq = d.equilibration;
  for (std::size_t i = 0; i < v.x.size(); ++i) v.x[i] *= eq.Dinv[i];
  for (std::size_t i = 0; i < v.s.size(); ++i) v.s[i] *= eq.E[i];
  for (std::size_t i = 0; i < v.z.size(); ++i) v.z[i] *= eq.c * eq.Einv[i];
  for_each_direct_x_index(d.dir_cones, eq.D.size(), v.z_x.size(),
                          [&](std::size_t idx, std::size_t k) { v.z_x[k] *= eq.c * eq.D[idx]; });
}

// Whether the answer `point` (working units, τ = 1) is within kRayMisfit of an improving ray:
// qᵀx < 0, b lost beside the terms of every row (|Ax + s|ᵢ = |bᵢ| within kRayMisfit·cos of them)
// and P·x likewise small beside its terms. Such a point lies far out along a direction on which the
// objective falls without bound (an unbounded problem's iterate that ran off, its large P·x and
// Aᵀz cancelling to within the residual tests of their own size); a bounded problem's answer
// never does (with b lost in every row, qᵀx < 0 would make t·x better for every t > 1). The
// measure grants such a point no answer. Where the curvature xᵀPx holds a share of the objective
// (along t·x, t·qᵀx + t²·xᵀPx/2 is least at t = 1 where xᵀPx = −qᵀx), the point is held to
// kCurvedRayMisfit instead: bounded QPs with a nearly singular P have their answers there, 5e-3 to
// 8e-3 from a ray (x of size 2e3 beside unit data), where an unbounded degenerate QP's iterate that
// ran off along its ray and drifted across it to keep xᵀPx = −qᵀx lay 3.4e-4 from it. (Answers of
// x ≥ 4e4 beside unit data, 1e-4 from a ray, stay no answer: the measure cannot tell them apart.)
constexpr double kRayMisfit = 1e-2;
constexpr double kCurvedRayMisfit = 1e-3;
bool is_improving_ray(const ProblemData& d, Variables point) {
  point.tau = 0.0;
  point.kappa = 1.0;
  DefaultResiduals r = new_residuals(d.n, d.m);
  update_residuals(r, point, d);
  const bool curved = r.dot_xPx > kRayMisfit * std::fabs(r.dot_qx);
  return dual_infeasibility_error(d, point, r) <= (curved ? kCurvedRayMisfit : kRayMisfit);
}

// Whether the ray `point` (working units, τ = 0, κ = 1) certifies what `wanted` names (2 primal,
// 3 dual infeasibility) to `rel`: the certificate's own measure, in the caller's units (its norms
// and every row and column against their own terms, divided by the share of its terms that its
// objective keeps). The loop's norm test beside it (‖Ax + s‖ below rel·|qᵀx| in the working
// units) is a signal for when to stop iterating, not a measure of the ray: the equilibration's row
// factors weigh its residual, and a column restated ×1e6 beside another ×1e-6 moved it by more than
// 1e3 (a ray meeting every row within 8e-9 of its terms was held to AlmostDualInfeasible).
bool ray_certifies(const ProblemData& d, const Variables& point, const DefaultResiduals& r, int wanted, double rel) {
  return wanted == 2 ? primal_infeasibility_is_certified(d, point, r, rel)
                     : dual_infeasibility_is_certified(d, point, r, rel);
}

}  // namespace

bool objective_met(const DefaultInfo& info, const ProblemData& d, const Variables& v, const DefaultResiduals& r,
                   const TerminationTolerances& tol) {
  double primal_terms = 0.0;
  for (std::size_t j = 0; j < d.q.size(); ++j) primal_terms += std::fabs(d.q[j] * v.x[j]);
  double dual_terms = 0.0;
  for (std::size_t i = 0; i < d.b.size(); ++i) dual_terms += std::fabs(d.b[i] * v.z[i]);
  const double tau = v.tau;
  const double c = d.equilibration.c;
  const double curvature = 0.5 * std::fabs(r.dot_xPx) / (tau * tau);
  primal_terms = (primal_terms / tau + curvature) / c;
  dual_terms = (dual_terms / tau + curvature) / c;
  const double primal = std::fabs(info.cost_primal);
  const double dual = std::fabs(info.cost_dual);
  const double gap = info.gap_abs;
  // The objective's unit: its size, or the smaller side's terms where they are larger (the larger
  // side's may cancel). Below kSmallUnit, once the objective is known to differ from zero, the gap
  // is read in that unit (kGapInUnits); elsewhere as the loop's own test reads it (tol_gap_abs, or
  // tol_gap_rel of an objective above 1). An objective within the gap of zero has no unit.
  const double unit = std::fmax(std::fmax(primal, dual), std::fmin(primal_terms, dual_terms));
  const bool nonzero = std::fmin(primal, dual) > gap;
  const double smaller = std::fmin(primal, dual);
  const bool in_units = nonzero && unit < kSmallUnit;
  const double absolute = in_units ? std::fmin(tol.gap_abs, unit * std::fmax(kGapInUnits, tol.gap_abs)) : tol.gap_abs;
  const double relative = in_units ? smaller : std::fmax(1.0, smaller);
  // As the loop's test compares: the gap against the absolute tolerance, its ratio to the
  // objective against the relative one.
  const bool gap_met = gap < absolute || gap / relative < tol.gap_rel;
  const double allowed = std::fmax(absolute, tol.gap_rel * relative);
  const double rounding = kObjectiveRounding * std::fmax(primal_terms, dual_terms);
  // A tolerance set below the rounding of the objective itself (the loop's test passing at a gap of
  // 1e-16) asks for the objective's own rounding, no more.
  const double resolvable = std::fmax(allowed, kObjectiveResolution * std::fmax(primal, dual));
  return gap_met && rounding < resolvable;  // a NaN fails both
}

SolverStatus status_earned(ProblemData& d, Variables point, SolverStatus claimed, const SolverSettings& settings) {
  int wanted = 0;
  SolverStatus full = claimed;
  SolverStatus almost = claimed;
  bool gave_up = false;
  switch (claimed) {
    case SolverStatus::MaxIterations:
    case SolverStatus::InsufficientProgress:
    case SolverStatus::NumericalError: gave_up = true; [[fallthrough]];
    case SolverStatus::Solved:
    case SolverStatus::AlmostSolved:
      wanted = 1, full = SolverStatus::Solved, almost = SolverStatus::AlmostSolved;
      break;
    case SolverStatus::PrimalInfeasible:
    case SolverStatus::AlmostPrimalInfeasible:
      wanted = 2, full = SolverStatus::PrimalInfeasible, almost = SolverStatus::AlmostPrimalInfeasible;
      break;
    case SolverStatus::DualInfeasible:
    case SolverStatus::AlmostDualInfeasible:
      wanted = 3, full = SolverStatus::DualInfeasible, almost = SolverStatus::AlmostDualInfeasible;
      break;
    default: return claimed;
  }
  // An answer is a point (τ = 1, κ = 0); a certificate is a ray (τ = 0, κ = 1), for which only the
  // infeasibility measures are finite.
  const bool ray = wanted != 1;
  point.tau = ray ? 0.0 : 1.0;
  point.kappa = ray ? 1.0 : 0.0;
  scale_into_working_units(d, point);
  DefaultResiduals r = new_residuals(d.n, d.m);
  update_residuals(r, point, d);
  DefaultInfo measures;
  update_info_measures(measures, d, point, r);
  const SolverStatus none = gave_up ? claimed : SolverStatus::InsufficientProgress;
  TerminationTolerances full_tol = full_tolerances(settings);
  TerminationTolerances reduced_tol = reduced_tolerances(settings);
  full_tol.rounding_met = reduced_tol.rounding_met = true;
  SolverStatus earned = none;
  if (ray) {
    if (ray_certifies(d, point, r, wanted, full_tol.infeas_rel))
      earned = full;
    else if (ray_certifies(d, point, r, wanted, reduced_tol.infeas_rel))
      earned = almost;
  } else if (certified_termination_test(measures, d, point, r, full_tol) == wanted) {
    earned = full;
  } else if (certified_termination_test(measures, d, point, r, reduced_tol) == wanted) {
    earned = almost;
  }
  // Evaluated for every answer, whatever it earned: a solve does the same work (and allocation)
  // however many iterations it took.
  const bool runs_off = wanted == 1 && is_improving_ray(d, point);
  return runs_off ? none : earned;
}

void settle_on_reference(DefaultSolver& solver, ProblemData& reference) {
  if (solver.settings.yolo || solver.data.chordal || solver.solve_whole_pending != WholeSolve::None) return;
  const auto claimed = static_cast<SolverStatus>(solver.info.status);
  // A row bounded by −∞ proves infeasibility before any iterate exists (every entry NaN).
  if (claimed == SolverStatus::PrimalInfeasible && solver.info.iterations == 0) return;
  const SolverStatus earned = status_earned(reference, solver.variables, claimed, solver.settings);
  if (earned == claimed) return;
  solver.info.status = code(earned);
  solver.solution.status = code(earned);
}

}  // namespace quorix::solver::detail

// solver/smoothing.cpp — the smoothing iterations run after the main loop for smoothed derivatives:
// a copy of the final iterate is driven along the central path to a larger complementarity, where
// the cone projections are smooth enough to differentiate, and kept beside the answer.
#include <cmath>
#include <utility>

#include "solver/default_solver.hpp"

namespace quorix::solver {

namespace {

bool smoothing_applies(const DefaultSolver& s) {
  const SolverSettings& st = s.settings;
  if (!st.gradient_enabled || st.diff_method == DiffMethod::Exact) return false;
  const cones::ConeSet& cs = s.cones;
  const std::size_t symmetric_kinds = cs.kind_count(cones::ConeKind::Zero) +
                                      cs.kind_count(cones::ConeKind::Nonnegative) +
                                      cs.kind_count(cones::ConeKind::SecondOrder);
  if (symmetric_kinds != cs.size() || cs.degree == 0) return false;
  const auto st_code = static_cast<SolverStatus>(s.info.status);
  if (st_code != SolverStatus::Solved && st_code != SolverStatus::AlmostSolved &&
      st_code != SolverStatus::MaxIterations && st_code != SolverStatus::CallbackTerminated)
    return false;
  return st.diff_smoothing_mu > st.tol_gap_abs;
}

void swap_variables(Variables& a, Variables& b) {
  std::swap(a.x, b.x);
  std::swap(a.s, b.s);
  std::swap(a.z, b.z);
  std::swap(a.z_x, b.z_x);
  std::swap(a.tau, b.tau);
  std::swap(a.kappa, b.kappa);
}

}  // namespace

void run_smoothing_iterations(DefaultSolver& s) {
  if (!smoothing_applies(s)) return;
  const SolverSettings& st = s.settings;
  // Enough steps to climb from the solve's gap to the target μ by the step factor, twice over.
  const double climb = std::ceil(std::log(st.diff_smoothing_mu / st.tol_gap_abs) / std::log(st.diff_smoothing_step_factor));
  const auto steps = static_cast<std::uint32_t>(std::fmin(2.0 * climb + 2.0, 50.0));

  copy_variables(s.smoothed_vars, s.variables);  // the iterate to restore
  Variables& v = s.variables;
  const double f = 1.0 / std::fmax(v.tau, v.kappa);
  for (double& e : v.x) e *= f;
  for (double& e : v.z) e *= f;
  for (double& e : v.z_x) e *= f;
  for (double& e : v.s) e *= f;
  v.tau *= f;
  v.kappa *= f;

  for (std::uint32_t k = 0; k < steps; ++k) {
    update_residuals(s.residuals, v, s.data);
    const double mu = compute_mu(v, s.residuals, s.cones.degree, s.kktsystem);
    if (!update_cone_scalings(v, s.cones, s.kktsystem, mu, cones::ScalingStrategy::PrimalDual)) break;
    if (!update_kkt(s.kktsystem, s.data, s.cones, st)) break;
    const double target = std::fmin(st.diff_smoothing_step_factor * mu, st.diff_smoothing_mu);
    // A pure centring step towards complementarity `target`, without the second-order term.
    affine_step_rhs(s.step_rhs, s.residuals, v, s.cones, s.kktsystem);
    combined_step_rhs(s.step_rhs, s.residuals, s.cones, s.kktsystem, s.step_lhs, v.tau, v.kappa, 1.0, target, 0.0);
    if (!solve_kkt_step(s.kktsystem, s.step_lhs, s.step_rhs, s.data, v, s.cones, StepPhase::Smoothing, st)) break;
    const double alpha = std::fmax(compute_step_length(s, StepPhase::Smoothing, cones::ScalingStrategy::PrimalDual), 0.0);
    apply_step(v, s.step_lhs, alpha);
  }
  s.smoothed_vars_valid = true;
  swap_variables(s.variables, s.smoothed_vars);
  update_residuals(s.residuals, s.variables, s.data);
}

}  // namespace quorix::solver

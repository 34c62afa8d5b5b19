// solver/smoothing.cpp — the smoothing iterations run after the main loop for smoothed derivatives:
// a copy of the final iterate is driven along the central path to a larger complementarity, where
// the cone projections are smooth enough to differentiate, and kept beside the answer.
#include <cmath>
#include <limits>
#include <utility>

#include "solver/default_solver.hpp"

namespace quorix::solver {

namespace {

// Centring steps after the climb, at most: each costs one factorisation, and near the central point
// Newton's method gains several digits per step, so a handful normally suffice.
constexpr std::uint32_t kMaxCentringSteps = 30;
// The centring stops once every cone's s∘z is within this fraction of the target μ.
constexpr double kCentrality = 1e-9;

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

// How far the iterate is from the central point of complementarity mu, relative to mu: the largest
// ‖s∘z − μe‖₂/μ over the cones (Jordan product; e = (1, 0, …, 0) for a second-order cone, all ones
// for a nonnegative one; zero cones have no complementarity). τκ is left out: the smoothed point is
// (x, s, z)/τ, which κ does not enter, and with the residuals held τκ cannot reach μ anyway.
double centrality_error(const Variables& v, const cones::ConeSet& cs, double mu) {
  double worst = 0.0;
  for (std::size_t k = 0; k < cs.size(); ++k) {
    const cones::IndexRange r = cs.cone_ranges[k];
    const cones::ConeKind kind = cs.cones[k].kind();
    if (kind == cones::ConeKind::Nonnegative) {
      for (std::size_t i = r.start; i < r.end; ++i) worst = std::fmax(worst, std::fabs(v.s[i] * v.z[i] - mu) / mu);
    } else if (kind == cones::ConeKind::SecondOrder && r.size() > 0) {
      double head = -mu;
      for (std::size_t i = r.start; i < r.end; ++i) head += v.s[i] * v.z[i];
      double sq = head * head;
      for (std::size_t i = r.start + 1; i < r.end; ++i) {
        const double t = v.s[r.start] * v.z[i] + v.z[r.start] * v.s[i];
        sq += t * t;
      }
      worst = std::fmax(worst, std::sqrt(sq) / mu);
    }
  }
  return std::isnan(worst) ? std::numeric_limits<double>::infinity() : worst;
}

// One step towards the central point of complementarity target = min(factor·μ, diff_smoothing_mu),
// μ the iterate's: a Newton step on s∘z = target·e, τκ = target with the residuals kept (σ = 1, no
// second-order term), cut to stay inside the cones. False when a scaling update, factorisation or
// solve fails.
bool centring_step(DefaultSolver& s, double factor) {
  Variables& v = s.variables;
  const SolverSettings& st = s.settings;
  update_residuals(s.residuals, v, s.data);
  const double mu = compute_mu(v, s.residuals, s.cones.degree, s.kktsystem);
  if (!update_cone_scalings(v, s.cones, s.kktsystem, mu, cones::ScalingStrategy::PrimalDual)) return false;
  if (!update_kkt(s.kktsystem, s.data, s.cones, st)) return false;
  const double target = std::fmin(factor * mu, st.diff_smoothing_mu);  // a NaN product gives the cap
  affine_step_rhs(s.step_rhs, s.residuals, v, s.cones, s.kktsystem);
  combined_step_rhs(s.step_rhs, s.residuals, s.cones, s.kktsystem, s.step_lhs, v.tau, v.kappa, 1.0, target, 0.0);
  if (!solve_kkt_step(s.kktsystem, s.step_lhs, s.step_rhs, s.data, v, s.cones, StepPhase::Smoothing, st)) return false;
  const double alpha = std::fmax(compute_step_length(s, StepPhase::Smoothing, cones::ScalingStrategy::PrimalDual), 0.0);
  apply_step(v, s.step_lhs, alpha);
  return true;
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

  // Climb from the solve's μ to the target by at most the step factor per step. The steps are cut
  // short by the cone boundaries, so the climb ends near, not at, the central point, and the
  // smoothed derivative is that of the central path only at the point itself: centre at the target
  // until s∘z = μe holds to a small fraction of μ (a climb that gets there early stops there).
  bool ok = true;
  auto central = [&] { return centrality_error(v, s.cones, st.diff_smoothing_mu) <= kCentrality; };
  for (std::uint32_t k = 0; k < steps && ok && !central(); ++k) ok = centring_step(s, st.diff_smoothing_step_factor);
  for (std::uint32_t k = 0; k < kMaxCentringSteps && ok && !central(); ++k) {
    ok = centring_step(s, std::numeric_limits<double>::infinity());
  }
  s.smoothed_vars_valid = true;
  swap_variables(s.variables, s.smoothed_vars);
  update_residuals(s.residuals, s.variables, s.data);
}

}  // namespace quorix::solver

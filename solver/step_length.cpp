// solver/step_length.cpp — how far the iterate may move along the search direction.
#include <algorithm>
#include <variant>
#include <cmath>
#include <limits>

#include "solver/default_solver.hpp"

namespace quorix::solver {

namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();
// 1 − 2⁻²⁶: nonsymmetric cones are never asked for a full step, whose end point would sit on
// the boundary of their barrier's domain.
constexpr double kNonsymmetricStart = 1.0 - 1.4901161193847656e-08;
constexpr int kBarrierRounds = 50;
// The largest proximity to its central path that a generalised power cone may reach along the
// combined step (see gen_power_proximity): the barrier sum may exceed its value on the path by 2.
constexpr double kGenPowerProximity = 2.0;

// log t for t > 0, −∞ otherwise (NaN included).
double log_minus(double t) { return t > 0.0 ? std::log(t) : -std::numeric_limits<double>::infinity(); }

cones::StepSearchSettings search_settings(const SolverSettings& s) {
  return {s.linesearch_backtrack_step, s.min_terminate_step_length};
}

double degree_plus_one(const DefaultSolver& solver) {
  return static_cast<double>(solver.cones.degree + solver.kktsystem.direct_x_degree + 1);
}

// The complementarity μ(α) at the trial point along step_lhs (compute_mu of that point).
double mu_at(const DefaultSolver& solver, double alpha) {
  const Variables& v = solver.variables;
  const Variables& d = solver.step_lhs;
  const double tau = v.tau + alpha * d.tau;
  const double kappa = v.kappa + alpha * d.kappa;
  double sz = 0.0;
  for (std::size_t i = 0; i < v.s.size(); ++i) sz += (v.s[i] + alpha * d.s[i]) * (v.z[i] + alpha * d.z[i]);
  const KktSystem& kkt = solver.kktsystem;
  const double xz = cones::direct_x_dot_along(kkt.direct_x_cones, v.x, v.z_x, d.x, d.z_x, alpha);
  return (sz + xz + tau * kappa) / degree_plus_one(solver);
}

// Along a Newton direction with centring σ < 1, μ(α) = (1 − α(1 − σ))·μ + α²·Δ, and Δ holds the
// products of the step's own parts: the corrector's mismatch and, for a QP, the term
// (dx − dτ·x/τ)ᵀP(dx − dτ·x/τ) ≥ 0. Where the iterate is poorly centred (one pair x_i·z_i far below
// μ, another far above), Δ dominates and a full-length step multiplies μ: such steps can follow
// each other in a cycle of period four that never reaches the optimum while τ and κ shrink and
// the residuals fall. A combined step that would more than double μ is therefore shortened until μ
// does not grow; the factor 2 keeps the rule away from steps near the end, where μ(α) is a sum of
// rounded products at the level of μ itself. A step that no length down to kMuStepFloor of the
// original keeps from growing is left as it is.
constexpr double kMuGrowthLimit = 2.0;
constexpr double kMuStepFloor = 1.0 / 64.0;
double keep_mu_from_growing(const DefaultSolver& solver, double alpha, double mu, double backtrack) {
  if (!(mu_at(solver, alpha) > kMuGrowthLimit * mu)) return alpha;
  for (double a = alpha * backtrack; a >= kMuStepFloor * alpha; a *= backtrack) {
    if (mu_at(solver, a) <= mu) return a;
  }
  return alpha;
}

// The barrier-based centrality measure B(α) at the trial point along step_lhs.
double barrier_at(const DefaultSolver& solver, double alpha) {
  const Variables& v = solver.variables;
  const Variables& d = solver.step_lhs;
  const double c = degree_plus_one(solver);
  const double tau = v.tau + alpha * d.tau;
  const double kappa = v.kappa + alpha * d.kappa;
  const double mu = mu_at(solver, alpha);
  double b = c * log_minus(mu) - log_minus(tau) - log_minus(kappa);
  b += cones::barrier_along_step(solver.cones, v.z, v.s, d.z, d.s, alpha);
  const KktSystem& kkt = solver.kktsystem;
  b += cones::barrier_along_step_x(kkt.direct_x_cones, v.x, d.x, v.z_x, d.z_x, alpha, kkt.x_work);
  return b;
}

double gen_power_proximity_at(const DefaultSolver& solver, double alpha) {
  const Variables& v = solver.variables;
  const Variables& d = solver.step_lhs;
  const KktSystem& kkt = solver.kktsystem;
  const double slack = cones::gen_power_proximity(solver.cones, v.z, v.s, d.z, d.s, alpha);
  const double direct = cones::gen_power_proximity_x(kkt.direct_x_cones, v.x, d.x, v.z_x, d.z_x, alpha, kkt.x_work);
  return !(direct <= slack) ? direct : slack;
}

bool is_many_weight_gen_power(const cones::Cone& c) {
  const auto* g = std::get_if<cones::GenPowerCone>(&c.data);
  return g != nullptr && cones::has_many_weights(*g);
}

}  // namespace

bool has_many_weight_direct_x_gen_power_cone(const DefaultSolver& solver) {
  const auto& xcones = solver.kktsystem.direct_x_cones;
  return std::any_of(xcones.begin(), xcones.end(), [](const cones::DirectXCone& x) { return is_many_weight_gen_power(x.cone); });
}

bool has_many_weight_gen_power_cone(const DefaultSolver& solver) {
  return std::any_of(solver.cones.cones.begin(), solver.cones.cones.end(), is_many_weight_gen_power) ||
         has_many_weight_direct_x_gen_power_cone(solver);
}

bool is_nonsymmetric_problem(const DefaultSolver& solver) {
  return !solver.cones.all_symmetric || cones::has_nonsymmetric(solver.kktsystem.direct_x_cones);
}

double compute_step_length(const DefaultSolver& solver, StepPhase phase, cones::ScalingStrategy strategy) {
  const Variables& v = solver.variables;
  const Variables& d = solver.step_lhs;
  const SolverSettings& settings = solver.settings;
  const auto search = search_settings(settings);

  // τ and κ must stay positive.
  const double alpha_tau = d.tau < 0.0 ? -v.tau / d.tau : kMaxFinite;
  const double alpha_kappa = d.kappa < 0.0 ? -v.kappa / d.kappa : kMaxFinite;
  double alpha = std::fmin(std::fmin(alpha_tau, alpha_kappa), 1.0);

  alpha = cones::cone_step_length(solver.cones, d.z, d.s, v.z, v.s, search, /*symmetric=*/true, alpha);
  const double nonsym_start = solver.cones.all_symmetric ? alpha : std::fmin(alpha, kNonsymmetricStart);
  alpha = cones::cone_step_length(solver.cones, d.z, d.s, v.z, v.s, search, /*symmetric=*/false, nonsym_start);
  const KktSystem& kkt = solver.kktsystem;
  alpha = cones::step_length_x(kkt.direct_x_cones, v.x, d.x, v.z_x, d.z_x, alpha, search, kkt.x_work);

  if (phase == StepPhase::Affine) return alpha;
  alpha *= settings.max_step_fraction;

  if (phase == StepPhase::Combined && !is_nonsymmetric_problem(solver)) {
    alpha = keep_mu_from_growing(solver, alpha, mu_at(solver, 0.0), settings.linesearch_backtrack_step);
  }

  if (phase == StepPhase::Combined && has_many_weight_gen_power_cone(solver)) {
    // A generalised power cone of many weights leaves its central path fast along the combined
    // direction: unchecked, its iterates drift until the primal-dual scaling and the steps
    // collapse. The step is shortened until every such cone stays within kGenPowerProximity of
    // its path, or no farther than it is now when it starts outside.
    const double bound = std::fmax(kGenPowerProximity, gen_power_proximity_at(solver, 0.0));
    for (int round = 0; round < kBarrierRounds && !(gen_power_proximity_at(solver, alpha) <= bound); ++round) {
      alpha *= settings.linesearch_backtrack_step;
    }
  }

  if (phase == StepPhase::Combined && strategy == cones::ScalingStrategy::Dual && is_nonsymmetric_problem(solver)) {
    // Shorten the step until the trial point is central enough; a non-finite measure is not
    // below 1 and so backtracks as well.
    for (int round = 0; round < kBarrierRounds; ++round) {
      if (barrier_at(solver, alpha) < 1.0) return alpha;
      alpha *= settings.linesearch_backtrack_step;
    }
  }
  return alpha;
}

}  // namespace quorix::solver

// solver/solve_ipm.cpp — the interior-point main loop: a homogeneous-embedding predictor-corrector
// method with its termination rules, followed by the post-processing that maps the internal
// (presolved, equilibrated, homogeneous) iterate back to the caller's solution.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chordal/reverse.hpp"
#include "core/panic.hpp"
#include "solver/default_solver.hpp"
#include "solver/detail/ipm.hpp"
#include "solver/detail/status_checks.hpp"
#include "solver/detail/status_measure.hpp"
#include "solver/equilibration.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/print.hpp"

namespace quorix::solver {

namespace {

using cones::ScalingStrategy;

std::uint32_t code(SolverStatus s) { return static_cast<std::uint32_t>(s); }

[[noreturn]] void output_failed(const WriteError& e) { panic("failed to write solver output: " + e.message); }

void must(const WriteResult& r) {
  if (!r) output_failed(r.error());
}

// Combined steps shorter than this on a problem with a generalised power cone of many weights are
// recomputed with more centring (IpmRun::recentre); kShortStepsBeforeSwitch of them in a row, even
// after that, use up the one-time switch to the Dual strategy.
constexpr double kRecentreBelow = 0.3;
constexpr std::uint32_t kShortStepsBeforeSwitch = 3;
// A slack power cone's collapsed Dual step is recentred only where κ/τ ≤ kAnswerLean·μ (see
// recentres_collapsed_step).
constexpr double kAnswerLean = 1e3;
// A step shorter than this has been cut by the line search well below its usual length: where the
// loop may lower the static regularisation (lowering_may_serve), only after such a step.
constexpr double kCollapsingStep = 0.6;

// Where a decomposed problem's iterate waits on a row (or column) unmet in its own units and the
// wait runs out, the variables the decomposition adds (the overlaps of its cliques, after the given
// columns) are regularised at this share of the set static regularisation in the KKT factor, once,
// and the wait starts again. They are free and without a quadratic term, and near an answer some
// directions of them have curvature far below ε: against a factor regularised there, refinement
// converges at a rate of about λ/ε, and the steps leave most of their columns' dual residual (the
// cliques' copies' disagreement) in place: seeded decomposed SDPs stalled so, that residual
// falling a few per cent a step near 2e-9. Lowered from the first iteration on, the share moved
// every decomposed answer, and the gradients at some of them (bench/chordal_statuses.py); lowered
// only here, it moves only answers that the loop would end without.
constexpr double kAddedVariablesRegularizationShare = 1e-3;

// The first column of the variables the decomposition added; none (n) where nothing was decomposed.
std::uint64_t first_added_column(const DefaultSolver& s) {
  if (s.data.chordal) return s.data.chordal->n;
  return s.decomposed_from_n.value_or(s.data.n);
}

// The loop's own state; nothing of it outlives one solve.
struct LoopState {
  std::uint32_t iteration = 0;  // steps attempted so far
  ScalingStrategy strategy = ScalingStrategy::PrimalDual;
  bool switch_available = true;  // the one-time change to the Dual strategy is unused
  double sigma = 1.0;            // centring of the last step
  double alpha_shown = 0.0;      // length of the last applied step
  double alpha = 0.0;            // length computed in the current step (0 after a failed or rejected one)
  double mu = 0.0;               // complementarity of the current iterate
  bool nonsymmetric = false;
  bool gen_power = false;  // a generalised power cone of many weights: combined steps may be recentred
  bool gen_power_x = false;  // ... and one of them a direct-x cone, whose apex can block the corrector
  std::uint32_t short_steps = 0;  // consecutive combined steps still below kRecentreBelow
  bool power = false;  // a power cone among the slack cones: a collapsed Dual step may be recentred
};

class IpmRun {
 public:
  explicit IpmRun(DefaultSolver& s) : s_(s), timers_(*s.timers), settings_(s.settings), info_(s.info) {}

  // The status the loop ended with, before post-processing may turn a limit into an Almost… status.
  std::uint32_t loop_status() const { return loop_status_; }

  void run() {
    start();
    if (has_row_bounded_by_minus_infinity(s_.data)) {
      infeasible_as_given();
      return;
    }
    initial_point();
    iterate();
    end_of_loop();
    post_process();
  }

 private:
  // ---- start ----

  void start() {
    {
      PausedTimers paused(timers_);
      if (settings_.verbose) {
        must(print_banner(s_.output));
        must(print_setup_summary(s_.output, info_, settings_, problem_summary(s_.data, settings_), s_.cones));
        must(print_log_header(s_.output));
      }
    }
    info_.status = code(SolverStatus::Unsolved);
    info_.iterations = 0;
    info_.solve_time = 0.0;
    info_.best_recorded = false;
    info_.best_iteration = 0;
    timers_.reset_root_timer("solve");
    s_.smoothed_vars_valid = false;
    timers_.start_timer("solve");
    started_ = MonotonicClock::now();
    st_.nonsymmetric = is_nonsymmetric_problem(s_);
    s_.kktsystem.hold_tau = false;
    s_.kktsystem.kkt_solver->forget_declined_retries();
    s_.kktsystem.kkt_solver->set_added_variables_regularization(first_added_column(s_), 1.0);
    added_lowered_ = false;
    st_.gen_power = has_many_weight_gen_power_cone(s_);
    st_.gen_power_x = has_many_weight_direct_x_gen_power_cone(s_);
    st_.power = s_.cones.kind_count(cones::ConeKind::Power) != 0;
  }

  // ---- initial point ----

  void initial_point() {
    if (!s_.warm_start_ready) {
      ScopedTimer t(timers_, "default start");
      Variables& v = s_.variables;
      if (st_.nonsymmetric) {
        std::fill(v.x.begin(), v.x.end(), 0.0);
        cones::unit_initial_point(s_.cones, v.s, v.z);
        cones::unit_initial_point_x(s_.kktsystem.direct_x_cones, v.x, v.z_x, s_.kktsystem.x_work);
      } else {
        symmetric_start(v);
      }
      v.tau = 1.0;
      v.kappa = 1.0;
    }
    s_.warm_start_ready = false;
    if (settings_.yolo) copy_variables(s_.prev_vars, s_.variables);
  }

  // Two solves with the identity scaling: the least-squares-like point of the KKT system, then
  // shifted into the cones' interior.
  void symmetric_start(Variables& v) {
    KktSystem& kkt = s_.kktsystem;
    const ProblemData& d = s_.data;
    // Start from zeros, so that a failed solve below leaves a defined point and never the answer
    // of an earlier solve of this object.
    std::fill(v.x.begin(), v.x.end(), 0.0);
    std::fill(v.s.begin(), v.s.end(), 0.0);
    std::fill(v.z.begin(), v.z.end(), 0.0);
    std::fill(v.z_x.begin(), v.z_x.end(), 0.0);

    cones::set_identity_scaling(s_.cones);
    for (cones::DirectXCone& x : kkt.direct_x_cones) cones::set_identity_scaling(x.cone);
    // A failed factorisation would leave the factor of an earlier solve behind; do not solve with it.
    const bool factored = update_kkt(kkt, d, s_.cones, settings_);
    KktSolver& ks = *kkt.kkt_solver;
    if (factored) {
      if (d.P.nnz() == 0) {
        std::fill(kkt.work_x.begin(), kkt.work_x.end(), 0.0);
        std::copy(d.b.begin(), d.b.end(), kkt.work_z.begin());
        ks.setrhs(kkt.work_x, kkt.work_z);
        const bool ok = ks.solve(std::span<double>(v.x), std::span<double>(v.s), settings_);
        for (double& e : v.s) e = -e;
        if (ok) {
          for (std::size_t i = 0; i < d.q.size(); ++i) kkt.work_x[i] = -d.q[i];
          std::fill(kkt.work_z.begin(), kkt.work_z.end(), 0.0);
          ks.setrhs(kkt.work_x, kkt.work_z);
          (void)ks.solve(std::span<double>(s_.step_lhs.x), std::span<double>(v.z), settings_);
        }
      } else {
        for (std::size_t i = 0; i < d.q.size(); ++i) kkt.work_x[i] = -d.q[i];
        std::copy(d.b.begin(), d.b.end(), kkt.work_z.begin());
        ks.setrhs(kkt.work_x, kkt.work_z);
        (void)ks.solve(std::span<double>(v.x), std::span<double>(v.z), settings_);
        for (std::size_t i = 0; i < v.s.size(); ++i) v.s[i] = -v.z[i];
      }
    }
    cones::shift_into_interior(v.s, s_.cones, cones::ConeSide::Primal);
    cones::shift_into_interior(v.z, s_.cones, cones::ConeSide::Dual);
    cones::shift_into_interior_x(kkt.direct_x_cones, v.x, v.z_x, kkt.x_work, /*dual_from_x=*/s_.direct_x_duals_from_x);
  }

  // ---- iterations ----

  void iterate() {
    timers_.start_timer("IP iteration");
    for (;;) {
      refresh_residuals();
      st_.mu = compute_mu(s_.variables, s_.residuals, s_.cones.degree, s_.kktsystem);
      // The clock is read here, where the last step's factorisation and solves have just ended:
      // the solve time in `info` stops at the previous log line and would let one more step start.
      out_of_time_ = st_.iteration > 0 && seconds_since_start() > settings_.time_limit;

      if (settings_.yolo) {
        if (st_.iteration >= settings_.yolo_num_iters) {
          info_.status = code(SolverStatus::MaxIterations);
          return;
        }
        if (out_of_time_) {
          info_.status = code(SolverStatus::MaxTime);
          return;
        }
      } else if (measure_and_test()) {
        return;
      } else if (restarted_) {
        restarted_ = false;
        continue;
      }
      if (take_step()) return;
    }
  }

  // Information update and every termination test. True ends the loop; `restarted_` asks for
  // the next iteration without a step (the strategy switch after lost progress).
  bool measure_and_test() {
    info_.mu = st_.mu;
    info_.step_length = st_.alpha_shown;
    info_.sigma = st_.sigma;
    info_.iterations = st_.iteration;
    detail::update_info_measures(info_, s_.data, s_.variables, s_.residuals);
    info_.solve_time = timers_.timer_elapsed_seconds("solve");

    record_best_iterate();
    {
      PausedTimers paused(timers_);
      must(print_iteration_line(s_.output, info_, settings_.verbose));
    }
    if (!s_.termination_callback.empty() && s_.termination_callback.should_stop(info_)) {
      info_.status = code(SolverStatus::CallbackTerminated);
      return true;
    }

    test_convergence_and_infeasibility();
    if (rows_stuck_) return true;  // the iterate stays where it is: no lost progress to undo
    if (info_.status == code(SolverStatus::Unsolved)) record_certificate();
    if (st_.iteration >= 2 && info_.status == code(SolverStatus::Unsolved)) test_progress();
    if (info_.status != code(SolverStatus::Unsolved)) return handle_test_status();

    if (st_.iteration >= 2 && detail::stalled(info_, settings_) && certified(settings_.reduced_tol_feas)) {
      info_.status = code(SolverStatus::AlmostSolved);
      restore_best_if_better();
      return true;
    }
    if (info_.iterations == settings_.max_iter) {
      info_.status = code(SolverStatus::MaxIterations);
      return true;
    }
    if (info_.solve_time > settings_.time_limit || out_of_time_) {
      info_.status = code(SolverStatus::MaxTime);
      return true;
    }
    return false;
  }

  void record_best_iterate() {
    if (!detail::meets_reduced_tolerances(info_, settings_)) return;
    // Only a strictly better score replaces the recorded iterate (tested first: it is cheaper than
    // the row-by-row check).
    if (info_.best_recorded &&
        !(detail::best_iterate_score(info_.measures(), settings_) < detail::best_iterate_score(info_.best, settings_)))
      return;
    if (!certified(settings_.reduced_tol_feas)) return;
    info_.best_recorded = true;
    info_.best_iteration = st_.iteration;
    info_.best = info_.measures();
    copy_variables(s_.best_vars, s_.variables);
  }

  // A stalled solve ends with the iterate nearest to the convergence test, which can be an earlier
  // one: the last steps may have traded a small residual for a gap that was already small enough.
  void restore_best_if_better() {
    if (!info_.best_recorded || info_.best_iteration == st_.iteration ||
        !(detail::best_iterate_score(info_.best, settings_) < detail::best_iterate_score(info_.measures(), settings_)))
      return;
    detail::restore_best_iterate(s_);
    refresh_residuals();
  }

  void test_convergence_and_infeasibility() {
    switch (detail::certified_termination_test(info_, s_.data, s_.variables, s_.residuals,
                                               detail::full_tolerances(settings_), &rows_memo_)) {
      case 1: end_unless_undecomposed_fails(SolverStatus::Solved); break;
      case 2: end_unless_undecomposed_fails(SolverStatus::PrimalInfeasible); break;
      case 3: end_unless_undecomposed_fails(SolverStatus::DualInfeasible); break;
      default: wait_for_rows(); break;
    }
  }

  // An iterate that passes the loop's own test, whose norms weigh every row against the whole
  // problem, may still leave a row (or column) unmet in its own units: a row in small units beside
  // the rest, whose violation the norms do not see. The steps go on reducing every residual in
  // proportion, so the loop goes on while that row's misfit keeps falling; once it has not halved in
  // kRowWaitIterations iterations, rounding holds it there and the loop ends without an answer (the
  // post-processing grants AlmostSolved where the reduced tolerances hold row by row).
  //
  // An iterate whose residual norms are met but not yet its gap (or κ/τ) waits likewise, while
  // neither its row misfit nor μ halves: rows left in units far below the rest by the
  // equilibration's bounds (entries of 1e-6 beside unit ones) are moved only through the
  // regularisation, and such a solve crawled there for hundreds of iterations, its objective off by
  // the unmet rows' share, where the solve at wide scaling (run_at_wide_scaling) meets them in a few.
  void wait_for_rows() {
    prev_row_misfit_ = row_misfit_;
    row_misfit_ = kNoMisfit;
    const bool converged =
        detail::termination_test(info_, s_.residuals, detail::full_tolerances(settings_)) == 1;
    if (!converged && !(info_.res_primal < settings_.tol_feas && info_.res_dual < settings_.tol_feas)) return;
    const detail::RowMisfit m = rows_memo_.get(s_.data, s_.variables, s_.residuals, false);
    const double misfit = std::fmax(m.primal, m.dual);
    row_misfit_ = misfit;
    if (!(misfit > settings_.tol_feas)) return;  // the norms against the data fail instead: not this wait
    RowWait& wait = converged ? converged_wait_ : norms_wait_;
    if (!wait.stuck(misfit, converged ? 0.0 : st_.mu, st_.iteration)) return;
    if (lower_added_variables_regularization()) {
      wait = RowWait{};
      return;
    }
    info_.status = code(SolverStatus::InsufficientProgress);
    rows_stuck_ = true;
  }

  // Once per solve of a decomposed problem (see kAddedVariablesRegularizationShare): whether it
  // lowered the added variables' regularisation now.
  bool lower_added_variables_regularization() {
    const std::uint64_t first = first_added_column(s_);
    if (added_lowered_ || first >= s_.data.n) return false;
    s_.kktsystem.kkt_solver->set_added_variables_regularization(first, kAddedVariablesRegularizationShare);
    added_lowered_ = true;
    return true;
  }

  // Whether the iterate, though a residual norm rose since the last one, still passes the loop's own
  // test, and fails only rows (or columns) in their own units whose misfit halved with this step.
  // The norms then move at their rounding (2.7e-16 to 2.8e-16, with b of size 1e-6 beside bounds of
  // 1e12) while the steps still close the rows' misfit; where lost progress ends the loop, going back
  // to the iterate before gave up rows 3e-8 to 3e-7 off their own terms a step or two before they
  // were met. The loop goes on under wait_for_rows, which ends it once that misfit stops halving.
  // Where lost progress hands a nonsymmetric problem to the Dual strategy instead, that goes on too
  // and is left as it is (held off, the switch came from a later iterate and lost 4 of 1,900
  // exponential and power problems it had solved).
  bool rows_still_falling() const {
    if (st_.nonsymmetric && st_.switch_available) return false;
    return row_misfit_ > settings_.tol_feas && row_misfit_ < 0.5 * prev_row_misfit_ &&
           detail::termination_test(info_, s_.residuals, detail::full_tolerances(settings_)) == 1;
  }

  // A decomposed problem gets a few more iterations to make its answer (or certificate) one of the
  // problem as given too; after that the loop ends, and post-processing judges what it ends with.
  void end_unless_undecomposed_fails(SolverStatus status) {
    if (holds_on_undecomposed_problem(status) || ++undecomposed_misses_ > kUndecomposedExtraIterations)
      info_.status = code(status);
  }

  // Whether the current iterate, mapped back, earns `status` with the full tolerances on the problem
  // before chordal decomposition too (always true without one). The decomposed problem's own test can
  // pass first: its overlap variables, large where the slack is, let a dual residual of the
  // mapped-back point hide in the normalisation, and the cliques' copies of a certificate's shared
  // entries need not agree yet. A few more iterations usually settle it (SDPLIB arch0: two); where
  // the decomposed solve is stuck (control1) they cannot, so their number is small.
  bool holds_on_undecomposed_problem(SolverStatus status) {
    const bool own = s_.undecomposed && s_.data.chordal;
    if (!own && !s_.holds_as_given) return true;
    Variables point = s_.variables;
    // An answer is normalised by τ, a certificate (a ray) by κ, as post-processing does.
    const double scale = status == SolverStatus::Solved ? point.tau : point.kappa;
    s_.data.equilibration.unscale_variables(point, s_.data.dir_cones, scale);
    if (!own) return s_.holds_as_given(point, status);
    chordal::ReversedIterate r =
        chordal::reverse_decomposition(*s_.data.chordal, point.x, point.s, point.z, point.z_x, s_.data.cone_specs,
                                       settings_.chordal_decomposition_compact, /*complete_dual=*/false);
    return detail::status_earned(
               *s_.undecomposed,
               Variables{std::move(r.x), std::move(r.s), std::move(r.z), std::move(r.z_x), 1.0, 0.0}, status,
               settings_) == status;
  }

  // The best iterate that proves infeasibility at the reduced tolerances is kept: the iterate can
  // go on to lose it (τ and κ shrinking together, x or z turning towards a point that proves
  // nothing), and a solve that ends without an answer then reports that certificate.
  void record_certificate() {
    // Only certificates are recorded, and they need κ/τ > 1: below it the test could only find an
    // answer, whose row-by-row check would be spent for nothing.
    if (!(info_.ktratio > 1.0)) return;
    const int status = detail::certified_termination_test(info_, s_.data, s_.variables, s_.residuals,
                                                          detail::reduced_tolerances(settings_));
    if (status < 2) return;
    const double error = status == 2 ? detail::primal_infeasibility_error(s_.data, s_.variables, s_.residuals)
                                     : detail::dual_infeasibility_error(s_.data, s_.variables, s_.residuals);
    if (certificate_) {
      if (!(error < certificate_error_)) return;
      copy_variables(*certificate_, s_.variables);
    } else {
      certificate_ = s_.variables;
    }
    certificate_error_ = error;
    certificate_iteration_ = st_.iteration;
  }

  // A solve that ends without an answer, with no near-solution recorded and a final iterate that
  // proves nothing even at the reduced tolerances, returns the recorded certificate; the
  // post-processing then grants its status.
  void restore_certificate() {
    if (settings_.yolo || !certificate_ || info_.best_recorded || info_.status < code(SolverStatus::MaxIterations) ||
        info_.status > code(SolverStatus::InsufficientProgress))
      return;
    if (detail::certified_termination_test(info_, s_.data, s_.variables, s_.residuals,
                                           detail::reduced_tolerances(settings_)) != 0)
      return;
    copy_variables(s_.variables, *certificate_);
    refresh_residuals();
    detail::update_info_measures(info_, s_.data, s_.variables, s_.residuals);
    info_.iterations = certificate_iteration_;
  }

  // The current iterate, unscaled, is a solution to within `feas` of the data's size.
  bool certified(double feas) {
    return detail::solution_is_certified(s_.data, s_.variables, s_.residuals, feas, false, &rows_memo_);
  }

  // The residuals of the current iterate, after it changed; its row misfits are computed anew.
  void refresh_residuals() {
    update_residuals(s_.residuals, s_.variables, s_.data);
    rows_memo_.forget();
  }

  void test_progress() {
    if (detail::lost_progress(info_, settings_, s_.data.equilibration.c) && !rows_still_falling())
      info_.status = code(SolverStatus::InsufficientProgress);
  }

  // Solved and the infeasibility statuses end the loop. Lost progress goes back to the previous
  // iterate; a nonsymmetric problem then retries once with the Dual strategy.
  bool handle_test_status() {
    if (info_.status != code(SolverStatus::InsufficientProgress)) return true;
    copy_variables(s_.variables, s_.prev_vars);
    // Every measure is recomputed for the restored iterate: the costs, residuals and gaps come back
    // as the previous iteration had them, and κ/τ, the infeasibility residuals and the dot products
    // that the later infeasibility tests read describe that same iterate.
    refresh_residuals();
    st_.mu = compute_mu(s_.variables, s_.residuals, s_.cones.degree, s_.kktsystem);
    detail::update_info_measures(info_, s_.data, s_.variables, s_.residuals);
    if (st_.nonsymmetric && st_.switch_available) {
      info_.status = code(SolverStatus::Unsolved);
      st_.strategy = ScalingStrategy::Dual;
      st_.switch_available = false;
      restarted_ = true;
      return false;
    }
    return true;
  }

  // One predictor-corrector step. True ends the loop.
  bool take_step() {
    const bool yolo = settings_.yolo;
    bool ok;
    {
      ScopedTimer t(timers_, "scale cones");
      ok = update_cone_scalings(s_.variables, s_.cones, s_.kktsystem, st_.mu, st_.strategy);
    }
    if (!ok && !yolo) {
      info_.status = code(SolverStatus::NumericalError);
      return true;
    }
    {
      ScopedTimer t(timers_, "kkt update");
      s_.kktsystem.kkt_solver->allow_lowered_regularization(lowering_may_serve());
      ok = update_kkt(s_.kktsystem, s_.data, s_.cones, settings_);
    }
    affine_step_rhs(s_.step_rhs, s_.residuals, s_.variables, s_.cones, s_.kktsystem);
    if (ok) {
      ScopedTimer t(timers_, "kkt solve");
      ok = solve_step(StepPhase::Affine);
    }
    ++st_.iteration;

    if (ok) ok = combined_direction();
    // Yolo carries on with whatever direction step_lhs holds.
    if (!ok && !yolo) return failed_linear_algebra();

    st_.alpha = compute_step_length(s_, StepPhase::Combined, st_.strategy);
    if (ok && !yolo && st_.gen_power && st_.alpha < kRecentreBelow) {
      // With a direct-x cone, first the same centring without the second-order term. Near the
      // apex of such a cone (every u entry of x going to zero together) the term, built from the
      // primal barrier's third derivative there, can swamp the direction (dτ of 10³ where τ is 1)
      // and block the step at 10⁻⁴ while the direction without it goes most of the way; more
      // centring would only hold μ. Slack cones take the stronger centring at once: there the
      // extra direction bought no Solved and cost one (a stall ended early at 5e-9 that 180
      // iterations of the stronger centring carried to Solved).
      const double alpha_combined = st_.alpha;
      if (st_.gen_power_x && !recentre(st_.sigma)) return failed_linear_algebra();
      if ((!st_.gen_power_x || st_.alpha < kRecentreBelow) && !recentre(std::fmax(st_.sigma, 1.0 - alpha_combined)))
        return failed_linear_algebra();
      // A step still shorter than the one that gives up the primal-dual strategy: the iterate sits
      // at the edge of the proximity bound, where only a pure centring direction moves it inward.
      if (st_.alpha < settings_.min_switch_step_length && !recentre(1.0)) return failed_linear_algebra();
    }
    if (ok && !yolo && recentres_collapsed_step() && !recentre(std::fmax(st_.sigma, 1.0 - st_.alpha)))
      return failed_linear_algebra();
    // A generalised power cone whose iterates sit near a face where several u entries vanish can
    // hold the primal-dual direction at steps of 0.1–0.3 for hundreds of iterations, recentred or
    // not; the Dual strategy's direction gets through there.
    st_.short_steps = st_.gen_power && st_.alpha < kRecentreBelow ? st_.short_steps + 1 : 0;
    const bool stalled = st_.short_steps >= kShortStepsBeforeSwitch;

    if (yolo) {
      apply_step(s_.variables, s_.step_lhs, st_.alpha);
      st_.alpha_shown = st_.alpha;
      if (!has_nan(s_.variables)) copy_variables(s_.prev_vars, s_.variables);
      return false;
    }
    if (st_.nonsymmetric && st_.switch_available && (st_.alpha < settings_.min_switch_step_length || stalled)) {
      st_.strategy = ScalingStrategy::Dual;
      st_.switch_available = false;
      st_.alpha = 0.0;
      st_.alpha_shown = 0.0;
      return false;
    }
    const double step_floor = std::fmax(settings_.min_terminate_step_length, 0.0);
    if (st_.alpha <= step_floor && hold_tau_from_now() && !step_holding_tau()) st_.alpha = 0.0;
    if (st_.alpha <= step_floor) {
      info_.status = code(SolverStatus::InsufficientProgress);
      st_.alpha = 0.0;
      st_.alpha_shown = 0.0;
      return true;
    }
    info_.prev = info_.measures();
    copy_variables(s_.prev_vars, s_.variables);
    apply_step(s_.variables, s_.step_lhs, st_.alpha);
    st_.alpha_shown = st_.alpha;
    return false;
  }

  // Whether the factor of this iteration may try a lowered static regularisation where refinement
  // stalls (see DirectLdlKktSolver::solve). It serves iterates that near an answer across
  // nonsymmetric cones with their steps collapsing. Elsewhere it bought as much as it lost:
  // iterates that run off towards a certificate ended with weaker ones, LPs and SOCPs in mixed
  // units traded answers both ways. After a step of kCollapsingStep or longer the directions still
  // hold, and the retry, a second factorisation, seldom pays: in the seeded exponential and power
  // families (both forms, 80 seeds each) 599 of 619 lowered retries were declined, and without any
  // of them every status and accuracy stayed as it was; without a quadratic term, 136 of the 147
  // declined ones came after steps of 0.63–0.99 (0.99 cut back once or twice by the line search).
  // In the families restated in other units, the one answer that needs a lowered retry (an
  // exponential-cone problem with bounds of 1e10) takes it after a step of 0.26.
  bool lowering_may_serve() const {
    return st_.nonsymmetric && s_.variables.kappa < s_.variables.tau && st_.alpha_shown < kCollapsingStep;
  }

  // Near an answer across exponential, power or generalised power cones the dτ bracket is lost to
  // cancellation (see solve_kkt_step): its value, often its sign, is the rounding of the [x1; z1]
  // solve, and the dτ it gives moves the direction along [x1; z1] far enough across a cone's boundary
  // that the steps collapse a digit or two before the gap closes (with the Dual strategy too), though
  // τ has long settled. A nonsymmetric problem whose step has collapsed so, where the loop would
  // end, takes the PrimalDual strategy again and holds τ (dτ = 0) in this and every later step whose
  // bracket is lost. True when it does (the switch to the Dual strategy is spent by then); a solve
  // whose step with τ held collapses too ends as it would have. A tight solve (1e-12) of an exponential-cone QP
  // whose rows' equilibration moved by 1% ended so at a gap of 1.5e-11, AlmostSolved with x 2e-6
  // off; with τ held its gap fell to 8e-15 within five steps (the primal residual then held it at
  // AlmostSolved, x 1.5e-7 off).
  bool hold_tau_from_now() {
    KktSystem& kkt = s_.kktsystem;
    if (!st_.nonsymmetric || kkt.hold_tau || !kkt.tau_bracket_lost) return false;
    kkt.hold_tau = true;
    st_.strategy = ScalingStrategy::PrimalDual;
    return true;
  }

  // The affine and combined directions of this iteration again, after the strategy or the τ rule
  // changed. False when the scaling, the factorisation or a solve fails.
  bool step_holding_tau() {
    {
      ScopedTimer t(timers_, "scale cones");
      if (!update_cone_scalings(s_.variables, s_.cones, s_.kktsystem, st_.mu, st_.strategy)) return false;
    }
    {
      ScopedTimer t(timers_, "kkt update");
      if (!update_kkt(s_.kktsystem, s_.data, s_.cones, settings_)) return false;
    }
    affine_step_rhs(s_.step_rhs, s_.residuals, s_.variables, s_.cones, s_.kktsystem);
    {
      ScopedTimer t(timers_, "kkt solve");
      if (!solve_step(StepPhase::Affine)) return false;
    }
    if (!combined_direction()) return false;
    st_.alpha = compute_step_length(s_, StepPhase::Combined, st_.strategy);
    return true;
  }

  // The combined direction, from the affine one just solved; false when its solve fails.
  bool combined_direction() {
    const double alpha_aff = compute_step_length(s_, StepPhase::Affine, st_.strategy);
    // Centring (Mehrotra's rule): along the affine direction the complementarity falls to about
    // (1 − α_aff)·μ, so a long affine step means the pure Newton direction already makes good
    // progress and the iterate needs little pull towards the central path, while a step blocked
    // early by a cone boundary asks for much. The cube of that predicted reduction, (μ_aff/μ)³,
    // keeps σ small unless the affine step was really short: half a step already gives 1/8.
    const double one_minus = 1.0 - alpha_aff;
    st_.sigma = one_minus * one_minus * one_minus;
    // The first iteration's affine direction is least reliable, so its second-order term is damped.
    const double weight = st_.iteration == 1 ? alpha_aff : 1.0;
    combined_step_rhs(s_.step_rhs, s_.residuals, s_.cones, s_.kktsystem, s_.step_lhs, s_.variables.tau,
                      s_.variables.kappa, st_.sigma, st_.mu, weight);
    ScopedTimer t(timers_, "kkt solve");
    return solve_step(StepPhase::Combined);
  }

  // Slack power cones late in a solve: a long step (0.97–0.99) can leave an iterate whose combined
  // step is cut to nothing by a cone's boundary, its second-order term aimed at a point far along
  // the path that the iterate cannot follow. The loop gives up the primal-dual strategy first (as
  // for every nonsymmetric problem); where the Dual step is cut short as well (below the length that
  // gave up the strategy), it is taken again as a centring direction (see recentre) before the loop
  // would end or crawl on. Without it, seeded power-cone QPs in slack form ended AlmostSolved near
  // μ = 1e-8 (4 of 80); with it all 80 were Solved (recentred before the switch instead, 2 of the 4).
  // Only for an iterate that leans towards an answer: near the path κτ ≈ μ, so κ/τ ≈ μ/τ², and
  // κ/τ ≤ kAnswerLean·μ keeps τ at a few hundredths of its start or more (the seeded solves: κ/τ at
  // 1–27 times μ). Recentred where τ had faded (κ/τ at 1e12–1e14 times μ in a solve at the other
  // equilibration of a cone's rows restated ×1e-12, or κ/τ of 200 in mixed units, b of size 1e10),
  // the steps crept on for 10 to 200 iterations, where the loop giving up lets another solve answer.
  // Not for the generalised power cones, which recentre their own short steps, nor for exponential
  // cones or cones on x, where recentring collapsed steps lost answers as well as winning some.
  // An iterate leaning towards a ray is recentred too once it holds a certificate at the reduced
  // tolerances (holds_near_certificate).
  bool recentres_collapsed_step() const {
    const Variables& v = s_.variables;
    return st_.power && !st_.gen_power && !st_.switch_available && st_.alpha < settings_.min_switch_step_length &&
           (v.kappa <= kAnswerLean * st_.mu * v.tau || holds_near_certificate());
  }

  // Whether the iterate leans towards a ray (κ > τ) and the loop has already recorded a certificate
  // at the reduced tolerances. There a collapsed step that ends the loop leaves only that certificate
  // (AlmostDualInfeasible), a retry at another scaling rarely doing better: unbounded power-cone
  // problems with b of size 1e10 stopped so with rays 1e-7 to 5e-7 off their rows, where the
  // recentred steps carry the ray on to a full certificate (seeded, 20 seeds: 7 won, none lost). A
  // ray-leaning iterate without such a certificate still ends, so that another solve may answer
  // (recentred there, the steps crept on for up to 200 iterations, as above).
  bool holds_near_certificate() const { return s_.variables.kappa > s_.variables.tau && certificate_.has_value(); }

  // A combined step held below kRecentreBelow (by a cone's boundary or a generalised power cone's
  // proximity bound) aimed farther along the path than the iterate can follow: the direction is
  // recomputed with the centring sigma, the caller's choice being the point the short step would
  // have reached, σ' = 1 − α (no less than σ), and without the second-order term, which belongs to
  // the longer step. False when the KKT solve fails.
  bool recentre(double sigma) {
    affine_step_rhs(s_.step_rhs, s_.residuals, s_.variables, s_.cones, s_.kktsystem);
    st_.sigma = sigma;
    combined_step_rhs(s_.step_rhs, s_.residuals, s_.cones, s_.kktsystem, s_.step_lhs, s_.variables.tau,
                      s_.variables.kappa, st_.sigma, st_.mu, 0.0);
    {
      ScopedTimer t(timers_, "kkt solve");
      if (!solve_step(StepPhase::Combined)) return false;
    }
    st_.alpha = compute_step_length(s_, StepPhase::Combined, st_.strategy);
    return true;
  }

  bool solve_step(StepPhase phase) {
    return solve_kkt_step(s_.kktsystem, s_.step_lhs, s_.step_rhs, s_.data, s_.variables, s_.cones, phase,
                          settings_);
  }

  // A failed KKT update or solve: symmetric problems stop; nonsymmetric ones retry once from the
  // same iterate with the Dual strategy.
  bool failed_linear_algebra() {
    st_.alpha = 0.0;
    st_.alpha_shown = 0.0;
    if (!st_.nonsymmetric) {
      info_.status = code(SolverStatus::NumericalError);
      return true;
    }
    st_.strategy = ScalingStrategy::Dual;
    if (st_.switch_available) {
      st_.switch_available = false;
      return false;
    }
    info_.status = code(SolverStatus::NumericalError);
    return true;
  }

  // ---- end of the loop ----

  void end_of_loop() {
    timers_.stop_timer();  // "IP iteration"
    timers_.stop_timer();  // "solve"
    if (settings_.yolo) {
      if (has_nan(s_.variables)) copy_variables(s_.variables, s_.prev_vars);
      // The loop skipped every measurement; report μ, the residuals and the objectives of the
      // iterate that is handed back, not those of an earlier solve or of a fresh record.
      refresh_residuals();
      st_.mu = compute_mu(s_.variables, s_.residuals, s_.cones.degree, s_.kktsystem);
      set_loop_info();
      detail::update_info_measures(info_, s_.data, s_.variables, s_.residuals);
    } else if (st_.alpha == 0.0 && st_.iteration != 0) {
      set_loop_info();
      PausedTimers paused(timers_);
      must(print_iteration_line(s_.output, info_, settings_.verbose));
    }
  }

  void set_loop_info() {
    info_.mu = st_.mu;
    info_.step_length = st_.alpha_shown;
    info_.sigma = st_.sigma;
    info_.iterations = st_.iteration;
  }

  // ---- a problem infeasible as given ----

  // Aᵢx + sᵢ = −∞ with sᵢ ≥ 0 holds for no finite x: the row alone proves infeasibility, with no
  // iterate to report. The result is the one a batch solve gives such a problem: status
  // PrimalInfeasible after 0 iterations, every entry of the solution NaN.
  static bool has_row_bounded_by_minus_infinity(const ProblemData& d) {
    std::size_t row = 0;
    for (const cones::SupportedConeT& spec : d.cone_specs) {
      const std::size_t len = cones::numel(spec);
      check(row + len <= d.b.size(), "cone rows beyond b");
      if (std::holds_alternative<cones::NonnegativeConeT>(spec)) {
        for (std::size_t i = row; i < row + len; ++i) {
          if (d.b[i] == -std::numeric_limits<double>::infinity()) return true;
        }
      }
      row += len;
    }
    return false;
  }

  void infeasible_as_given() {
    timers_.stop_timer();  // "solve"
    info_.status = code(SolverStatus::PrimalInfeasible);
    loop_status_ = info_.status;
    info_.iterations = 0;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    DefaultSolution& sol = s_.solution;
    for (std::vector<double>* v : {&sol.x, &sol.s, &sol.z}) std::fill(v->begin(), v->end(), kNaN);
    sol.z_x.assign(s_.variables.z_x.size(), kNaN);
    sol.obj_val = sol.obj_val_dual = sol.r_prim = sol.r_dual = kNaN;
    sol.status = info_.status;
    sol.iterations = 0;
    report_times();
  }

  // ---- post-processing ----

  void post_process() {
    loop_status_ = info_.status;
    {
      ScopedTimer t(timers_, "post-process");
      restore_certificate();
      // Smoothed derivatives differentiate a copy of the answer moved back along the central path:
      // of the iterate the solve returns, which the best iterate may replace only here (a solve
      // that lost progress or hit the iteration limit returns its best iterate as AlmostSolved), so
      // the copy is taken after that choice, judged on the status returned, and before the iterate
      // leaves the internal scaling. A solve stopped by its time limit is not prolonged by it.
      const bool out_of_time = info_.status == code(SolverStatus::MaxTime);
      detail::settle_status(s_);
      if (!out_of_time) run_smoothing_iterations(s_);
      detail::finish_solution(s_);
    }
    report_times();
  }

  void report_times() {
    info_.construction_time = timers_.timer_elapsed_seconds("setup");
    info_.setup_time = 0.0;
    info_.solve_time = timers_.timer_elapsed_seconds("solve");
    s_.solution.construction_time = info_.construction_time;
    s_.solution.setup_time = info_.setup_time;
    s_.solution.solve_time = info_.solve_time;

    if (settings_.verbose) {
      PausedTimers paused(timers_);
      must(print_closing_report(s_.output, info_));
    }
  }

  double seconds_since_start() const {
    return std::chrono::duration<double>(MonotonicClock::now() - started_).count();
  }

  DefaultSolver& s_;
  SolverTimers& timers_;
  const SolverSettings& settings_;
  DefaultInfo& info_;
  LoopState st_;
  bool restarted_ = false;
  MonotonicClock::time_point started_{};
  bool out_of_time_ = false;  // the time limit has passed since the start of the solve
  static constexpr int kUndecomposedExtraIterations = 5;
  int undecomposed_misses_ = 0;  // iterations whose decomposed answer failed on the problem as given
  // One wait of wait_for_rows: it starts at the first iterate with a row unmet, starts again wherever
  // the row misfit (or μ, where given) has halved since, and is stuck kRowWaitIterations after that.
  struct RowWait {
    static constexpr std::uint32_t kRowWaitIterations = 5;
    bool started = false;
    double misfit = 0.0;  // the row misfit when the wait last started
    double mu = 0.0;      // ... and μ then (0 where μ is not waited on)
    std::uint32_t start = 0;

    bool stuck(double misfit_now, double mu_now, std::uint32_t iteration) {
      if (started && !(misfit_now < 0.5 * misfit) && !(mu_now < 0.5 * mu))
        return iteration - start >= kRowWaitIterations;
      started = true;
      misfit = misfit_now;
      mu = mu_now;
      start = iteration;
      return false;
    }
  };
  RowWait converged_wait_;  // iterates that pass the loop's test with a row unmet in its own units
  RowWait norms_wait_;      // iterates whose residual norms alone are met, with a row unmet
  bool rows_stuck_ = false;  // a wait ran out: the loop ends
  detail::RowMisfitMemo rows_memo_;  // row misfits of the current iterate (see refresh_residuals)
  // The row misfit of this iterate and of the one before (kNoMisfit where the norms were not met).
  static constexpr double kNoMisfit = std::numeric_limits<double>::infinity();
  double row_misfit_ = kNoMisfit;
  double prev_row_misfit_ = kNoMisfit;
  bool added_lowered_ = false;  // the added variables' regularisation is lowered (a wait ran out)
  std::uint32_t loop_status_ = 0;   // see loop_status()
  std::optional<Variables> certificate_;  // best iterate that proved infeasibility at the reduced tolerances
  double certificate_error_ = 0.0;         // its least certifying tolerance
  std::uint32_t certificate_iteration_ = 0;
};

// Hands the time limit to the KKT solver's refinement for the length of one solve.
class DeadlineScope {
 public:
  DeadlineScope(KktSolver& kkt, double time_limit) : kkt_(kkt) {
    // Beyond about 290 years the clock's tick count would overflow; such a limit is no limit.
    constexpr double kLongestLimitSeconds = 9.0e9;
    if (time_limit < kLongestLimitSeconds) {
      const auto limit = std::chrono::duration<double>(std::fmax(time_limit, 0.0));
      kkt_.set_deadline(MonotonicClock::now() + std::chrono::duration_cast<MonotonicClock::duration>(limit));
    }
  }
  ~DeadlineScope() { kkt_.set_deadline(std::nullopt); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  KktSolver& kkt_;
};

}  // namespace

double compute_mu(const Variables& v, const DefaultResiduals& r, std::uint64_t degree, const KktSystem& kkt) {
  const std::uint64_t denominator = degree + kkt.direct_x_degree + 1;
  const double xz = cones::direct_x_dot(kkt.direct_x_cones, v.x, v.z_x);
  return (xz + r.dot_sz + v.tau * v.kappa) / static_cast<double>(denominator);
}

bool update_cone_scalings(const Variables& v, cones::ConeSet& cones, KktSystem& kkt, double mu,
                          cones::ScalingStrategy strategy) {
  return cones::update_scalings(cones, v.s, v.z, mu, strategy) &&
         cones::update_scalings_x(kkt.direct_x_cones, v.x, v.z, v.z_x, mu, strategy, kkt.x_work);
}

namespace {

// Returns the status the loop ended with (IpmRun::loop_status).
std::uint32_t run_loop(DefaultSolver& solver) {
  check(solver.timers.has_value(), "solve_ipm: solver construction has not finished");
  SolverTimers& timers = *solver.timers;
  // A solve abandoned half-way (a failed write aborts it) must not leave timers running for this one.
  if (timers.running_depth() != 0 || timers.paused()) timers.stop_all_timers();
  try {
    check(solver.kktsystem.kkt_solver != nullptr, "solve_ipm: KKT system without a solver");
    DeadlineScope deadline(*solver.kktsystem.kkt_solver, solver.settings.time_limit);
    IpmRun run(solver);
    run.run();
    return run.loop_status();
  } catch (...) {
    timers.stop_all_timers();
    throw;
  }
}

// Direct-x cones start with unit duals. With a quadratic term the slack cones' pairs come from one
// start solve and can start far larger (μ ≈ 3e4 beside unit pairs on x), and the first step may then
// be cut to nothing (7e-5, InsufficientProgress at iteration 1). Such a solve starts once more with
// the direct-x duals from −x[indices], where both kinds of pairs start at one size. From −x for
// every such problem, answers on large cones' boundaries landed less accurately (1.1–1.3e-8 where
// the unit start met 1e-8), so it is the second start only.
std::uint32_t run_once(DefaultSolver& solver) {
  std::uint32_t loop = run_loop(solver);
  if (loop == code(SolverStatus::InsufficientProgress) && solver.info.iterations <= 1 && solver.data.P.nnz() != 0 &&
      !solver.kktsystem.direct_x_cones.empty() && !is_nonsymmetric_problem(solver) && !solver.settings.yolo) {
    solver.direct_x_duals_from_x = true;
    solver.warm_start_ready = false;
    try {
      loop = run_loop(solver);
    } catch (...) {
      solver.direct_x_duals_from_x = false;
      throw;
    }
    solver.direct_x_duals_from_x = false;
  }
  return loop;
}

// While a solve runs on data scaled otherwise than `reference` (a second solve, a retry), the
// loop ends with a status only where the unscaled iterate earns it on the reference too (see
// holds_on_undecomposed_problem); a hook the caller set (a batch slot's) must hold as well.
class JudgedOnReference {
 public:
  JudgedOnReference(DefaultSolver& solver, ProblemData& reference)
      : solver_(solver), kept_(solver.holds_as_given) {
    if (solver.data.chordal) return;
    solver.holds_as_given = [this, &reference](const Variables& point, SolverStatus status) {
      if (kept_ && !kept_(point, status)) return false;
      return detail::status_earned(reference, point, status, solver_.settings) == status;
    };
  }
  ~JudgedOnReference() { solver_.holds_as_given = std::move(kept_); }
  JudgedOnReference(const JudgedOnReference&) = delete;
  JudgedOnReference& operator=(const JudgedOnReference&) = delete;

 private:
  DefaultSolver& solver_;
  std::function<bool(const Variables& point, SolverStatus status)> kept_;
};

bool same_scaling(const EquilibrationData& a, const EquilibrationData& b) {
  return a.c == b.c && a.D == b.D && a.E == b.E;
}

// One solve (run_once) whose status is then decided by the one measure on the point it returns,
// judged on `reference`: every solve, first or retried, by the same measure. Returns the status
// the loop ended with.
std::uint32_t run_judged(DefaultSolver& solver, ProblemData& reference) {
  std::optional<JudgedOnReference> judged;
  if (!same_scaling(solver.data.equilibration, reference.equilibration)) judged.emplace(solver, reference);
  const std::uint32_t loop = run_once(solver);
  judged.reset();
  detail::settle_on_reference(solver, reference);
  return loop;
}

// Statuses after which a solve at another scaling may still find the answer: the loop gave up (not
// the clock or the caller), or met only the reduced tolerances.
bool gave_up(std::uint32_t status) {
  return status == code(SolverStatus::MaxIterations) || status == code(SolverStatus::NumericalError) ||
         status == code(SolverStatus::InsufficientProgress);
}
std::uint32_t full_form(std::uint32_t status) {
  if (status == code(SolverStatus::AlmostSolved)) return code(SolverStatus::Solved);
  if (status == code(SolverStatus::AlmostPrimalInfeasible)) return code(SolverStatus::PrimalInfeasible);
  if (status == code(SolverStatus::AlmostDualInfeasible)) return code(SolverStatus::DualInfeasible);
  return status;
}

// What a solve leaves behind that a later solve at another scaling overwrites.
struct SolveOutcome {
  std::vector<double> P, q, A, b;
  EquilibrationData equilibration;
  std::optional<double> normq, normb;
  Variables variables;
  DefaultInfo info;
  DefaultSolution solution;
  Variables smoothed_vars;
  bool smoothed_vars_valid;
  WholeSolve solve_whole_pending;

  explicit SolveOutcome(const DefaultSolver& s)
      : P(s.data.P.nzval), q(s.data.q), A(s.data.A.nzval), b(s.data.b), equilibration(s.data.equilibration),
        normq(s.data.normq), normb(s.data.normb), variables(s.variables), info(s.info), solution(s.solution),
        smoothed_vars(s.smoothed_vars), smoothed_vars_valid(s.smoothed_vars_valid),
        solve_whole_pending(s.solve_whole_pending) {}

  void restore(DefaultSolver& s) {
    s.data.P.nzval = std::move(P);
    s.data.q = std::move(q);
    s.data.A.nzval = std::move(A);
    s.data.b = std::move(b);
    s.data.equilibration = std::move(equilibration);
    s.data.normq = normq;
    s.data.normb = normb;
    s.kktsystem.kkt_solver->update_P(s.data.P);
    s.kktsystem.kkt_solver->update_A(s.data.A);
    s.variables = std::move(variables);
    s.info = std::move(info);
    s.solution = std::move(solution);
    s.smoothed_vars = std::move(smoothed_vars);
    s.smoothed_vars_valid = smoothed_vars_valid;
    s.solve_whole_pending = solve_whole_pending;
  }
};

// A problem whose scaling the equilibration could only guess (a QP's answer set by b or by the
// cost, inequality bounds that may be remote) is solved at the other scaling when the first solve
// gives up or meets only the reduced tolerances, from the default start and within what is left
// of the time limit (never in yolo mode, whose fixed number of steps is the point). After a solve
// that gave up, the second solve's result stands (it is checked like any other); after an
// "Almost" status, only the full form of that status replaces it, and otherwise the first solve is
// restored. The solve time counts both; the iterations are those of the solve whose result stands.
// A decomposed answer held back by its completed dual (WholeSolve::IfSolved) is tried again here
// like any AlmostSolved, and its pending whole solve comes back with it where it is restored; one
// that earned nothing on the problem as given is solved whole at once (solve_ipm).
// Returns the status the loop of that solve ended with.
std::uint32_t run_at_either_size(DefaultSolver& solver, ProblemData& reference) {
  const std::uint32_t first_loop = run_judged(solver, reference);
  const std::uint32_t first = solver.info.status;
  const bool almost = full_form(first) != first;
  if (!(gave_up(first) || almost) || solver.settings.yolo || solver.solve_whole_pending == WholeSolve::Instead ||
      !solver.data.equilibration.other_pending)
    return first_loop;
  std::optional<SolveOutcome> kept;
  if (almost) kept.emplace(solver);
  equilibrate_at_other_size(solver.data);
  solver.kktsystem.kkt_solver->update_P(solver.data.P);
  solver.kktsystem.kkt_solver->update_A(solver.data.A);
  const double first_solve = solver.info.solve_time;
  const double time_limit = solver.settings.time_limit;
  solver.settings.time_limit = std::fmax(0.0, time_limit - first_solve);
  solver.warm_start_ready = false;
  std::uint32_t loop = run_judged(solver, reference);
  solver.settings.time_limit = time_limit;
  const double second_solve = solver.info.solve_time;
  if (kept && (solver.info.status != full_form(first) || solver.solve_whole_pending != WholeSolve::None)) {
    kept->restore(solver);
    loop = first_loop;
  }
  solver.info.solve_time = first_solve + second_solve;
  solver.solution.solve_time = solver.info.solve_time;
  return loop;
}

bool full_claim(std::uint32_t status) {
  return status == code(SolverStatus::Solved) || status == code(SolverStatus::PrimalInfeasible) ||
         status == code(SolverStatus::DualInfeasible);
}

// 2 for a full claim, 1 for its Almost form, 0 for no answer.
int claim_rank(std::uint32_t status) { return full_claim(status) ? 2 : full_form(status) != status ? 1 : 0; }

// Solves again on `trial` (the problem data equilibrated another way) within what is left of the
// time limit; the result stands only where `accept` takes its status, otherwise the earlier one is
// put back. Either way the solve time counts both.
template <class Solve, class Accept>
void solve_on_trial_data(DefaultSolver& solver, ProblemData trial, Solve solve, Accept accept) {
  SolveOutcome kept(solver);
  solver.data = std::move(trial);
  solver.kktsystem.kkt_solver->update_P(solver.data.P);
  solver.kktsystem.kkt_solver->update_A(solver.data.A);
  const double earlier = solver.info.solve_time;
  const double time_limit = solver.settings.time_limit;
  solver.settings.time_limit = std::fmax(0.0, time_limit - earlier);
  solver.warm_start_ready = false;
  solve(solver);
  solver.settings.time_limit = time_limit;
  const double this_solve = solver.info.solve_time;
  if (!accept(solver.info.status) || solver.solve_whole_pending != WholeSolve::None) kept.restore(solver);
  solver.info.solve_time = earlier + this_solve;
  solver.solution.solve_time = solver.info.solve_time;
}

// The equilibration's factors are held within [equilibrate_min_scaling, equilibrate_max_scaling]
// (1e-4, 1e4 by default). A row in units far from the rest (a constraint restated ×1e-12) then stays
// small in the working problem, too small for the steps to meet it to its own size against the
// regularisation and the rounding of the rest: the solve ends AlmostSolved, or without an answer
// (InsufficientProgress, NumericalError). Such a problem is solved once more with the bounds widened
// to kWideScaling, where that moves some factor more than tenfold; a full claim (which the
// row-by-row tests have passed) replaces the earlier result, and so does an Almost status after a
// solve that gave up (judged on the same reference, it is the stronger claim).
//
// At those bounds a column whose entries all lie in rows in small units takes a factor far beyond
// the rest (5e11 beside 7e6), and an LP's cost, brought to the unit band at its least entry, keeps
// that spread: q̂ from 1e2 to 5e7, and multipliers near 1e7 on rows of unit size. The static
// regularisation then moves those rows by more than their size can take, and refinement, stopping
// at 1e-13 of a right-hand side of the cost's size, does not win it back: LPs over exponential
// cones with such rows in units 1e-10 beside b of size 1e10 ended AlmostSolved, rows 4e-6 to 6e-5
// off their own terms, or InsufficientProgress. Where the wide solve earns no full claim, an LP
// whose cost lies above kWideLpCostCeiling there is solved once more with its cost brought down to
// the ceiling (cap_lp_cost), its result standing on the same terms. With the cost so held, 300
// seeded such problems were all met at ceilings of 1e3 and 3e3 (1e4: 299, 1e2: 298, 1: 276, 1e6:
// 132; without it: 20). Held so in the first wide solve already, the seeded families in mixed units
// lost one ray at every ceiling tried (another problem each time), so it is a solve of its own.
constexpr double kWideScaling = 1e12;
constexpr double kWideScalingMoves = 10.0;
constexpr double kWideLpCostCeiling = 1e3;

bool moves_a_factor(const std::vector<double>& now, const std::vector<double>& wide) {
  for (std::size_t i = 0; i < now.size(); ++i) {
    const double ratio = wide[i] / now[i];
    if (!(ratio <= kWideScalingMoves && ratio >= 1.0 / kWideScalingMoves)) return true;
  }
  return false;
}

// The problem equilibrated within `wide`'s bounds, from the data as given.
ProblemData at_wide_scaling(const DefaultSolver& solver, const SolverSettings& wide, cones::ExpRowMean exp_mean) {
  ProblemData trial = solver.data;
  unequilibrate(trial);
  equilibrate(trial, solver.cones, wide, exp_mean);
  return trial;
}

// One solve on `trial` whose result stands where it is a full claim or stronger than the standing one.
void run_on_wide_trial(DefaultSolver& solver, ProblemData& reference, ProblemData trial) {
  const std::uint32_t standing = solver.info.status;
  solve_on_trial_data(
      solver, std::move(trial), [&reference](DefaultSolver& s) { run_judged(s, reference); },
      [standing](std::uint32_t status) { return full_claim(status) || claim_rank(status) > claim_rank(standing); });
}

// `loop` is the status the loop of the standing result ended with; exp_mean is its equilibration's.
void run_at_wide_scaling(DefaultSolver& solver, ProblemData& reference, std::uint32_t loop,
                         cones::ExpRowMean exp_mean) {
  const std::uint32_t first = solver.info.status;
  const SolverSettings& settings = solver.settings;
  // The caller's limits (MaxIterations, MaxTime, also where they left an Almost… status) end the
  // solve as they are: their budget is spent.
  const bool limited = loop == code(SolverStatus::MaxIterations) || loop == code(SolverStatus::MaxTime);
  if (full_claim(first) || limited || !(gave_up(first) || full_form(first) != first) || settings.yolo ||
      solver.solve_whole_pending != WholeSolve::None || solver.data.chordal || !settings.equilibrate_enable ||
      (settings.equilibrate_min_scaling <= 1.0 / kWideScaling && settings.equilibrate_max_scaling >= kWideScaling))
    return;
  SolverSettings wide = settings;
  wide.equilibrate_min_scaling = std::fmin(settings.equilibrate_min_scaling, 1.0 / kWideScaling);
  wide.equilibrate_max_scaling = std::fmax(settings.equilibrate_max_scaling, kWideScaling);
  ProblemData trial = at_wide_scaling(solver, wide, exp_mean);
  const EquilibrationData& now = solver.data.equilibration;
  if (!moves_a_factor(now.E, trial.equilibration.E) && !moves_a_factor(now.D, trial.equilibration.D)) return;

  run_on_wide_trial(solver, reference, std::move(trial));
  if (full_claim(solver.info.status)) return;
  trial = at_wide_scaling(solver, wide, exp_mean);
  if (cap_lp_cost(trial, kWideLpCostCeiling)) run_on_wide_trial(solver, reference, std::move(trial));
}

// An exponential cone's rows share the arithmetic mean of their equilibration factors, with which
// answers end accurate. Iterates that run off along an improving ray can then meet, a step or two
// before the ray, a direction that crosses a cone's boundary at once (κ/τ 1e7, a combined step of
// 0.02 with κ turning back), and the steps collapse to AlmostDualInfeasible; with the geometric
// mean of the factors, nearer the smallest, such iterates ran on to the ray. A solve ending
// AlmostDualInfeasible with an exponential cone is therefore tried once more with that mean (at
// either size and at wide scaling, as the first), and only a DualInfeasible there, whose ray the
// row-by-row tests have passed, replaces it. `loop` is the status the loop of the standing result
// ended with.
void run_for_ray_at_geometric_mean(DefaultSolver& solver, ProblemData& reference, std::uint32_t loop) {
  const SolverSettings& settings = solver.settings;
  const bool limited = loop == code(SolverStatus::MaxIterations) || loop == code(SolverStatus::MaxTime);
  const bool exponential = solver.cones.kind_count(cones::ConeKind::Exponential) != 0;
  if (solver.info.status != code(SolverStatus::AlmostDualInfeasible) || !exponential || limited || settings.yolo ||
      solver.solve_whole_pending != WholeSolve::None || solver.data.chordal || !settings.equilibrate_enable)
    return;
  ProblemData trial = solver.data;
  unequilibrate(trial);
  equilibrate(trial, solver.cones, settings, cones::ExpRowMean::Geometric);

  solve_on_trial_data(
      solver, std::move(trial),
      [&reference](DefaultSolver& s) {
        run_at_wide_scaling(s, reference, run_at_either_size(s, reference), cones::ExpRowMean::Geometric);
      },
      [](std::uint32_t status) { return status == code(SolverStatus::DualInfeasible); });
}

// One solve with every retry at another scaling. Returns the status the loop of the first solve
// ended with.
std::uint32_t run_with_retries(DefaultSolver& solver, ProblemData& reference) {
  const std::uint32_t loop = run_at_either_size(solver, reference);
  run_at_wide_scaling(solver, reference, loop, cones::ExpRowMean::Arithmetic);
  run_for_ray_at_geometric_mean(solver, reference, loop);
  return loop;
}

// The exponential slack cones weigh their scaling's rank-one term to match both barriers (see
// primal_dual_scaling), with which iterates whose s and z both near their boundaries keep their
// steps to the end (KL projections: every seed Solved in 15 iterations, where the bound μ̃·‖M‖_F
// stalled two of eight at μ ≈ 5e-9). Where b and the cost lie in far units (b ×1e8 beside a cost
// ×1e-8) the last digits ask for μ near 1e-13 at unit sizes, and there the two weights' iterates
// part by rounding: each ends some of them AlmostSolved that the other solves, the bound more
// (of 60 seeds, 53 against 45). A solve that ends without a full claim, not by the caller's
// limits, is therefore solved once more from the start with the bound, every retry included; its
// result stands only where its claim is stronger (a full claim, or an Almost status after none), or
// is the same Almost status nearer the full tolerances (tight solves, 1e-12, end AlmostSolved with
// either weight, 1e-6 from the optimum or closer by turns).
void run_with_bounded_weight(DefaultSolver& solver, ProblemData& reference, std::uint32_t loop) {
  const bool limited = loop == code(SolverStatus::MaxIterations) || loop == code(SolverStatus::MaxTime);
  const std::uint32_t first = solver.info.status;
  if (full_claim(first) || limited || solver.settings.yolo || solver.solve_whole_pending != WholeSolve::None ||
      solver.cones.kind_count(cones::ConeKind::Exponential) == 0)
    return;
  const double first_score = detail::best_iterate_score(solver.info.measures(), solver.settings);
  const auto stronger = [&solver, first, first_score](std::uint32_t status) {
    if (claim_rank(status) != claim_rank(first)) return claim_rank(status) > claim_rank(first);
    return status == first && claim_rank(status) == 1 &&
           detail::best_iterate_score(solver.info.measures(), solver.settings) < first_score;
  };
  cones::use_bounded_exp_weight(solver.cones, true);
  try {
    solve_on_trial_data(
        solver, reference, [&reference](DefaultSolver& s) { run_with_retries(s, reference); }, stronger);
  } catch (...) {
    cones::use_bounded_exp_weight(solver.cones, false);
    throw;
  }
  cones::use_bounded_exp_weight(solver.cones, false);
}

}  // namespace

void solve_ipm(DefaultSolver& solver) {
  solver.solve_whole_pending = WholeSolve::None;
  // Every solve below is judged on the problem as this first solve scales it.
  ProblemData reference = solver.data;
  const std::uint32_t loop = run_with_retries(solver, reference);
  run_with_bounded_weight(solver, reference, loop);
  const WholeSolve rule = solver.solve_whole_pending;
  if (rule == WholeSolve::None) return;
  solver.solve_whole_pending = WholeSolve::None;

  const auto started = MonotonicClock::now();
  const double first_solve = solver.info.solve_time;
  const double construction = solver.info.construction_time;
  if (solver.settings.verbose)
    must(solver.output.write(rule == WholeSolve::Instead
                                 ? "\nchordal decomposition: the answer does not hold for the undecomposed problem; "
                                   "solving it without decomposition\n\n"
                                 : "\nchordal decomposition: the completed dual meets only the reduced tolerances; "
                                   "solving the problem without decomposition\n\n"));
  DefaultSolver whole = undecomposed_solver(solver);
  const double time_limit = whole.settings.time_limit;
  const double spent = first_solve + std::chrono::duration<double>(MonotonicClock::now() - started).count();
  whole.settings.time_limit = std::fmax(0.0, time_limit - spent);
  ProblemData whole_reference = whole.data;
  run_at_either_size(whole, whole_reference);
  whole.info.solve_time += spent;
  if (!whole_solve_stands(rule, static_cast<SolverStatus>(whole.info.status))) {
    // The decomposed answer stands, its iterate and state with it; the time counts both solves.
    solver.info.solve_time = whole.info.solve_time;
    solver.solution.solve_time = solver.info.solve_time;
    return;
  }
  whole.settings.time_limit = time_limit;
  whole.info.construction_time = construction;
  whole.solution.construction_time = construction;
  whole.solution.solve_time = whole.info.solve_time;
  solver = std::move(whole);
}

}  // namespace quorix::solver

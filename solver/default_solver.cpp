// solver/default_solver.cpp — construction of the interior-point solver and value updates.
#include "solver/default_solver.hpp"

#include <array>
#include <utility>
#include <variant>

#include "chordal/reverse.hpp"
#include "cones/direct_x.hpp"
#include "core/panic.hpp"
#include "solver/detail/status_checks.hpp"
#include "solver/detail/status_measure.hpp"
#include "solver/equilibration.hpp"
#include "solver/kkt_solver.hpp"

namespace quorix::solver {

namespace {

// The checks that precede any construction; the first failure wins.
Expected<void, SolverError> validate_inputs(const linalg::CscMatrix& P, std::size_t q_len, const linalg::CscMatrix& A,
                                            std::size_t b_len, std::span<const cones::SupportedConeT> cone_specs,
                                            std::span<const cones::SupportedXConeT> dir_cones,
                                            const SolverSettings& settings) {
  // Each check returns at once, so input with both bad data and bad settings reports the data
  // error.
  if (auto ok = validate_problem_data(P, q_len, A.m, A.n, b_len, cone_specs); !ok) return Unexpected(ok.error());
  if (auto ok = validate_solver_settings(settings); !ok) return Unexpected(ok.error());
  // Under the smoothed method, every slack cone and every direct-x cone must be of a kind whose
  // cone_kind_info sets smoothed_diff; a single other cone refuses the whole input.
  if (settings.diff_method == DiffMethod::Smoothed) {
    // Direct-x cones included: the backward pass would find no smoothed block for them either.
    const auto smoothed = [](cones::ConeKind k) { return cones::cone_kind_info(k).smoothed_diff; };
    for (const auto& spec : cone_specs) {
      if (!smoothed(cones::kind(spec))) return bad_input_data("diff_method='smoothed' requires only zero, nonneg, and SOC cones");
    }
    for (const auto& x : dir_cones) {
      if (!smoothed(cones::kind(x))) return bad_input_data("diff_method='smoothed' requires only zero, nonneg, and SOC cones");
    }
  }
  // Direct-x indices are checked before anything is laid out at them.
  if (auto e = cones::direct_x_error(dir_cones, A.n)) return bad_input_data(*e);
  // Cone kinds whose kernels do not exist yet are refused as input rather than stopping half-way
  // through construction.
  if (auto ok = validate_cone_kinds_built(cone_specs); !ok) return Unexpected(ok.error());
  for (const auto& x : dir_cones) {
    // Each direct-x cone goes through the same built-kernel check as a slack cone, by way of its
    // slack-cone spec in a one-element array.
    if (auto ok = validate_cone_kinds_built(std::array{cones::cone_spec_of(x)}); !ok) return Unexpected(ok.error());
  }
  return {};
}

// Everything after the problem data, for a problem of n variables and m rows as the caller gave it;
// `timers` has "setup" running and it is stopped here. `equilibrate_now` is false for batch slots,
// whose values arrive later through update_problem_values.
DefaultSolver assemble_solver(ProblemData data, std::optional<ProblemData> undecomposed, std::size_t n, std::size_t m,
                              SolverSettings settings, bool equilibrate_now,
                              std::optional<std::vector<std::uint64_t>> kkt_permutation, SolverTimers timers) {
  DefaultSolver s{
      .data = std::move(data),
      .variables = {},
      .residuals = {},
      .kktsystem = {},
      .cones = {},
      .step_lhs = {},
      .step_rhs = {},
      .prev_vars = {},
      .best_vars = {},
      .info = {},
      .output = OutputSink(),
      .solution = new_empty_solution(n, m),
      .settings = std::move(settings),
      .timers = std::nullopt,
      .termination_callback = {},
      .smoothed_vars = {},
      .warm_start_ready = false,
      .smoothed_vars_valid = false,
      .undecomposed = std::move(undecomposed),
      .solve_whole_pending = WholeSolve::None,
  };
  // The cones are built before equilibration and the KKT system, both of which take them.
  s.cones = cones::build_cone_set(s.data.cone_specs);
  // Internal m can differ from the caller's m, which is why the solution above is sized from the n
  // and m arguments instead.
  check_eq(s.cones.numel, s.data.m, "cone set dimension must equal the internal number of rows");

  const std::size_t ni = s.data.n;
  const std::size_t mi = s.data.m;
  // xn is the total length of the direct-x cones; every Variables of the solver is sized (ni, mi,
  // xn), so iterates, steps and saved copies stay interchangeable.
  const std::size_t xn = cones::direct_x_length(s.data.dir_cones);
  s.variables = new_variables(ni, mi, xn);
  s.residuals = new_residuals(ni, mi);

  // Equilibration runs before the KKT system is built, so the matrix is assembled from the scaled
  // P and A.
  if (equilibrate_now) {
    ScopedTimer t(timers, "equilibration");
    equilibrate(s.data, s.cones, s.settings);
  }
  {
    ScopedTimer t(timers, "kktinit");
    s.kktsystem = new_kkt_system(s.data, s.cones, s.settings, std::move(kkt_permutation));
  }
  // Read from the backend once it exists, so info describes the linear solver that new_kkt_system
  // built.
  s.info.linsolver = s.kktsystem.kkt_solver->linear_solver_info();

  s.step_rhs = new_variables(ni, mi, xn);
  s.step_lhs = new_variables(ni, mi, xn);
  s.prev_vars = new_variables(ni, mi, xn);
  s.best_vars = new_variables(ni, mi, xn);
  s.smoothed_vars = new_variables(ni, mi, xn);

  // Stopped before the timers move into the solver, so "setup" covers presolve, equilibration and
  // KKT initialisation; emplacing them marks construction as finished.
  timers.stop_timer();  // "setup"
  s.timers.emplace(std::move(timers));
  return s;
}

// Everything after validation, shared by both constructors, timed under "setup".
DefaultSolver build_solver(const linalg::CscMatrix& P, std::span<const double> q, const linalg::CscMatrix& A,
                           std::span<const double> b, std::span<const cones::SupportedConeT> cone_specs,
                           std::span<const cones::SupportedXConeT> dir_cones, SolverSettings settings,
                           bool equilibrate_now, std::optional<std::vector<std::uint64_t>> kkt_permutation) {
  SolverTimers timers;
  timers.start_timer("setup");
  ProblemData data;
  std::optional<ProblemData> undecomposed;
  {
    ScopedTimer t(timers, "presolve");
    data = new_problem_data(P, q, A, b, cone_specs, dir_cones, settings);
    // With decomposition on, the problem is built a second time with it off and kept as the
    // as-given form that decomposed answers are later judged on; both builds count as presolve
    // time.
    if (data.chordal) {
      SolverSettings whole = settings;
      whole.chordal_decomposition_enable = false;
      undecomposed = new_problem_data(P, q, A, b, cone_specs, dir_cones, whole);
    }
  }
  // A.n and A.m are the caller's dimensions, not the internal ones, and size the solution.
  return assemble_solver(std::move(data), std::move(undecomposed), A.n, A.m, std::move(settings), equilibrate_now,
                         std::move(kkt_permutation), std::move(timers));
}

}  // namespace

bool TerminationCallback::should_stop(const DefaultInfo& info) const {
  // An empty std::function has no target and answers false, as do an unset FunctionHook and the
  // monostate.
  if (const auto* object = std::get_if<std::function<bool(const DefaultInfo&)>>(&hook))
    return *object && (*object)(info);
  if (const auto* fn = std::get_if<FunctionHook>(&hook)) {
    if (fn->fn == nullptr) return false;
    // The plain-function hook receives a pointer to a fixed-layout copy that lives only on this
    // frame.
    const FfiInfo copy = make_ffi_info(info);
    return fn->fn(&copy, fn->user_data);
  }
  return false;
}

FfiInfo make_ffi_info(const DefaultInfo& info) {
  const auto& ls = info.linsolver;
  // Linear solver names map to codes: "qdldl" gives 1, "sldl" gives 2, any other name 0.
  const std::uint32_t code = ls.name == "qdldl" ? 1u : ls.name == "sldl" ? 2u : 0u;
  return FfiInfo{
      info.mu, info.sigma, info.step_length, info.iterations, info.cost_primal, info.cost_dual, info.res_primal,
      info.res_dual, info.res_primal_inf, info.res_dual_inf, info.gap_abs, info.gap_rel, info.ktratio,
      info.construction_time, info.setup_time, info.solve_time, info.status, code,
      static_cast<std::uint32_t>(ls.threads), static_cast<std::uint8_t>(ls.direct),
      static_cast<std::uint32_t>(ls.nnzA), static_cast<std::uint32_t>(ls.nnzL)};
}

Expected<DefaultSolver, SolverError> new_default_solver(const linalg::CscMatrix& P, std::span<const double> q,
                                                        const linalg::CscMatrix& A, std::span<const double> b,
                                                        std::span<const cones::SupportedConeT> cone_specs,
                                                        std::span<const cones::SupportedXConeT> dir_cones,
                                                        SolverSettings settings) {
  if (auto ok = validate_inputs(P, q.size(), A, b.size(), cone_specs, dir_cones, settings); !ok)
    return Unexpected(ok.error());
  // Only this constructor checks b against the infinity bound; a shared slot's b starts as zeros.
  if (auto ok = validate_b_within_bound(b, cone_specs, get_infinity()); !ok) return Unexpected(ok.error());
  return build_solver(P, q, A, b, cone_specs, dir_cones, std::move(settings), /*equilibrate_now=*/true, std::nullopt);
}

Expected<DefaultSolver, SolverError> new_default_solver_shared(
    std::uint64_t n, std::uint64_t m, const linalg::CscMatrix& P, const linalg::CscMatrix& A,
    std::span<const cones::SupportedConeT> cone_specs, std::span<const cones::SupportedXConeT> dir_cones,
    SolverSettings settings, std::optional<std::vector<std::uint64_t>> kkt_permutation) {
  // A slot's rows and columns must stay those of the pattern, so nothing may remove or add any.
  settings.presolve_enable = false;
  settings.input_sparse_dropzeros = false;
  settings.chordal_decomposition_enable = false;
  // The dimensions are checked against the pattern before q and b of those sizes exist, so that a
  // wrong n or m is an error value and never a huge allocation.
  if (auto ok = validate_inputs(P, n, A, m, cone_specs, dir_cones, settings); !ok) return Unexpected(ok.error());
  const std::vector<double> q(n, 0.0);
  const std::vector<double> b(m, 0.0);
  // No equilibration here: update_problem_values equilibrates once real values arrive, and the
  // zeros would be replaced then.
  return build_solver(P, q, A, b, cone_specs, dir_cones, std::move(settings), /*equilibrate_now=*/false,
                      std::move(kkt_permutation));
}

DefaultSolver undecomposed_solver(const DefaultSolver& decomposed) {
  check(decomposed.undecomposed.has_value(), "undecomposed_solver: the problem was not decomposed");
  // A copy, so `decomposed` keeps its undecomposed data and stays usable if the whole solve fails.
  ProblemData whole = *decomposed.undecomposed;
  const std::size_t n = whole.n;
  // The solution takes the caller's row count: when presolve removed rows, m_full restores it;
  // otherwise internal m already is the caller's.
  const std::size_t m = whole.presolve ? whole.presolve->m_full : whole.m;
  SolverTimers timers;
  timers.start_timer("setup");
  DefaultSolver s = assemble_solver(std::move(whole), std::nullopt, n, m, decomposed.settings,
                                    /*equilibrate_now=*/true, std::nullopt, std::move(timers));
  s.output = decomposed.output;  // a copy writes to the same destination
  // The callback is copied too, so the whole solve stops under the same user test.
  s.termination_callback = decomposed.termination_callback;
  return s;
}

SolverStatus status_on_given_problem(const linalg::CscMatrix& P, std::span<const double> q,
                                     const linalg::CscMatrix& A, std::span<const double> b,
                                     std::span<const cones::SupportedConeT> cone_specs,
                                     std::span<const cones::SupportedXConeT> dir_cones, const SolverSettings& settings,
                                     std::span<const double> x, std::span<const double> s, std::span<const double> z,
                                     std::span<const double> z_x, SolverStatus claimed) {
  // Presolve, zero dropping and decomposition are turned off so that the point is judged on
  // exactly the rows and columns the caller gave, which the lengths of x, s and z follow.
  SolverSettings as_given = settings;
  as_given.presolve_enable = false;
  as_given.input_sparse_dropzeros = false;
  as_given.chordal_decomposition_enable = false;
  ProblemData whole = new_problem_data(P, q, A, b, cone_specs, dir_cones, as_given);
  Variables point{{x.begin(), x.end()}, {s.begin(), s.end()}, {z.begin(), z.end()}, {z_x.begin(), z_x.end()}, 1.0, 0.0};
  return detail::status_earned(whole, std::move(point), claimed, settings);
}

SolverStatus status_with_completed_dual(const chordal::ChordalInfo& info, std::span<const double> z,
                                        SolverStatus earned, const SolverSettings& settings) {
  // Certificates and failures pass through unchanged; only an answer claiming Solved or
  // AlmostSolved has its completed dual tested.
  if (earned != SolverStatus::Solved && earned != SolverStatus::AlmostSolved) return earned;
  // Ordered comparisons, so that a NaN fails both.
  const double least = chordal::least_relative_dual_eigenvalue(info, z);
  // Example with tol_feas = 1e-8 and reduced_tol_feas = 1e-5: least = −1e-9 keeps Solved; least =
  // −1e-6 turns Solved into AlmostSolved; least = −1e-4 gives InsufficientProgress; NaN fails both
  // comparisons and also gives InsufficientProgress.
  if (earned == SolverStatus::Solved && least >= -settings.tol_feas) return earned;
  if (least >= -settings.reduced_tol_feas) return SolverStatus::AlmostSolved;
  return SolverStatus::InsufficientProgress;
}

WholeSolve decomposed_verdict(SolverStatus claimed, SolverStatus by_residuals, SolverStatus with_completed_dual) {
  // A failed completion decides alone: the whole solve's result then stands whatever its status,
  // as whole_solve_stands shows.
  if (with_completed_dual == SolverStatus::InsufficientProgress) return WholeSolve::Instead;
  // IfSolved only when the dual test alone lowered an answer that claimed Solved and passed every
  // residual test. For example, claimed Solved, by_residuals AlmostSolved and with_completed_dual
  // AlmostSolved gives None, and the answer stands as AlmostSolved.
  const bool held_back_by_dual = claimed == SolverStatus::Solved && by_residuals == SolverStatus::Solved &&
                                 with_completed_dual == SolverStatus::AlmostSolved;
  return held_back_by_dual ? WholeSolve::IfSolved : WholeSolve::None;
}

bool whole_solve_stands(WholeSolve rule, SolverStatus whole) {
  switch (rule) {
    case WholeSolve::Instead: return true;
    case WholeSolve::IfSolved: return whole == SolverStatus::Solved;
    case WholeSolve::None: break;
  }
  // None keeps the decomposed answer; so does any value outside the three enumerators.
  return false;
}

void update_problem_values(DefaultSolver& solver, std::span<const double> P_values, std::span<const double> q,
                           std::span<const double> A_values, std::span<const double> b) {
  // The order matters: values are set, then equilibrated, and only then pushed into the KKT
  // matrix, so the backend receives the scaled P and A that the rest of the solve uses.
  set_problem_values(solver.data, P_values, q, A_values, b);
  equilibrate(solver.data, solver.cones, solver.settings);
  solver.kktsystem.kkt_solver->update_P(solver.data.P);
  solver.kktsystem.kkt_solver->update_A(solver.data.A);
}

}  // namespace quorix::solver

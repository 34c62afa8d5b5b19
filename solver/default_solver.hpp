// solver/default_solver.hpp — the interior-point solver object and its life: construction from a
// problem (validate, presolve, cones, equilibrate, KKT system), value updates for another problem of
// the same pattern, and the solve with its per-iteration operations (μ, cone scalings, step length).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "chordal/chordal_info.hpp"
#include "cones/cone_set.hpp"
#include "cones/cone_spec.hpp"
#include "cones/kernel_types.hpp"
#include "core/expected.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/errors.hpp"
#include "solver/info.hpp"
#include "solver/kkt_system.hpp"
#include "solver/newton_step.hpp"
#include "solver/output_sink.hpp"
#include "solver/problem_data.hpp"
#include "solver/residuals.hpp"
#include "solver/settings.hpp"
#include "solver/solution.hpp"
#include "solver/timers.hpp"
#include "solver/variables.hpp"

namespace quorix::solver {

// Fixed-layout copy of the information record handed to a plain-function termination callback.
struct FfiInfo {
  double mu, sigma, step_length;
  std::uint32_t iterations;
  double cost_primal, cost_dual, res_primal, res_dual, res_primal_inf, res_dual_inf, gap_abs, gap_rel, ktratio;
  double construction_time, setup_time, solve_time;
  std::uint32_t status;
  std::uint32_t linsolver_code;  // 1 "qdldl", 2 "sldl", 0 otherwise
  std::uint32_t linsolver_threads;
  std::uint8_t linsolver_direct;
  std::uint32_t linsolver_nnzA;
  std::uint32_t linsolver_nnzL;
};
FfiInfo make_ffi_info(const DefaultInfo& info);

// A user test consulted once per iteration; true ends the solve with CallbackTerminated.
// Nothing in this library installs one; the constructors leave it empty.
struct TerminationCallback {
  struct FunctionHook {
    bool (*fn)(const FfiInfo* info, void* user_data) = nullptr;
    void* user_data = nullptr;
  };
  std::variant<std::monostate, std::function<bool(const DefaultInfo&)>, FunctionHook> hook;

  bool empty() const { return hook.index() == 0; }
  bool should_stop(const DefaultInfo& info) const;
};

// What becomes of a decomposed answer once judged on the problem as given.
enum class WholeSolve : std::uint8_t {
  None,      // the answer stands with the status it earned there
  Instead,   // it earned none (InsufficientProgress): the problem is solved whole, and that result stands
  IfSolved,  // it claimed Solved and met every residual test at the full tolerances, but its completed
             // dual only the reduced one: the problem is solved whole, and that result stands where it
             // is Solved; the decomposed answer stands AlmostSolved otherwise
};

struct DefaultSolver {
  ProblemData data;              // internal problem: presolved, equilibrated; sizes every iterate
  Variables variables;           // current iterate
  DefaultResiduals residuals;    // residuals of `variables`
  KktSystem kktsystem;           // KKT matrix, its backend and the step work vectors
  cones::ConeSet cones;          // built from data's cone list
  Variables step_lhs;            // search direction
  Variables step_rhs;            // right-hand side of the step equations
  Variables prev_vars;           // iterate before the last accepted step (restored on lost progress)
  Variables best_vars;           // best iterate that met the reduced tolerances
  DefaultInfo info;              // information of the current or last solve
  OutputSink output;             // verbose text; the process's stdout unless redirected
  DefaultSolution solution;      // answer in the caller's dimensions
  SolverSettings settings;       // own copy
  std::optional<SolverTimers> timers;  // present once construction has finished
  TerminationCallback termination_callback;
  Variables smoothed_vars;       // smoothed iterate of the last solve, valid when smoothed_vars_valid
  bool warm_start_ready = false;     // next solve starts from `variables` as they stand; cleared by the solve
  bool smoothed_vars_valid = false;  // cleared when a solve starts
  // The problem before chordal decomposition (presolved, not equilibrated), present only when `data`
  // is decomposed: the decomposed answer is checked on it, and it is solved whole instead when the
  // answer fails there (see solve_ipm).
  std::optional<ProblemData> undecomposed;
  // Set by post-processing when the decomposed answer is to be tried against a whole solve (see
  // decomposed_verdict); None otherwise.
  WholeSolve solve_whole_pending = WholeSolve::None;
  // Where `data` is a decomposed form of a problem that this solver does not hold itself (a batch
  // slot: the batch keeps the decomposition and the problem as given), whether an iterate, unscaled
  // (x, s, z, z_x of `data` in the caller's units), earns `status` on the problem as given. The loop
  // consults it as it consults `undecomposed`; empty otherwise.
  std::function<bool(const Variables& point, SolverStatus status)> holds_as_given = nullptr;
  // Set on a batch slot whose data are a chordally decomposed problem, to the given problem's
  // number of variables (the decomposition's own follow them): its data hold no ChordalInfo (the
  // slot's owner maps answers back), yet its KKT systems are a decomposed problem's.
  std::optional<std::uint64_t> decomposed_from_n = std::nullopt;
  // Direct-x duals start from −x[indices] instead of the unit start: set for one solve of a problem
  // with a quadratic term whose unit start could not take a step (see solve_ipm).
  bool direct_x_duals_from_x = false;
};

// Builds a solver for one problem. P is n × n (symmetric, full or upper triangle), A is m × n,
// len(q) = n, len(b) = m; `dir_cones` may be empty. Bad data → BadInputData, bad settings →
// SettingsError; nothing is built then.
Expected<DefaultSolver, SolverError> new_default_solver(const linalg::CscMatrix& P, std::span<const double> q,
                                                        const linalg::CscMatrix& A, std::span<const double> b,
                                                        std::span<const cones::SupportedConeT> cone_specs,
                                                        std::span<const cones::SupportedXConeT> dir_cones,
                                                        SolverSettings settings);

// A cold-started solver for a copy of `decomposed.undecomposed`, with the same settings, output
// destination and termination callback. `decomposed` is left as it is, so that it stays whole if
// the new solver's solve fails.
DefaultSolver undecomposed_solver(const DefaultSolver& decomposed);

// A solver slot for problems of one sparsity pattern: q = b = 0, no presolve, no decomposition, no
// equilibration until update_problem_values brings values in. `kkt_permutation` is another slot's
// KKT ordering (KktSolver::permutation), so that all slots factorise alike.
Expected<DefaultSolver, SolverError> new_default_solver_shared(
    std::uint64_t n, std::uint64_t m, const linalg::CscMatrix& P, const linalg::CscMatrix& A,
    std::span<const cones::SupportedConeT> cone_specs, std::span<const cones::SupportedXConeT> dir_cones,
    SolverSettings settings, std::optional<std::vector<std::uint64_t>> kkt_permutation);

// Replaces the values of P, q, A, b (internal layout, same pattern; lengths must match or the call
// stops), clips b to the infinity bound, re-equilibrates and pushes P and A into the KKT matrix.
void update_problem_values(DefaultSolver& solver, std::span<const double> P_values, std::span<const double> q,
                           std::span<const double> A_values, std::span<const double> b);

// One complete interior-point solve; fills info and solution. Exclusive access required. A
// decomposed problem whose answer (or certificate) fails the termination tests on the undecomposed
// problem, or is held back from Solved by its completed dual alone, is solved again whole, within
// what is left of the time limit (decomposed_verdict); where that result stands
// (whole_solve_stands), `solver` becomes that undecomposed solver, and its info and solution those
// of the second solve; otherwise the decomposed answer and its state stay. The solve time counts
// both.
void solve_ipm(DefaultSolver& solver);

// The status that an answer or certificate (x, s, z, z_x, unscaled) of the problem as given (P upper
// triangle, q, A, b, cones; no presolve, no decomposition) earns under the termination tests with
// the settings' tolerances: `claimed` when they pass with the full tolerances, its "Almost" form
// with the reduced ones, InsufficientProgress when neither does; a status that claims nothing comes
// back as it is. For answers of a decomposed form of the problem, mapped back.
SolverStatus status_on_given_problem(const linalg::CscMatrix& P, std::span<const double> q,
                                     const linalg::CscMatrix& A, std::span<const double> b,
                                     std::span<const cones::SupportedConeT> cone_specs,
                                     std::span<const cones::SupportedXConeT> dir_cones, const SolverSettings& settings,
                                     std::span<const double> x, std::span<const double> s, std::span<const double> z,
                                     std::span<const double> z_x, SolverStatus claimed);

// The status an answer mapped back from a decomposition keeps once its completed dual z (the rows
// the analysis `info` saw, info.m entries) is tested for membership of every decomposed PSD cone,
// λ_min(Z) ≥ −tol·max|λ(Z)|, given the status `earned` on the given problem: Solved stays with tol
// = tol_feas, else becomes AlmostSolved if reduced_tol_feas holds; AlmostSolved stays with
// reduced_tol_feas; failing that gives InsufficientProgress (solve it again whole). A completion
// builds Z from the clique blocks; blocks that are PSD one by one but mix copies that disagree, or
// nearly singular separators, can leave it outside while every residual is small. Other statuses
// come back as they are.
SolverStatus status_with_completed_dual(const chordal::ChordalInfo& info, std::span<const double> z,
                                        SolverStatus earned, const SolverSettings& settings);

// The verdict on a decomposed answer that claimed `claimed`, earned `by_residuals` under the
// termination tests on the problem as given (status_on_given_problem) and `with_completed_dual`
// once its completed dual was tested too (status_with_completed_dual; `by_residuals` where no dual
// was completed): what becomes of it, its status staying `with_completed_dual`. An answer held back
// by its completed dual alone is no answer at the tolerances of the problem as given, which the
// whole solve may still give.
WholeSolve decomposed_verdict(SolverStatus claimed, SolverStatus by_residuals, SolverStatus with_completed_dual);

// Whether the whole solve's result, of status `whole`, replaces the decomposed answer under `rule`.
bool whole_solve_stands(WholeSolve rule, SolverStatus whole);

// After the main loop, for smoothed derivatives: when gradients are enabled, the method is not
// exact, every cone is Zero, Nonnegative or SecondOrder (degree > 0), the status is Solved,
// AlmostSolved, MaxIterations or CallbackTerminated and diff_smoothing_mu > tol_gap_abs, drives a
// copy of the iterate to complementarity diff_smoothing_mu (at most 50 centring steps; a failing
// step ends them early) into smoothed_vars (internal scaling, not divided by τ) and sets
// smoothed_vars_valid. `variables` ends as it started, with its residuals recomputed. Otherwise
// nothing changes.
void run_smoothing_iterations(DefaultSolver& solver);

// ---- Operations of one iteration (also used by the smoothing iterations) ----

// μ = (Σ direct-x xᵢ·z_xᵢ + sᵀz + τκ) / (degree + direct-x degree + 1).
double compute_mu(const Variables& v, const DefaultResiduals& r, std::uint64_t degree, const KktSystem& kkt);

// Every cone's scaling from the iterate; false at the first cone that fails.
bool update_cone_scalings(const Variables& v, cones::ConeSet& cones, KktSystem& kkt, double mu,
                          cones::ScalingStrategy strategy);

// Right-hand side of the affine (predictor) step: rx, rz, the cones' affine s terms (and the
// direct-x cones' z_x terms, from kkt), rτ and τκ.
void affine_step_rhs(Variables& step_rhs, const DefaultResiduals& r, const Variables& v, const cones::ConeSet& cones,
                     const KktSystem& kkt);
// Right-hand side of the combined (Mehrotra corrector) step with centring σ, target μ and weight m of
// the second-order term; step_rhs.s must still hold the affine term. step_lhs (the affine direction)
// is scratch afterwards: its dz is scaled by m and the cones overwrite dz and ds with scaled forms.
void combined_step_rhs(Variables& step_rhs, const DefaultResiduals& r, const cones::ConeSet& cones,
                       const KktSystem& kkt, Variables& step_lhs, double tau, double kappa, double sigma, double mu,
                       double m);

// Largest step along step_lhs keeping τ, κ and every cone interior; the combined and smoothing steps
// are scaled by max_step_fraction, a combined step is shortened until every generalised power cone
// of many weights stays near its central path, and a nonsymmetric problem's combined step under the Dual strategy
// is shortened until the barrier-based centrality measure is below 1. Reads only.
double compute_step_length(const DefaultSolver& solver, StepPhase phase, cones::ScalingStrategy strategy);

// Whether the problem has a cone without a self-scaled barrier (slack or direct-x).
bool is_nonsymmetric_problem(const DefaultSolver& solver);
// Whether the problem has a generalised power cone of many weights (slack or direct-x).
bool has_many_weight_gen_power_cone(const DefaultSolver& solver);
// Whether one of the problem's direct-x cones is a generalised power cone of many weights.
bool has_many_weight_direct_x_gen_power_cone(const DefaultSolver& solver);

}  // namespace quorix::solver

// batch/solve.cpp — the per-problem solve of the batch engine and the two batch operations built
// on it: the set-up based solve (q and b per problem, optional warm starts) and the parallel solve
// of whole problems.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <tbb/task_arena.h>

#include "batch/compiled_solver.hpp"
#include "batch/detail/numbers.hpp"
#include "batch/detail/text.hpp"
#include "batch/slot.hpp"
#include "batch/warm_start.hpp"
#include "chordal/reverse.hpp"
#include "core/format.hpp"
#include "core/panic.hpp"
#include "diff/backward.hpp"
#include "solver/errors.hpp"
#include "solver/problem_data.hpp"
#include "solver/timers.hpp"
#include "solver/version.hpp"

namespace quorix::batch {

namespace {

using solver::DefaultSolution;
using solver::SolverError;
using Lists = std::vector<std::vector<double>>;

using detail::seconds_since;
using detail::decimal;
using detail::length_fault;
using detail::rule_line;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The warm-start checks of a set-up based solve, in order; the first failure's message.
std::optional<std::string> warm_start_fault(const WarmStarts& w, std::size_t count, std::size_t n,
                                            std::size_t m, std::size_t total_xn) {
  if (w.x == nullptr) {
    if (w.z != nullptr || w.s != nullptr) return "warm_xs, warm_zs, warm_ss must all be provided or all be None";
    if (w.z_x != nullptr) return "warm_z_xs requires warm_xs/warm_zs/warm_ss to also be provided";
    return std::nullopt;
  }
  if (w.z == nullptr || w.s == nullptr) return "warm_xs, warm_zs, warm_ss must all be provided or all be None";
  if (w.x->size() != count || w.z->size() != count || w.s->size() != count) {
    return "Warm start arrays must have the same batch size as qs/bs";
  }
  for (std::size_t k = 0; k < count; ++k) {
    if ((*w.x)[k].size() != n) return "warm_x dimensions must match n";
    if ((*w.z)[k].size() != m || (*w.s)[k].size() != (*w.z)[k].size()) {
      return "warm_z and warm_s dimensions must match m";
    }
  }
  if (w.z_x != nullptr) {
    if (w.z_x->size() != count) return "warm_z_xs must have the same batch size as qs/bs";
    for (std::size_t k = 0; k < count; ++k) {
      if ((*w.z_x)[k].size() != total_xn) return "warm_z_x dimension must match total direct-x cone size";
    }
  }
  return std::nullopt;
}

std::string banner(std::size_t problems, std::size_t threads, std::uint64_t n, std::uint64_t m) {
  std::string bar;
  for (int i = 0; i < 61; ++i) bar += "─";
  return "┌" + bar + "┐\n" + "│             Quorix v" + std::string(solver::kSolverVersion) +
         "  ─  Conic Solver                  │\n" + "│" + std::string(61, ' ') + "│\n" + "└" + bar + "┘\n\n" +
         "batch:\n" + "  ├ problems = " + decimal(problems) + "\n" + "  ├ threads  = " + decimal(threads) + "\n" +
         "  └ n = " + decimal(n) + ", m = " + decimal(m) + "\n\n";
}

std::string summary(std::span<const DefaultSolution> solutions, std::chrono::nanoseconds elapsed) {
  std::size_t solved = 0, almost = 0;
  std::uint32_t iterations = 0;  // wraps, as the per-problem counts do
  for (const DefaultSolution& s : solutions) {
    solved += s.status == static_cast<std::uint32_t>(solver::SolverStatus::Solved);
    almost += s.status == static_cast<std::uint32_t>(solver::SolverStatus::AlmostSolved);
    iterations += s.iterations;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double per_problem_ms = seconds / static_cast<double>(solutions.size()) * 1000.0;
  return rule_line() + "✓ Batch complete: " + decimal(solved) + " solved, " + decimal(almost) + " almost, " +
         decimal(solutions.size() - solved - almost) + " failed\n" + "solve time = " +
         solver::format_duration(elapsed) + " (" + fmt_fixed(per_problem_ms, 2) + "ms/problem, " + decimal(iterations) +
         " total iters)\n";
}

// Whether a warm-started solve that ended with `status` stands: an answer, a certificate or the
// time limit. Anything else (numerical trouble, lost progress, the iteration limit) may be the
// warm start's doing.
bool ends_warm_solve(std::uint32_t status) {
  using solver::SolverStatus;
  switch (static_cast<SolverStatus>(status)) {
    case SolverStatus::NumericalError:
    case SolverStatus::InsufficientProgress:
    case SolverStatus::MaxIterations:
      return false;
    default:
      return true;
  }
}

}  // namespace

struct CompiledSolver::ProblemInput {
  std::span<const double> P_values;  // internal order
  std::span<const double> A_values;  // internal order
  std::span<const double> q, b;
  bool relax_bounds = false;  // the set-up based solves' infinite-bound rule
  bool quiet = false;         // no solver log for this problem
  // Seconds for this solve in place of the settings' time limit: what a second, whole solve of a
  // decomposed problem has left.
  std::optional<double> time_limit = std::nullopt;
  const std::vector<double>* warm_x = nullptr;  // warm start (x, z, s given together)
  const std::vector<double>* warm_z = nullptr;
  const std::vector<double>* warm_s = nullptr;
  const std::vector<double>* warm_z_x = nullptr;
};

namespace {
bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}
bool all_finite(const std::vector<double>* v) { return v == nullptr || all_finite(std::span<const double>(*v)); }
}  // namespace

solver::WriteResult CompiledSolver::write_text(const std::string& text) const {
  solver::WriteResult r = solver::write_to(*sink_, text);
  if (r) r = solver::flush_sink(*sink_);
  return r;
}

DefaultSolution CompiledSolver::infeasible_nan_solution() const {
  DefaultSolution s;
  s.x.assign(n_, kNaN);
  s.z.assign(m_, kNaN);
  s.s.assign(m_, kNaN);
  s.z_x.assign(total_xn_, kNaN);
  s.obj_val = s.obj_val_dual = s.r_prim = s.r_dual = kNaN;
  s.status = static_cast<std::uint32_t>(solver::SolverStatus::PrimalInfeasible);
  s.iterations = 0;
  return s;
}

bool CompiledSolver::relax_infinite_bounds(std::span<double> b, std::span<double> A_values) const {
  check_eq(b.size(), row_kind_.size(), "relax_infinite_bounds: one b entry per row");
  const double bound = solver::get_infinity();
  for (std::size_t r = 0; r < b.size(); ++r) {
    if (row_kind_[r] == 0 && std::isinf(b[r])) return true;
    if (row_kind_[r] != 1) continue;
    if (b[r] == -std::numeric_limits<double>::infinity()) return true;
    // An upper bound at +∞ constrains nothing: the row becomes 0 ≤ 1. A finite one at the infinity
    // bound counts as +∞ where a single solve's presolve drops it, so that both roads agree.
    if (b[r] == std::numeric_limits<double>::infinity() ||
        (drop_rows_at_infinity_ && solver::counts_as_infinite_bound(b[r], bound))) {
      b[r] = 1.0;
      for (std::uint64_t k = A_row_offsets_[r]; k < A_row_offsets_[r + 1]; ++k) A_values[A_value_map_[k]] = 0.0;
    }
  }
  return false;
}

bool CompiledSolver::solving_on_this_thread() { return SlotLease::held_on_this_thread > 0; }

// A decomposed pattern's problem as given: P and A values in the given layout, and the matrices
// holding them, on which a decomposed answer is judged.
struct CompiledSolver::AsGiven {
  std::vector<double> P_values, A_values;
  linalg::CscMatrix P, A;
};

// What one slot solve loads: the values in the slot's order, the warm start (x, z, s given
// together) and, for a decomposed pattern, the test of an answer on the problem as given.
struct CompiledSolver::SlotRun {
  std::span<const double> q, A, b;
  bool warm = false;
  std::span<const double> warm_x, warm_z, warm_s;
  const std::vector<double>* warm_z_x = nullptr;
  std::function<bool(const solver::Variables& point, solver::SolverStatus status)> holds_as_given;
};

DefaultSolution CompiledSolver::solve_one(const ProblemInput& in, std::optional<KeptState>* keep) const {
  // A NaN or an infinity in P, q or A, or a NaN in b, is no problem to solve: refused, this problem
  // only, before the infinite-bound rule reads b.
  if (!all_finite(in.P_values) || !all_finite(in.q) || !all_finite(in.A_values) ||
      std::any_of(in.b.begin(), in.b.end(), [](double v) { return std::isnan(v); })) {
    DefaultSolution refused = infeasible_nan_solution();
    refused.status = static_cast<std::uint32_t>(solver::SolverStatus::Unsolved);
    return refused;
  }
  std::vector<double> A(in.A_values.begin(), in.A_values.end());
  std::vector<double> b(in.b.begin(), in.b.end());
  if (in.relax_bounds && relax_infinite_bounds(b, A)) return infeasible_nan_solution();
  std::optional<AsGiven> given;
  if (chordal_) {
    given.emplace();
    diff::values_to_given(chordal_->map, in.P_values, A, given->P_values, given->A_values);
    given->P = chordal_->P_given;
    given->A = chordal_->A_given;
    given->P.nzval = given->P_values;
    given->A.nzval = given->A_values;
    // The decomposed problem has no row for an entry in no clique, so it cannot hold a b given
    // there (off the b_sparsity_pattern, which only guides the decomposition): such a problem is
    // solved whole, as a decomposed answer that fails on the given problem is.
    for (std::size_t row = 0; row < b.size(); ++row) {
      if (b[row] != 0.0 && chordal_->map.outside[row] != 0) return solve_whole(in, b, *given, in.time_limit, keep);
    }
  }
  // A warm start with a NaN or an infinity (the NaN result of an infeasible bound, say) says nothing
  // about where to start: such a problem starts cold.
  const bool use_warm = in.warm_x != nullptr && all_finite(in.warm_x) && all_finite(in.warm_z) &&
                        all_finite(in.warm_s) && all_finite(in.warm_z_x);
  std::vector<double> q(in.q.begin(), in.q.end());
  std::vector<double> b_internal;
  std::optional<detail::InternalPoint> warm;
  if (chordal_) {
    solver::MappedProblemValues mapped = solver::map_problem_values(chordal_->problem_value_maps, {}, q, {}, b);
    q = std::move(mapped.q);
    b_internal = std::move(mapped.b);
    if (use_warm) warm = detail::warm_start_to_internal(*chordal_, *in.warm_x, *in.warm_z, *in.warm_s);
  }
  SlotRun run;
  run.q = q;
  run.A = A;
  run.b = chordal_ ? std::span<const double>(b_internal) : std::span<const double>(b);
  run.warm = use_warm;
  if (warm) {
    run.warm_x = warm->x, run.warm_z = warm->z, run.warm_s = warm->s;
  } else if (use_warm) {
    run.warm_x = *in.warm_x, run.warm_z = *in.warm_z, run.warm_s = *in.warm_s;
  }
  run.warm_z_x = in.warm_z_x;
  if (chordal_) {
    // The loop's own test passes on the decomposed problem; the answer mapped back can still leave
    // a row of the problem as given just above the tolerance, which one more step meets.
    run.holds_as_given = [&](const solver::Variables& point, solver::SolverStatus status) {
      chordal::ReversedIterate r =
          chordal::reverse_decomposition(chordal_->chordal_info, point.x, point.s, point.z, point.z_x, cones_,
                                         /*compact=*/true, /*complete_dual=*/false);
      return solver::status_on_given_problem(given->P, in.q, given->A, b, chordal_->chordal_info.init_cones,
                                             dir_cones_, settings_, r.x, r.s, r.z, r.z_x, status) == status;
    };
  }
  DefaultSolution out = solve_in_slot(in, run, keep);
  // The first solve's own time, counted as if it had ended now: what a second solve has left.
  const auto timed_start = std::chrono::steady_clock::now() -
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(out.solve_time));
  out.construction_time = out.setup_time = out.solve_time = 0.0;
  if (!chordal_) return out;
  return finish_decomposed(in, b, *given, std::move(out), keep, timed_start);
}

DefaultSolution CompiledSolver::solve_whole(const ProblemInput& in, std::span<const double> b, const AsGiven& given,
                                            std::optional<double> time_limit,
                                            std::optional<KeptState>* keep) const {
  auto twin = undecomposed_twin();
  check(twin.has_value(), "the undecomposed twin of a valid pattern failed to build");
  std::optional<KeptState> whole_state;
  DefaultSolution whole = twin.value()->solve_one(
      {.P_values = given.P_values, .A_values = given.A_values, .q = in.q, .b = b, .quiet = in.quiet,
       .time_limit = time_limit},
      keep != nullptr ? &whole_state : nullptr);
  if (keep != nullptr) {
    *keep = std::move(whole_state);
    if (*keep) (*keep)->whole = true;
  }
  return whole;
}

DefaultSolution CompiledSolver::solve_in_slot(const ProblemInput& in, const SlotRun& run,
                                              std::optional<KeptState>* keep) const {
  DefaultSolution out;
  SlotLease lease(*this);
  solver::DefaultSolver& S = lease.solver();
  // A multi-threaded LDL backend fans out on this arena; isolation keeps this thread, while it
  // waits, from taking another problem, which could leave it waiting for a free slot while holding
  // one.
  tbb::this_task_arena::isolate([&] {
    // Every value the solve reads is rewritten here: P, A, q, b, the scaling and the KKT values.
    solver::update_problem_values(S, in.P_values, run.q, run.A, run.b);
    const bool warm_loaded = run.warm && load_warm_start(S, run.warm_x, run.warm_z, run.warm_s, run.warm_z_x);
    if (!warm_loaded) S.warm_start_ready = false;
    struct RestoreSettings {
      solver::SolverSettings& settings;
      bool verbose;
      double time_limit;
      ~RestoreSettings() {
        settings.verbose = verbose;
        settings.time_limit = time_limit;
      }
    } restore{S.settings, S.settings.verbose, S.settings.time_limit};
    struct ClearHook {
      solver::DefaultSolver& solver;
      ~ClearHook() { solver.holds_as_given = nullptr; }
    } clear_hook{S};
    S.holds_as_given = run.holds_as_given;
    if (in.quiet) S.settings.verbose = false;
    if (in.time_limit) S.settings.time_limit = *in.time_limit;
    solver::solve_ipm(S);
    if (warm_loaded && !ends_warm_solve(S.solution.status)) {
      // A warm start far from the answer can leave the method stuck where the default start would
      // not: the problem is solved again from the default start, within what is left of the time
      // limit. Its result is that cold solve's (as a decomposed problem solved again whole reports
      // the second solve); only the solve time counts both.
      const double warm_seconds = S.solution.solve_time;
      solver::update_problem_values(S, in.P_values, run.q, run.A, run.b);
      S.warm_start_ready = false;
      S.settings.time_limit = std::fmax(0.0, S.settings.time_limit - warm_seconds);
      solver::solve_ipm(S);
      S.solution.solve_time += warm_seconds;
    }
    out = S.solution;
    if (keep != nullptr && diff::check_solved_for_backward(S)) {
      *keep = KeptState{solver::new_batch_backward_state(S), false, std::nullopt};
    }
  });
  return out;
}

DefaultSolution CompiledSolver::finish_decomposed(const ProblemInput& in, std::span<const double> b,
                                                  const AsGiven& given, DefaultSolution out,
                                                  std::optional<KeptState>* keep,
                                                  std::chrono::steady_clock::time_point timed_start) const {
  // The compact form is the one built here, whatever chordal_decomposition_compact says. A dual is
  // completed only from a usable point; one problem's failed solve must not stop the batch.
  const bool usable = solver::has_usable_point(out.status);
  const bool complete = settings_.chordal_decomposition_complete_dual && usable;
  chordal::ReversedIterate r = chordal::reverse_decomposition(chordal_->chordal_info, out.x, out.s, out.z, out.z_x,
                                                              cones_, /*compact=*/true, complete);
  // The backward pass takes the answer's dual completed, the dual of the problem as given, even
  // when the answer returned leaves the duals outside the cliques at 0.
  std::vector<double> z_completed;
  if (keep != nullptr && *keep && usable && !complete) {
    z_completed = chordal::reverse_decomposition(chordal_->chordal_info, out.x, out.s, out.z, out.z_x, cones_,
                                                 /*compact=*/true, /*complete_dual=*/true)
                      .z;
  }
  out.x = std::move(r.x);
  out.s = std::move(r.s);
  out.z = std::move(r.z);
  if (!usable) return out;
  // The decomposed problem's tests can pass at a point that is no answer of the given problem (its
  // overlap variables may grow large enough to hide a dual residual in the normalisation), so the
  // mapped-back point is judged again on the given problem, its completed dual for membership of the
  // cone too; failing even the reduced tolerances, or held back from Solved by its completed dual
  // alone, the problem is solved again whole (solver::decomposed_verdict).
  // The decomposed problem's own derivative need not be the given problem's (diff/backward.cpp):
  // the backward pass runs on the problem it solved, as given (b read on the rows some clique
  // holds), at the answer mapped back, wherever that answer fixes the problem's dual.
  if (keep != nullptr && *keep) {
    std::vector<double> b_solved(b.begin(), b.end());
    for (std::size_t row = 0; row < b_solved.size(); ++row) {
      if (chordal_->map.outside[row] != 0) b_solved[row] = 0.0;
    }
    std::vector<double> z_given = complete ? out.z : std::move(z_completed);
    (*keep)->as_given = diff::dual_fixed_off_cliques(chordal_->chordal_info, out.s, z_given);
    (*keep)->given = OwnedProblem{given.P_values, given.A_values, {in.q.begin(), in.q.end()}, std::move(b_solved),
                                  out.x, std::move(z_given), out.s, out.z_x};
  }
  const auto claimed = static_cast<solver::SolverStatus>(out.status);
  const solver::SolverStatus by_residuals =
      solver::status_on_given_problem(given.P, in.q, given.A, b, chordal_->chordal_info.init_cones, dir_cones_,
                                      settings_, out.x, out.s, out.z, out.z_x, claimed);
  const solver::SolverStatus earned =
      complete ? solver::status_with_completed_dual(chordal_->chordal_info, out.z, by_residuals, settings_)
               : by_residuals;
  const solver::WholeSolve rule = solver::decomposed_verdict(claimed, by_residuals, earned);
  out.status = static_cast<std::uint32_t>(earned);
  if (rule == solver::WholeSolve::None) return out;
  // Both solves share the problem's time limit, as a single solver's second solve does. solve_whole
  // writes its own backward state; the decomposed one comes back where the decomposed answer stands.
  std::optional<KeptState> decomposed_state;
  if (keep != nullptr) decomposed_state = std::move(*keep);
  DefaultSolution whole =
      solve_whole(in, b, given, std::fmax(0.0, settings_.time_limit - seconds_since(timed_start)), keep);
  if (solver::whole_solve_stands(rule, static_cast<solver::SolverStatus>(whole.status))) return whole;
  if (keep != nullptr) *keep = std::move(decomposed_state);
  return out;
}

Expected<std::vector<DefaultSolution>, SolverError> CompiledSolver::solve(const Lists& qs, const Lists& bs,
                                                                          const WarmStarts& warm) const {
  if (!setup_done_) return solver::bad_input_data("Must call setup() before solve()");
  if (qs.size() != bs.size()) return solver::bad_input_data("qs and bs must have the same length");
  if (bs.size() != batch_size_) return solver::bad_input_data("Batch size must match the size provided to setup()");
  if (auto f = length_fault(qs, n_, "qs", "n")) return solver::bad_input_data(std::move(*f));
  if (auto f = length_fault(bs, m_, "bs", "m")) return solver::bad_input_data(std::move(*f));
  if (auto f = warm_start_fault(warm, bs.size(), n_, m_, total_xn_)) return solver::bad_input_data(std::move(*f));

  const auto start = std::chrono::steady_clock::now();
  std::vector<DefaultSolution> out(bs.size());
  KeptStates kept(enable_grad_ ? bs.size() : 0);
  pool_->for_each_index(bs.size(), [&](std::size_t i) {
    ProblemInput in{.P_values = prepared_P(i), .A_values = prepared_A(i), .q = qs[i], .b = bs[i],
                    .relax_bounds = true};
    if (warm.x != nullptr) {
      in.warm_x = &(*warm.x)[i];
      in.warm_z = &(*warm.z)[i];
      in.warm_s = &(*warm.s)[i];
      if (warm.z_x != nullptr) in.warm_z_x = &(*warm.z_x)[i];
    }
    out[i] = solve_one(in, enable_grad_ ? &kept[i] : nullptr);
  });
  if (enable_grad_) store_kept_states(std::move(kept));
  const double elapsed = seconds_since(start);
  for (DefaultSolution& s : out) {
    s.setup_time = setup_time_;
    s.solve_time = elapsed;
  }
  return out;
}

Expected<std::vector<DefaultSolution>, SolverError> CompiledSolver::solve_batch_parallel(
    std::span<const BatchProblem> problems) const {
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const BatchProblem& p = problems[i];
    const std::string at = "problems[" + decimal(i) + "].";
    auto fault = [&](const char* field, std::size_t got, const char* dim, std::size_t want) {
      return solver::bad_input_data(at + field + " length " + decimal(got) + " != " + dim + " (" + decimal(want) + ")");
    };
    if (p.P_values.size() != nnz_P()) return fault("P_values", p.P_values.size(), "nnz_P", nnz_P());
    if (p.q.size() != n_) return fault("q", p.q.size(), "n", n_);
    if (p.A_values.size() != nnz_A()) return fault("A_values", p.A_values.size(), "nnz_A", nnz_A());
    if (p.b.size() != m_) return fault("b", p.b.size(), "m", m_);
  }
  if (settings_.verbose) {
    if (auto w = write_text(banner(problems.size(), slots_.size(), n_, m_)); !w) {
      return Unexpected(SolverError{solver::IoError{0, w.error().message}});
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<DefaultSolution> out(problems.size());
  KeptStates kept(enable_grad_ ? problems.size() : 0);
  pool_->for_each_index(problems.size(), [&](std::size_t i) {
    const BatchProblem& p = problems[i];
    const std::vector<double> P = scatter_by_map(p.P_values, P_value_map_, P_template_.nzval);
    const std::vector<double> A = scatter_by_map(p.A_values, A_value_map_, A_template_.nzval);
    out[i] = solve_one({.P_values = P, .A_values = A, .q = p.q, .b = p.b, .relax_bounds = true, .quiet = true},
                       enable_grad_ ? &kept[i] : nullptr);
  });
  if (enable_grad_) store_kept_states(std::move(kept));
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration{0});
  const double seconds = std::chrono::duration<double>(elapsed).count();
  for (DefaultSolution& s : out) {
    s.construction_time = seconds;
    s.setup_time = 0.0;
    s.solve_time = seconds;
  }
  if (settings_.verbose) {
    auto w = write_text(summary(out, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    check(w.has_value(), "failed to write the batch summary");
  }
  return out;
}

}  // namespace quorix::batch

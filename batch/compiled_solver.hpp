// batch/compiled_solver.hpp — CompiledSolver: one sparsity pattern of P and A, compiled once, then
// set up, solved, warm-started and differentiated for many problems of that pattern on the solver's
// own worker pool. Values arrive in the caller's CSR order and are carried into the solver's CSC order through
// position maps built at construction.
//
// With chordal decomposition on and a PSD cone whose pattern is sparse (b_sparsity_pattern says
// which rows carry b), the pattern is decomposed once here, in compact form: the slots solve the
// decomposed problem, values, warm starts and upstream gradients are carried into its layout, and
// solutions and gradients come back in the caller's (the PSD duals completed). An answer that fails
// the termination tests on the given problem is solved again whole by an undecomposed twin.
//
// Every problem runs in a solver slot (a DefaultSolver reused across problems). A task rewrites all
// of a slot's problem values and scaling before it solves, so no answer depends on which slot,
// thread or earlier problem it meets: results are bit-identical for any thread count and any order
// of calls, and equal those of a DefaultSolver built with the same settings (presolve off; with it
// on, a nonnegative row whose b is at the infinity bound is relaxed here where the DefaultSolver
// removes it: the same answer, not the same bits).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch/detail/decomposition.hpp"
#include "batch/worker_pool.hpp"
#include "cones/cone_spec.hpp"
#include "core/expected.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/backward_state.hpp"
#include "solver/default_solver.hpp"
#include "solver/errors.hpp"
#include "solver/output_sink.hpp"
#include "solver/settings.hpp"
#include "solver/solution.hpp"

namespace quorix::diff {
struct BackwardLdlCache;
}

namespace quorix::batch {

// A position map entry that points nowhere (an entry of P below the diagonal).
inline constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};

// What the constructor is given; the patterns are in CSR form (row offsets, column indices).
struct CompileArgs {
  std::uint64_t n = 0;
  std::uint64_t m = 0;
  std::vector<std::uint64_t> P_row_offsets;  // n + 1
  std::vector<std::uint64_t> P_col_indices;  // nnz_P; full symmetric or upper triangle
  std::vector<std::uint64_t> A_row_offsets;  // m + 1
  std::vector<std::uint64_t> A_col_indices;  // nnz_A
  std::vector<cones::SupportedConeT> cones;
  std::vector<cones::SupportedXConeT> dir_cones;
  solver::SolverSettings settings;
  std::uint64_t num_threads = 1;  // 0: the pool sizes itself (worker_pool.hpp)
  bool enable_grad = false;
  std::optional<std::vector<bool>> b_sparsity_pattern;  // one flag per row when given
};

// One problem's values in the caller's CSR order (the BatchProblem record).
struct BatchProblem {
  std::vector<double> P_values, q, A_values, b;
};

// Upstream gradients of one problem: of a loss with respect to x (n), s and z (m) and, when the
// solver has direct-x cones, z_x (empty or their total length).
struct UpstreamGradients {
  std::vector<double> dx, ds, dz, dz_x;
};

// Gradients of one problem with respect to its data, in the caller's CSR order of P and A. An
// off-diagonal entry of P given in both triangles is one unknown stored twice: each of the two CSR
// entries receives half of its gradient, so Σ dP_values[k]·ΔP[k] is the directional derivative for a
// symmetric ΔP (the convention of DefaultSolver's backward pass on its stored upper triangle).
struct BatchGradients {
  std::vector<double> dP_values, dq, dA_values, db;
};

// Problems given whole to backward_with_data: flat buffers, problem after problem (P_values,
// A_values in CSR order; q, x of n entries; b, z, s of m; z_x empty or total_xn per problem).
struct GivenProblems {
  std::span<const double> P_values, A_values, q, b, x, z, s, z_x;
};

// Optional warm starts of a set-up solve, one vector per problem (all absent: no warm start).
struct WarmStarts {
  const std::vector<std::vector<double>>* x = nullptr;
  const std::vector<std::vector<double>>* z = nullptr;
  const std::vector<std::vector<double>>* s = nullptr;
  const std::vector<std::vector<double>>* z_x = nullptr;
};

// A copy of `base` (an internal template's values: zeros, but for the decomposition's own
// coefficients) with out[map[k]] = values[k] for every k whose map entry is not kNoPosition: values
// in the caller's CSR order brought into the solver's order. len(values) must equal len(map) and
// every position lie below len(base) (else the call stops).
std::vector<double> scatter_by_map(std::span<const double> values, std::span<const std::uint64_t> map,
                                   std::span<const double> base);

// The first fault of the caller's patterns as a message, or nothing: row offsets of the wrong
// length, not starting at 0, decreasing or not ending at the index count; a column index ≥ n; a
// (row, column) pair given twice; an entry of P below the diagonal whose mirror above it is absent
// (P is read from its upper triangle, so such an entry would be dropped); a b_sparsity_pattern
// longer than m with a true entry at a row ≥ m; num_threads above kMaxPoolThreads.
std::optional<std::string> pattern_error(const CompileArgs& args);

class CompiledSolver {
 public:
  // Compiles the patterns, builds the pool and one slot per pool thread, all sharing the first
  // slot's KKT ordering. Pattern faults (pattern_error), bad cones and bad settings are returned as
  // BadInputData or SettingsError. `sink` receives every text: the batch banner and summary and
  // the slots' solver logs (the process's standard output when null).
  static Expected<std::unique_ptr<CompiledSolver>, solver::SolverError> compile(
      CompileArgs args, std::shared_ptr<solver::TextSink> sink = nullptr);

  CompiledSolver(const CompiledSolver&) = delete;
  CompiledSolver& operator=(const CompiledSolver&) = delete;
  ~CompiledSolver();

  // ---- Read-only facts ----
  std::uint64_t n() const { return n_; }
  std::uint64_t m() const { return m_; }
  std::uint64_t nnz_P() const { return P_col_indices_.size(); }  // both triangles when both were given
  std::uint64_t nnz_A() const { return A_col_indices_.size(); }
  std::uint64_t total_xn() const { return total_xn_; }       // Σ index counts of the direct-x cones
  std::uint64_t internal_n() const { return internal_n_; }   // n of the problem the slots solve
  std::uint64_t internal_m() const { return internal_m_; }   // m of the problem the slots solve
  std::uint64_t pool_threads() const { return pool_->threads(); }
  std::uint64_t slot_count() const { return slots_.size(); }
  std::uint64_t batch_size() const { return batch_size_; }  // the set-up's; num_threads before any
  bool setup_done() const { return setup_done_; }
  bool enable_grad() const { return enable_grad_; }
  double setup_time() const { return setup_time_; }
  const solver::SolverSettings& settings() const { return settings_; }

  // ---- Set-up (exclusive use): values of P and A for the next set-up based solves ----
  // Flat CSR values, problem after problem. Lengths must be B·nnz_P and B·nnz_A ("P_values_flat
  // length must be batch_size * nnz_P", "A_values_flat length must be batch_size * nnz_A").
  Expected<void, solver::SolverError> setup(std::span<const double> P_values, std::span<const double> A_values,
                                            std::uint64_t batch_size);
  // One P and one A for all B problems; lengths nnz_P and nnz_A.
  Expected<void, solver::SolverError> setup_shared(std::span<const double> P_values,
                                                   std::span<const double> A_values, std::uint64_t batch_size);
  // One problem's P and A for every slot; q and b must have lengths n and m. The same as a shared
  // set-up for as many problems as there are slots (the scaling depends on q, so it is computed
  // per solve, never ahead).
  Expected<void, solver::SolverError> precompute_equilibration(std::span<const double> P_values,
                                                               std::span<const double> q,
                                                               std::span<const double> A_values,
                                                               std::span<const double> b);

  // BadInputData when what a call keeps for batch_size problems of this pattern (the set-up's
  // values, a backward pass's upstream and gradient records, or, for a shared set-up, which keeps one
  // P and A for all, what every later solve of that batch keeps: each problem's q, b and solution)
  // exceeds this machine's memory. Checked before anything per problem is allocated, so that a huge
  // count with little or no data per problem fails cleanly instead of exhausting memory, or, for a
  // shared set-up, is accepted only to make every later solve fail.
  enum class BatchStorage { SetUp, Backward, SharedSolve };
  Expected<void, solver::SolverError> check_batch_memory(std::uint64_t batch_size, BatchStorage storage) const;

  // ---- Solves (shared use: several callers may run at once) ----
  // The set-up based solve: problem i takes the set-up's P and A of problem i and qs[i], bs[i]. An
  // infinite b on a zero row, or −∞ on a nonnegative row, gives the infeasible NaN result; +∞ on a
  // nonnegative row drops the row (b := 1, its A entries 0 for this solve only). A problem whose P,
  // q or A holds a NaN or an infinity, or whose b holds a NaN, is refused alone: all NaN, status
  // Unsolved, 0 iterations, no backward state. A decomposed problem whose b is nonzero on a row in no
  // clique (off b_sparsity_pattern) is solved whole by the undecomposed twin. Every length is
  // checked before any solve starts (BadInputData naming the problem and field).
  Expected<std::vector<solver::DefaultSolution>, solver::SolverError> solve(
      const std::vector<std::vector<double>>& qs, const std::vector<std::vector<double>>& bs,
      const WarmStarts& warm = {}) const;

  // Solves problems given whole, with no set-up, under the same rules as solve() for infinite
  // bounds, non-finite data and b off the pattern.
  // Prints the batch banner and summary when verbose; per-problem solves never print.
  Expected<std::vector<solver::DefaultSolution>, solver::SolverError> solve_batch_parallel(
      std::span<const BatchProblem> problems) const;

  // ---- Backward passes (shared use) ----
  // With enable_grad, every batch solve (solve, solve_batch_parallel) replaces the kept states, one
  // per problem; a problem whose solve ended neither Solved nor AlmostSolved keeps none.
  std::uint64_t kept_states() const;

  // Gradients of the last batch solve's problems from their kept states, one upstream record per
  // problem. A backward running beside a solve works on the states it found when it started. A
  // problem without a kept state gets NaN gradients and no slot is touched for it. Every length is
  // checked before any task starts (BadInputData naming the problem and field). A decomposed
  // problem whose answer fixes its dual is differentiated as given, by the undecomposed twin at the
  // answer returned (its dual completed), with db 0 on the rows of entries in no clique, whose b the
  // solve never reads; any other on its cliques, or by the twin when its dz reaches a dual the
  // completion fills.
  // `naming` says how errors name an upstream entry: as the caller gave it, a list of records
  // (upstream_grads[i].dx[j]) or flat buffers, problem after problem (dx_flat[i·n + j]).
  enum class UpstreamNaming { Records, Flat };
  Expected<std::vector<BatchGradients>, solver::SolverError> backward(std::span<const UpstreamGradients> upstream,
                                                                      UpstreamNaming naming = UpstreamNaming::Records) const;

  // Gradients of problems given with their solutions (no solve needed): per problem, a slot takes
  // the values, recomputes the equilibration, μ and (for the smoothed method) the smoothed iterate
  // from the given solution, runs the backward pass, and gets its previous values back. When the
  // pattern is decomposed the given solutions, in the caller's layout, have no decomposed form:
  // the pass runs on an undecomposed CompiledSolver of the same pattern, built on the first call
  // (a construction error is this call's error) and kept. A NaN or an infinity in the given data or
  // solutions is BadInputData naming the buffer and the index, found before any slot is touched;
  // so is a non-finite upstream entry (the upstream records are slices of flat buffers).
  Expected<std::vector<BatchGradients>, solver::SolverError> backward_with_data(
      std::span<const UpstreamGradients> upstream, const GivenProblems& given) const;

  // Whether the calling thread is inside a problem solve of any CompiledSolver (it holds a slot, and
  // the solve's text writes run here). A solve started from there, by a sys.stdout that calls back,
  // could wait for a slot only its own caller frees, so the binding layer refuses it.
  static bool solving_on_this_thread();

  // ---- Helpers shared with the binding layer ----
  // The NaN result of a problem with an infeasible bound: x, z, s, z_x all NaN (lengths n, m, m,
  // total_xn), objectives and residuals NaN, status PrimalInfeasible, 0 iterations.
  solver::DefaultSolution infeasible_nan_solution() const;

 private:
  struct Slot;
  class SlotLease;
  struct ProblemInput;
  // One problem in a slot solver's own order of P and A values (the undecomposed twin's: the CSC
  // order of the given pattern), with an answer to differentiate at.
  struct OwnedProblem {
    std::vector<double> P_values, A_values, q, b, x, z, s, z_x;
  };
  // A problem's backward state; `whole` when the problem was solved by the undecomposed twin (its
  // decomposed answer failed on the given problem), so the state is in the twin's layout. A
  // decomposed solve also keeps the problem it solved as given (b 0 on the rows in no clique) with
  // the answer mapped back and its dual completed, differentiated there (exactly without the twin,
  // smoothed by the twin); `as_given` when that answer fixes the problem's dual
  // (diff::dual_fixed_off_cliques).
  struct KeptState {
    solver::BatchBackwardState state;
    bool whole = false;
    std::optional<OwnedProblem> given;
    bool as_given = false;
  };
  using KeptStates = std::vector<std::optional<KeptState>>;

  CompiledSolver() = default;
  // A slot as construction builds it: a solver over the internal templates in the shared KKT
  // ordering (computed by this build when there is none yet), the analysed derivative factorisation
  // when gradients are enabled with num_threads > 0, and the text sink. Bad data or settings are
  // the solver's errors.
  Expected<Slot, solver::SolverError> try_build_slot() const;
  // The same for a slot that is rebuilt after a stop; the templates were accepted once, so a
  // failure here is a broken invariant and stops the call.
  Slot build_slot() const;
  // Loads one problem into a leased slot and solves it; every value of the slot is rewritten.
  // With `keep`, the slot's backward state is copied into it when the solve succeeded. A decomposed
  // answer is judged again on the given problem; failing there, the problem is solved again whole
  // by the undecomposed twin.
  solver::DefaultSolution solve_one(const ProblemInput& in, std::optional<KeptState>* keep = nullptr) const;
  struct AsGiven;
  struct SlotRun;
  // The given problem solved whole by the undecomposed twin (b as relaxed); with `keep`, its
  // backward state, marked as the twin's.
  solver::DefaultSolution solve_whole(const ProblemInput& in, std::span<const double> b, const AsGiven& given,
                                      std::optional<double> time_limit, std::optional<KeptState>* keep) const;
  // One solve in a leased slot (again from the default start where a warm start ends stuck).
  solver::DefaultSolution solve_in_slot(const ProblemInput& in, const SlotRun& run,
                                        std::optional<KeptState>* keep) const;
  // A decomposed answer mapped back and judged on the problem as given (its backward state kept
  // there); where it fails, solved again whole within what the time limit leaves since
  // `timed_start`.
  solver::DefaultSolution finish_decomposed(const ProblemInput& in, std::span<const double> b, const AsGiven& given,
                                            solver::DefaultSolution out, std::optional<KeptState>* keep,
                                            std::chrono::steady_clock::time_point timed_start) const;
  void store_kept_states(KeptStates states) const;
  std::shared_ptr<const KeptStates> kept_snapshot() const;
  // The first upstream record of the wrong length, or the first non-finite upstream entry, as
  // BadInputData naming it as the caller gave it (`naming`).
  Expected<void, solver::SolverError> check_upstream(std::span<const UpstreamGradients> upstream,
                                                     UpstreamNaming naming) const;
  // The backward pass of the problem loaded in slot solver S, gradients in the caller's CSR order.
  Expected<BatchGradients, solver::SolverError> gradients_in_slot(const solver::DefaultSolver& S,
                                                                  const UpstreamGradients& u,
                                                                  diff::BackwardLdlCache* cache) const;
  BatchGradients nan_gradients() const;
  // The backward pass of a problem answered by the decomposition, as given: the twin's, at the
  // answer mapped back, with db 0 on the rows in no clique.
  std::vector<std::uint64_t> A_given_value_map() const;
  Expected<BatchGradients, solver::SolverError> exact_gradients_as_given(const OwnedProblem& g,
                                                                         const UpstreamGradients& u) const;
  Expected<BatchGradients, solver::SolverError> gradients_as_given(const KeptState& kept,
                                                                     const UpstreamGradients& u) const;
  // The backward pass of one problem given with its answer (P and A in this solver's internal
  // order), in a leased slot whose values are put back afterwards.
  Expected<BatchGradients, solver::SolverError> gradients_from_given(
      std::span<const double> P, std::span<const double> A, std::span<const double> q, std::span<const double> b,
      std::span<const double> x, std::span<const double> z, std::span<const double> s, std::span<const double> z_x,
      const UpstreamGradients& u) const;
  // Times a backward run and prints its lines when verbose ("cached" or "with_data").
  template <class Run>
  Expected<std::vector<BatchGradients>, solver::SolverError> timed_backward(std::size_t count, const char* kind,
                                                                           Run&& run) const;
  // The set-up's internal P and A values of problem i.
  std::span<const double> prepared_P(std::size_t i) const;
  std::span<const double> prepared_A(std::size_t i) const;
  // Records a finished set-up of `batch_size` problems (prepared values in place).
  void finish_setup(bool shared, std::uint64_t batch_size, double seconds);
  // Decomposes the compiled pattern's sparse PSD cones (compact form) and switches the templates,
  // the cone list and the A map to the decomposed problem; nothing when no cone is worth it. Writes
  // the decomposition's lines when verbose (a failed write is an IoError).
  Expected<void, solver::SolverError> decompose(const std::optional<std::vector<bool>>& b_pattern);
  // The undecomposed twin of a decomposed solver, built on first use.
  Expected<const CompiledSolver*, solver::SolverError> undecomposed_twin() const;
  // Applies the infinite-bound rule to b and A (copies); true when the problem is infeasible.
  bool relax_infinite_bounds(std::span<double> b, std::span<double> A_values) const;
  solver::WriteResult write_text(const std::string& text) const;

  // Pattern and maps (fixed after construction).
  std::uint64_t n_ = 0, m_ = 0;
  std::vector<std::uint64_t> P_row_offsets_, P_col_indices_, A_row_offsets_, A_col_indices_;
  // The maps point into the internal values: through the decomposition when there is one (it keeps
  // P's entries first and in place, and moves A's).
  std::vector<std::uint64_t> P_value_map_;       // CSR entry → P value position, kNoPosition below the diagonal
  std::vector<std::uint64_t> P_grad_value_map_;  // with enable_grad: as above, mirrors mapped to their upper entry
  std::vector<double> P_grad_weight_;            // per CSR entry of P: ½ for each half of a mirrored pair, else 1
  std::vector<std::uint64_t> A_value_map_;       // CSR entry → A value position
  linalg::CscMatrix P_template_, A_template_;    // internal patterns, values 0 but the decomposition's own
  std::vector<cones::SupportedConeT> cones_;     // internal cone list (the decomposed one)
  std::vector<cones::SupportedXConeT> dir_cones_;
  solver::SolverSettings settings_;
  // The caller's presolve_enable (settings_ has it off): a finite bound at the infinity bound in a
  // nonnegative row is then dropped per problem, as a DefaultSolver's presolve drops it.
  bool drop_rows_at_infinity_ = true;
  std::uint64_t total_xn_ = 0;
  std::uint64_t internal_n_ = 0, internal_m_ = 0;
  std::optional<detail::Decomposition> chordal_;  // present when the pattern is decomposed
  // Per constraint row (the caller's cone list): 0 zero cone, 1 nonnegative cone, 2 other.
  std::vector<std::uint8_t> row_kind_;
  std::optional<std::vector<std::uint64_t>> kkt_permutation_;
  std::shared_ptr<solver::TextSink> sink_;
  bool enable_grad_ = false;
  std::uint64_t num_threads_ = 0;  // as given to the constructor

  // Prepared values of the current set-up, in internal order: one vector per problem, or a single
  // one shared by every problem (setup_shared, precompute_equilibration).
  std::vector<std::vector<double>> prepared_P_, prepared_A_;
  bool prepared_shared_ = false;
  std::uint64_t batch_size_ = 0;
  bool setup_done_ = false;
  double setup_time_ = 0.0;

  // Backward states of the last batch solve (enable_grad). Replaced whole under the mutex; readers
  // hold the vector they found, so a solve never changes states under a running backward.
  mutable std::mutex kept_mutex_;
  mutable std::shared_ptr<const KeptStates> kept_;

  // The undecomposed twin (backward_with_data of a decomposed solver), with its own slots and pool.
  mutable std::mutex twin_mutex_;
  mutable std::unique_ptr<CompiledSolver> twin_;

  // Slots: leased one per running task, returned after. Declared before the pool, so that the
  // pool (and its threads) ends first.
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::mutex free_mutex_;
  mutable std::condition_variable free_cv_;
  mutable std::vector<std::size_t> free_slots_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace quorix::batch

// activeset/active_set_solver.hpp — the active-set solver object: one sparsity pattern of P and A,
// zero-cone rows then nonnegative rows, and a batch of problems, each with its own kernel workspace,
// results and backward state. Reached only through the flat interface (activeset/flat_interface.hpp).
//
// Failures: std::invalid_argument (construction, and caller-given backward states), std::runtime_error
// (calls in the wrong order, a Schur complement that is not positive definite), std::out_of_range
// (backward_state index), ThreadStartError (activeset/fan_out.hpp), std::bad_alloc. Numerical trouble
// in a solve is never an error: it ends in the problem's status (activeset/status.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "activeset/kernel.hpp"
#include "activeset/result_checks.hpp"

namespace quorix::activeset {

// The cone description of a constructor call. Only the two counts and the emptiness of the lists of
// other cone kinds are read; any other kind is refused.
struct ActiveSetCones {
  std::int64_t num_zero = 0;
  std::int64_t num_nonneg = 0;
  std::int64_t num_exponential = 0;
  std::int64_t reserved[3] = {0, 0, 0};
  std::vector<std::int64_t> second_order, second_order_dims, power, gen_power;
};

// What the backward pass needs of one solved problem: the inverse factor of P (of the problem's own
// P, also when the solve scaled the data), the working set, the row flags and the multipliers. A P
// without a Cholesky factor (singular: solved by proximal steps) leaves the factor all zeros; the
// backward pass then solves with P itself and gives NaN where the working set leaves the solution
// not unique.
struct ActiveSetBackwardState {
  std::vector<double> rinv;       // n(n+1)/2 packed R⁻¹, zeros when rinv_diag holds the factor
  std::vector<double> rinv_diag;  // n: 1/√P_kk, zeros when rinv holds the factor
  std::vector<std::int32_t> ws;   // m: working set, first n_active used, the rest 0
  std::vector<std::int32_t> sense;  // m ConstraintFlag words
  std::vector<double> lam_star;   // m: multiplier of each working-set position (unscaled rows)
  std::int32_t n_active = 0;
  std::uint8_t use_rinv_diag = 0;
  // Empty again (no state), the capacity of every array kept.
  void clear();
};

// Work arrays of one backward thread, sized for (n, m).
struct ActiveSetBackwardScratch {
  std::vector<double> rhs, w, y, w0, A_rows, B, S, Aty, PinvAty, tmp, s_tilde, z_tilde, tmp_rows;
  void resize(std::size_t n, std::size_t m);
};

class ActiveSetSolver {
 public:
  // Patterns are CSR (offsets rows + 1, indices nnz), copied. Throws std::invalid_argument for an
  // unsupported cone, cone counts that do not add up to m, bad sizes or patterns, or a smoothing μ
  // that is not positive.
  ActiveSetSolver(std::uint64_t n, std::uint64_t m, std::uint64_t batch_size, const std::int64_t* P_row_offsets,
                  const std::int64_t* P_col_indices, std::uint64_t nnz_P, const std::int64_t* A_row_offsets,
                  const std::int64_t* A_col_indices, std::uint64_t nnz_A, const ActiveSetCones& cones,
                  const ActiveSetKernelSettings& settings, bool enable_grad, bool verbose);
  ActiveSetSolver(const ActiveSetSolver&) = delete;
  ActiveSetSolver& operator=(const ActiveSetSolver&) = delete;
  ~ActiveSetSolver();

  // P_values: nnz_P values (shared) or batch·nnz_P, in pattern order; A_values likewise. Clears the
  // results of any earlier solve (a backward pass then needs a new solve).
  void setup(const double* P_values, const double* A_values, bool shared);
  // q batch·n, b batch·m.
  void solve(const double* q, const double* b);
  // warm_z, warm_s batch·m: nonnegative rows with s below primal_tol and z above dual_tol start in
  // the working set. warm_x is never read.
  void solve_warm_start(const double* q, const double* b, const double* warm_x, const double* warm_z,
                        const double* warm_s);

  // dx batch·n, dz and ds batch·m; fills dP_values, dq, dA_values, db. Problems whose status is not
  // Solved get NaN gradients: callers mask by status.
  void backward(const double* dx, const double* dz, const double* ds);
  // Everything from the caller (see the flat interface); needs only enable_grad. P_values are read
  // only for a state without a factor (a singular P), whose pass solves with P itself.
  void backward_with_data(const double* dx, const double* dz, const double* ds, const double* P_values,
                          const double* A_values, bool shared, const double* q, const double* b, const double* x,
                          const double* z, const double* s, const double* rinv, const double* rinv_diag,
                          const std::int32_t* use_rinv_diag, const std::int32_t* n_active, const std::int32_t* ws,
                          const std::int32_t* sense, const double* lam_star);
  // The kept state of problem i (empty before a solve reached it); std::out_of_range outside the batch.
  const ActiveSetBackwardState& backward_state(std::int64_t i) const;

  // Results, problem after problem.
  std::vector<double> x, s, z;
  std::vector<std::int32_t> status;
  std::vector<double> obj_val;
  std::vector<std::int32_t> iterations;
  double solve_time = 0.0;
  std::vector<double> dP_values, dq, dA_values, db;

  std::uint64_t n, m, batch_size, nnz_P, nnz_A;
  std::int64_t num_zero, num_nonneg;
  ActiveSetKernelSettings settings;

 private:
  struct Scaling;
  void solve_problem(std::size_t i, const double* P, const double* q, const double* A, const double* b);
  // Problem i's data hold a NaN or an infinity (b: a NaN): its result is all NaN with status
  // Unsolved and 0 iterations, and it has no state to differentiate.
  void refuse_problem(std::size_t i);
  // The tries of a cold solve of problem i, each taken where the one before ended NumericalError.
  void solve_cold(std::size_t i, const double* P, const double* q, const double* A, const double* b);
  void solve_problem_warm(std::size_t i, const double* q, const double* b, const double* warm_z,
                          const double* warm_s);
  void check_batch_fits() const;
  void reset_workspace(ActiveSetWorkspace& w, const double* b) const;
  bool scale_rows(Scaling& sc, const double* A, const double* b) const;
  bool make_scaling(Scaling& sc, const double* P, const double* q, const double* A, const double* b,
                    bool unit_rows, bool unit_curvature) const;
  // One try at problem i (rows at unit size, or as given; the cost brought to P of unit size, or
  // only shrunk to unit size where it is larger); returns the status stored.
  std::int32_t attempt(std::size_t i, const double* P, const double* q, const double* A, const double* b,
                       bool unit_rows, bool unit_curvature);
  std::int32_t attempt_warm(std::size_t i, const double* q, const double* b, const double* warm_z,
                            const double* warm_s, bool unit_rows);
  bool polish(std::size_t i, ActiveSetWorkspace& w, const double* A, const double* b, const double* q);
  int run_kernel(ActiveSetWorkspace& w, const double* P, const double* q, const double* A, const double* b) const;
  std::int32_t finish(std::size_t i, ActiveSetWorkspace& w, int code, const Scaling* sc, const double* A,
                      const double* b, const double* q);
  std::int32_t solve_regularised(std::size_t i, ActiveSetWorkspace& w, const double* Pk, const double* qk,
                                 const double* Ak, const double* bk, const Scaling* sc, const double* A,
                                 const double* b, const double* q);
  bool impossible_bound(const double* b) const;
  bool infeasibility_certified(const ActiveSetWorkspace& w, const ProblemView& view, const double* row_factors) const;
  // Stores problem i's result for the kernel's exit `code` (the data's own A, b, q; row_factors the
  // equilibration's row factors or null) and returns its status.
  std::int32_t store_result(std::size_t i, const ActiveSetWorkspace& w, int code, const double* A, const double* b,
                            const double* q, const double* row_factors);
  void store_backward_state(std::size_t i);
  void clear_backward_states();
  const double* dense_P_of(std::size_t i) const;
  const double* dense_A_of(std::size_t i) const;
  void grow_backward_buffers(std::size_t threads);
  void fold_gradients(std::size_t t, std::size_t i);
  void begin_solve();
  // Text output (activeset/print.cpp), to the process's standard output.
  void print_banner() const;
  void print_solve_start() const;
  void print_summary() const;
  static void print_iteration(std::int32_t iteration, std::int32_t n_active, std::int32_t added,
                              std::int32_t dropped, void* user_data, double fval);

  bool enable_grad_, verbose_, setup_done_ = false, solved_ = false;
  std::vector<std::int64_t> P_row_offsets_, P_col_indices_, A_row_offsets_, A_col_indices_;
  std::vector<double> P_weights_;
  // Dense P and A blocks (one shared, or one per problem). Left uninitialised on growth: the set-up
  // threads clear and fill each block, so the first touch of a large batch is spread over them too.
  std::unique_ptr<double[]> dense_P_, dense_A_;
  std::size_t dense_blocks_ = 0;
  bool shared_ = true;
  std::vector<std::unique_ptr<ActiveSetWorkspace>> workspaces_;
  std::vector<ActiveSetBackwardState> backward_states_;
  std::vector<ActiveSetBackwardScratch> backward_scratch_;
  std::vector<std::vector<double>> thread_dP_, thread_dA_;
};

// ---- Pieces of the backward pass (activeset/backward.cpp), exposed for the solver and its tests ----

// A copy of the workspace's final factor, working set, flags and multipliers, into `st` (whose
// buffers are reused).
void extract_backward_state(const ActiveSetWorkspace& w, std::size_t n, std::size_t m, ActiveSetBackwardState& st);
// The gradient of one problem into dense dP (n × n), dq, dense dA (m × n) and db. Throws
// std::runtime_error when the Schur complement is not positive definite.
// P (n × n dense, the problem's own) is read only when the state holds no factor; NaN gradients when
// P is then null or the saddle-point system of the working set (or of every row, smoothed) is singular.
void backward_problem(const ActiveSetBackwardState& state, ActiveSetBackwardScratch& scratch, const double* P,
                      const double* A,
                      const double* dx, const double* dz, const double* ds, const double* x, const double* z,
                      const double* s, std::size_t n, std::size_t m, std::int64_t num_zero, bool smoothed, double mu,
                      double* dP_dense, double* dq, double* dA_dense, double* db);
// One weight per P pattern entry: 0.5 for an off-diagonal entry whose mirror is stored too, else 1.
std::vector<double> build_symmetric_weights(std::size_t n, const std::int64_t* row_offsets,
                                            const std::int64_t* col_indices);
// out[k] := dense[r][c] for every pattern entry (r, c); with weights, the symmetric sum
// (dense[r][c] + dense[c][r])·weight off the diagonal.
void dense_to_csr(const double* dense, std::size_t rows, std::size_t cols, const std::int64_t* row_offsets,
                  const std::int64_t* col_indices, double* out, const double* weights);
// dst (rows × cols, row-major) := the pattern's values; with mirror also (c, r) for c ≠ r.
void csr_to_dense(double* dst, std::size_t rows, std::size_t cols, const std::int64_t* row_offsets,
                  const std::int64_t* col_indices, const double* values, bool mirror);

}  // namespace quorix::activeset

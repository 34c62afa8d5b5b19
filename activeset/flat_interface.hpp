// activeset/flat_interface.hpp — the active-set solver's plain function interface over an opaque
// handle: create, set up, solve (cold or warm), backward passes, getters that point into the
// solver's arrays, destroy. No exception crosses it: every call returns a code and leaves the text of
// a failure in the calling thread's last error, read with active_set_last_error right after the call.
// The Python class ActiveSetSolver is its only caller.
#pragma once

#include <cstdint>

namespace quorix::activeset {

class ActiveSetSolver;

// Result codes of every call that can fail.
struct ActiveSetResult {
  enum : std::int32_t {
    Ok = 0,            // success; the last error is empty
    BadArgument = 1,   // null pointer, batch index out of range, arguments the solver refuses
    CoreError = 99,    // any other error of the solver (wrong call order, out of memory, ...)
  };
};

// The caller's settings record (defaults from active_set_default_settings).
struct ActiveSetSettings {
  double primal_tol;
  double dual_tol;
  double zero_tol;
  double pivot_tol;
  double progress_tol;
  double fval_bound;
  std::int32_t iter_limit;
  double time_limit;
  std::int32_t cycle_tol;
  std::int32_t diff_method;  // 1 smoothed; any other value exact
  double diff_smoothing_mu;
};

// One problem's solution: pointers into the solver's result arrays, valid until the next solve.
struct ActiveSetSolution {
  const double* x;  // n
  const double* z;  // m
  const double* s;  // m
  std::int32_t status;
  double obj_val;
  std::int32_t iterations;
};

// One problem's gradients, valid until the next backward call.
struct ActiveSetGradients {
  const double* dP_values;  // nnz_P, P pattern order
  const double* dA_values;  // nnz_A, A pattern order
  const double* dq;         // n
  const double* db;         // m
};

// One problem's backward state; null pointers for empty vectors (no solve reached the problem).
struct ActiveSetBackwardStateView {
  const double* rinv;             // n(n+1)/2
  const double* rinv_diag;        // n
  const std::int32_t* ws;         // m
  const std::int32_t* sense;      // m
  const double* lam_star;         // m
  std::int32_t n_active;
  std::int32_t use_rinv_diag;     // 0 or 1
};

extern "C" {
// The calling thread's last error text, or null when it is empty.
const char* active_set_last_error();
// Writes the defaults into *settings and returns it; null in, null out.
ActiveSetSettings* active_set_default_settings(ActiveSetSettings* settings);
// *solver_out := a new solver (null on failure). Patterns CSR: offsets rows + 1, indices nnz.
// settings may be null (defaults).
std::int32_t active_set_create(ActiveSetSolver** solver_out, std::uint64_t n, std::uint64_t m,
                               std::uint64_t batch_size, const std::int64_t* P_row_offsets,
                               const std::int64_t* P_col_indices, std::uint64_t nnz_P,
                               const std::int64_t* A_row_offsets, const std::int64_t* A_col_indices,
                               std::uint64_t nnz_A, std::uint64_t num_zero_cones, std::uint64_t num_nonneg_cones,
                               const ActiveSetSettings* settings, std::int32_t enable_grad, std::int32_t verbose);
std::int32_t active_set_setup(ActiveSetSolver* solver, const double* P_values, const double* A_values,
                              std::int32_t shared);
std::int32_t active_set_solve(ActiveSetSolver* solver, const double* q, const double* b);
std::int32_t active_set_solve_warm_start(ActiveSetSolver* solver, const double* q, const double* b,
                                         const double* warm_x, const double* warm_z, const double* warm_s);
// Upstream gradients in the order x, z, s.
std::int32_t active_set_backward(ActiveSetSolver* solver, const double* dx, const double* dz, const double* ds);
std::int32_t active_set_backward_with_data(ActiveSetSolver* solver, const double* dx, const double* dz,
                                           const double* ds, const double* P_values, const double* A_values,
                                           std::int32_t shared, const double* q, const double* b, const double* x,
                                           const double* z, const double* s, const double* rinv,
                                           const double* rinv_diag, const std::int32_t* use_rinv_diag,
                                           const std::int32_t* n_active, const std::int32_t* ws,
                                           const std::int32_t* sense, const double* lam_star);
// Destroys the solver (null: nothing); always returns null.
ActiveSetSolver* active_set_destroy(ActiveSetSolver* solver);
std::int32_t active_set_get_solution(const ActiveSetSolver* solver, std::int64_t batch_idx, ActiveSetSolution* sol);
std::int32_t active_set_get_solve_time(const ActiveSetSolver* solver, double* time_out);
std::int32_t active_set_get_gradients(const ActiveSetSolver* solver, std::int64_t batch_idx,
                                      ActiveSetGradients* grad);
std::int32_t active_set_get_backward_state(const ActiveSetSolver* solver, std::int64_t batch_idx,
                                           ActiveSetBackwardStateView* state);
}

}  // namespace quorix::activeset

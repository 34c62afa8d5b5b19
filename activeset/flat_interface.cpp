// activeset/flat_interface.cpp — the exception barrier between the active-set solver and its callers:
// codes out, texts into the per-thread last error.
#include "activeset/flat_interface.hpp"

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "activeset/active_set_solver.hpp"

namespace quorix::activeset {

namespace {

// One text per thread, so callers on different threads never see each other's failures; the entry
// points that return a code clear or set it first.
thread_local std::string last_error;

// Copies the text before returning, so a what() string or a temporary, such as the out-of-memory
// text built in active_set_create, may die right after the call.
std::int32_t fail(std::int32_t code, const char* text) {
  last_error = text;
  return code;
}

// Runs `body` with the last error emptied first; a standard error becomes its text and `code`
// (invalid arguments BadArgument, anything else CoreError).
template <class F>
std::int32_t barrier(F&& body) noexcept {
  // Cleared before the body runs, so a call returning Ok leaves no stale text from an earlier
  // failure on this thread.
  last_error.clear();
  try {
    body();
    return ActiveSetResult::Ok;
  } catch (const std::invalid_argument& e) {
    return fail(ActiveSetResult::BadArgument, e.what());
  } catch (const std::exception& e) {
    return fail(ActiveSetResult::CoreError, e.what());
  } catch (...) {
    // Non-standard exceptions stop here too, since anything escaping this noexcept function would
    // terminate the process.
    return fail(ActiveSetResult::CoreError, "unknown error");
  }
}

// The frame of the five operations on a solver: "solver is NULL" for a null handle, else barrier().
template <class F>
std::int32_t on_solver(ActiveSetSolver* solver, F&& body) noexcept {
  // Checked before barrier because the body dereferences the handle.
  if (solver == nullptr) {
    last_error.clear();
    return fail(ActiveSetResult::BadArgument, "solver is NULL");
  }
  return barrier([&] { body(*solver); });
}

bool bad_index(const ActiveSetSolver& s, std::int64_t i) {
  // A negative index fails the first test before the unsigned cast; with batch_size 3, indices 0
  // to 2 pass and -1 or 3 are refused.
  return i < 0 || static_cast<std::uint64_t>(i) >= s.batch_size;
}

template <class T>
const T* data_or_null(const std::vector<T>& v) {
  // Gives null for an empty vector whatever data() returns for it, matching the view's rule that
  // empty state reads as null.
  return v.empty() ? nullptr : v.data();
}

}  // namespace

extern "C" {

// The pointer refers into this thread's string and stays valid until this thread's next call that
// clears or sets it.
const char* active_set_last_error() { return last_error.empty() ? nullptr : last_error.c_str(); }

ActiveSetSettings* active_set_default_settings(ActiveSetSettings* settings) {
  if (settings == nullptr) return nullptr;
  // Defaults come from a default-constructed kernel settings record; diff_method 0 selects the
  // exact method.
  const ActiveSetKernelSettings k;
  *settings = ActiveSetSettings{k.primal_tol, k.dual_tol,   k.zero_tol,  k.pivot_tol,
                                k.progress_tol, k.fval_bound, k.iter_limit, k.time_limit,
                                k.cycle_tol,  0,            k.diff_smoothing_mu};
  return settings;
}

std::int32_t active_set_create(ActiveSetSolver** solver_out, std::uint64_t n, std::uint64_t m,
                               std::uint64_t batch_size, const std::int64_t* P_row_offsets,
                               const std::int64_t* P_col_indices, std::uint64_t nnz_P,
                               const std::int64_t* A_row_offsets, const std::int64_t* A_col_indices,
                               std::uint64_t nnz_A, std::uint64_t num_zero_cones, std::uint64_t num_nonneg_cones,
                               const ActiveSetSettings* settings, std::int32_t enable_grad, std::int32_t verbose) {
  last_error.clear();
  if (solver_out == nullptr) return fail(ActiveSetResult::BadArgument, "solver_out is NULL");
  *solver_out = nullptr;
  // A local try instead of barrier, so an out-of-memory failure can carry a prefixed text;
  // *solver_out was nulled first, so every failure below leaves it null.
  try {
    ActiveSetCones cones;
    cones.num_zero = static_cast<std::int64_t>(num_zero_cones);
    cones.num_nonneg = static_cast<std::int64_t>(num_nonneg_cones);
    ActiveSetKernelSettings k;
    // A null settings pointer leaves every kernel field at its default.
    if (settings != nullptr) {
      k.primal_tol = settings->primal_tol;
      k.dual_tol = settings->dual_tol;
      k.zero_tol = settings->zero_tol;
      k.pivot_tol = settings->pivot_tol;
      k.progress_tol = settings->progress_tol;
      k.fval_bound = settings->fval_bound;
      k.iter_limit = settings->iter_limit;
      k.time_limit = settings->time_limit;
      k.cycle_tol = settings->cycle_tol;
      k.diff_smoothing_mu = settings->diff_smoothing_mu;
      // Only exactly 1 turns smoothing on; 0, 2 or -1 all give the exact method.
      k.smoothed = settings->diff_method == 1 ? 1 : 0;
    }
    *solver_out = std::make_unique<ActiveSetSolver>(n, m, batch_size, P_row_offsets, P_col_indices, nnz_P,
                                                    A_row_offsets, A_col_indices, nnz_A, cones, k, enable_grad != 0,
                                                    verbose != 0)
                      .release();
    // The release ran only after the constructor returned; a throwing constructor never reaches
    // here and leaves nothing to free.
    return ActiveSetResult::Ok;
  } catch (const std::invalid_argument& e) {
    return fail(ActiveSetResult::BadArgument, e.what());
  } catch (const std::bad_alloc& e) {
    // The temporary string lives to the end of this statement, long enough for fail to copy it.
    return fail(ActiveSetResult::CoreError, (std::string("Out of memory: ") + e.what()).c_str());
  } catch (const std::exception& e) {
    return fail(ActiveSetResult::CoreError, e.what());
  }
}

std::int32_t active_set_setup(ActiveSetSolver* solver, const double* P_values, const double* A_values,
                              std::int32_t shared) {
  // Integer flags become bool by != 0, so any nonzero value counts as true.
  return on_solver(solver, [&](ActiveSetSolver& core) { core.setup(P_values, A_values, shared != 0); });
}

std::int32_t active_set_solve(ActiveSetSolver* solver, const double* q, const double* b) {
  return on_solver(solver, [&](ActiveSetSolver& core) { core.solve(q, b); });
}

std::int32_t active_set_solve_warm_start(ActiveSetSolver* solver, const double* q, const double* b,
                                         const double* warm_x, const double* warm_z, const double* warm_s) {
  return on_solver(solver, [&](ActiveSetSolver& core) { core.solve_warm_start(q, b, warm_x, warm_z, warm_s); });
}

std::int32_t active_set_backward(ActiveSetSolver* solver, const double* dx, const double* dz, const double* ds) {
  return on_solver(solver, [&](ActiveSetSolver& core) { core.backward(dx, dz, ds); });
}

std::int32_t active_set_backward_with_data(ActiveSetSolver* solver, const double* dx, const double* dz,
                                           const double* ds, const double* P_values, const double* A_values,
                                           std::int32_t shared, const double* q, const double* b, const double* x,
                                           const double* z, const double* s, const double* rinv,
                                           const double* rinv_diag, const std::int32_t* use_rinv_diag,
                                           const std::int32_t* n_active, const std::int32_t* ws,
                                           const std::int32_t* sense, const double* lam_star) {
  return on_solver(solver, [&](ActiveSetSolver& core) {
    core.backward_with_data(dx, dz, ds, P_values, A_values, shared != 0, q, b, x, z, s, rinv, rinv_diag,
                               use_rinv_diag, n_active, ws, sense, lam_star);
  });
}

ActiveSetSolver* active_set_destroy(ActiveSetSolver* solver) {
  delete solver;
  // Returning null lets a caller write handle = active_set_destroy(handle) and clear its own copy
  // in the same step.
  return nullptr;
}

std::int32_t active_set_get_solution(const ActiveSetSolver* solver, std::int64_t batch_idx, ActiveSetSolution* sol) {
  last_error.clear();
  if (solver == nullptr || sol == nullptr) return fail(ActiveSetResult::BadArgument, "solver or sol is NULL");
  if (bad_index(*solver, batch_idx)) return fail(ActiveSetResult::BadArgument, "batch_idx out of range");
  const auto i = static_cast<std::size_t>(batch_idx);
  // Results are stored flat, problem after problem: with n 3, problem 2's x starts at element 6; z
  // and s use m the same way.
  sol->x = solver->x.data() + i * solver->n;
  sol->z = solver->z.data() + i * solver->m;
  sol->s = solver->s.data() + i * solver->m;
  // Scalars are copied into sol; only x, z and s point into the solver.
  sol->status = solver->status[i];
  sol->obj_val = solver->obj_val[i];
  sol->iterations = solver->iterations[i];
  return ActiveSetResult::Ok;
}

std::int32_t active_set_get_solve_time(const ActiveSetSolver* solver, double* time_out) {
  last_error.clear();
  if (solver == nullptr || time_out == nullptr) return fail(ActiveSetResult::BadArgument, "solver or time_out is NULL");
  *time_out = solver->solve_time;
  return ActiveSetResult::Ok;
}

std::int32_t active_set_get_gradients(const ActiveSetSolver* solver, std::int64_t batch_idx,
                                      ActiveSetGradients* grad) {
  last_error.clear();
  if (solver == nullptr || grad == nullptr) return fail(ActiveSetResult::BadArgument, "solver or grad is NULL");
  if (bad_index(*solver, batch_idx)) return fail(ActiveSetResult::BadArgument, "batch_idx out of range");
  const auto i = static_cast<std::size_t>(batch_idx);
  // Gradient arrays use the same flat layout with strides nnz_P, nnz_A, n and m; with nnz_P 5,
  // problem 1's dP_values begin at element 5.
  grad->dP_values = solver->dP_values.data() + i * solver->nnz_P;
  grad->dA_values = solver->dA_values.data() + i * solver->nnz_A;
  grad->dq = solver->dq.data() + i * solver->n;
  grad->db = solver->db.data() + i * solver->m;
  return ActiveSetResult::Ok;
}

std::int32_t active_set_get_backward_state(const ActiveSetSolver* solver, std::int64_t batch_idx,
                                           ActiveSetBackwardStateView* state) {
  last_error.clear();
  if (solver == nullptr || state == nullptr) return fail(ActiveSetResult::BadArgument, "solver or state is NULL");
  // The index is validated before backward_state is called, so that call only sees 0 to batch_size
  // - 1.
  if (bad_index(*solver, batch_idx)) return fail(ActiveSetResult::BadArgument, "batch_idx out of range");
  const ActiveSetBackwardState& st = solver->backward_state(batch_idx);
  state->rinv = data_or_null(st.rinv);
  state->rinv_diag = data_or_null(st.rinv_diag);
  state->ws = data_or_null(st.ws);
  state->sense = data_or_null(st.sense);
  state->lam_star = data_or_null(st.lam_star);
  state->n_active = st.n_active;
  // Any nonzero flag is reported as exactly 1, as the view promises.
  state->use_rinv_diag = st.use_rinv_diag != 0 ? 1 : 0;
  return ActiveSetResult::Ok;
}

}  // extern "C"

}  // namespace quorix::activeset

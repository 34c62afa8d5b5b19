// python/backward.cpp — DefaultSolver.backward_batch's call into the differentiation subsystem.
#include "diff/backward.hpp"
#include "python/box.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"

namespace quorix::python {

PyObject* backward_pass(solver::DefaultSolver& solver, const std::vector<double>& dx, const std::vector<double>& ds,
                        const std::vector<double>& dz, const std::vector<double>& dz_x) {
  // The solver must pass this readiness check before any gradient work starts; if it fails, the
  // solver's error becomes the matching Python error and nothing is computed.
  if (auto ready = diff::check_solved_for_backward(solver); !ready) return solver_error_to_pyerr(ready.error());
  // The derivative method is the one stored in the solver's own settings, not one passed by the
  // caller.
  auto grads = diff::compute_gradients(solver, dx, ds, dz, dz_x, nullptr, solver.settings.diff_method);
  if (!grads) return solver_error_to_pyerr(grads.error());
  diff::ProblemGradients& g = grads.value();
  // The vectors are moved out of the gradients into the result; for dP and dA only their nonzero
  // value arrays are kept.
  return new_object(PyBackwardResult{std::move(g.dP.nzval), std::move(g.dq), std::move(g.dA.nzval), std::move(g.db)});
}

}  // namespace quorix::python

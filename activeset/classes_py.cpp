// activeset/classes_py.cpp — the active-set solver's classes as the binding layer builds them: type
// objects and documentation; the solver's constructors and methods come from the active-set
// subsystem.
#include "activeset/classes_py.hpp"
#include "python/box.hpp"

namespace quorix::python {

template <>
const ClassDef& class_def<activeset::PyActiveSetSettings>() {
  static const ClassDef def{
      "ActiveSetSettings",
      "(primal_tol=None, dual_tol=None, zero_tol=None, pivot_tol=None, progress_tol=None, fval_bound=None, "
      "iter_limit=None, time_limit=None, cycle_tol=None, diff_method=None, diff_smoothing_mu=None)",
      "Active-set solver settings exposed to Python.",
      nullptr,
      nullptr,
      nullptr,
      {}};
  return def;
}
template <>
const ClassDef& class_def<activeset::PyActiveSetBackwardState>() {
  static const ClassDef def{"ActiveSetBackwardState", nullptr, "", nullptr, nullptr, nullptr, {}};
  return def;
}
template <>
const ClassDef& class_def<activeset::PyActiveSetSolver>() {
  static const ClassDef def{
      "ActiveSetSolver",
      "(n, m, batch_size, P_row_offsets, P_col_indices, nnz_P, A_row_offsets, A_col_indices, nnz_A, "
      "num_zero_cones, num_nonneg_cones, settings=None, enable_grad=False, verbose=False)",
      "Active-set QP solver exposed to Python.\n\nWraps the native dual active-set solver through its flat "
      "function interface.\n\nSupports batched solving, warm starting, and backward differentiation.",
      nullptr,
      nullptr,
      nullptr,
      {}};
  return def;
}

}  // namespace quorix::python

namespace quorix::activeset {

int register_activeset_classes(PyObject* module) {
  return python::register_classes<PyActiveSetSettings, PyActiveSetBackwardState, PyActiveSetSolver>(module);
}

}  // namespace quorix::activeset

// activeset/classes_py.hpp — the active-set solver's Python classes: the value records they hold
// and the entry that registers them. Included by binding files only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "python/box.hpp"

namespace quorix::activeset {

struct PyActiveSetSettings {
  double primal_tol = 0, dual_tol = 0, zero_tol = 0, pivot_tol = 0, progress_tol = 0, fval_bound = 0;
  std::int32_t iter_limit = 0;
  double time_limit = 0, cycle_tol = 0;
  std::int32_t diff_method = 0;
  double diff_smoothing_mu = 0;
};
struct ActiveSetBackwardRecord {
  std::vector<double> rinv, rinv_diag;
  std::vector<std::int32_t> ws, sense;
  std::vector<double> lam_star;
  std::int32_t n_active = 0;
  std::uint8_t use_rinv_diag = 0;
};
struct PyActiveSetBackwardState { std::vector<ActiveSetBackwardRecord> records; };
// Owns the native handle: destroyed exactly once, when the object goes.
struct PyActiveSetSolver {
  void* handle = nullptr;
  void* (*destroy)(void*) = nullptr;  // the active-set interface's destroy; returns null
  std::int32_t n = 0, m = 0, batch_size = 0;
  PyActiveSetSolver() = default;
  PyActiveSetSolver(const PyActiveSetSolver&) = delete;
  PyActiveSetSolver& operator=(const PyActiveSetSolver&) = delete;
  PyActiveSetSolver(PyActiveSetSolver&& o) noexcept
      : handle(std::exchange(o.handle, nullptr)), destroy(o.destroy), n(o.n), m(o.m), batch_size(o.batch_size) {}
  ~PyActiveSetSolver() {
    if (handle != nullptr && destroy != nullptr) handle = destroy(handle);
  }
};

// Adds ActiveSetSettings, ActiveSetBackwardState and ActiveSetSolver to `module` in this order; -1
// with a Python error at the first failure.
int register_activeset_classes(PyObject* module);

}  // namespace quorix::activeset

namespace quorix::python {
template <>
const ClassDef& class_def<activeset::PyActiveSetSettings>();
template <>
const ClassDef& class_def<activeset::PyActiveSetBackwardState>();
template <>
const ClassDef& class_def<activeset::PyActiveSetSolver>();
}  // namespace quorix::python

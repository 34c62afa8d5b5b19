// activeset/classes_py.hpp — the active-set solver's Python classes: the value records they hold
// and the entry that registers them. Included by binding files only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "activeset/flat_interface.hpp"
#include "python/box.hpp"

namespace quorix::activeset {

// ActiveSetSettings: one settings record of the flat interface.
struct PyActiveSetSettings {
  ActiveSetSettings record{};
};

// One problem's backward state as Python keeps it: an independent copy.
struct ActiveSetBackwardRecord {
  std::vector<double> rinv, rinv_diag;
  std::vector<std::int32_t> ws, sense;
  std::vector<double> lam_star;
  std::int32_t n_active = 0;
  bool use_rinv_diag = false;
};
struct PyActiveSetBackwardState {
  std::vector<ActiveSetBackwardRecord> records;  // one per problem, in problem order
};

// The flat interface's solver handle with the sizes it was created with; owns the handle and
// destroys it exactly once, when the record goes.
struct ActiveSetHandle {
  ActiveSetSolver* handle = nullptr;
  std::int64_t n = 0, m = 0, batch_size = 0, nnz_P = 0, nnz_A = 0;
  ActiveSetHandle() = default;
  ActiveSetHandle(const ActiveSetHandle&) = delete;
  ActiveSetHandle& operator=(const ActiveSetHandle&) = delete;
  ActiveSetHandle(ActiveSetHandle&& o) noexcept
      : handle(std::exchange(o.handle, nullptr)), n(o.n), m(o.m), batch_size(o.batch_size), nnz_P(o.nnz_P),
        nnz_A(o.nnz_A) {}
  ~ActiveSetHandle() {
    if (handle != nullptr) handle = active_set_destroy(handle);
  }
};
struct PyActiveSetSolver {
  ActiveSetHandle native;
  std::int64_t n = 0, m = 0, batch_size = 0;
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

// python/classes_batch.cpp — the classes of the batch engine and of the active-set solver as far as
// every class shares them: type objects, documentation, attributes and release of their values.
// The value records (BatchProblem, UpstreamGradients) are complete here; the solver classes
// (CompiledSolver, ActiveSetSettings, ActiveSetSolver) get their constructors and methods from
// their own subsystems.
#include <string>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/fields.hpp"

namespace quorix::python {

namespace {

// On a failed conversion, the argument's name is added to the pending conversion error, so the
// message shows which argument was wrong, for example "q".
bool arg_f64_list(PyObject* obj, const char* name, std::vector<double>& out) {
  if (to_f64_list(obj, out)) return true;
  add_argument_name(name);
  return false;
}

// ---- BatchProblem ----
PyObject* batch_problem_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    // All four names are required here, so every a[i] is non-null after a successful bind.
    if (!bind_arguments("BatchProblem", args, kwargs, {"P_values", "q", "A_values", "b"}, 4, a)) return nullptr;
    PyBatchProblem v;
    // The conversions run in order and stop at the first failure; later fields are never read.
    if (!arg_f64_list(a[0], "P_values", v.P_values) || !arg_f64_list(a[1], "q", v.q) ||
        !arg_f64_list(a[2], "A_values", v.A_values) || !arg_f64_list(a[3], "b", v.b)) {
      return nullptr;
    }
    // The object is allocated with the type that was called, not looked up through class_def.
    return new_object_of_type(type, std::move(v));
  });
}

PyObject* batch_problem_from_matrices(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    // This is a static method, so the first parameter has no object; all four arguments are
    // required.
    if (!bind_arguments("from_matrices", args, kwargs, {"P", "q", "A", "b"}, 4, a)) return nullptr;
    PyBatchProblem v;
    // q and b are plain float sequences; P and A are handled by the loop below.
    if (!arg_f64_list(a[1], "q", v.q) || !arg_f64_list(a[3], "b", v.b)) return nullptr;
    // Only each matrix's `data` attribute is read, as its stored values. Indices, offsets and
    // shape are ignored, so any object with a float-sequence `data` is accepted.
    for (auto [matrix, out] : {std::pair{a[0], &v.P_values}, std::pair{a[2], &v.A_values}}) {
      PyRef data = PyRef::steal(PyObject_GetAttrString(matrix, "data"));
      // A missing `data` attribute leaves the attribute lookup's error pending. Unlike q and b, a
      // failure here is not tagged with the argument's name.
      if (!data || !to_f64_list(data.get(), *out)) return nullptr;
    }
    // A static method receives no type, so the object is built with BatchProblem's own type.
    return new_object(std::move(v));
  });
}

PyObject* batch_problem_repr(PyObject* self) {
  return repr_with<PyBatchProblem>(self, [](const PyBatchProblem& p) {
    // The sizes are read from the vector lengths. For example, q of length 3, b of length 2, 4 P
    // values and 5 A values give "BatchProblem(n=3, m=2, nnz_P=4, nnz_A=5)".
    return "BatchProblem(n=" + std::to_string(p.q.size()) + ", m=" + std::to_string(p.b.size()) +
           ", nnz_P=" + std::to_string(p.P_values.size()) + ", nnz_A=" + std::to_string(p.A_values.size()) + ")";
  });
}

using BP = PyBatchProblem;
// Each field is writable from Python through attr_rw, so a user can swap the values after
// construction.
PyGetSetDef batch_problem_getset[] = {
    attr_rw<BP, &BP::P_values>("P_values", "Values for P matrix (CSR order, must match pattern structure)"),
    attr_rw<BP, &BP::q>("q", "Objective vector q"),
    attr_rw<BP, &BP::A_values>("A_values", "Values for A matrix (CSR order, must match pattern structure)"),
    attr_rw<BP, &BP::b>("b", "Constraint vector b"),
    kGetSetEnd,
};
// The three-argument function is cast through a plain function pointer to fit PyCFunction.
// METH_KEYWORDS makes Python pass the kwargs, and METH_STATIC makes the first argument null
// instead of an instance.
PyMethodDef batch_problem_methods[] = {
    {"from_matrices", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&batch_problem_from_matrices)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_matrices(P, q, A, b)\n--\n\nCreate from scipy sparse matrices (extracts only values)"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- UpstreamGradients ----
PyObject* upstream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    // Only the first three names are required, so a[3] is null when dz_x is not given.
    if (!bind_arguments("UpstreamGradients", args, kwargs, {"dx", "ds", "dz", "dz_x"}, 3, a)) return nullptr;
    PyUpstreamGradients v;
    if (!arg_f64_list(a[0], "dx", v.dx) || !arg_f64_list(a[1], "ds", v.ds) || !arg_f64_list(a[2], "dz", v.dz)) {
      return nullptr;
    }
    // An absent dz_x or None leaves dz_x empty, which its attribute doc describes as the case with
    // no direct-x cones.
    if (a[3] != nullptr && a[3] != Py_None && !arg_f64_list(a[3], "dz_x", v.dz_x)) return nullptr;
    return new_object_of_type(type, std::move(v));
  });
}
PyObject* upstream_repr(PyObject* self) {
  return repr_with<PyUpstreamGradients>(self, [](const PyUpstreamGradients& g) {
    // n is the length of dx and m the length of ds; for example, dx of 4 and ds of 6 give
    // "UpstreamGradients(n=4, m=6)".
    return "UpstreamGradients(n=" + std::to_string(g.dx.size()) + ", m=" + std::to_string(g.ds.size()) + ")";
  });
}
using UG = PyUpstreamGradients;
PyGetSetDef upstream_getset[] = {
    attr_rw<UG, &UG::dx>("dx", "Gradient w.r.t. primal variables x (dL/dx)"),
    attr_rw<UG, &UG::ds>("ds", "Gradient w.r.t. slack variables s (dL/ds)"),
    attr_rw<UG, &UG::dz>("dz", "Gradient w.r.t. dual variables z (dL/dz)"),
    attr_rw<UG, &UG::dz_x>("dz_x",
                           "Gradient w.r.t. direct-x cone duals z_x (dL/dz_x). Empty if the\nsolver has no direct-x "
                           "cones; otherwise must match the flat\n`Solution.z_x` length (sum of cone dimensions, in "
                           "spec order)."),
    kGetSetEnd,
};

// ---- ComputedGradients ----
PyObject* computed_repr(PyObject* self) {
  return repr_with<PyComputedGradients>(self, [](const PyComputedGradients& g) {
    // As with BatchProblem, n and m come from dq and db, and the nnz counts come from the two
    // value arrays.
    return "ComputedGradients(n=" + std::to_string(g.dq.size()) + ", m=" + std::to_string(g.db.size()) +
           ", nnz_P=" + std::to_string(g.dP_values.size()) + ", nnz_A=" + std::to_string(g.dA_values.size()) + ")";
  });
}
using CG = PyComputedGradients;
// These attributes use attr rather than attr_rw, unlike the input records above.
PyGetSetDef computed_getset[] = {
    attr<CG, &CG::dP_values>("dP_values", "Gradient values w.r.t. P matrix (CSR order, matches P sparsity pattern)"),
    attr<CG, &CG::dq>("dq", "Gradient w.r.t. q vector"),
    attr<CG, &CG::dA_values>("dA_values", "Gradient values w.r.t. A matrix (CSR order, matches A sparsity pattern)"),
    attr<CG, &CG::db>("db", "Gradient w.r.t. b vector"),
    kGetSetEnd,
};

// ---- Flat batch results ----
using SF = PyBatchedSolutionFlat;
// Most of these fields have no doc; only z_x explains its flat layout, batch_size * total_xn
// entries, empty for slack-only problems.
PyGetSetDef solution_flat_getset[] = {
    attr<SF, &SF::x>("x"),
    attr<SF, &SF::s>("s"),
    attr<SF, &SF::z>("z"),
    attr<SF, &SF::z_x>("z_x", "Direct-x cone duals, flat (length = `batch_size * total_xn`).\nEmpty for slack-only problems."),
    attr<SF, &SF::status>("status"),
    attr<SF, &SF::obj_val>("obj_val"),
    attr<SF, &SF::obj_val_dual>("obj_val_dual"),
    attr<SF, &SF::iterations>("iterations"),
    attr<SF, &SF::construction_time>("construction_time"),
    attr<SF, &SF::setup_time>("setup_time"),
    attr<SF, &SF::solve_time>("solve_time"),
    kGetSetEnd,
};
using GF = PyBatchedGradientsFlat;
PyGetSetDef gradients_flat_getset[] = {
    attr<GF, &GF::dP_values>("dP_values"),
    attr<GF, &GF::dq>("dq"),
    attr<GF, &GF::dA_values>("dA_values"),
    attr<GF, &GF::db>("db"),
    kGetSetEnd,
};

}  // namespace

// Each ClassDef is a function-local static built on first call and kept for the process. The type
// object points into its getset and method tables, so they must outlive it.
template <>
const ClassDef& class_def<PyBatchProblem>() {
  static const ClassDef def{"BatchProblem", "(P_values, q, A_values, b)",
                            "A single problem in a batch - stores only values, not structure", &batch_problem_new,
                            batch_problem_getset, batch_problem_methods,
                            {{Py_tp_repr, reinterpret_cast<void*>(&batch_problem_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyUpstreamGradients>() {
  static const ClassDef def{"UpstreamGradients", "(dx, ds, dz, dz_x=None)", "", &upstream_new, upstream_getset,
                            nullptr, {{Py_tp_repr, reinterpret_cast<void*>(&upstream_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyComputedGradients>() {
  // With a null constructor and no signature, calling ComputedGradients from Python raises "No
  // constructor defined for ComputedGradients"; its objects have to be made by native code.
  static const ClassDef def{"ComputedGradients", nullptr, "", nullptr, computed_getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&computed_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyCompiledSolver>() {
  // This definition gives only the name, signature and doc; its constructor, attribute and method
  // tables are left null.
  static const ClassDef def{
      "CompiledSolver",
      "(n, m, P_row_offsets, P_col_indices, A_row_offsets, A_col_indices, cones, settings=None, num_threads=None, "
      "enable_grad=False, dir_cones=None, b_sparsity_pattern=None)",
      "Parallel batch solver using two-step API pattern.\n\nConstructor takes CSR structure (row_offsets, "
      "col_indices), solve() takes values.\nAll values (input and output) are in CSR order.",
      nullptr,
      nullptr,
      nullptr,
      {}};
  return def;
}
template <>
const ClassDef& class_def<PyBatchedSolutionFlat>() {
  // Neither flat result class has a constructor, so calling either one raises the no-constructor
  // TypeError.
  static const ClassDef def{"BatchedSolutionFlat", nullptr, "Batched solution with flat arrays.", nullptr,
                            solution_flat_getset, nullptr, {}};
  return def;
}
template <>
const ClassDef& class_def<PyBatchedGradientsFlat>() {
  static const ClassDef def{"BatchedGradientsFlat", nullptr, "Batched gradients with flat arrays.", nullptr,
                            gradients_flat_getset, nullptr, {}};
  return def;
}
template <>
const ClassDef& class_def<PyActiveSetSettings>() {
  // The signature lists every setting as optional, with None as the default.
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
const ClassDef& class_def<PyActiveSetBackwardState>() {
  // With no signature and an empty doc, build_class_type adds no tp_doc slot for this class.
  static const ClassDef def{"ActiveSetBackwardState", nullptr, "", nullptr, nullptr, nullptr, {}};
  return def;
}
template <>
const ClassDef& class_def<PyActiveSetSolver>() {
  // As with CompiledSolver, only the name, signature and doc are set in this definition.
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

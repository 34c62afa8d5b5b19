// batch/classes_py.cpp — the batch engine's classes as the binding layer builds them: type objects,
// documentation, attributes and reprs. The value records (BatchProblem, UpstreamGradients) are
// complete here; CompiledSolver's constructor and methods are in compiled_solver_py.cpp.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch/classes_py.hpp"
#include "python/args.hpp"
#include "python/box.hpp"
#include "python/classes.hpp"
#include "python/fields.hpp"

namespace quorix::python {

using batch::PyBatchedGradientsFlat;
using batch::PyBatchedSolutionFlat;
using batch::PyBatchProblem;
using batch::PyCompiledSolver;
using batch::PyComputedGradients;
using batch::PyUpstreamGradients;

namespace {

bool arg_f64_list(PyObject* obj, const char* name, std::vector<double>& out) {
  if (to_f64_list(obj, out)) return true;
  add_argument_name(name);
  return false;
}

// ---- BatchProblem ----
PyObject* batch_problem_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    // The 4 after the names makes all four arguments required; UpstreamGradients passes 3 so that
    // its fourth slot can stay null when omitted.
    if (!bind_arguments("BatchProblem", args, kwargs, {"P_values", "q", "A_values", "b"}, 4, a)) return nullptr;
    PyBatchProblem v;
    // The conversions short-circuit in the order P_values, q, A_values, b, so only the first
    // argument that fails to convert is named and the rest are never read.
    if (!arg_f64_list(a[0], "P_values", v.P_values) || !arg_f64_list(a[1], "q", v.q) ||
        !arg_f64_list(a[2], "A_values", v.A_values) || !arg_f64_list(a[3], "b", v.b)) {
      return nullptr;
    }
    // Building from the `type` that tp_new receives means a Python subclass of BatchProblem gets
    // an instance of the subclass.
    return new_object_of_type(type, std::move(v));
  });
}

// A static method gets no class or instance, so the first parameter is ignored.
PyObject* batch_problem_from_matrices(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_arguments("from_matrices", args, kwargs, {"P", "q", "A", "b"}, 4, a)) return nullptr;
    PyBatchProblem v;
    // q and b are converted before any matrix attribute is read, so a bad vector is reported
    // before P or A is touched.
    if (!arg_f64_list(a[1], "q", v.q) || !arg_f64_list(a[3], "b", v.b)) return nullptr;
    // Each pair binds a matrix argument to the member that receives its values, so P and A share
    // one extraction path.
    for (auto [matrix, out] : {std::pair{a[0], &v.P_values}, std::pair{a[2], &v.A_values}}) {
      // Only the object's `data` attribute is read; its indices and shape are not compared with
      // anything here, so values are taken in whatever order the object stores them.
      PyRef data = PyRef::steal(PyObject_GetAttrString(matrix, "data"));
      // A missing `data` attribute makes PyObject_GetAttrString return null with Python's
      // AttributeError set, and this returns nullptr with it.
      if (!data || !to_f64_list(data.get(), *out)) return nullptr;
    }
    // The object comes from new_object rather than a passed type, so from_matrices called on a
    // subclass still yields a plain BatchProblem.
    return new_object(std::move(v));
  });
}

PyObject* batch_problem_repr(PyObject* self) {
  // The sizes are the stored list lengths, with no check against any pattern; for example, q of
  // length 3, b of 2, 5 P values and 4 A values print as BatchProblem(n=3, m=2, nnz_P=5, nnz_A=4).
  return repr_with<PyBatchProblem>(self, [](const PyBatchProblem& p) {
    return "BatchProblem(n=" + std::to_string(p.q.size()) + ", m=" + std::to_string(p.b.size()) +
           ", nnz_P=" + std::to_string(p.P_values.size()) + ", nnz_A=" + std::to_string(p.A_values.size()) + ")";
  });
}

using BP = PyBatchProblem;
// Each Field pairs an attribute name and member pointer with its docstring; attribute_table turns
// this tuple into read-write getters and setters.
constexpr auto batch_problem_fields = std::tuple{
    Field{"P_values", &BP::P_values, "Values for P matrix (CSR order, must match pattern structure)"},
    Field{"q", &BP::q, "Objective vector q"},
    Field{"A_values", &BP::A_values, "Values for A matrix (CSR order, must match pattern structure)"},
    Field{"b", &BP::b, "Constraint vector b"},
};
// The double cast passes the three-argument function through void(*)() to PyCFunction's type;
// METH_KEYWORDS makes CPython call it with the kwargs dict, and the text before "\n--\n\n" becomes
// the method's signature for introspection.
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
    if (!bind_arguments("UpstreamGradients", args, kwargs, {"dx", "ds", "dz", "dz_x"}, 3, a)) return nullptr;
    PyUpstreamGradients v;
    if (!arg_f64_list(a[0], "dx", v.dx) || !arg_f64_list(a[1], "ds", v.ds) || !arg_f64_list(a[2], "dz", v.dz)) {
      return nullptr;
    }
    // Omitting dz_x or passing None leaves v.dz_x empty, the value expected when the solver has no
    // direct-x cones.
    if (a[3] != nullptr && a[3] != Py_None && !arg_f64_list(a[3], "dz_x", v.dz_x)) return nullptr;
    return new_object_of_type(type, std::move(v));
  });
}
PyObject* upstream_repr(PyObject* self) {
  // n and m are read from dx and ds alone; dz and dz_x lengths are not shown.
  return repr_with<PyUpstreamGradients>(self, [](const PyUpstreamGradients& g) {
    return "UpstreamGradients(n=" + std::to_string(g.dx.size()) + ", m=" + std::to_string(g.ds.size()) + ")";
  });
}
using UG = PyUpstreamGradients;
constexpr auto upstream_fields = std::tuple{
    Field{"dx", &UG::dx, "Gradient w.r.t. primal variables x (dL/dx)"},
    Field{"ds", &UG::ds, "Gradient w.r.t. slack variables s (dL/ds)"},
    Field{"dz", &UG::dz, "Gradient w.r.t. dual variables z (dL/dz)"},
    Field{"dz_x", &UG::dz_x,
          "Gradient w.r.t. direct-x cone duals z_x (dL/dz_x). Empty if the\nsolver has no direct-x cones; otherwise "
          "must match the flat\n`Solution.z_x` length (sum of cone dimensions, in spec order)."},
};

// ---- ComputedGradients ----
PyObject* computed_repr(PyObject* self) {
  return repr_with<PyComputedGradients>(self, [](const PyComputedGradients& g) {
    return "ComputedGradients(n=" + std::to_string(g.dq.size()) + ", m=" + std::to_string(g.db.size()) +
           ", nnz_P=" + std::to_string(g.dP_values.size()) + ", nnz_A=" + std::to_string(g.dA_values.size()) + ")";
  });
}
// gradient_fields builds the four gradient fields from these docstrings; the flat version at 136
// uses it with none.
constexpr auto computed_fields = gradient_fields<PyComputedGradients>(
    {"Gradient values w.r.t. P matrix (CSR order, matches P sparsity pattern)", "Gradient w.r.t. q vector",
     "Gradient values w.r.t. A matrix (CSR order, matches A sparsity pattern)", "Gradient w.r.t. b vector"});

// ---- Flat batch results ----
using SF = PyBatchedSolutionFlat;
// Only z_x carries a docstring; every field is exposed read-only by the table built below.
constexpr auto solution_flat_fields = std::tuple{
    Field{"x", &SF::x},
    Field{"s", &SF::s},
    Field{"z", &SF::z},
    Field{"z_x", &SF::z_x, "Direct-x cone duals, flat (length = `batch_size * total_xn`).\nEmpty for slack-only problems."},
    Field{"status", &SF::status},
    Field{"obj_val", &SF::obj_val},
    Field{"obj_val_dual", &SF::obj_val_dual},
    Field{"iterations", &SF::iterations},
    Field{"construction_time", &SF::construction_time},
    Field{"setup_time", &SF::setup_time},
    Field{"solve_time", &SF::solve_time},
};
constexpr auto gradients_flat_fields = gradient_fields<PyBatchedGradientsFlat>();

}  // namespace

// The getset vector is a function-local static built on first call and kept for the program's
// lifetime, so the pointer stored in def by getset.data() stays valid for as long as the type
// exists.
template <>
const ClassDef& class_def<batch::PyBatchProblem>() {
  static std::vector<PyGetSetDef> getset = attribute_table<PyBatchProblem, Access::ReadWrite>(batch_problem_fields);
  static const ClassDef def{"BatchProblem", "(P_values, q, A_values, b)",
                            "A single problem in a batch - stores only values, not structure", &batch_problem_new,
                            getset.data(), batch_problem_methods,
                            {{Py_tp_repr, reinterpret_cast<void*>(&batch_problem_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<batch::PyUpstreamGradients>() {
  static std::vector<PyGetSetDef> getset = attribute_table<PyUpstreamGradients, Access::ReadWrite>(upstream_fields);
  static const ClassDef def{"UpstreamGradients", "(dx, ds, dz, dz_x=None)", "", &upstream_new, getset.data(),
                            nullptr, {{Py_tp_repr, reinterpret_cast<void*>(&upstream_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<batch::PyComputedGradients>() {
  static std::vector<PyGetSetDef> getset = attribute_table<PyComputedGradients, Access::ReadOnly>(computed_fields);
  // No signature and no new function are passed for the gradient and flat result classes, unlike
  // the two records above.
  static const ClassDef def{"ComputedGradients", nullptr, "", nullptr, getset.data(), nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&computed_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<batch::PyBatchedSolutionFlat>() {
  static std::vector<PyGetSetDef> getset =
      attribute_table<PyBatchedSolutionFlat, Access::ReadOnly>(solution_flat_fields);
  // The empty slot list leaves this class without a custom repr.
  static const ClassDef def{"BatchedSolutionFlat", nullptr, "Batched solution with flat arrays.", nullptr,
                            getset.data(), nullptr, {}};
  return def;
}
template <>
const ClassDef& class_def<batch::PyBatchedGradientsFlat>() {
  static std::vector<PyGetSetDef> getset =
      attribute_table<PyBatchedGradientsFlat, Access::ReadOnly>(gradients_flat_fields);
  static const ClassDef def{"BatchedGradientsFlat", nullptr, "Batched gradients with flat arrays.", nullptr,
                            getset.data(), nullptr, {}};
  return def;
}
}  // namespace quorix::python

namespace quorix::batch {

int register_batch_classes(PyObject* module) {
  // CompiledSolver's class_def is only declared here; its definition is among the binding files
  // that build that class.
  return python::register_classes<PyBatchProblem, PyUpstreamGradients, PyComputedGradients, PyCompiledSolver,
                                  PyBatchedSolutionFlat, PyBatchedGradientsFlat>(module);
}

}  // namespace quorix::batch

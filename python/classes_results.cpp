// python/classes_results.cpp — the read-only result classes: DefaultSolution, DefaultInfo,
// LinearSolverInfo and BackwardResult. Each object is a snapshot copied out of a solver; DefaultInfo
// and LinearSolverInfo hold the solver's own records and show the fields of their lists
// (solver/info.hpp).
#include <string>
#include <tuple>
#include <vector>

#include "python/classes.hpp"
#include "python/fields.hpp"
#include "solver/errors.hpp"
#include "solver/info.hpp"

namespace quorix::python {

// Takes the solution by value and moves it into the new object; solve and get_solution in
// DefaultSolver both return through here.
PyObject* new_default_solution_object(solver::DefaultSolution solution) { return new_object(std::move(solution)); }

// Wraps a copy of the linear-solver record in its Python class.
PyObject* to_py(const linalg::LinearSolverInfo& v) { return new_object(PyLinearSolverInfo(v)); }

namespace {

// Doc text for the z_x attribute, passed to its Field below.
constexpr const char* kDocZx =
    "Direct-x cone duals (length = sum of `Cones.dir_cones` dimensions).\nEmpty when the solver has no direct-x cones.";

// Vectors abbreviated; z_x is not shown.
PyObject* solution_repr(PyObject* self) {
  // Fields appear in the order they are added, under the record name PyDefaultSolution; status is
  // shown by its name from solver_status_name.
  return record_repr<PyDefaultSolution>(self, "PyDefaultSolution", [](RecordText& t, const PyDefaultSolution& s) {
    t.field("x", solver::fmt_vector_abbreviated(s.x))
        .field("s", solver::fmt_vector_abbreviated(s.s))
        .field("z", solver::fmt_vector_abbreviated(s.z))
        .field("status", solver::solver_status_name(s.status))
        .field("obj_val", s.obj_val)
        .field("obj_val_dual", s.obj_val_dual)
        .field("construction_time", s.construction_time)
        .field("setup_time", s.setup_time)
        .field("solve_time", s.solve_time)
        .field("iterations", s.iterations)
        .field("r_prim", s.r_prim)
        .field("r_dual", s.r_dual);
  });
}

PyObject* info_repr(PyObject* self) {
  return record_repr<PyDefaultInfo>(self, "PyDefaultInfo", [](RecordText& t, const PyDefaultInfo& i) {
    // Lists the same field tuple that builds the attribute table, so the text and the attributes
    // stay in step.
    t.fields(i, solver::default_info_fields);
  });
}

PyObject* linsolver_repr(PyObject* self) {
  return record_repr<PyLinearSolverInfo>(self, "LinearSolverInfo", [](RecordText& t, const PyLinearSolverInfo& l) {
    t.fields(l, solver::linear_solver_info_fields);
  });
}

PyObject* backward_repr(PyObject* self) {
  return repr_with<PyBackwardResult>(self, [](const PyBackwardResult& r) {
    // Shows only the length of each gradient vector: a dq with three values prints dq=[3].
    return "BackwardResult(dP_values=[" + std::to_string(r.dP_values.size()) + "], dq=[" +
           std::to_string(r.dq.size()) + "], dA_values=[" + std::to_string(r.dA_values.size()) + "], db=[" +
           std::to_string(r.db.size()) + "])";
  });
}

using Sol = PyDefaultSolution;
// Each Field pairs an attribute name with a member pointer, followed by an optional doc; status
// also passes solver::kStatusCode. The order here is the attribute order.
constexpr auto solution_fields = std::tuple{
    Field{"x", &Sol::x},
    Field{"s", &Sol::s},
    Field{"z", &Sol::z},
    Field{"z_x", &Sol::z_x, kDocZx},
    Field{"status", &Sol::status, nullptr, solver::kStatusCode},
    Field{"obj_val", &Sol::obj_val},
    Field{"obj_val_dual", &Sol::obj_val_dual},
    Field{"construction_time", &Sol::construction_time, solver::kDocConstructionTime},
    Field{"setup_time", &Sol::setup_time, solver::kDocSetupTime},
    Field{"solve_time", &Sol::solve_time, solver::kDocSolveTime},
    Field{"iterations", &Sol::iterations},
    Field{"r_prim", &Sol::r_prim},
    Field{"r_dual", &Sol::r_dual},
};

constexpr auto backward_fields = gradient_fields<PyBackwardResult>();

}  // namespace

template <>
const ClassDef& class_def<PyDefaultSolution>() {
  // The class keeps this static vector's data(); the vector is filled once and never resized, so
  // the pointer stays valid.
  static std::vector<PyGetSetDef> getset = attribute_table<PyDefaultSolution, Access::ReadOnly>(solution_fields);
  // No constructor function and no argument text are given; these objects are made by new_object
  // calls such as the two above.
  static const ClassDef def{"DefaultSolution", nullptr, "", nullptr, getset.data(), nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&solution_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyBackwardResult>() {
  static std::vector<PyGetSetDef> getset = attribute_table<PyBackwardResult, Access::ReadOnly>(backward_fields);
  // Same pattern as DefaultSolution, with the field tuple built by gradient_fields.
  static const ClassDef def{"BackwardResult", nullptr, "", nullptr, getset.data(), nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&backward_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyDefaultInfo>() {
  static std::vector<PyGetSetDef> getset =
      attribute_table<PyDefaultInfo, Access::ReadOnly>(solver::default_info_fields);
  static const ClassDef def{"DefaultInfo", nullptr, "", nullptr, getset.data(), nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&info_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyLinearSolverInfo>() {
  static std::vector<PyGetSetDef> getset =
      attribute_table<PyLinearSolverInfo, Access::ReadOnly>(solver::linear_solver_info_fields);
  static const ClassDef def{"LinearSolverInfo", nullptr, "", nullptr, getset.data(), nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&linsolver_repr)}}};
  return def;
}

}  // namespace quorix::python

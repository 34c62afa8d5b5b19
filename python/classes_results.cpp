// python/classes_results.cpp — the read-only result classes: DefaultSolution, DefaultInfo,
// LinearSolverInfo and BackwardResult. Each object is a snapshot copied out of a solver.
#include <string>

#include "python/classes.hpp"
#include "python/fields.hpp"
#include "solver/errors.hpp"
#include "solver/info.hpp"

namespace quorix::python {

PyDefaultInfo py_info_from(const solver::DefaultInfo& i) {
  PyDefaultInfo p;
  p.mu = i.mu;
  p.sigma = i.sigma;
  p.step_length = i.step_length;
  p.iterations = i.iterations;
  p.cost_primal = i.cost_primal;
  p.cost_dual = i.cost_dual;
  p.res_primal = i.res_primal;
  p.res_dual = i.res_dual;
  p.res_primal_inf = i.res_primal_inf;
  p.res_dual_inf = i.res_dual_inf;
  p.gap_abs = i.gap_abs;
  p.gap_rel = i.gap_rel;
  p.ktratio = i.ktratio;
  p.construction_time = i.construction_time;
  p.setup_time = i.setup_time;
  p.solve_time = i.solve_time;
  p.status = i.status;
  p.linsolver = i.linsolver;
  return p;
}

PyObject* new_default_solution_object(solver::DefaultSolution solution) { return new_object(std::move(solution)); }

namespace {

constexpr const char* kDocConstruction = "Time spent constructing solver structure (seconds)";
constexpr const char* kDocSetup = "Time spent setting matrix values (seconds)";
constexpr const char* kDocSolve = "Time spent in IPM iterations (seconds)";
constexpr const char* kDocZx =
    "Direct-x cone duals (length = sum of `Cones.dir_cones` dimensions).\nEmpty when the solver has no direct-x cones.";

template <class T>
PyObject* get_status(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<T>::acquire(self);
    if (!view) return nullptr;
    return new_solver_status_object(view->status);
  });
}

PyObject* get_linsolver(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultInfo>::acquire(self);
    if (!view) return nullptr;
    return new_object(PyLinearSolverInfo(view->linsolver));
  });
}

void render_linsolver_fields(RecordText& t, const linalg::LinearSolverInfo& l) {
  t.text_field("name", l.name)
      .field("threads", static_cast<std::uint64_t>(l.threads))
      .field("direct", l.direct)
      .field("nnzA", static_cast<std::uint64_t>(l.nnzA))
      .field("nnzL", static_cast<std::uint64_t>(l.nnzL));
}

PyObject* solution_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSolution>::take(self);
    if (!view) return nullptr;
    const auto& s = *view;
    RecordText t("PyDefaultSolution");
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
    return str_to_py(replace_all(t.finish(), "PyDefaultSolution", "DefaultSolution"));
  });
}

PyObject* info_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultInfo>::take(self);
    if (!view) return nullptr;
    const auto& i = *view;
    RecordText t("PyDefaultInfo");
    t.field("mu", i.mu)
        .field("sigma", i.sigma)
        .field("step_length", i.step_length)
        .field("iterations", i.iterations)
        .field("cost_primal", i.cost_primal)
        .field("cost_dual", i.cost_dual)
        .field("res_primal", i.res_primal)
        .field("res_dual", i.res_dual)
        .field("res_primal_inf", i.res_primal_inf)
        .field("res_dual_inf", i.res_dual_inf)
        .field("gap_abs", i.gap_abs)
        .field("gap_rel", i.gap_rel)
        .field("ktratio", i.ktratio)
        .field("construction_time", i.construction_time)
        .field("setup_time", i.setup_time)
        .field("solve_time", i.solve_time)
        .field("status", solver::solver_status_name(i.status))
        .open("linsolver", "LinearSolverInfo");
    render_linsolver_fields(t, i.linsolver);
    t.close_nested();
    return str_to_py(replace_all(t.finish(), "PyDefaultInfo", "DefaultInfo"));
  });
}

PyObject* linsolver_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyLinearSolverInfo>::take(self);
    if (!view) return nullptr;
    RecordText t("LinearSolverInfo");
    render_linsolver_fields(t, *view);
    return str_to_py(t.finish());
  });
}

PyObject* backward_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyBackwardResult>::take(self);
    if (!view) return nullptr;
    const auto& r = *view;
    return str_to_py("BackwardResult(dP_values=[" + std::to_string(r.dP_values.size()) + "], dq=[" +
                     std::to_string(r.dq.size()) + "], dA_values=[" + std::to_string(r.dA_values.size()) +
                     "], db=[" + std::to_string(r.db.size()) + "])");
  });
}

using Sol = PyDefaultSolution;
PyGetSetDef solution_getset[] = {
    attr<Sol, &Sol::x>("x"),
    attr<Sol, &Sol::s>("s"),
    attr<Sol, &Sol::z>("z"),
    attr<Sol, &Sol::z_x>("z_x", kDocZx),
    PyGetSetDef{"status", &get_status<Sol>, nullptr, nullptr, nullptr},
    attr<Sol, &Sol::obj_val>("obj_val"),
    attr<Sol, &Sol::obj_val_dual>("obj_val_dual"),
    attr<Sol, &Sol::construction_time>("construction_time", kDocConstruction),
    attr<Sol, &Sol::setup_time>("setup_time", kDocSetup),
    attr<Sol, &Sol::solve_time>("solve_time", kDocSolve),
    attr<Sol, &Sol::iterations>("iterations"),
    attr<Sol, &Sol::r_prim>("r_prim"),
    attr<Sol, &Sol::r_dual>("r_dual"),
    kGetSetEnd,
};

using Inf = PyDefaultInfo;
PyGetSetDef info_getset[] = {
    attr<Inf, &Inf::mu>("mu"),
    attr<Inf, &Inf::sigma>("sigma"),
    attr<Inf, &Inf::step_length>("step_length"),
    attr<Inf, &Inf::iterations>("iterations"),
    attr<Inf, &Inf::cost_primal>("cost_primal"),
    attr<Inf, &Inf::cost_dual>("cost_dual"),
    attr<Inf, &Inf::res_primal>("res_primal"),
    attr<Inf, &Inf::res_dual>("res_dual"),
    attr<Inf, &Inf::res_primal_inf>("res_primal_inf"),
    attr<Inf, &Inf::res_dual_inf>("res_dual_inf"),
    attr<Inf, &Inf::gap_abs>("gap_abs"),
    attr<Inf, &Inf::gap_rel>("gap_rel"),
    attr<Inf, &Inf::ktratio>("ktratio"),
    attr<Inf, &Inf::construction_time>("construction_time", kDocConstruction),
    attr<Inf, &Inf::setup_time>("setup_time", kDocSetup),
    attr<Inf, &Inf::solve_time>("solve_time", kDocSolve),
    PyGetSetDef{"status", &get_status<Inf>, nullptr, nullptr, nullptr},
    PyGetSetDef{"linsolver", &get_linsolver, nullptr, nullptr, nullptr},
    kGetSetEnd,
};

using Lin = PyLinearSolverInfo;
PyGetSetDef linsolver_getset[] = {
    attr<Lin, &Lin::name>("name"),
    attr<Lin, &Lin::threads>("threads"),
    attr<Lin, &Lin::direct>("direct"),
    attr<Lin, &Lin::nnzA>("nnzA"),
    attr<Lin, &Lin::nnzL>("nnzL"),
    kGetSetEnd,
};

using Bwd = PyBackwardResult;
PyGetSetDef backward_getset[] = {
    attr<Bwd, &Bwd::dP_values>("dP_values"),
    attr<Bwd, &Bwd::dq>("dq"),
    attr<Bwd, &Bwd::dA_values>("dA_values"),
    attr<Bwd, &Bwd::db>("db"),
    kGetSetEnd,
};

}  // namespace

template <>
const ClassDef& class_def<PyDefaultSolution>() {
  static const ClassDef def{"DefaultSolution", nullptr, "", nullptr, solution_getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&solution_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyBackwardResult>() {
  static const ClassDef def{"BackwardResult", nullptr, "", nullptr, backward_getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&backward_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyDefaultInfo>() {
  static const ClassDef def{"DefaultInfo", nullptr, "", nullptr, info_getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&info_repr)}}};
  return def;
}
template <>
const ClassDef& class_def<PyLinearSolverInfo>() {
  static const ClassDef def{"LinearSolverInfo", nullptr, "", nullptr, linsolver_getset, nullptr,
                            {{Py_tp_repr, reinterpret_cast<void*>(&linsolver_repr)}}};
  return def;
}

}  // namespace quorix::python

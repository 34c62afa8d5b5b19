// python/classes_settings.cpp — IPMSettings and DefaultSettings: plain mutable records whose
// setters store values unchecked (validation happens when a solver is built), their record texts,
// and the conversions to and from the solver's SolverSettings.
#include <cmath>
#include <limits>
#include <string>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/fields.hpp"

namespace quorix::python {

// ---- Conversions ----

PyIPMSettings ipm_settings_to_py(const solver::SolverSettings& s) {
  PyIPMSettings p;
  p.max_step_fraction = s.max_step_fraction;
  p.tol_gap_abs = s.tol_gap_abs;
  p.tol_gap_rel = s.tol_gap_rel;
  p.tol_feas = s.tol_feas;
  p.tol_infeas_abs = s.tol_infeas_abs;
  p.tol_infeas_rel = s.tol_infeas_rel;
  p.tol_ktratio = s.tol_ktratio;
  p.reduced_tol_gap_abs = s.reduced_tol_gap_abs;
  p.reduced_tol_gap_rel = s.reduced_tol_gap_rel;
  p.reduced_tol_feas = s.reduced_tol_feas;
  p.reduced_tol_infeas_abs = s.reduced_tol_infeas_abs;
  p.reduced_tol_infeas_rel = s.reduced_tol_infeas_rel;
  p.reduced_tol_ktratio = s.reduced_tol_ktratio;
  p.equilibrate_enable = s.equilibrate_enable;
  p.equilibrate_max_iter = s.equilibrate_max_iter;
  p.equilibrate_min_scaling = s.equilibrate_min_scaling;
  p.equilibrate_max_scaling = s.equilibrate_max_scaling;
  p.linesearch_backtrack_step = s.linesearch_backtrack_step;
  p.min_switch_step_length = s.min_switch_step_length;
  p.min_terminate_step_length = s.min_terminate_step_length;
  p.max_threads = s.max_threads;
  p.direct_kkt_solver = s.direct_kkt_solver;
  p.direct_solve_method = s.direct_solve_method;
  p.static_regularization_enable = s.static_regularization_enable;
  p.static_regularization_constant = s.static_regularization_constant;
  p.static_regularization_proportional = s.static_regularization_proportional;
  p.dynamic_regularization_enable = s.dynamic_regularization_enable;
  p.dynamic_regularization_eps = s.dynamic_regularization_eps;
  p.dynamic_regularization_delta = s.dynamic_regularization_delta;
  p.iterative_refinement_enable = s.iterative_refinement_enable;
  p.iterative_refinement_reltol = s.iterative_refinement_reltol;
  p.iterative_refinement_abstol = s.iterative_refinement_abstol;
  p.iterative_refinement_max_iter = s.iterative_refinement_max_iter;
  p.iterative_refinement_stop_ratio = s.iterative_refinement_stop_ratio;
  p.diff_method = std::string(solver::diff_method_text(s.diff_method));
  p.diff_smoothing_mu = s.diff_smoothing_mu;
  p.diff_smoothing_step_factor = s.diff_smoothing_step_factor;
  p.presolve_enable = s.presolve_enable;
  p.input_sparse_dropzeros = s.input_sparse_dropzeros;
  p.chordal_decomposition_enable = s.chordal_decomposition_enable;
  p.chordal_decomposition_merge_method = s.chordal_decomposition_merge_method;
  p.chordal_decomposition_compact = s.chordal_decomposition_compact;
  p.chordal_decomposition_complete_dual = s.chordal_decomposition_complete_dual;
  return p;
}

solver::SolverSettings solver_settings_from_py(const PyDefaultSettings& py) {
  const PyIPMSettings& p = py.ipm;
  solver::SolverSettings s = solver::default_solver_settings();
  s.max_step_fraction = p.max_step_fraction;
  s.tol_gap_abs = p.tol_gap_abs;
  s.tol_gap_rel = p.tol_gap_rel;
  s.tol_feas = p.tol_feas;
  s.tol_infeas_abs = p.tol_infeas_abs;
  s.tol_infeas_rel = p.tol_infeas_rel;
  s.tol_ktratio = p.tol_ktratio;
  s.reduced_tol_gap_abs = p.reduced_tol_gap_abs;
  s.reduced_tol_gap_rel = p.reduced_tol_gap_rel;
  s.reduced_tol_feas = p.reduced_tol_feas;
  s.reduced_tol_infeas_abs = p.reduced_tol_infeas_abs;
  s.reduced_tol_infeas_rel = p.reduced_tol_infeas_rel;
  s.reduced_tol_ktratio = p.reduced_tol_ktratio;
  s.equilibrate_enable = p.equilibrate_enable;
  s.equilibrate_max_iter = p.equilibrate_max_iter;
  s.equilibrate_min_scaling = p.equilibrate_min_scaling;
  s.equilibrate_max_scaling = p.equilibrate_max_scaling;
  s.linesearch_backtrack_step = p.linesearch_backtrack_step;
  s.min_switch_step_length = p.min_switch_step_length;
  s.min_terminate_step_length = p.min_terminate_step_length;
  s.max_threads = p.max_threads;
  s.direct_kkt_solver = p.direct_kkt_solver;
  s.direct_solve_method = p.direct_solve_method;
  s.static_regularization_enable = p.static_regularization_enable;
  s.static_regularization_constant = p.static_regularization_constant;
  s.static_regularization_proportional = p.static_regularization_proportional;
  s.dynamic_regularization_enable = p.dynamic_regularization_enable;
  s.dynamic_regularization_eps = p.dynamic_regularization_eps;
  s.dynamic_regularization_delta = p.dynamic_regularization_delta;
  s.iterative_refinement_enable = p.iterative_refinement_enable;
  s.iterative_refinement_reltol = p.iterative_refinement_reltol;
  s.iterative_refinement_abstol = p.iterative_refinement_abstol;
  s.iterative_refinement_max_iter = p.iterative_refinement_max_iter;
  s.iterative_refinement_stop_ratio = p.iterative_refinement_stop_ratio;
  s.diff_method = solver::diff_method_from_text(p.diff_method);
  s.diff_smoothing_mu = p.diff_smoothing_mu;
  s.diff_smoothing_step_factor = p.diff_smoothing_step_factor;
  s.presolve_enable = p.presolve_enable;
  s.input_sparse_dropzeros = p.input_sparse_dropzeros;
  s.chordal_decomposition_enable = p.chordal_decomposition_enable;
  s.chordal_decomposition_merge_method = p.chordal_decomposition_merge_method;
  s.chordal_decomposition_compact = p.chordal_decomposition_compact;
  s.chordal_decomposition_complete_dual = p.chordal_decomposition_complete_dual;
  s.time_limit = py.time_limit;
  s.max_iter = py.max_iter;
  s.yolo_num_iters = py.yolo_num_iters;
  s.verbose = py.verbose;
  s.yolo = py.yolo;
  s.gradient_enabled = false;
  return s;
}

PyDefaultSettings default_py_settings() {
  PyDefaultSettings d;
  d.ipm = ipm_settings_to_py(solver::default_solver_settings());
  d.time_limit = std::numeric_limits<double>::infinity();
  d.max_iter = 200;
  d.yolo_num_iters = 15;
  d.verbose = true;
  d.yolo = false;
  return d;
}

namespace {

// ---- Record texts ----

void render_ipm_fields(RecordText& t, const PyIPMSettings& p) {
  t.field("max_step_fraction", p.max_step_fraction)
      .field("tol_gap_abs", p.tol_gap_abs)
      .field("tol_gap_rel", p.tol_gap_rel)
      .field("tol_feas", p.tol_feas)
      .field("tol_infeas_abs", p.tol_infeas_abs)
      .field("tol_infeas_rel", p.tol_infeas_rel)
      .field("tol_ktratio", p.tol_ktratio)
      .field("reduced_tol_gap_abs", p.reduced_tol_gap_abs)
      .field("reduced_tol_gap_rel", p.reduced_tol_gap_rel)
      .field("reduced_tol_feas", p.reduced_tol_feas)
      .field("reduced_tol_infeas_abs", p.reduced_tol_infeas_abs)
      .field("reduced_tol_infeas_rel", p.reduced_tol_infeas_rel)
      .field("reduced_tol_ktratio", p.reduced_tol_ktratio)
      .field("equilibrate_enable", p.equilibrate_enable)
      .field("equilibrate_max_iter", p.equilibrate_max_iter)
      .field("equilibrate_min_scaling", p.equilibrate_min_scaling)
      .field("equilibrate_max_scaling", p.equilibrate_max_scaling)
      .field("linesearch_backtrack_step", p.linesearch_backtrack_step)
      .field("min_switch_step_length", p.min_switch_step_length)
      .field("min_terminate_step_length", p.min_terminate_step_length)
      .field("max_threads", p.max_threads)
      .field("direct_kkt_solver", p.direct_kkt_solver)
      .text_field("direct_solve_method", p.direct_solve_method)
      .field("static_regularization_enable", p.static_regularization_enable)
      .field("static_regularization_constant", p.static_regularization_constant)
      .field("static_regularization_proportional", p.static_regularization_proportional)
      .field("dynamic_regularization_enable", p.dynamic_regularization_enable)
      .field("dynamic_regularization_eps", p.dynamic_regularization_eps)
      .field("dynamic_regularization_delta", p.dynamic_regularization_delta)
      .field("iterative_refinement_enable", p.iterative_refinement_enable)
      .field("iterative_refinement_reltol", p.iterative_refinement_reltol)
      .field("iterative_refinement_abstol", p.iterative_refinement_abstol)
      .field("iterative_refinement_max_iter", p.iterative_refinement_max_iter)
      .field("iterative_refinement_stop_ratio", p.iterative_refinement_stop_ratio)
      .text_field("diff_method", p.diff_method)
      .field("diff_smoothing_mu", p.diff_smoothing_mu)
      .field("diff_smoothing_step_factor", p.diff_smoothing_step_factor)
      .field("presolve_enable", p.presolve_enable)
      .field("input_sparse_dropzeros", p.input_sparse_dropzeros)
      .field("chordal_decomposition_enable", p.chordal_decomposition_enable)
      .text_field("chordal_decomposition_merge_method", p.chordal_decomposition_merge_method)
      .field("chordal_decomposition_compact", p.chordal_decomposition_compact)
      .field("chordal_decomposition_complete_dual", p.chordal_decomposition_complete_dual);
}

PyObject* ipm_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyIPMSettings>::take(self);
    if (!view) return nullptr;
    RecordText t("PyIPMSettings");
    render_ipm_fields(t, *view);
    return str_to_py(replace_all(t.finish(), "PyIPMSettings", "IPMSettings"));
  });
}

PyObject* default_settings_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSettings>::take(self);
    if (!view) return nullptr;
    RecordText t("PyDefaultSettings");
    t.field("solver", "IPM")
        .field("max_iter", view->max_iter)
        .field("time_limit", view->time_limit)
        .field("verbose", view->verbose)
        .field("yolo", view->yolo)
        .field("yolo_num_iters", view->yolo_num_iters)
        .open("ipm", "PyIPMSettings");
    render_ipm_fields(t, view->ipm);
    t.close_nested();
    return str_to_py(replace_all(t.finish(), "PyDefaultSettings", "DefaultSettings"));
  });
}

// ---- Constructors and static defaults ----

PyObject* ipm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_no_arguments("IPMSettings", args, kwargs)) return nullptr;
    return new_object_of_type(type, ipm_settings_to_py(solver::default_solver_settings()));
  });
}
PyObject* ipm_default(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return new_object(ipm_settings_to_py(solver::default_solver_settings())); });
}

PyObject* default_settings_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!bind_no_arguments("DefaultSettings", args, kwargs)) return nullptr;
    return new_object_of_type(type, default_py_settings());
  });
}
PyObject* default_settings_default(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* { return new_object(default_py_settings()); });
}

// ---- The two record-valued attributes of DefaultSettings ----

PyObject* get_solver(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSettings>::acquire(self);
    if (!view) return nullptr;
    return new_solver_type_object();
  });
}
int set_solver(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    {
      auto v = Shared<PySolverType>::take(value);
      if (!v) {
        add_argument_name("solver");
        return -1;
      }
    }
    auto slot = Exclusive<PyDefaultSettings>::take(self);
    return slot ? 0 : -1;  // the only solver kind: nothing to store
  });
}

PyObject* get_ipm(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSettings>::acquire(self);
    if (!view) return nullptr;
    return new_object(PyIPMSettings(view->ipm));
  });
}
int set_ipm(PyObject* self, PyObject* value, void*) {
  return guarded([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    PyIPMSettings copy;
    {
      auto v = Shared<PyIPMSettings>::take(value);
      if (!v) {
        add_argument_name("ipm");
        return -1;
      }
      copy = *v;
    }
    auto slot = Exclusive<PyDefaultSettings>::take(self);
    if (!slot) return -1;
    slot->ipm = std::move(copy);
    return 0;
  });
}

using S = PyIPMSettings;
PyGetSetDef ipm_getset[] = {
    attr_rw<S, &S::max_step_fraction>("max_step_fraction"),
    attr_rw<S, &S::tol_gap_abs>("tol_gap_abs"),
    attr_rw<S, &S::tol_gap_rel>("tol_gap_rel"),
    attr_rw<S, &S::tol_feas>("tol_feas"),
    attr_rw<S, &S::tol_infeas_abs>("tol_infeas_abs"),
    attr_rw<S, &S::tol_infeas_rel>("tol_infeas_rel"),
    attr_rw<S, &S::tol_ktratio>("tol_ktratio"),
    attr_rw<S, &S::reduced_tol_gap_abs>("reduced_tol_gap_abs"),
    attr_rw<S, &S::reduced_tol_gap_rel>("reduced_tol_gap_rel"),
    attr_rw<S, &S::reduced_tol_feas>("reduced_tol_feas"),
    attr_rw<S, &S::reduced_tol_infeas_abs>("reduced_tol_infeas_abs"),
    attr_rw<S, &S::reduced_tol_infeas_rel>("reduced_tol_infeas_rel"),
    attr_rw<S, &S::reduced_tol_ktratio>("reduced_tol_ktratio"),
    attr_rw<S, &S::equilibrate_enable>("equilibrate_enable"),
    attr_rw<S, &S::equilibrate_max_iter>("equilibrate_max_iter"),
    attr_rw<S, &S::equilibrate_min_scaling>("equilibrate_min_scaling"),
    attr_rw<S, &S::equilibrate_max_scaling>("equilibrate_max_scaling"),
    attr_rw<S, &S::linesearch_backtrack_step>("linesearch_backtrack_step"),
    attr_rw<S, &S::min_switch_step_length>("min_switch_step_length"),
    attr_rw<S, &S::min_terminate_step_length>("min_terminate_step_length"),
    attr_rw<S, &S::max_threads>("max_threads"),
    attr_rw<S, &S::direct_kkt_solver>("direct_kkt_solver"),
    attr_rw<S, &S::direct_solve_method>("direct_solve_method"),
    attr_rw<S, &S::static_regularization_enable>("static_regularization_enable"),
    attr_rw<S, &S::static_regularization_constant>("static_regularization_constant"),
    attr_rw<S, &S::static_regularization_proportional>("static_regularization_proportional"),
    attr_rw<S, &S::dynamic_regularization_enable>("dynamic_regularization_enable"),
    attr_rw<S, &S::dynamic_regularization_eps>("dynamic_regularization_eps"),
    attr_rw<S, &S::dynamic_regularization_delta>("dynamic_regularization_delta"),
    attr_rw<S, &S::iterative_refinement_enable>("iterative_refinement_enable"),
    attr_rw<S, &S::iterative_refinement_reltol>("iterative_refinement_reltol"),
    attr_rw<S, &S::iterative_refinement_abstol>("iterative_refinement_abstol"),
    attr_rw<S, &S::iterative_refinement_max_iter>("iterative_refinement_max_iter"),
    attr_rw<S, &S::iterative_refinement_stop_ratio>("iterative_refinement_stop_ratio"),
    attr_rw<S, &S::diff_method>("diff_method"),
    attr_rw<S, &S::diff_smoothing_mu>("diff_smoothing_mu"),
    attr_rw<S, &S::diff_smoothing_step_factor>("diff_smoothing_step_factor"),
    attr_rw<S, &S::presolve_enable>("presolve_enable"),
    attr_rw<S, &S::input_sparse_dropzeros>("input_sparse_dropzeros"),
    attr_rw<S, &S::chordal_decomposition_enable>("chordal_decomposition_enable"),
    kGetSetEnd,
};

PyMethodDef ipm_methods[] = {
    {"default", &ipm_default, METH_NOARGS | METH_STATIC, "default()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

using D = PyDefaultSettings;
PyGetSetDef default_settings_getset[] = {
    PyGetSetDef{"solver", &get_solver, &set_solver, nullptr, nullptr},
    attr_rw<D, &D::max_iter>("max_iter"),
    attr_rw<D, &D::time_limit>("time_limit"),
    attr_rw<D, &D::verbose>("verbose"),
    attr_rw<D, &D::yolo>("yolo"),
    attr_rw<D, &D::yolo_num_iters>("yolo_num_iters"),
    PyGetSetDef{"ipm", &get_ipm, &set_ipm, nullptr, nullptr},
    kGetSetEnd,
};

PyMethodDef default_settings_methods[] = {
    {"default", &default_settings_default, METH_NOARGS | METH_STATIC, "default()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

template <>
const ClassDef& class_def<PyIPMSettings>() {
  static const ClassDef def{"IPMSettings", "()", "", &ipm_new, ipm_getset, ipm_methods,
                            {{Py_tp_repr, reinterpret_cast<void*>(&ipm_repr)}}};
  return def;
}

template <>
const ClassDef& class_def<PyDefaultSettings>() {
  static const ClassDef def{"DefaultSettings", "()", "", &default_settings_new, default_settings_getset,
                            default_settings_methods,
                            {{Py_tp_repr, reinterpret_cast<void*>(&default_settings_repr)}}};
  return def;
}

}  // namespace quorix::python

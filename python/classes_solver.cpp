// python/classes_solver.cpp — DefaultSolver: converts the Python problem into native values,
// builds the interior-point solver, solves with the interpreter lock released, and hands out
// copies of its settings, information and solution.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>

#include "python/args.hpp"
#include "python/blas_lapack.hpp"
#include "python/classes.hpp"
#include "python/convert.hpp"
#include "python/fields.hpp"
#include "python/gil.hpp"
#include "python/stdout_sink.hpp"
#include "solver/print.hpp"
#include "solver/problem_data.hpp"
#include "solver/timers.hpp"

namespace quorix::python {

namespace {

// Takes a copy of the DefaultSettings record, releasing the borrow at once.
std::optional<PyDefaultSettings> extract_settings(PyObject* obj) {
  auto view = Shared<PyDefaultSettings>::take(obj);
  if (!view) {
    add_argument_name("settings");
    return std::nullopt;
  }
  return PyDefaultSettings(*view);
}

// The first NaN or infinite value of a CSR argument, named by its place in `data` and its row and
// column: "P.data[1] (row 0, column 1) is NaN".
std::optional<std::string> non_finite_csr_entry(const linalg::CsrMatrix& M, const char* name) {
  const auto bad = std::find_if(M.nzval.begin(), M.nzval.end(), [](double v) { return !std::isfinite(v); });
  if (bad == M.nzval.end()) return std::nullopt;
  const auto k = static_cast<std::uint64_t>(bad - M.nzval.begin());
  // The row holding entry k: the last one that starts at or before k (empty rows start there too).
  const auto row = static_cast<std::uint64_t>(std::upper_bound(M.rowptr.begin(), M.rowptr.end(), k) - M.rowptr.begin());
  return std::string(name) + ".data[" + std::to_string(k) + "] (row " + std::to_string(row - 1) + ", column " +
         std::to_string(M.colval[k]) + ") is " + (std::isnan(*bad) ? "NaN" : *bad > 0.0 ? "inf" : "-inf");
}

PyObject* bad_data(const std::string& fault, const char* rule) {
  return solver_error_to_pyerr(solver::bad_input_data(fault + "; " + rule).error);
}

PyObject* build_solver(PyTypeObject* type, PyObject* const* a, bool with_xcones) {
  // Data are refused where they are given, each array in one pass as it is read: a NaN or an
  // infinity in P, q or A, or a NaN in b (an infinite b is a bound: see the rows' cones), would
  // only end the solve in NumericalError after an iteration.
  constexpr const char* kFinite = "P, q and A must be finite";
  auto P = extract_csr_matrix(a[0], "P");
  if (!P) return nullptr;
  if (auto f = non_finite_csr_entry(*P, "P")) return bad_data(*f, kFinite);
  auto q = extract_f64_list(a[1], "q");
  if (!q) return nullptr;
  if (auto f = non_finite_entry(*q, "q")) return bad_data(*f, kFinite);
  auto A = extract_csr_matrix(a[2], "A");
  if (!A) return nullptr;
  if (auto f = non_finite_csr_entry(*A, "A")) return bad_data(*f, kFinite);
  auto b = extract_f64_list(a[3], "b");
  if (!b) return nullptr;
  if (auto f = non_finite_entry(*b, "b", /*allow_infinity=*/true)) return bad_data(*f, "b must not hold NaN");
  auto cone_list = extract_cones(a[4]);
  if (!cone_list) return nullptr;
  std::vector<cones::SupportedXConeT> dir_cones;
  if (with_xcones) {
    auto d = extract_dir_cones(a[5]);
    if (!d) return nullptr;
    dir_cones = std::move(*d);
  }
  auto py_settings = extract_settings(a[with_xcones ? 6 : 5]);
  if (!py_settings) return nullptr;
  solver::SolverSettings settings = solver_settings_from_py(*py_settings);
  // backward_batch with the smoothed method differentiates the smoothed iterate, which only a solve
  // with gradients on leaves behind (the batch engine's solves do the same for its slots).
  settings.gradient_enabled = settings.diff_method == solver::DiffMethod::Smoothed;
  // A matrix's column count is only a number from the caller, and the conversion to CSC allocates
  // per column. A shape that disagrees with q is refused before that, through the solver's own
  // validation: P's shape checks come first there, and A's column check fails for sure.
  if (P->m != P->n || P->n != q->size()) {
    linalg::CscMatrix shape_only;
    shape_only.m = P->m;
    shape_only.n = P->n;
    auto refused = solver::validate_problem_data(shape_only, q->size(), A->m, A->n, b->size(), *cone_list);
    check(!refused, "validation accepted a P whose shape disagrees with q");
    return solver_error_to_pyerr(refused.error());
  }
  linalg::CscMatrix Pc = std::move(*P).to_csc().first;
  if (A->n != q->size()) {
    auto refused = solver::validate_problem_data(Pc, q->size(), A->m, A->n, b->size(), *cone_list);
    check(!refused, "validation accepted an A whose column count disagrees with q");
    return solver_error_to_pyerr(refused.error());
  }
  linalg::CscMatrix Ac = std::move(*A).to_csc().first;
  ensure_blas_lapack_for(*cone_list, dir_cones);  // before any kernel can run, on this thread
  auto built = solver::new_default_solver(Pc, *q, Ac, *b, *cone_list, dir_cones, std::move(settings));
  if (!built) return solver_error_to_pyerr(built.error());
  auto native = std::make_unique<solver::DefaultSolver>(std::move(built).value());
  native->output.set_sink(std::make_shared<PythonStdoutSink>());
  return new_object_of_type(type, PyDefaultSolver{std::move(native)});
}

PyObject* solver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_arguments("DefaultSolver", args, kwargs, {"P", "q", "A", "b", "cones", "settings"}, 6, a)) {
      return nullptr;
    }
    return build_solver(type, a, false);
  });
}

PyObject* solver_new_with_xcones(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[7];
    if (!bind_arguments("new_with_xcones", args, kwargs, {"P", "q", "A", "b", "cones", "dir_cones", "settings"}, 7,
                        a)) {
      return nullptr;
    }
    return build_solver(type_object<PyDefaultSolver>(), a, true);
  });
}

PythonStdoutSink* python_sink(solver::DefaultSolver& s) {
  return dynamic_cast<PythonStdoutSink*>(s.output.sink().get());
}

PyObject* solver_solve(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto slot = Exclusive<PyDefaultSolver>::take(self);
    if (!slot) return nullptr;
    solver::DefaultSolver& s = *slot->solver;
    std::exception_ptr failure;
    {
      // The whole solve runs without the interpreter lock; only the text writes take it back.
      GilRelease nogil;
      try {
        solver::solve_ipm(s);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // A Python exception raised by sys.stdout (a hook that re-enters this solver, say) is the
    // cause of any stop that followed it: report it rather than the stop.
    if (PythonStdoutSink* sink = python_sink(s); sink != nullptr && sink->restore_first_error()) return nullptr;
    if (failure) std::rethrow_exception(failure);
    return new_default_solution_object(s.solution);
  });
}

PyObject* solver_print_configuration(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto slot = Exclusive<PyDefaultSolver>::take(self);
    if (!slot) return nullptr;
    solver::DefaultSolver& s = *slot->solver;
    const bool verbose = s.settings.verbose;
    // The summary prints whatever `verbose` says; the flag is restored on every path.
    struct Restore {
      bool& flag;
      bool value;
      ~Restore() { flag = value; }
    } restore{s.settings.verbose, verbose};
    s.settings.verbose = true;
    solver::WriteResult r = solver::print_setup_summary(s.output, s.info, s.settings, s.data, s.cones);
    if (r) r = s.output.flush();
    if (PythonStdoutSink* sink = python_sink(s); sink != nullptr && sink->restore_first_error()) return nullptr;
    if (!r) panic("failed to write solver output: " + r.error().message);
    Py_RETURN_NONE;
  });
}

PyObject* solver_print_timers(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSolver>::take(self);
    if (!view) return nullptr;
    const solver::DefaultSolver& s = *view->solver;
    // The timer tree goes to the process's standard output, not to sys.stdout.
    solver::StdoutSink out;
    solver::WriteResult r = solver::print_timers(s.timers ? &*s.timers : nullptr, out);
    if (r) r = solver::flush_sink(out);
    if (!r) panic("failed to write timers: " + r.error().message);
    Py_RETURN_NONE;
  });
}

PyObject* solver_get_settings(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSolver>::take(self);
    if (!view) return nullptr;
    return new_object(PyDefaultSettings{settings_to_py(view->solver->settings)});
  });
}

PyObject* solver_get_info(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSolver>::take(self);
    if (!view) return nullptr;
    return new_object(PyDefaultInfo(view->solver->info));
  });
}

PyObject* solver_get_solution(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSolver>::take(self);
    if (!view) return nullptr;
    return new_default_solution_object(view->solver->solution);
  });
}

PyObject* solver_backward_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_arguments("backward_batch", args, kwargs, {"dx", "ds", "dz", "dz_x"}, 3, a)) return nullptr;
    auto slot = Exclusive<PyDefaultSolver>::take(self);  // before the arguments: a conflict wins
    if (!slot) return nullptr;
    auto dx = extract_f64_list(a[0], "dx");
    if (!dx) return nullptr;
    auto ds = extract_f64_list(a[1], "ds");
    if (!ds) return nullptr;
    auto dz = extract_f64_list(a[2], "dz");
    if (!dz) return nullptr;
    std::vector<double> dz_x;
    if (a[3] != nullptr && a[3] != Py_None) {
      auto v = extract_f64_list(a[3], "dz_x");
      if (!v) return nullptr;
      dz_x = std::move(*v);
    }
    return backward_pass(*slot->solver, *dx, *ds, *dz, dz_x);
  });
}

PyObject* solver_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto view = Shared<PyDefaultSolver>::take(self);
    if (!view) return nullptr;
    return PyUnicode_FromString("Quorix solver with Float precision: f64");
  });
}

PyCFunction as_cfunction(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef solver_methods[] = {
    {"new_with_xcones", as_cfunction(&solver_new_with_xcones), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "new_with_xcones(P, q, A, b, cones, dir_cones, settings)\n--\n\n"},
    {"solve", &solver_solve, METH_NOARGS, "solve($self)\n--\n\n"},
    {"print_configuration", &solver_print_configuration, METH_NOARGS, "print_configuration($self)\n--\n\n"},
    {"print_timers", &solver_print_timers, METH_NOARGS, "print_timers($self)\n--\n\n"},
    {"get_settings", &solver_get_settings, METH_NOARGS, "get_settings($self)\n--\n\n"},
    {"get_info", &solver_get_info, METH_NOARGS, "get_info($self)\n--\n\n"},
    {"get_solution", &solver_get_solution, METH_NOARGS, "get_solution($self)\n--\n\n"},
    {"backward_batch", as_cfunction(&solver_backward_batch), METH_VARARGS | METH_KEYWORDS,
     "backward_batch($self, dx, ds, dz, dz_x=None)\n--\n\n"
     "Gradients of a loss with respect to the problem data, given its gradients dx, ds, dz (and dz_x for\n"
     "direct-x cones) with respect to the last solution (status Solved or AlmostSolved).\n\n"
     "Returns a BackwardResult: dq and db in the order of q and b, and dP_values and dA_values in the\n"
     "solver's storage order, which is the CSC (column-major) order of triu(P) and of A: one value per\n"
     "stored entry of the upper triangle of P, and of A (rows removed for infinite bounds get 0). Each\n"
     "dP value is the gradient for perturbing the symmetric matrix at that entry and its mirror; a caller\n"
     "that stores both halves of P gives each half one half of it. The method is settings.ipm.diff_method:\n"
     "'exact', 'smoothed', or automatic (smoothed only when every cone has a smoothed form and mu >= 1e-6).\n"
     "With 'smoothed' the solve also moves a copy of its answer to the central point of complementarity\n"
     "diff_smoothing_mu (in the solver's equilibrated scaling), and the gradients are the derivative of the\n"
     "central path there. A chordally decomposed problem gets the gradients of the problem as given."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

template <>
const ClassDef& class_def<PyDefaultSolver>() {
  static const ClassDef def{"DefaultSolver", "(P, q, A, b, cones, settings)", "", &solver_new, nullptr,
                            solver_methods, {{Py_tp_repr, reinterpret_cast<void*>(&solver_repr)}}};
  return def;
}

}  // namespace quorix::python

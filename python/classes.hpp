// python/classes.hpp — the native values held by the module's 31 Python classes, and the
// declarations that tie each value type to its class definition. Each class's members live in
// one classes_*.cpp file; registration order is the table in module.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "linalg/ldl_solver.hpp"
#include "python/box.hpp"
#include "solver/default_solver.hpp"
#include "solver/settings.hpp"
#include "solver/solution.hpp"

namespace quorix::python {

// ---- Cone classes: the constructor's arguments, unchanged ----
struct PyZeroConeT { std::uint64_t dim = 0; };
struct PyNonnegativeConeT { std::uint64_t dim = 0; };
struct PySecondOrderConeT { std::uint64_t dim = 0; };
struct PyExponentialConeT {};
struct PyPowerConeT { double alpha = 0.0; };
struct PyGenPowerConeT { std::vector<double> alpha; std::uint64_t dim2 = 0; };
struct PyPSDTriangleConeT { std::uint64_t dim = 0; };
struct PyNonnegativeXConeT { std::vector<std::uint64_t> indices; };
struct PySecondOrderXConeT { std::vector<std::uint64_t> indices; };
struct PyExponentialXConeT { std::vector<std::uint64_t> indices; };
struct PyPowerXConeT { std::vector<std::uint64_t> indices; double alpha = 0.0; };
struct PyGenPowerXConeT { std::vector<std::uint64_t> indices; std::vector<double> alphas; std::uint64_t dim2 = 0; };
struct PyPSDTriangleXConeT { std::vector<std::uint64_t> indices; std::uint64_t psd_k = 0; };

// ---- Status and solver kind ----
struct PySolverStatus { std::uint8_t code = 0; };  // codes of solver::SolverStatus
struct PySolverType {};                             // its only value is IPM (code 0)

// ---- Settings: the Python-facing records ----
struct PyIPMSettings {
  double max_step_fraction = 0;
  double tol_gap_abs = 0;
  double tol_gap_rel = 0;
  double tol_feas = 0;
  double tol_infeas_abs = 0;
  double tol_infeas_rel = 0;
  double tol_ktratio = 0;
  double reduced_tol_gap_abs = 0;
  double reduced_tol_gap_rel = 0;
  double reduced_tol_feas = 0;
  double reduced_tol_infeas_abs = 0;
  double reduced_tol_infeas_rel = 0;
  double reduced_tol_ktratio = 0;
  bool equilibrate_enable = false;
  std::uint32_t equilibrate_max_iter = 0;
  double equilibrate_min_scaling = 0;
  double equilibrate_max_scaling = 0;
  double linesearch_backtrack_step = 0;
  double min_switch_step_length = 0;
  double min_terminate_step_length = 0;
  std::uint32_t max_threads = 0;
  bool direct_kkt_solver = false;
  std::string direct_solve_method;
  bool static_regularization_enable = false;
  double static_regularization_constant = 0;
  double static_regularization_proportional = 0;
  bool dynamic_regularization_enable = false;
  double dynamic_regularization_eps = 0;
  double dynamic_regularization_delta = 0;
  bool iterative_refinement_enable = false;
  double iterative_refinement_reltol = 0;
  double iterative_refinement_abstol = 0;
  std::uint32_t iterative_refinement_max_iter = 0;
  double iterative_refinement_stop_ratio = 0;
  std::string diff_method;  // "auto", "smoothed", "exact"; anything else means automatic
  double diff_smoothing_mu = 0;
  double diff_smoothing_step_factor = 0;
  bool presolve_enable = false;
  bool input_sparse_dropzeros = false;
  bool chordal_decomposition_enable = false;
  std::string chordal_decomposition_merge_method;  // no Python attribute
  bool chordal_decomposition_compact = false;      // no Python attribute
  bool chordal_decomposition_complete_dual = false;  // no Python attribute
};

struct PyDefaultSettings {
  // `solver` holds no data: it is always SolverType.IPM.
  std::uint32_t max_iter = 200;
  double time_limit = 0;  // seconds; +inf by default
  bool verbose = true;
  bool yolo = false;
  std::uint32_t yolo_num_iters = 15;
  PyIPMSettings ipm;
};

// The interior-point keys of `s` (diff_method as its text).
PyIPMSettings ipm_settings_to_py(const solver::SolverSettings& s);
// Every key of `py` into a solver record; gradient_enabled false. Never fails, validates nothing.
solver::SolverSettings solver_settings_from_py(const PyDefaultSettings& py);
// The defaults of DefaultSettings().
PyDefaultSettings default_py_settings();

// ---- Results ----
using PyDefaultSolution = solver::DefaultSolution;
struct PyDefaultInfo {
  double mu = 0, sigma = 0, step_length = 0;
  std::uint32_t iterations = 0;
  double cost_primal = 0, cost_dual = 0, res_primal = 0, res_dual = 0, res_primal_inf = 0, res_dual_inf = 0;
  double gap_abs = 0, gap_rel = 0, ktratio = 0;
  double construction_time = 0, setup_time = 0, solve_time = 0;
  std::uint32_t status = 0;
  linalg::LinearSolverInfo linsolver;
};
PyDefaultInfo py_info_from(const solver::DefaultInfo& info);
using PyLinearSolverInfo = linalg::LinearSolverInfo;
struct PyBackwardResult {
  std::vector<double> dP_values, dq, dA_values, db;
};

// ---- The single-problem solver ----
struct PyDefaultSolver {
  std::unique_ptr<solver::DefaultSolver> solver;  // never null once the object exists
};

// ---- Batch engine records (their methods belong to the batch engine) ----
struct PyBatchProblem { std::vector<double> P_values, q, A_values, b; };
struct PyUpstreamGradients { std::vector<double> dx, ds, dz, dz_x; };
struct PyComputedGradients { std::vector<double> dP_values, dq, dA_values, db; };
struct PyBatchedGradientsFlat { std::vector<double> dP_values, dq, dA_values, db; };
struct PyBatchedSolutionFlat {
  std::vector<double> x, s, z, z_x, obj_val, obj_val_dual;
  std::vector<std::int32_t> status;
  std::vector<std::uint32_t> iterations;
  double construction_time = 0, setup_time = 0, solve_time = 0;
};
// The batch solver: an opaque owner, released whole with the object.
struct PyCompiledSolver {
  std::shared_ptr<void> solver;
};

// ---- Active-set records (their methods belong to the active-set solver) ----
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

// New objects of the classes that other code hands out (null with a Python error).
PyObject* new_solver_status_object(std::uint32_t code);
PyObject* new_solver_type_object();
PyObject* new_default_solution_object(solver::DefaultSolution solution);

// A SolverError as Python's Exception carrying the error's text; returns null.
PyObject* solver_error_to_pyerr(const solver::SolverError& error);

// One backward pass of a solved solver (interpreter lock held, exclusive access): a new
// BackwardResult, or null with a Python error.
PyObject* backward_pass(solver::DefaultSolver& solver, const std::vector<double>& dx, const std::vector<double>& ds,
                        const std::vector<double>& dz, const std::vector<double>& dz_x);

#define QX_DECLARE_CLASS(T) \
  template <>               \
  const ClassDef& class_def<T>();
QX_DECLARE_CLASS(PyZeroConeT)
QX_DECLARE_CLASS(PyNonnegativeConeT)
QX_DECLARE_CLASS(PySecondOrderConeT)
QX_DECLARE_CLASS(PyExponentialConeT)
QX_DECLARE_CLASS(PyPowerConeT)
QX_DECLARE_CLASS(PyGenPowerConeT)
QX_DECLARE_CLASS(PyPSDTriangleConeT)
QX_DECLARE_CLASS(PyNonnegativeXConeT)
QX_DECLARE_CLASS(PySecondOrderXConeT)
QX_DECLARE_CLASS(PyExponentialXConeT)
QX_DECLARE_CLASS(PyPowerXConeT)
QX_DECLARE_CLASS(PyGenPowerXConeT)
QX_DECLARE_CLASS(PyPSDTriangleXConeT)
QX_DECLARE_CLASS(PySolverStatus)
QX_DECLARE_CLASS(PySolverType)
QX_DECLARE_CLASS(PyDefaultSolution)
QX_DECLARE_CLASS(PyBackwardResult)
QX_DECLARE_CLASS(PyIPMSettings)
QX_DECLARE_CLASS(PyDefaultSettings)
QX_DECLARE_CLASS(PyDefaultInfo)
QX_DECLARE_CLASS(PyLinearSolverInfo)
QX_DECLARE_CLASS(PyDefaultSolver)
QX_DECLARE_CLASS(PyBatchProblem)
QX_DECLARE_CLASS(PyUpstreamGradients)
QX_DECLARE_CLASS(PyComputedGradients)
QX_DECLARE_CLASS(PyCompiledSolver)
QX_DECLARE_CLASS(PyBatchedSolutionFlat)
QX_DECLARE_CLASS(PyBatchedGradientsFlat)
QX_DECLARE_CLASS(PyActiveSetSettings)
QX_DECLARE_CLASS(PyActiveSetBackwardState)
QX_DECLARE_CLASS(PyActiveSetSolver)
#undef QX_DECLARE_CLASS

}  // namespace quorix::python

// python/classes.hpp — the native values held by the module's cone, status, settings, result and
// solver classes, and the declarations that tie each value type to its class definition. Each
// class's members live in one classes_*.cpp file; the batch and active-set classes live in their
// own folders (batch/classes_py.hpp, activeset/classes_py.hpp); registration order is the table
// in module.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "linalg/ldl_solver.hpp"
#include "python/box.hpp"
#include "solver/default_solver.hpp"
#include "solver/info.hpp"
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

// ---- Settings: both classes hold the solver's own flat record ----
// The derivative method is kept as the text the user wrote (any text is stored, and read back
// unchanged); the solver's code is derived from it when a solver is built. Every other key, and
// every default, is the solver's (solver/settings.hpp).
struct PySettings : solver::SolverSettings {
  std::string diff_method{solver::diff_method_text(solver::SolverSettings::diff_method)};  // hides the code
};
struct PyIPMSettings : PySettings {};      // IPMSettings: the interior-point keys are its attributes
struct PyDefaultSettings : PySettings {};  // DefaultSettings: the top-level keys; `ipm` copies the rest

// The interior-point keys as Python shows them (diff_method as its text).
inline constexpr auto py_ipm_settings_fields = solver::ipm_settings_fields_of<PySettings>;

// The Python record of `s` (diff_method as its text).
PySettings settings_to_py(const solver::SolverSettings& s);
// The solver record of `py`; gradient_enabled false. Never fails, validates nothing.
solver::SolverSettings solver_settings_from_py(const PySettings& py);

// ---- Results ----
using PyDefaultSolution = solver::DefaultSolution;
using PyDefaultInfo = solver::DefaultInfo;
using PyLinearSolverInfo = linalg::LinearSolverInfo;
struct PyBackwardResult {
  std::vector<double> dP_values, dq, dA_values, db;
};

// The gradient vectors of BackwardResult and of the batch engine's ComputedGradients and
// BatchedGradientsFlat, in display order; `docs` are their attribute descriptions (none by default).
template <class Rec>
constexpr auto gradient_fields(std::array<const char*, 4> docs = {}) {
  return std::tuple{Field{"dP_values", &Rec::dP_values, docs[0]}, Field{"dq", &Rec::dq, docs[1]},
                    Field{"dA_values", &Rec::dA_values, docs[2]}, Field{"db", &Rec::db, docs[3]}};
}

// ---- The single-problem solver ----
struct PyDefaultSolver {
  std::unique_ptr<solver::DefaultSolver> solver;  // never null once the object exists
};

// New objects of the classes that other code hands out (null with a Python error).
PyObject* new_solver_type_object();
PyObject* new_default_solution_object(solver::DefaultSolution solution);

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
#undef QX_DECLARE_CLASS

}  // namespace quorix::python

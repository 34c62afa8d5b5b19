// solver/info.hpp — the information record of the current or last solve: the per-iteration measures
// the termination tests read, the previous iteration's values, the best iterate met with the reduced
// tolerances, timings, the status and the linear solver in use.
#pragma once

#include <cstdint>
#include <limits>

#include "linalg/ldl_solver.hpp"

namespace quorix::solver {

// Status codes as shown to callers; the numeric values are part of the interface.
enum class SolverStatus : std::uint32_t {
  Unsolved = 0,
  Solved = 1,
  PrimalInfeasible = 2,
  DualInfeasible = 3,
  AlmostSolved = 4,
  AlmostPrimalInfeasible = 5,
  AlmostDualInfeasible = 6,
  MaxIterations = 7,
  MaxTime = 8,
  NumericalError = 9,
  InsufficientProgress = 10,
  CallbackTerminated = 11,
};

// "Solved", "PrimalInfeasible", ... for the codes 1 to 11; "Unsolved" for every other code.
const char* solver_status_name(std::uint32_t code);

struct DefaultInfo {
  double mu = 0.0;           // complementarity measure
  double sigma = 0.0;        // centring parameter of the last step
  double step_length = 0.0;  // length of the last applied step
  std::uint32_t iterations = 0;
  double cost_primal = 0.0;
  double cost_dual = 0.0;
  double res_primal = 0.0;
  double res_dual = 0.0;
  double res_primal_inf = 0.0;
  double res_dual_inf = 0.0;
  double gap_abs = 0.0;
  double gap_rel = 0.0;
  double ktratio = 0.0;  // κ/τ
  // Values of the previous accepted iteration; they survive across solves of one solver.
  double prev_cost_primal = std::numeric_limits<double>::infinity();
  double prev_cost_dual = -std::numeric_limits<double>::infinity();
  double prev_res_primal = std::numeric_limits<double>::infinity();
  double prev_res_dual = std::numeric_limits<double>::infinity();
  double prev_gap_abs = std::numeric_limits<double>::infinity();
  double prev_gap_rel = std::numeric_limits<double>::infinity();
  // Best iterate that met the reduced tolerances (its vectors are the solver's `best_vars`).
  bool best_recorded = false;
  std::uint32_t best_iteration = 0;
  double best_cost_primal = 0.0;
  double best_cost_dual = 0.0;
  double best_res_primal = 0.0;
  double best_res_dual = 0.0;
  double best_gap_abs = 0.0;
  double best_gap_rel = 0.0;
  double best_ktratio = 0.0;
  double construction_time = 0.0;  // seconds: the "setup" timer
  double setup_time = 0.0;         // seconds: written by the batch engine only
  double solve_time = 0.0;         // seconds: the "solve" timer
  std::uint32_t status = 0;        // SolverStatus code
  linalg::LinearSolverInfo linsolver{"", 0, false, 0, 0};  // taken once at construction

  SolverStatus status_enum() const { return static_cast<SolverStatus>(status); }
};

}  // namespace quorix::solver

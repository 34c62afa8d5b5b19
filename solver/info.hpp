// solver/info.hpp — the information record of the current or last solve: the per-iteration measures
// the termination tests read, the previous iteration's values, the best iterate met with the reduced
// tolerances, timings, the status and the linear solver in use.
#pragma once

#include <cstdint>
#include <limits>
#include <tuple>

#include "core/field.hpp"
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

// Solved, AlmostSolved or a (near) certificate of infeasibility: a point worth mapping further, such
// as completing a PSD dual. After a failed solve the iterate may be far from the cone, and the
// status already tells the caller.
inline bool has_usable_point(std::uint32_t status) {
  return status >= static_cast<std::uint32_t>(SolverStatus::Solved) &&
         status <= static_cast<std::uint32_t>(SolverStatus::AlmostDualInfeasible);
}

// The iterate measures that are remembered from one iteration to the next (DefaultInfo::prev) and for
// the best iterate (DefaultInfo::best); taken from and put back into DefaultInfo as one value.
struct MeasureSnapshot {
  double cost_primal = 0.0;
  double cost_dual = 0.0;
  double res_primal = 0.0;
  double res_dual = 0.0;
  double gap_abs = 0.0;
  double gap_rel = 0.0;
  double ktratio = 0.0;

  // Worse than any iterate: the first accepted step compares against it.
  static constexpr MeasureSnapshot unreached() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {inf, -inf, inf, inf, inf, inf, inf};
  }
};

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
  MeasureSnapshot prev = MeasureSnapshot::unreached();
  // Best iterate that met the reduced tolerances (its vectors are the solver's `best_vars`).
  bool best_recorded = false;
  std::uint32_t best_iteration = 0;
  MeasureSnapshot best{};
  double construction_time = 0.0;  // seconds: the "setup" timer
  double setup_time = 0.0;         // seconds: written by the batch engine only
  double solve_time = 0.0;         // seconds: the "solve" timer
  std::uint32_t status = 0;        // SolverStatus code
  linalg::LinearSolverInfo linsolver{"", 0, false, 0, 0};  // taken once at construction

  SolverStatus status_enum() const { return static_cast<SolverStatus>(status); }
  MeasureSnapshot measures() const;                    // the current iterate's measures
  void restore_measures(const MeasureSnapshot& from);  // makes them those of a remembered iterate
};

// Field kind of a SolverStatus code: shown by its name (solver_status_name), not its number.
struct StatusCodeField {};
inline constexpr StatusCodeField kStatusCode{};

inline constexpr const char* kDocConstructionTime = "Time spent constructing solver structure (seconds)";
inline constexpr const char* kDocSetupTime = "Time spent setting matrix values (seconds)";
inline constexpr const char* kDocSolveTime = "Time spent in IPM iterations (seconds)";

// The linear solver's record, in display order.
inline constexpr auto linear_solver_info_fields = std::tuple{
    Field{"name", &linalg::LinearSolverInfo::name},
    Field{"threads", &linalg::LinearSolverInfo::threads},
    Field{"direct", &linalg::LinearSolverInfo::direct},
    Field{"nnzA", &linalg::LinearSolverInfo::nnzA},
    Field{"nnzL", &linalg::LinearSolverInfo::nnzL},
};

// The fields of DefaultInfo that callers see (the Python DefaultInfo attributes and record text),
// in display order; the previous-iteration and best-iterate fields are the solver's own.
inline constexpr auto default_info_fields = std::tuple{
    Field{"mu", &DefaultInfo::mu},
    Field{"sigma", &DefaultInfo::sigma},
    Field{"step_length", &DefaultInfo::step_length},
    Field{"iterations", &DefaultInfo::iterations},
    Field{"cost_primal", &DefaultInfo::cost_primal},
    Field{"cost_dual", &DefaultInfo::cost_dual},
    Field{"res_primal", &DefaultInfo::res_primal},
    Field{"res_dual", &DefaultInfo::res_dual},
    Field{"res_primal_inf", &DefaultInfo::res_primal_inf},
    Field{"res_dual_inf", &DefaultInfo::res_dual_inf},
    Field{"gap_abs", &DefaultInfo::gap_abs},
    Field{"gap_rel", &DefaultInfo::gap_rel},
    Field{"ktratio", &DefaultInfo::ktratio},
    Field{"construction_time", &DefaultInfo::construction_time, kDocConstructionTime},
    Field{"setup_time", &DefaultInfo::setup_time, kDocSetupTime},
    Field{"solve_time", &DefaultInfo::solve_time, kDocSolveTime},
    Field{"status", &DefaultInfo::status, nullptr, kStatusCode},
    Field{"linsolver", &DefaultInfo::linsolver},
};

}  // namespace quorix::solver

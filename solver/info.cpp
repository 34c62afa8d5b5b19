// solver/info.cpp — status names and the remembered iterate measures.
#include "solver/info.hpp"

#include <iterator>
#include <tuple>
#include <utility>

namespace quorix::solver {

const char* solver_status_name(std::uint32_t code) {
  // The status code indexes this array directly, so the names must stay in SolverStatus order. A
  // new status needs its name appended at the matching position.
  static constexpr const char* kNames[] = {
      "Unsolved",     "Solved",   "PrimalInfeasible", "DualInfeasible",       "AlmostSolved",
      "AlmostPrimalInfeasible", "AlmostDualInfeasible", "MaxIterations", "MaxTime", "NumericalError",
      "InsufficientProgress", "CallbackTerminated"};
  // Any code past the end falls back to "Unsolved", the same name as code 0.
  return code < std::size(kNames) ? kNames[code] : "Unsolved";
}

namespace {

// The measures a MeasureSnapshot holds, as (DefaultInfo member, MeasureSnapshot member) pairs.
constexpr auto kSnapshotFields = std::tuple{
    std::pair{&DefaultInfo::cost_primal, &MeasureSnapshot::cost_primal},
    std::pair{&DefaultInfo::cost_dual, &MeasureSnapshot::cost_dual},
    std::pair{&DefaultInfo::res_primal, &MeasureSnapshot::res_primal},
    std::pair{&DefaultInfo::res_dual, &MeasureSnapshot::res_dual},
    std::pair{&DefaultInfo::gap_abs, &MeasureSnapshot::gap_abs},
    std::pair{&DefaultInfo::gap_rel, &MeasureSnapshot::gap_rel},
    std::pair{&DefaultInfo::ktratio, &MeasureSnapshot::ktratio},
};

}  // namespace

MeasureSnapshot DefaultInfo::measures() const {
  MeasureSnapshot out;
  // The fold runs over the member-pointer pairs and copies each DefaultInfo measure into its
  // MeasureSnapshot counterpart. A pair added to kSnapshotFields is therefore copied both here and
  // in restore_measures.
  std::apply([&](const auto&... f) { ((out.*f.second = this->*f.first), ...); }, kSnapshotFields);
  return out;
}

void DefaultInfo::restore_measures(const MeasureSnapshot& from) {
  // Same pairs in the reverse direction. DefaultInfo members outside kSnapshotFields, such as mu,
  // res_primal_inf and iterations, keep their current values.
  std::apply([&](const auto&... f) { ((this->*f.first = from.*f.second), ...); }, kSnapshotFields);
}

}  // namespace quorix::solver

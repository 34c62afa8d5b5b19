// solver/info.cpp — status names.
#include "solver/info.hpp"

#include <iterator>

namespace quorix::solver {

const char* solver_status_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "Unsolved",     "Solved",   "PrimalInfeasible", "DualInfeasible",       "AlmostSolved",
      "AlmostPrimalInfeasible", "AlmostDualInfeasible", "MaxIterations", "MaxTime", "NumericalError",
      "InsufficientProgress", "CallbackTerminated"};
  return code < std::size(kNames) ? kNames[code] : "Unsolved";
}

}  // namespace quorix::solver

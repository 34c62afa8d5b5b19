// activeset/status.hpp — the statuses the active-set solver reports. They are the interior-point
// solver's SolverStatus codes (the binding layer checks that they agree), so callers treat the
// results of both solvers alike; this folder does not depend on the solver's headers.
#pragma once

#include <cstdint>

namespace quorix::activeset {

struct ActiveSetStatus {
  enum : std::int32_t {
    Unsolved = 0,
    Solved = 1,
    PrimalInfeasible = 2,
    MaxIterations = 7,
    MaxTime = 8,
    NumericalError = 9,
  };
};

}  // namespace quorix::activeset

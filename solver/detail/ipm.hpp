// solver/detail/ipm.hpp — pieces of the interior-point solve shared by its files: the measures of
// an iterate that the termination tests read, and the post-processing that turns the final internal
// iterate into the caller's solution.
#pragma once

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "cones/cone_spec.hpp"
#include "solver/default_solver.hpp"

namespace quorix::solver::detail {

// The x indices of a direct-x cone.
inline const std::vector<std::size_t>& xcone_indices(const cones::SupportedXConeT& spec) {
  return std::visit([](const auto& c) -> const std::vector<std::size_t>& { return c.indices; }, spec);
}

// Euclidean norm of (w_i·v_i) (of v when w is empty) in the overflow-safe scaled form; a NaN
// entry gives NaN. len(w) ≥ len(v) when w is given.
double scaled_norm(std::span<const double> w, std::span<const double> v);

// Costs, residual norms, gaps and κ/τ of the iterate `v` (with its residuals `r`) in the caller's
// scaling, into `info`. Computes and caches data.normq and data.normb on first use.
void update_info_measures(DefaultInfo& info, ProblemData& data, const Variables& v, const DefaultResiduals& r);

// Whether the measures in `info` meet the reduced tolerances (the best-iterate and stall tests).
bool meets_reduced_tolerances(const DefaultInfo& info, const SolverSettings& t);

// Post-processing after the loop: upgrade a limit or failure status where the best iterate or the
// reduced tolerances allow, then fill `solution` (status, iterations, residuals, objectives) and
// undo the homogeneous scaling, the equilibration and the presolve. Leaves `variables` unscaled in
// the internal row layout.
void finish_solution(DefaultSolver& solver);

}  // namespace quorix::solver::detail

// diff/backward_point.hpp — the point a backward pass reads (the answer and the upstream gradients
// in the solver's internal scaling and rows) and the way back from its gradients to the caller's
// scaling and rows.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "cones/cone_spec.hpp"
#include "diff/gradient_assembly.hpp"
#include "solver/default_solver.hpp"

namespace quorix::diff {

// The primal-dual point in internal scaling, with the upstream gradients mapped alike.
struct InternalPoint {
  std::vector<double> x, s, z, zx;      // x̂, ŝ, ẑ (internal rows), ẑ_x
  std::vector<double> dx, ds, dz, dzx;  // the upstream gradients in the same scaling
};

// Internal row i's caller row (the kept rows when presolve removed some).
std::vector<std::size_t> internal_rows(const solver::ProblemData& d);

// The answer (px, ps, pz: unscaled) and the upstream gradients, each read at row rows[i] for
// internal row i, in the solver's internal scaling; or, for the smoothed method with a smoothed
// iterate, that iterate as the point.
InternalPoint internal_point(const solver::DefaultSolver& s, bool smoothed, std::span<const std::size_t> rows,
                             std::span<const double> px, std::span<const double> ps, std::span<const double> pz,
                             std::span<const double> dx, std::span<const double> ds, std::span<const double> dz,
                             std::span<const double> dz_x);

// The point (and upstream gradients) p_in in the caller's units: the equilibration of `d` undone, as
// in_caller_units (second_look) reads the data.
InternalPoint point_in_caller_units(const InternalPoint& p_in, const solver::ProblemData& d);

std::vector<std::size_t> flat_direct_x_indices(std::span<const cones::SupportedXConeT> dir_cones);

// From internal to caller scaling, in place.
void unscale(ProblemGradients& g, const solver::ProblemData& d);

// A and b back to the caller's rows when presolve removed some (the removed rows get 0).
void undo_presolve(ProblemGradients& g, const solver::ProblemData& d);

bool all_finite(const ProblemGradients& g);

// The largest difference of two sets of gradients on one pattern, each relative to the larger of
// the two ∞-norms of its kind (dP, dq, dA, db).
double relative_difference(const ProblemGradients& a, const ProblemGradients& b);

}  // namespace quorix::diff

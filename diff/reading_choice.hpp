// diff/reading_choice.hpp — which reading of the point the backward pass takes, and when it
// refuses: the first reading in exact_units' units, then the other readings of the doubtful rows,
// pairs and cones.
#pragma once

#include "core/expected.hpp"
#include "diff/backward.hpp"
#include "diff/backward_point.hpp"
#include "solver/default_solver.hpp"

namespace quorix::diff {

// The pass proper at the point p (internal layout and scaling): the derivative blocks, the system,
// its solution and the gradients on the solver's own layout, brought back to the caller's scaling.
// `taken_growth`, where given, receives the growth of the system whose gradients are given
// (kDeterminedGrowth for a reading replaced by one whose face is the answer's).
Expected<ProblemGradients, solver::SolverError> gradients_in_units(const solver::DefaultSolver& s,
                                                                   const InternalPoint& p_in, bool smoothed,
                                                                   BackwardLdlCache* cache, bool eigen_psd,
                                                                   bool active_at_entries,
                                                                   double* taken_growth = nullptr);

// The pass at the point p_in, in the units exact_units reads it in; where its system cannot be solved
// to accuracy there and a cone is read wholly active, again with that cone's rows at their largest
// entries' factors (see exact_units). Neither set of units solves every such system: the reading's
// left rows ×1e12 beyond the equilibration's bounds at 1e-19 against the unit entries of their
// block, while rows of entries 1 beside 1e5 brought to 1e-5 by their largest one lost what the
// reading's kept. Each is checked alike; the first error stands where both fail. Not smoothed, the
// pass is then looked at again in other units where its system grew or was refused for accuracy
// (looked_again).
Expected<ProblemGradients, solver::SolverError> gradients_at(const solver::DefaultSolver& s,
                                                             const InternalPoint& p_in, bool smoothed,
                                                             BackwardLdlCache* cache);

}  // namespace quorix::diff

// solver/equilibration.hpp — rescales the solver's copy of the problem so that the columns of
// [P; A], the rows of A and the cost have comparable magnitudes (modified Ruiz scaling), keeping
// the factors in ProblemData::equilibration so that the solution can be mapped back.
#pragma once

#include "cones/cone_set.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {

// Computes D, E, c and applies them in place: P := c·D·P·D, q := c·D·q, A := E·A·D, b := E·b.
// Expects unscaled data with all factors 1 (as new_problem_data and set_problem_values leave it);
// ends with Dinv = 1/D, Einv = 1/E. Reads equilibrate_enable, equilibrate_max_iter,
// equilibrate_min_scaling and equilibrate_max_scaling; cones is the set built from data.cone_specs.
// Allocates nothing. A direct-x index beyond n or vector lengths that disagree stop the call.
void equilibrate(ProblemData& data, const cones::ConeSet& cones, const SolverSettings& settings);

}  // namespace quorix::solver

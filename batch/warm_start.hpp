// batch/warm_start.hpp — starting a slot's solve from a given solution instead of the default start:
// the point is scaled into the solver's equilibrated space and then moved onto the cones' central
// path for a μ that measures how far it is from optimal, so the interior-point method can take it.
#pragma once

#include <span>
#include <vector>

#include "solver/default_solver.hpp"

namespace quorix::batch {

// Sets the solver's iterate to a solution given in the caller's scaling: x·D⁻¹, c·z·E⁻¹, s·E,
// τ = κ = 1 and, when z_x0 is not empty, the direct-x duals c·D·z_x0 (lengths must match, else the
// call stops). The problem values and their equilibration must already be loaded.
void load_scaled_point(solver::DefaultSolver& solver, std::span<const double> x0, std::span<const double> z0,
                       std::span<const double> s0, std::span<const double> z_x0);

// Loads x0 (n), z0, s0 (m) and, when given, z_x0 (the direct-x duals, total length of the direct-x
// index lists) as the solver's iterate in its current scaling, smooths it (smooth_warm_start) and
// sets the warm-start flag. Without z_x0 the direct-x duals start from the cones' central points
// (or shifted into the interior when every cone is symmetric). Lengths must match (else the call
// stops). The problem values and their equilibration must already be loaded. False, with the flag
// clear, when the point cannot be smoothed (a PSD block that cannot be decomposed): the solve then
// starts cold.
bool load_warm_start(solver::DefaultSolver& solver, std::span<const double> x0, std::span<const double> z0,
                     std::span<const double> s0, const std::vector<double>* z_x0);

// Replaces the loaded iterate's z and s by the pair on each cone's central path for a μ measured
// from the iterate's residuals and gap (at least 1e-6), keeping z − s; τ := 1, κ := μ. Direct-x
// parts are moved into the interior by μ times the cones' central points unless the iterate is
// already near optimal on a problem of degree 0. The residuals must be up to date. False when a PSD
// block's eigen-decomposition fails (the iterate is then half smoothed and must not be used).
bool smooth_warm_start(solver::DefaultSolver& solver);

}  // namespace quorix::batch

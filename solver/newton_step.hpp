// solver/newton_step.hpp — Newton steps of the homogeneous embedding through the KKT matrix.
// The τ column is eliminated: once per iteration the constant system K·[x1; z1] = [−q; b] is
// solved, and each step then costs one more solve plus a few dot products.
#pragma once

#include <cstdint>

#include "solver/kkt_system.hpp"

namespace quorix::cones {
struct ConeSet;
}

namespace quorix::solver {

struct ProblemData;
struct SolverSettings;
struct Variables;

// Which step a solve forms: the affine predictor, the combined (corrector) step, or a smoothing
// step with τ and κ held fixed.
enum class StepPhase : std::uint32_t { Affine = 0, Combined = 1, Smoothing = 2 };

// Refreshes K from the cones' current scalings, refactors, and solves the constant system into
// the system's x1, z1. False when the factorisation or that solve fails.
bool update_kkt(KktSystem& system, const ProblemData& data, const cones::ConeSet& cones,
                const SolverSettings& settings);

// Forms and solves one step: step_lhs receives (dx, ds, dz, dz_x, dτ, dκ) for the right-hand
// side step_rhs at the iterate. step_rhs is only read. False when the solve fails; dx, ds, dτ
// and dκ are then untouched. Vector lengths must match the problem (n, m) and the system.
bool solve_kkt_step(KktSystem& system, Variables& step_lhs, const Variables& step_rhs, const ProblemData& data,
                    const Variables& iterate, const cones::ConeSet& cones, StepPhase phase,
                    const SolverSettings& settings);

}  // namespace quorix::solver

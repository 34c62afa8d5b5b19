// diff/decomposed_backward.hpp — the backward pass of a chordally decomposed solver: its answer on
// the problem as given, and the decomposed problem's pass mapped back where only it is the answer's.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/expected.hpp"
#include "diff/gradient_assembly.hpp"
#include "solver/default_solver.hpp"
#include "solver/errors.hpp"

namespace quorix::diff {

// The answer of a decomposed solver on the rows the analysis saw (presolve's kept rows): s, and z
// completed even when the answer returned leaves the duals outside the cliques at 0 (the completion
// is the dual of the problem as given).
struct AnswerAsGiven {
  std::vector<double> s, z;
};

AnswerAsGiven answer_as_given(const solver::DefaultSolver& s);

// A solver of the problem before decomposition holding the decomposed solver's answer (in the
// caller's layout, its dual completed), with the μ of that answer in its own scaling.
// Only what the pass reads is built: the problem equilibrated as a solve of it would be, its cones,
// the answer and the settings; no KKT system (whose dense PSD blocks would cost what the pass saves).
solver::DefaultSolver undecomposed_at_solution(const solver::DefaultSolver& s, const AnswerAsGiven& answer);

// dz in the caller's rows, with the rows of entries in no clique cleared when the answer leaves
// their dual at 0 (no completion): that 0 depends on no data.
std::vector<double> upstream_dz_of_answer(const solver::DefaultSolver& s, std::span<const double> dz);

// A decomposed solver (compact form) differentiated on its decomposed problem, through the map
// shared with the batch engine; nothing when the upstream dz reaches a dual the completion fills (or
// the form is the standard one), which only the problem as given can account for.
std::optional<Expected<ProblemGradients, solver::SolverError>> decomposed_gradients(
    const solver::DefaultSolver& s, std::span<const double> dx, std::span<const double> ds,
    std::span<const double> dz, std::span<const double> dz_x, bool smoothed);

}  // namespace quorix::diff

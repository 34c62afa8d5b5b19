// diff/backward.hpp — the backward pass of one solved problem: from upstream gradients of a loss
// with respect to the solution (x, s, z, z_x) to its gradients with respect to the problem data
// (the stored values of P and A, q and b). The single entry of the differentiation subsystem:
// DefaultSolver.backward_batch calls it without a cache, the batch engine per problem with one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "cones/cone_spec.hpp"
#include "core/expected.hpp"
#include "diff/gradient_assembly.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/ldl_solver.hpp"
#include "solver/default_solver.hpp"
#include "solver/errors.hpp"
#include "solver/settings.hpp"

namespace quorix::diff {

// A derivative-matrix pattern with a factorisation analysed once, for many problems of one
// pattern (owned by the batch engine, one per cache behind its own mutex).
struct BackwardLdlCache {
  linalg::CscMatrix matrix;                          // the pattern's K; values rewritten by every use
  std::vector<cones::SupportedXConeT> dir_cones;     // direct-x cones of the pattern
  std::vector<std::vector<std::uint64_t>> dir_indices;  // their positions of x, in dir_cones order
  std::unique_ptr<linalg::LdlSolver> ldl;            // symbolic analysis of `matrix` done
  std::uint64_t n = 0;                               // variables of the pattern
  std::uint64_t m = 0;                               // constraint rows
};

// The cache of a set-up solver's pattern: K built at a placeholder point (same kinds of blocks as
// every real pass: the pattern depends on nothing else), its LDL backend named `ldl_method`.
BackwardLdlCache new_backward_ldl_cache(const solver::DefaultSolver& solver, std::string_view ldl_method);

// The method a pass with `requested` runs: Smoothed or Exact. Automatic takes the smoothed path
// only when every cone, slack and direct-x, has a smoothed block and the solve's μ ≥ 1e-6 (NaN
// gives exact); any code but 0 and 1 is exact.
solver::DiffMethod resolve_diff_method(const solver::DefaultSolver& solver, solver::DiffMethod requested);

// The first entry of the upstream gradient `name` that is not a finite number, as BadInputData
// naming it and its index ("upstream gradient dz[3] is NaN; …"): such a gradient has no meaning.
// `first_index` is the index of v[0] in the caller's buffer (a slice of a flat buffer, say).
Expected<void, solver::SolverError> check_finite_upstream(std::string_view name, std::span<const double> v,
                                                          std::size_t first_index = 0);

// Whether the solver's last solve left an answer to differentiate (status Solved or AlmostSolved);
// otherwise BadInputData naming the status ("Unsolved" before any solve). The batch engine, which
// loads kept states into its slots, does not ask this of a slot.
Expected<void, solver::SolverError> check_solved_for_backward(const solver::DefaultSolver& solver);

// The error of a backward pass on a solver whose PSD cones were chordally decomposed without the
// problem as given kept beside them (a solver holding it is differentiated on that problem).
inline constexpr const char* kDecomposedBackwardText =
    "backward pass is not available for a problem with chordally decomposed PSD cones; "
    "solve it with chordal_decomposition_enable = False";

// The error of a backward pass whose derivative system could not be solved to its own accuracy
// (its relative residual stays above rounding after refinement, the value follows in the text): the
// solution map is not differentiable at this answer, or too ill-conditioned there for gradients
// worth the name. Such gradients are never returned as numbers; the batch engine gives NaN for them.
inline constexpr const char* kInaccurateGradientsText =
    "backward pass: the derivative system could not be solved to accuracy at this solution (the "
    "solution is not differentiable there, or too ill-conditioned to differentiate)";
bool is_inaccurate_gradients(const solver::SolverError& error);

// One backward pass on a solved solver (read only). dx has the caller's n entries, ds and dz its
// m; dz_x is empty or of the total direct-x length. Gradients come in the solver's storage order
// of P (upper triangle) and A, with A in the caller's rows when presolve removed some. A chordally
// decomposed solver is differentiated on the problem as given, at the answer mapped back (its dual
// completed), when that answer fixes the optimal dual (diff/decomposition_map.hpp); otherwise
// (compact form) on its decomposed problem through the map,
// unless dz reaches a dual the completion fills.
// Errors (BadInputData): a decomposed problem without the undecomposed one, wrong lengths, a
// non-finite upstream gradient (naming it and the index), an explicit smoothed method with a cone
// that has none, a derivative system that cannot be factorised or solved to accuracy
// (kInaccurateGradientsText), non-finite gradients. The system is
// factorised by the solver's LDL backend (direct_solve_method) or, with a cache, by the cache's.
Expected<ProblemGradients, solver::SolverError> compute_gradients(const solver::DefaultSolver& solver,
                                                                  std::span<const double> dx,
                                                                  std::span<const double> ds,
                                                                  std::span<const double> dz,
                                                                  std::span<const double> dz_x,
                                                                  BackwardLdlCache* cache, solver::DiffMethod method);

}  // namespace quorix::diff

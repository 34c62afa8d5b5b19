// diff/backward.cpp — the backward pass: its checks of the call, the method and the point, the pass
// at that point (diff/reading_choice.hpp) or through the decomposition (diff/decomposed_backward.hpp),
// and the gradients back in the caller's rows.
#include "diff/backward.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "cones/cone.hpp"
#include "core/format.hpp"
#include "core/panic.hpp"
#include "diff/backward_point.hpp"
#include "diff/decomposed_backward.hpp"
#include "diff/decomposition_map.hpp"
#include "diff/derivative_matrix.hpp"
#include "diff/kept_solvers.hpp"
#include "diff/reading_choice.hpp"
#include "diff/reading_pass.hpp"
#include "solver/info.hpp"

namespace quorix::diff {

namespace {

using solver::DiffMethod;
using solver::SolverError;

// Smallest μ of a solve at which the automatic method still smooths: below it the solution is
// sharp enough for the exact derivative.
constexpr double kAutoSmoothingMinMu = 1e-6;
bool every_cone_has_smoothed_block(const solver::DefaultSolver& s) {
  for (const cones::SupportedConeT& spec : s.data.cone_specs) {
    if (!cones::has_smoothed_derivative(cones::kind(spec))) return false;
  }
  for (const cones::SupportedXConeT& x : s.data.dir_cones) {
    if (!cones::has_smoothed_derivative(cones::kind(x))) return false;
  }
  return true;
}

std::string length_error(const char* name, const char* dim, std::size_t expected, std::size_t got) {
  return std::string(name) + " length must equal " + dim + " (" + std::to_string(expected) + "), got " +
         std::to_string(got);
}

// Blocks at a placeholder point: their kinds, hence the pattern, do not depend on the point.
DerivativeSystem placeholder_system(const solver::DefaultSolver& s) {
  const solver::ProblemData& d = s.data;
  const std::size_t n = d.n, m = d.m;
  const std::size_t L = cones::direct_x_length(d.dir_cones);
  const std::vector<double> zeros_n(n, 0.0), zeros_m(m, 0.0), zeros_L(L, 0.0);
  const auto blocks = cones::cone_derivative_blocks(zeros_m, zeros_m, d.cone_specs, false, 0.0);
  const auto xblocks = cones::xcone_derivative_blocks(zeros_n, zeros_L, d.dir_cones, false, 0.0);
  const EmbeddingColumn column = build_embedding_column(d.P, d.q, d.b, zeros_n);
  const std::vector<double> g(n + 2 * m + L + 1, 0.0);
  return build_derivative_matrix(d.P, d.A, d.q, d.b, d.cone_specs, blocks, d.dir_cones, xblocks, column, g, false);
}

}  // namespace

Expected<void, SolverError> check_finite_upstream(std::string_view name, std::span<const double> v,
                                                  std::size_t first_index) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isfinite(v[i])) continue;
    const char* what = std::isnan(v[i]) ? "NaN" : v[i] > 0.0 ? "inf" : "-inf";
    return solver::bad_input_data("upstream gradient " + std::string(name) + "[" + std::to_string(first_index + i) + "] is " + what +
                                  "; upstream gradients must be finite");
  }
  return {};
}

bool is_inaccurate_gradients(const SolverError& error) {
  const auto* bad = std::get_if<solver::BadInputData>(&error.value);
  return bad != nullptr && bad->message.starts_with(kInaccurateGradientsText);
}

Expected<void, SolverError> check_solved_for_backward(const solver::DefaultSolver& s) {
  const std::uint32_t st = s.info.status;
  if (st == static_cast<std::uint32_t>(solver::SolverStatus::Solved) ||
      st == static_cast<std::uint32_t>(solver::SolverStatus::AlmostSolved))
    return {};
  return solver::bad_input_data(std::string("backward pass needs a solution with status Solved or AlmostSolved, got ") +
                                solver::solver_status_name(st));
}

BackwardLdlCache new_backward_ldl_cache(const solver::DefaultSolver& solver, std::string_view ldl_method) {
  BackwardLdlCache cache;
  DerivativeSystem sys = placeholder_system(solver);
  cache.matrix = std::move(sys.K);
  cache.dir_cones = solver.data.dir_cones;
  for (const cones::SupportedXConeT& x : cache.dir_cones) {
    const std::vector<std::size_t>& idx = cones::indices_of(x);
    cache.dir_indices.emplace_back(idx.begin(), idx.end());
  }
  linalg::LdlSettings settings;
  settings.direct_solve_method = std::string(ldl_method);
  cache.ldl = linalg::ldl_solver_constructor(ldl_method)(cache.matrix, augmented_signs(cache.matrix.n / 2), settings,
                                                         std::nullopt);
  cache.n = solver.data.n;
  cache.m = solver.data.m;
  return cache;
}

DiffMethod resolve_diff_method(const solver::DefaultSolver& solver, DiffMethod requested) {
  if (requested == DiffMethod::Smoothed) return DiffMethod::Smoothed;
  if (requested != DiffMethod::Auto) return DiffMethod::Exact;
  if (!every_cone_has_smoothed_block(solver)) return DiffMethod::Exact;
  return solver.info.mu >= kAutoSmoothingMinMu ? DiffMethod::Smoothed : DiffMethod::Exact;
}

namespace {

// The gradients are linear in the upstream gradients, so non-finite gradients from finite upstream
// ones have two causes: a derivative system that is singular at this solution, or gradients that
// are finite in exact arithmetic but beyond the double range because the upstream gradients are huge
// (an upstream dx of 1e308, say). The pass is run again on the upstream gradients scaled by a power
// of two that brings their largest entry to about 1 (exact, but for entries that underflow): finite
// gradients there mean an overflow, which the caller mends by scaling, not a singular system.
template <class Run>
Unexpected<SolverError> non_finite_gradients_error(std::span<const double> dx, std::span<const double> ds,
                                                   std::span<const double> dz, std::span<const double> dzx,
                                                   Run&& run) {
  double largest = 0.0;
  for (std::span<const double> v : {dx, ds, dz, dzx}) {
    for (double e : v) largest = std::fmax(largest, std::fabs(e));
  }
  if (largest > 1.0) {
    int exponent = 0;
    std::frexp(largest, &exponent);
    auto scaled = [&](std::span<const double> v) {
      std::vector<double> out(v.begin(), v.end());
      for (double& e : out) e = std::ldexp(e, -exponent);
      return out;
    };
    const std::vector<double> sx = scaled(dx), ss = scaled(ds), sz = scaled(dz), szx = scaled(dzx);
    auto again = run(sx, ss, sz, szx);
    if (again && all_finite(again.value())) {
      return solver::bad_input_data("backward pass overflowed: the gradients exceed the floating-point range for "
                                    "upstream gradients as large as " + fmt_exp_shortest(largest) +
                                    " (the gradients are linear in them: pass them scaled down and scale the "
                                    "gradients back)");
    }
  }
  return solver::bad_input_data(
      "backward pass produced non-finite gradients: the derivative system is singular at this solution");
}

}  // namespace

Expected<ProblemGradients, SolverError> compute_gradients(const solver::DefaultSolver& s, std::span<const double> dx,
                                                          std::span<const double> ds, std::span<const double> dz,
                                                          std::span<const double> dz_x, BackwardLdlCache* cache,
                                                          DiffMethod method) {
  const solver::ProblemData& d = s.data;
  // Without the problem as given, nothing maps a decomposed problem's gradients back.
  if (d.chordal && (!s.undecomposed || cache != nullptr)) return solver::bad_input_data(kDecomposedBackwardText);
  const std::size_t n = s.solution.x.size(), m = s.solution.s.size();
  if (dx.size() != n) return solver::bad_input_data(length_error("dx", "n", n, dx.size()));
  if (ds.size() != m) return solver::bad_input_data(length_error("ds", "m", m, ds.size()));
  if (dz.size() != m) return solver::bad_input_data(length_error("dz", "m", m, dz.size()));
  const std::size_t L = cones::direct_x_length(d.dir_cones);
  if (L > 0 && !dz_x.empty() && dz_x.size() != L)
    return solver::bad_input_data("dz_x length must equal total direct-x dimension");
  // Without direct-x cones dz_x is ignored, whatever it holds.
  const std::span<const double> dzx = L > 0 ? dz_x : std::span<const double>{};
  for (const auto& [name, v] : {std::pair{"dx", dx}, std::pair{"ds", ds}, std::pair{"dz", dz}, std::pair{"dz_x", dzx}}) {
    if (auto ok = check_finite_upstream(name, v); !ok) return Unexpected(ok.error());
  }
  const DiffMethod chosen = resolve_diff_method(s, method);
  const bool smoothed = chosen == DiffMethod::Smoothed;
  if (smoothed && !every_cone_has_smoothed_block(s))
    return solver::bad_input_data("diff_method='smoothed' requires only zero, nonneg, and SOC cones");

  // The call's systems share their pattern: a large one's solver serves them all, then goes.
  const LargeSolversKept keep_large;
  auto run = [&](std::span<const double> ux, std::span<const double> us, std::span<const double> uz,
                 std::span<const double> uzx) -> Expected<ProblemGradients, SolverError> {
    if (d.chordal) {
      // The decomposed problem's derivative need not be the given problem's: where cliques overlap,
      // a shared slack entry may split between the cliques in many optimal ways, and the derivative
      // of the answer the solve picked among them is not the problem's; and it holds no row for an
      // entry in no clique, whose b the given problem does read. The problem as given is therefore
      // differentiated, at the answer mapped back, wherever that answer fixes its dual; where the
      // dual outside the cliques is free, only the decomposed problem's derivative is the answer's
      // (see dual_fixed_off_cliques), and there it is taken, as far as the upstream dz allows.
      // A fixed dual is read off the cliques as the slack fixes it (fix_duals_off_cliques).
      AnswerAsGiven answer = answer_as_given(s);
      if (!fix_duals_off_cliques(*d.chordal, answer.s, answer.z)) {
        if (auto mapped = decomposed_gradients(s, ux, us, uz, uzx, smoothed)) return std::move(*mapped);
      }
      return compute_gradients(undecomposed_at_solution(s, answer), ux, us, upstream_dz_of_answer(s, uz), uzx,
                               nullptr, method);
    }
    const std::vector<std::size_t> rows = internal_rows(d);
    const InternalPoint p = internal_point(s, smoothed, rows, s.solution.x, s.solution.s, s.solution.z, ux, us, uz, uzx);
    auto g = gradients_at(s, p, smoothed, cache);
    if (g) undo_presolve(g.value(), d);
    return g;
  };
  auto grads = run(dx, ds, dz, dzx);
  if (!grads || all_finite(grads.value())) return grads;
  return non_finite_gradients_error(dx, ds, dz, dzx, run);
}

}  // namespace quorix::diff

// diff/decomposed_backward.cpp — the decomposed solver's backward pass.
#include "diff/decomposed_backward.hpp"

#include <numeric>

#include "chordal/reverse.hpp"
#include "core/panic.hpp"
#include "diff/backward_point.hpp"
#include "diff/decomposition_map.hpp"
#include "diff/reading_choice.hpp"
#include "solver/equilibration.hpp"
#include "solver/variables.hpp"

namespace quorix::diff {

using solver::SolverError;

AnswerAsGiven answer_as_given(const solver::DefaultSolver& s) {
  const std::vector<std::size_t> rows = internal_rows(*s.undecomposed);
  AnswerAsGiven out{std::vector<double>(rows.size()), std::vector<double>(rows.size())};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.s[i] = s.solution.s[rows[i]];
    out.z[i] = s.solution.z[rows[i]];
  }
  // When the setting is on, the gathered z already holds the completed duals; otherwise the
  // returned duals outside the cliques are 0, so the iterate is reversed again with completion
  // forced on.
  if (!s.settings.chordal_decomposition_complete_dual) {
    // The iterate stays in the decomposed layout after the solve, unscaled like the answer.
    const solver::Variables& v = s.variables;
    chordal::ReversedIterate r =
        chordal::reverse_decomposition(*s.data.chordal, v.x, v.s, v.z, v.z_x, s.data.cone_specs,
                                       s.settings.chordal_decomposition_compact, /*complete_dual=*/true);
    // The reversal must yield exactly one completed dual per kept row, or the copy into out.z
    // would misalign rows.
    check_eq(r.z.size(), rows.size(), "backward: one completed dual per kept row");
    out.z = std::move(r.z);
  }
  return out;
}

solver::DefaultSolver undecomposed_at_solution(const solver::DefaultSolver& s, const AnswerAsGiven& answer) {
  solver::DefaultSolver whole{};
  whole.data = *s.undecomposed;
  whole.settings = s.settings;
  whole.cones = cones::build_cone_set(whole.data.cone_specs);
  check_eq(whole.cones.numel, whole.data.m, "backward: cone set of the problem as given");
  // Equilibration must run before the loop below, which reads E, Einv and c from d.equilibration.
  solver::equilibrate(whole.data, whole.cones, whole.settings);
  whole.variables = solver::new_variables(whole.data.n, whole.data.m, cones::direct_x_length(whole.data.dir_cones));
  whole.solution = s.solution;
  // The KKT system is never built; only the answer, cones, scaling and settings are set, since
  // those are what the pass reads.
  whole.variables.z_x = s.variables.z_x;  // unscaled by the post-processing, as the pass reads it
  whole.info.status = s.info.status;
  const solver::ProblemData& d = whole.data;
  const std::vector<std::size_t> rows = internal_rows(d);
  double sz = 0.0;
  for (std::size_t i = 0; i < d.m; ++i) {
    whole.solution.z[rows[i]] = answer.z[i];
    // Each term is s·z in the equilibrated scaling: s times E and z times c·Einv. For example,
    // with E = 2, Einv = 0.5, c = 0.5, s = 1 and z = 4, the term is (1·2)·(0.5·4·0.5) = 2.
    sz += (answer.s[i] * d.equilibration.E[i]) * (d.equilibration.c * answer.z[i] * d.equilibration.Einv[i]);
  }
  // A cone set of degree 0 keeps the raw sum as μ rather than dividing by zero.
  whole.info.mu = whole.cones.degree == 0 ? sz : sz / static_cast<double>(whole.cones.degree);
  return whole;
}

std::vector<double> upstream_dz_of_answer(const solver::DefaultSolver& s, std::span<const double> dz) {
  std::vector<double> out(dz.begin(), dz.end());
  // With completion on, the duals outside the cliques depend on the data, so every entry of dz
  // stays.
  if (s.settings.chordal_decomposition_complete_dual) return out;
  const std::vector<std::uint8_t> outside = chordal::rows_outside_cliques(*s.data.chordal);
  const std::vector<std::size_t> rows = internal_rows(*s.undecomposed);
  check_eq(outside.size(), rows.size(), "backward: one flag per kept row");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Without completion, a row in no clique has a dual that is 0 whatever the data, so upstream
    // weight on it cannot reach any gradient.
    if (outside[i] != 0) out[rows[i]] = 0.0;
  }
  return out;
}

std::optional<Expected<ProblemGradients, SolverError>> decomposed_gradients(
    const solver::DefaultSolver& s, std::span<const double> dx, std::span<const double> ds,
    std::span<const double> dz, std::span<const double> dz_x, bool smoothed) {
  const solver::ProblemData& d = s.data;
  const solver::ProblemData& whole = *s.undecomposed;
  // Without cone maps the decomposition is the standard form, which the map cannot describe; the
  // caller then differentiates the problem as given.
  if (!d.chordal->cone_maps) return std::nullopt;
  // The patterns with explicit zeros are used when present, so A_positions index the same stored
  // entries the given gradients are laid out in.
  const linalg::CscMatrix& P_given = whole.P_with_zeros ? *whole.P_with_zeros : whole.P;
  const linalg::CscMatrix& A_given = whole.A_with_zeros ? *whole.A_with_zeros : whole.A;
  const DecompositionMap map = build_decomposition_map(*d.chordal, P_given, A_given, d.cone_specs,
                                                       s.settings.chordal_decomposition_complete_dual);
  // The caller's rows → the rows presolve kept → the decomposed rows.
  const std::vector<std::size_t> kept = internal_rows(whole);
  std::vector<double> ds_kept(kept.size()), dz_kept(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ds_kept[i] = ds[kept[i]];
    dz_kept[i] = dz[kept[i]];
  }
  // A nonzero dz on a row the completion fills depends on other duals, which the decomposed
  // derivative cannot see, so this path declines.
  if (reaches_completed_rows(map, dz_kept)) return std::nullopt;
  std::vector<double> dx_in, ds_in, dz_in;
  upstream_to_internal(map, dx, ds_kept, dz_kept, dx_in, ds_in, dz_in);
  // The point is already in the decomposed layout, so every decomposed row maps to itself.
  std::vector<std::size_t> rows(d.m);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  // The iterate stays in the decomposed layout after the solve, unscaled like the answer.
  const solver::Variables& v = s.variables;
  const InternalPoint p = internal_point(s, smoothed, rows, v.x, v.s, v.z, dx_in, ds_in, dz_in, dz_x);
  auto internal = gradients_at(s, p, smoothed, nullptr);
  if (!internal) return Unexpected(internal.error());
  ProblemGradients& gi = internal.value();
  ProblemGradients out;
  // The given sparsity patterns are copied first; their values are then overwritten with the
  // internal gradients mapped back.
  out.dP = P_given;
  out.dA = A_given;
  values_to_given(map, gi.dP.nzval, gi.dA.nzval, out.dP.nzval, out.dA.nzval);
  out.dq = std::move(gi.dq);
  out.db = std::move(gi.db);
  gradients_to_given(map, out.dq, out.db);
  // The gradients so far index presolve's kept rows; this maps them back to the caller's rows.
  undo_presolve(out, whole);
  return out;
}

}  // namespace quorix::diff

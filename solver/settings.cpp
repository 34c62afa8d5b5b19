#include "solver/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace quorix::solver {

DiffMethod diff_method_from_text(std::string_view text) {
  if (text == "exact") return DiffMethod::Exact;
  if (text == "smoothed") return DiffMethod::Smoothed;
  if (text == "auto") return DiffMethod::Auto;
  return DiffMethod::Unknown;
}

std::string_view diff_method_text(DiffMethod m) {
  switch (m) {
    case DiffMethod::Auto: return "auto";
    case DiffMethod::Smoothed: return "smoothed";
    case DiffMethod::Unknown: return "unknown";
    default: return "exact";
  }
}

SolverSettings default_solver_settings() { return SolverSettings{}; }

Expected<void, SolverError> validate_solver_settings(const SolverSettings& s) {
  constexpr std::array<std::string_view, 5> kSolveMethods = {"auto", "sldl", "qdldl", "sldl-1t", "sldl-nt"};
  constexpr std::array<std::string_view, 3> kMergeMethods = {"parent_child", "clique_graph", "none"};
  auto one_of = [](const auto& names, const std::string& value) {
    return std::find(names.begin(), names.end(), std::string_view(value)) != names.end();
  };

  if (!s.direct_kkt_solver) return bad_field_value("direct_kkt_solver");
  if (!one_of(kSolveMethods, s.direct_solve_method)) return bad_field_value("direct_solve_method");
  if (!one_of(kMergeMethods, s.chordal_decomposition_merge_method)) {
    return bad_field_value("chordal_decomposition_merge_method");
  }
  // Only ordered comparisons here: a NaN passes these two, and the smoothing code copes with it.
  if (s.diff_smoothing_step_factor <= 1.0) return bad_field_value("diff_smoothing_step_factor");
  if (s.diff_smoothing_mu <= 0.0) return bad_field_value("diff_smoothing_mu");
  // The backtracking search shrinks the step by this factor until it is accepted or falls below
  // min_terminate_step_length; outside (0, 1), or with a non-positive floor, it would never end.
  if (!(s.linesearch_backtrack_step > 0.0 && s.linesearch_backtrack_step < 1.0)) {
    return bad_field_value("linesearch_backtrack_step");
  }
  if (!(s.min_terminate_step_length > 0.0)) return bad_field_value("min_terminate_step_length");
  // A step longer than the distance to the cone boundary leaves the cone; a zero step never moves.
  if (!(s.max_step_fraction > 0.0 && s.max_step_fraction <= 1.0)) return bad_field_value("max_step_fraction");
  // Scaling factors clamped to a non-positive or empty range would scale rows and columns to zero
  // or flip their signs.
  if (!(s.equilibrate_max_scaling > 0.0)) return bad_field_value("equilibrate_max_scaling");
  if (!(s.equilibrate_min_scaling <= s.equilibrate_max_scaling)) return bad_field_value("equilibrate_min_scaling");
  if (s.equilibrate_max_iter > kMaxEquilibratePasses) return bad_field_value("equilibrate_max_iter");
  // Negative or NaN regularisation puts wrong values into every factorisation; a NaN refinement
  // tolerance or stop ratio makes refinement run to its iteration limit on every solve. A negative
  // termination tolerance can never be met and a NaN one makes its test always false: a status would
  // no longer mean what it says (the κ/τ threshold 1000/tol and the infeasibility tests, −tol·bᵀz,
  // turn over with the sign).
  // A termination tolerance of +∞ is met by every iterate: an LP would be Solved at its starting
  // point. Only tol_ktratio may be +∞, as it enters as 1000/tol_ktratio, the κ/τ at which the
  // certificate checks are tried, and those checks decide by the other tolerances; the
  // regularisation and refinement constants may be +∞ as before.
  struct Bound {
    const char* key;
    double value;
    bool may_be_infinite;
  };
  const Bound non_negative[] = {
      {"static_regularization_constant", s.static_regularization_constant, true},
      {"static_regularization_proportional", s.static_regularization_proportional, true},
      {"dynamic_regularization_eps", s.dynamic_regularization_eps, true},
      {"dynamic_regularization_delta", s.dynamic_regularization_delta, true},
      {"iterative_refinement_reltol", s.iterative_refinement_reltol, true},
      {"iterative_refinement_abstol", s.iterative_refinement_abstol, true},
      {"tol_gap_abs", s.tol_gap_abs, false},
      {"tol_gap_rel", s.tol_gap_rel, false},
      {"tol_feas", s.tol_feas, false},
      {"tol_infeas_abs", s.tol_infeas_abs, false},
      {"tol_infeas_rel", s.tol_infeas_rel, false},
      {"tol_ktratio", s.tol_ktratio, true},
      {"reduced_tol_gap_abs", s.reduced_tol_gap_abs, false},
      {"reduced_tol_gap_rel", s.reduced_tol_gap_rel, false},
      {"reduced_tol_feas", s.reduced_tol_feas, false},
      {"reduced_tol_infeas_abs", s.reduced_tol_infeas_abs, false},
      {"reduced_tol_infeas_rel", s.reduced_tol_infeas_rel, false},
      {"reduced_tol_ktratio", s.reduced_tol_ktratio, false},
  };
  for (const Bound& b : non_negative) {
    if (!(b.value >= 0.0)) return bad_field_value(b.key);
    if (!b.may_be_infinite && !(b.value < std::numeric_limits<double>::infinity())) return bad_field_value(b.key);
  }
  if (std::isnan(s.iterative_refinement_stop_ratio)) return bad_field_value("iterative_refinement_stop_ratio");
  if (s.diff_method != DiffMethod::Auto && s.diff_method != DiffMethod::Smoothed &&
      s.diff_method != DiffMethod::Exact)
    return bad_field_value("diff_method");
  return {};
}

linalg::LdlSettings ldl_settings_from(const SolverSettings& s) {
  linalg::LdlSettings out;
  out.direct_solve_method = s.direct_solve_method;
  out.max_threads = s.max_threads;
  out.dynamic_regularization_eps = s.dynamic_regularization_eps;
  out.dynamic_regularization_delta = s.dynamic_regularization_delta;
  out.dynamic_regularization_enable = s.dynamic_regularization_enable;
  return out;
}

}  // namespace quorix::solver

// solver/settings.hpp — the solver's flat settings record, its defaults and its validation.
// Built by the binding layer from the Python settings objects (or by the batch engine); every
// solver constructor runs validate_solver_settings before building anything.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "linalg/ldl_solver.hpp"
#include "solver/errors.hpp"

namespace quorix::solver {

// Derivative method of the backward pass; the codes are part of the interface.
enum class DiffMethod : std::uint8_t { Auto = 0, Smoothed = 1, Exact = 2 };

// "exact" → Exact, "smoothed" → Smoothed, any other text (any letter case, empty) → Auto.
DiffMethod diff_method_from_text(std::string_view text);
// Auto → "auto", Smoothed → "smoothed", anything else → "exact".
std::string_view diff_method_text(DiffMethod m);

// Field order is part of the contract (record texts and tests list it). The initialisers are the
// interior-point defaults; the last six fields carry the defaults of the Python top-level settings.
struct SolverSettings {
  std::string direct_solve_method = "auto";  // "auto", "qdldl", "sldl", "sldl-1t", "sldl-nt"
  std::string chordal_decomposition_merge_method = "clique_graph";  // "none", "parent_child", "clique_graph"
  double max_step_fraction = 0.99;
  double tol_gap_abs = 1e-8;
  double tol_gap_rel = 1e-8;
  double tol_feas = 1e-8;
  double tol_infeas_abs = 1e-8;
  double tol_infeas_rel = 1e-8;
  double tol_ktratio = 1e-6;
  double reduced_tol_gap_abs = 5e-5;
  double reduced_tol_gap_rel = 5e-5;
  double reduced_tol_feas = 1e-4;
  double reduced_tol_infeas_abs = 5e-12;
  double reduced_tol_infeas_rel = 5e-5;
  double reduced_tol_ktratio = 1e-4;
  double equilibrate_min_scaling = 1e-4;     // lower bound of every cumulative scaling factor
  double equilibrate_max_scaling = 1e4;      // upper bound of every cumulative scaling factor
  double linesearch_backtrack_step = 0.8;    // in (0, 1)
  double min_switch_step_length = 0.1;
  double min_terminate_step_length = 1e-4;   // > 0
  double static_regularization_constant = 1e-8;
  double static_regularization_proportional = 4.930380657631324e-32;  // 2^-104
  double dynamic_regularization_eps = 1e-13;
  double dynamic_regularization_delta = 2e-7;
  double iterative_refinement_reltol = 1e-13;
  double iterative_refinement_abstol = 1e-12;
  double iterative_refinement_stop_ratio = 5.0;
  double diff_smoothing_mu = 1e-4;           // > 0
  double diff_smoothing_step_factor = 30.0;  // > 1
  std::uint32_t equilibrate_max_iter = 10;
  std::uint32_t max_threads = 0;             // "sldl-nt" thread count; 0 = size of the current pool
  std::uint32_t iterative_refinement_max_iter = 10;
  bool equilibrate_enable = true;
  bool direct_kkt_solver = true;             // must be true
  bool static_regularization_enable = true;
  bool dynamic_regularization_enable = true;
  bool iterative_refinement_enable = true;
  bool presolve_enable = true;
  bool input_sparse_dropzeros = false;
  bool chordal_decomposition_enable = true;
  bool chordal_decomposition_compact = true;
  bool chordal_decomposition_complete_dual = true;
  DiffMethod diff_method = DiffMethod::Auto;
  double time_limit = std::numeric_limits<double>::infinity();  // seconds
  std::uint32_t max_iter = 200;
  std::uint32_t yolo_num_iters = 15;
  bool verbose = true;
  bool gradient_enabled = false;             // set by the batch engine when gradients are wanted
  bool yolo = false;
};

// The record with every default above (the interior-point keys as the Python IPMSettings default).
SolverSettings default_solver_settings();

// First failing key wins, as SolverError{SettingsError{BadFieldValue{key}}}, checked in this order:
// direct_kkt_solver (must be true), direct_solve_method (exact backend name),
// chordal_decomposition_merge_method (exact strategy name, even with the decomposition off),
// diff_smoothing_step_factor (≤ 1 fails), diff_smoothing_mu (≤ 0 fails) — NaN passes these two —,
// linesearch_backtrack_step (outside (0, 1) or NaN fails), min_terminate_step_length (≤ 0 or NaN fails),
// max_step_fraction (outside (0, 1] or NaN fails), equilibrate_max_scaling (≤ 0 or NaN fails),
// equilibrate_min_scaling (above equilibrate_max_scaling or NaN fails), equilibrate_max_iter (above
// kMaxEquilibratePasses fails), then negative or NaN values of static_regularization_constant,
// static_regularization_proportional, dynamic_regularization_eps, dynamic_regularization_delta,
// iterative_refinement_reltol, iterative_refinement_abstol, and a NaN iterative_refinement_stop_ratio.
inline constexpr std::uint32_t kMaxEquilibratePasses = 1000;
Expected<void, SolverError> validate_solver_settings(const SolverSettings& settings);

// The part of the settings an LDL backend reads.
linalg::LdlSettings ldl_settings_from(const SolverSettings& settings);

}  // namespace quorix::solver

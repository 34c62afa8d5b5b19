// solver/settings.hpp — the solver's flat settings record, its defaults and its validation.
// Built by the binding layer from the Python settings objects (or by the batch engine); every
// solver constructor runs validate_solver_settings before building anything.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

#include "core/expected.hpp"
#include "core/field.hpp"
#include "linalg/ldl_solver.hpp"
#include "solver/errors.hpp"

namespace quorix::solver {

// Derivative method of the backward pass; the codes are part of the interface. Unknown stands for a
// text that names no method: validate_solver_settings refuses it, so no solver ever holds it.
enum class DiffMethod : std::uint8_t { Auto = 0, Smoothed = 1, Exact = 2, Unknown = 255 };

// "exact" → Exact, "smoothed" → Smoothed, "auto" → Auto, any other text (another letter case, the
// empty text) → Unknown.
DiffMethod diff_method_from_text(std::string_view text);
// Auto → "auto", Smoothed → "smoothed", Unknown → "unknown", anything else → "exact".
std::string_view diff_method_text(DiffMethod m);

// The initialisers are the only defaults of every key (the Python settings classes read them from
// here); the last six fields carry the top-level keys. Members are grouped by type; the order in
// which keys are shown is that of the field lists below.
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

// The interior-point keys in display order (the Python IPMSettings attributes and record text); the
// last three are shown but have no attribute, so Python-built solvers keep their defaults. `Rec` is
// SolverSettings or a record derived from it: a derived record that declares its own `diff_method`
// (the Python one keeps the text the user wrote) gets that member in this list instead of the code.
template <class Rec>
inline constexpr auto ipm_settings_fields_of = std::tuple{
    Field{"max_step_fraction", &Rec::max_step_fraction},
    Field{"tol_gap_abs", &Rec::tol_gap_abs},
    Field{"tol_gap_rel", &Rec::tol_gap_rel},
    Field{"tol_feas", &Rec::tol_feas},
    Field{"tol_infeas_abs", &Rec::tol_infeas_abs},
    Field{"tol_infeas_rel", &Rec::tol_infeas_rel},
    Field{"tol_ktratio", &Rec::tol_ktratio},
    Field{"reduced_tol_gap_abs", &Rec::reduced_tol_gap_abs},
    Field{"reduced_tol_gap_rel", &Rec::reduced_tol_gap_rel},
    Field{"reduced_tol_feas", &Rec::reduced_tol_feas},
    Field{"reduced_tol_infeas_abs", &Rec::reduced_tol_infeas_abs},
    Field{"reduced_tol_infeas_rel", &Rec::reduced_tol_infeas_rel},
    Field{"reduced_tol_ktratio", &Rec::reduced_tol_ktratio},
    Field{"equilibrate_enable", &Rec::equilibrate_enable},
    Field{"equilibrate_max_iter", &Rec::equilibrate_max_iter},
    Field{"equilibrate_min_scaling", &Rec::equilibrate_min_scaling},
    Field{"equilibrate_max_scaling", &Rec::equilibrate_max_scaling},
    Field{"linesearch_backtrack_step", &Rec::linesearch_backtrack_step},
    Field{"min_switch_step_length", &Rec::min_switch_step_length},
    Field{"min_terminate_step_length", &Rec::min_terminate_step_length},
    Field{"max_threads", &Rec::max_threads},
    Field{"direct_kkt_solver", &Rec::direct_kkt_solver},
    Field{"direct_solve_method", &Rec::direct_solve_method},
    Field{"static_regularization_enable", &Rec::static_regularization_enable},
    Field{"static_regularization_constant", &Rec::static_regularization_constant},
    Field{"static_regularization_proportional", &Rec::static_regularization_proportional},
    Field{"dynamic_regularization_enable", &Rec::dynamic_regularization_enable},
    Field{"dynamic_regularization_eps", &Rec::dynamic_regularization_eps},
    Field{"dynamic_regularization_delta", &Rec::dynamic_regularization_delta},
    Field{"iterative_refinement_enable", &Rec::iterative_refinement_enable},
    Field{"iterative_refinement_reltol", &Rec::iterative_refinement_reltol},
    Field{"iterative_refinement_abstol", &Rec::iterative_refinement_abstol},
    Field{"iterative_refinement_max_iter", &Rec::iterative_refinement_max_iter},
    Field{"iterative_refinement_stop_ratio", &Rec::iterative_refinement_stop_ratio},
    Field{"diff_method", &Rec::diff_method},
    Field{"diff_smoothing_mu", &Rec::diff_smoothing_mu},
    Field{"diff_smoothing_step_factor", &Rec::diff_smoothing_step_factor},
    Field{"presolve_enable", &Rec::presolve_enable},
    Field{"input_sparse_dropzeros", &Rec::input_sparse_dropzeros},
    Field{"chordal_decomposition_enable", &Rec::chordal_decomposition_enable},
    Field{"chordal_decomposition_merge_method", &Rec::chordal_decomposition_merge_method, nullptr, kTextOnly},
    Field{"chordal_decomposition_compact", &Rec::chordal_decomposition_compact, nullptr, kTextOnly},
    Field{"chordal_decomposition_complete_dual", &Rec::chordal_decomposition_complete_dual, nullptr, kTextOnly},
};
inline constexpr auto ipm_settings_fields = ipm_settings_fields_of<SolverSettings>;

// The top-level keys in display order (the Python DefaultSettings attributes between `solver` and `ipm`).
inline constexpr auto top_level_settings_fields = std::tuple{
    Field{"max_iter", &SolverSettings::max_iter},
    Field{"time_limit", &SolverSettings::time_limit},
    Field{"verbose", &SolverSettings::verbose},
    Field{"yolo", &SolverSettings::yolo},
    Field{"yolo_num_iters", &SolverSettings::yolo_num_iters},
};

// Every key of the record.
inline constexpr auto solver_settings_fields =
    std::tuple_cat(ipm_settings_fields, top_level_settings_fields,
                   std::tuple{Field{"gradient_enabled", &SolverSettings::gradient_enabled}});

// The record with every default above (the interior-point keys as the Python IPMSettings default).
SolverSettings default_solver_settings();

// Largest accepted equilibrate_max_iter: every pass sweeps P and A while construction holds the
// interpreter lock, and the scaling factors settle long before this many passes.
inline constexpr std::uint32_t kMaxEquilibratePasses = 1000;

// First failing key wins, as SolverError{SettingsError{BadFieldValue{key}}}, checked in this order:
// direct_kkt_solver (must be true), direct_solve_method (exact backend name),
// chordal_decomposition_merge_method (exact strategy name, even with the decomposition off),
// diff_smoothing_step_factor (≤ 1 fails), diff_smoothing_mu (≤ 0 fails) — NaN passes these two —,
// linesearch_backtrack_step (outside (0, 1) or NaN fails), min_terminate_step_length (≤ 0 or NaN fails),
// max_step_fraction (outside (0, 1] or NaN fails), equilibrate_max_scaling (≤ 0 or NaN fails),
// equilibrate_min_scaling (above equilibrate_max_scaling or NaN fails), equilibrate_max_iter (above
// kMaxEquilibratePasses fails), then negative or NaN values of static_regularization_constant,
// static_regularization_proportional, dynamic_regularization_eps, dynamic_regularization_delta,
// iterative_refinement_reltol, iterative_refinement_abstol and the termination tolerances (tol_*,
// reduced_tol_*), then +∞ for every termination tolerance but tol_ktratio, and a NaN
// iterative_refinement_stop_ratio.
Expected<void, SolverError> validate_solver_settings(const SolverSettings& settings);

// The part of the settings an LDL backend reads.
linalg::LdlSettings ldl_settings_from(const SolverSettings& settings);

}  // namespace quorix::solver

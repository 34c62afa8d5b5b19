#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "solver/errors.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(SolverSettings, Defaults) {
  const SolverSettings s = default_solver_settings();
  EXPECT_EQ(s.direct_solve_method, "auto");
  EXPECT_EQ(s.chordal_decomposition_merge_method, "clique_graph");
  EXPECT_EQ(s.max_step_fraction, 0.99);
  EXPECT_EQ(s.tol_gap_abs, 1e-8);
  EXPECT_EQ(s.tol_gap_rel, 1e-8);
  EXPECT_EQ(s.tol_feas, 1e-8);
  EXPECT_EQ(s.tol_infeas_abs, 1e-8);
  EXPECT_EQ(s.tol_infeas_rel, 1e-8);
  EXPECT_EQ(s.tol_ktratio, 1e-6);
  EXPECT_EQ(s.reduced_tol_gap_abs, 5e-5);
  EXPECT_EQ(s.reduced_tol_gap_rel, 5e-5);
  EXPECT_EQ(s.reduced_tol_feas, 1e-4);
  EXPECT_EQ(s.reduced_tol_infeas_abs, 5e-12);
  EXPECT_EQ(s.reduced_tol_infeas_rel, 5e-5);
  EXPECT_EQ(s.reduced_tol_ktratio, 1e-4);
  EXPECT_EQ(s.equilibrate_min_scaling, 1e-4);
  EXPECT_EQ(s.equilibrate_max_scaling, 1e4);
  EXPECT_EQ(s.linesearch_backtrack_step, 0.8);
  EXPECT_EQ(s.min_switch_step_length, 0.1);
  EXPECT_EQ(s.min_terminate_step_length, 1e-4);
  EXPECT_EQ(s.static_regularization_constant, 1e-8);
  EXPECT_EQ(s.static_regularization_proportional, std::ldexp(1.0, -104));
  EXPECT_EQ(s.dynamic_regularization_eps, 1e-13);
  EXPECT_EQ(s.dynamic_regularization_delta, 2e-7);
  EXPECT_EQ(s.iterative_refinement_reltol, 1e-13);
  EXPECT_EQ(s.iterative_refinement_abstol, 1e-12);
  EXPECT_EQ(s.iterative_refinement_stop_ratio, 5.0);
  EXPECT_EQ(s.diff_smoothing_mu, 1e-4);
  EXPECT_EQ(s.diff_smoothing_step_factor, 30.0);
  EXPECT_EQ(s.equilibrate_max_iter, 10u);
  EXPECT_EQ(s.max_threads, 0u);
  EXPECT_EQ(s.iterative_refinement_max_iter, 10u);
  EXPECT_TRUE(s.equilibrate_enable);
  EXPECT_TRUE(s.direct_kkt_solver);
  EXPECT_TRUE(s.static_regularization_enable);
  EXPECT_TRUE(s.dynamic_regularization_enable);
  EXPECT_TRUE(s.iterative_refinement_enable);
  EXPECT_TRUE(s.presolve_enable);
  EXPECT_FALSE(s.input_sparse_dropzeros);
  EXPECT_TRUE(s.chordal_decomposition_enable);
  EXPECT_TRUE(s.chordal_decomposition_compact);
  EXPECT_TRUE(s.chordal_decomposition_complete_dual);
  EXPECT_EQ(s.diff_method, DiffMethod::Auto);
  EXPECT_EQ(s.time_limit, kInf);
  EXPECT_EQ(s.max_iter, 200u);
  EXPECT_EQ(s.yolo_num_iters, 15u);
  EXPECT_TRUE(s.verbose);
  EXPECT_FALSE(s.gradient_enabled);
  EXPECT_FALSE(s.yolo);
  EXPECT_TRUE(validate_solver_settings(s).has_value());
}

TEST(SolverSettings, DiffMethodCodesAndTexts) {
  EXPECT_EQ(static_cast<int>(DiffMethod::Auto), 0);
  EXPECT_EQ(static_cast<int>(DiffMethod::Smoothed), 1);
  EXPECT_EQ(static_cast<int>(DiffMethod::Exact), 2);
  EXPECT_EQ(diff_method_from_text("exact"), DiffMethod::Exact);
  EXPECT_EQ(diff_method_from_text("smoothed"), DiffMethod::Smoothed);
  EXPECT_EQ(diff_method_from_text("auto"), DiffMethod::Auto);
  EXPECT_EQ(diff_method_from_text("EXACT"), DiffMethod::Auto);
  EXPECT_EQ(diff_method_from_text(""), DiffMethod::Auto);
  EXPECT_EQ(diff_method_text(DiffMethod::Auto), "auto");
  EXPECT_EQ(diff_method_text(DiffMethod::Smoothed), "smoothed");
  EXPECT_EQ(diff_method_text(DiffMethod::Exact), "exact");
  EXPECT_EQ(diff_method_text(static_cast<DiffMethod>(7)), "exact");
}

// One change to the default record, and the key validation must report (empty: accepted).
struct ValidationCase {
  const char* name;
  std::function<void(SolverSettings&)> change;
  const char* key;
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationTest, FirstFailingKey) {
  SolverSettings s;
  GetParam().change(s);
  const auto r = validate_solver_settings(s);
  const std::string key = GetParam().key;
  if (key.empty()) {
    EXPECT_TRUE(r.has_value()) << to_string(r.error());
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "Bad settings: Bad value for field \"" + key + "\"");
  EXPECT_EQ(to_debug_string(r.error()), "SettingsError(BadFieldValue(\"" + key + "\"))");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidationTest,
    ::testing::Values(
        ValidationCase{"kkt_off", [](SolverSettings& s) { s.direct_kkt_solver = false; }, "direct_kkt_solver"},
        ValidationCase{"kkt_off_wins",
                       [](SolverSettings& s) {
                         s.direct_kkt_solver = false;
                         s.direct_solve_method = "bogus";
                         s.diff_smoothing_mu = 0.0;
                       },
                       "direct_kkt_solver"},
        ValidationCase{"method_case", [](SolverSettings& s) { s.direct_solve_method = "QDLDL"; },
                       "direct_solve_method"},
        ValidationCase{"method_suffix", [](SolverSettings& s) { s.direct_solve_method = "sldl-2t"; },
                       "direct_solve_method"},
        ValidationCase{"method_empty", [](SolverSettings& s) { s.direct_solve_method = ""; }, "direct_solve_method"},
        ValidationCase{"method_qdldl", [](SolverSettings& s) { s.direct_solve_method = "qdldl"; }, ""},
        ValidationCase{"method_sldl", [](SolverSettings& s) { s.direct_solve_method = "sldl"; }, ""},
        ValidationCase{"method_sldl1t", [](SolverSettings& s) { s.direct_solve_method = "sldl-1t"; }, ""},
        ValidationCase{"method_sldlnt", [](SolverSettings& s) { s.direct_solve_method = "sldl-nt"; }, ""},
        ValidationCase{"merge_empty_disabled",
                       [](SolverSettings& s) {
                         s.chordal_decomposition_enable = false;
                         s.chordal_decomposition_merge_method = "";
                       },
                       "chordal_decomposition_merge_method"},
        ValidationCase{"merge_none", [](SolverSettings& s) { s.chordal_decomposition_merge_method = "none"; }, ""},
        ValidationCase{"merge_pc",
                       [](SolverSettings& s) { s.chordal_decomposition_merge_method = "parent_child"; }, ""},
        ValidationCase{"method_before_merge",
                       [](SolverSettings& s) {
                         s.direct_solve_method = "x";
                         s.chordal_decomposition_merge_method = "y";
                       },
                       "direct_solve_method"},
        ValidationCase{"factor_one", [](SolverSettings& s) { s.diff_smoothing_step_factor = 1.0; },
                       "diff_smoothing_step_factor"},
        ValidationCase{"factor_just_above", [](SolverSettings& s) { s.diff_smoothing_step_factor = 1.0000001; }, ""},
        ValidationCase{"factor_nan", [](SolverSettings& s) { s.diff_smoothing_step_factor = kNaN; }, ""},
        ValidationCase{"factor_before_mu",
                       [](SolverSettings& s) {
                         s.diff_smoothing_step_factor = 0.5;
                         s.diff_smoothing_mu = -1.0;
                       },
                       "diff_smoothing_step_factor"},
        ValidationCase{"mu_zero", [](SolverSettings& s) { s.diff_smoothing_mu = 0.0; }, "diff_smoothing_mu"},
        ValidationCase{"mu_negzero", [](SolverSettings& s) { s.diff_smoothing_mu = -0.0; }, "diff_smoothing_mu"},
        ValidationCase{"mu_nan", [](SolverSettings& s) { s.diff_smoothing_mu = kNaN; }, ""},
        ValidationCase{"backtrack_zero", [](SolverSettings& s) { s.linesearch_backtrack_step = 0.0; },
                       "linesearch_backtrack_step"},
        ValidationCase{"backtrack_one", [](SolverSettings& s) { s.linesearch_backtrack_step = 1.0; },
                       "linesearch_backtrack_step"},
        ValidationCase{"backtrack_nan", [](SolverSettings& s) { s.linesearch_backtrack_step = kNaN; },
                       "linesearch_backtrack_step"},
        ValidationCase{"backtrack_negative", [](SolverSettings& s) { s.linesearch_backtrack_step = -0.5; },
                       "linesearch_backtrack_step"},
        ValidationCase{"backtrack_inside", [](SolverSettings& s) { s.linesearch_backtrack_step = 0.999; }, ""},
        ValidationCase{"mu_before_backtrack",
                       [](SolverSettings& s) {
                         s.diff_smoothing_mu = 0.0;
                         s.linesearch_backtrack_step = 2.0;
                       },
                       "diff_smoothing_mu"},
        ValidationCase{"terminate_zero", [](SolverSettings& s) { s.min_terminate_step_length = 0.0; },
                       "min_terminate_step_length"},
        ValidationCase{"terminate_negative", [](SolverSettings& s) { s.min_terminate_step_length = -1e-4; },
                       "min_terminate_step_length"},
        ValidationCase{"terminate_nan", [](SolverSettings& s) { s.min_terminate_step_length = kNaN; },
                       "min_terminate_step_length"},
        ValidationCase{"terminate_tiny", [](SolverSettings& s) { s.min_terminate_step_length = 5e-324; }, ""},
        ValidationCase{"backtrack_before_terminate",
                       [](SolverSettings& s) {
                         s.linesearch_backtrack_step = 1.5;
                         s.min_terminate_step_length = 0.0;
                       },
                       "linesearch_backtrack_step"},
        // Keys outside the list are stored unchecked.
        ValidationCase{"negative_tolerance", [](SolverSettings& s) { s.tol_feas = -1.0; }, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SolverSettings, LdlSettingsCarryTheBackendKeys) {
  SolverSettings s;
  s.direct_solve_method = "sldl-nt";
  s.max_threads = 3;
  s.dynamic_regularization_eps = 1e-10;
  s.dynamic_regularization_delta = 1e-6;
  s.dynamic_regularization_enable = false;
  const linalg::LdlSettings l = ldl_settings_from(s);
  EXPECT_EQ(l.direct_solve_method, "sldl-nt");
  EXPECT_EQ(l.max_threads, 3u);
  EXPECT_EQ(l.dynamic_regularization_eps, 1e-10);
  EXPECT_EQ(l.dynamic_regularization_delta, 1e-6);
  EXPECT_FALSE(l.dynamic_regularization_enable);
}

}  // namespace
}  // namespace quorix::solver

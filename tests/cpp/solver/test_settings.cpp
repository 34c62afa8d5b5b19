/*
 * Tests the solver settings record. The checks cover the default of every key and the order of the
 * field list, and which interior-point fields are display-only. They also cover that `copy_fields`
 * carries every key, how `DiffMethod` converts to and from codes and text, and the fixed order in
 * which `validate_solver_settings` reports the first bad key. Field lists are walked with
 * `for_each_field`, which gives each visitor a name and a member pointer, read through
 * `s.*f.member`. The last test checks that `ldl_settings_from` passes the backend keys on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "solver/errors.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {
namespace {

// `time_limit` defaults to infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN separates checks that reject it from checks that let it through, depending on how each
// comparison is written.
const double kNaN = std::nan("");

// Every key with its default, written out independently of the record; the field list must name
// exactly these keys, in this order, and the record must start with these values.
using Value = std::variant<double, std::uint32_t, bool, std::string, DiffMethod>;
// Each default is wrapped in the alternative matching its field's type. Since variant equality
// compares the alternative first, a field of the wrong type fails even when the number matches.
// `ldexp(1.0, -104)` is exactly 2^-104.
const std::vector<std::pair<std::string, Value>> kDefaults = {
    {"max_step_fraction", 0.99},
    {"tol_gap_abs", 1e-8},
    {"tol_gap_rel", 1e-8},
    {"tol_feas", 1e-8},
    {"tol_infeas_abs", 1e-8},
    {"tol_infeas_rel", 1e-8},
    {"tol_ktratio", 1e-6},
    {"reduced_tol_gap_abs", 5e-5},
    {"reduced_tol_gap_rel", 5e-5},
    {"reduced_tol_feas", 1e-4},
    {"reduced_tol_infeas_abs", 5e-12},
    {"reduced_tol_infeas_rel", 5e-5},
    {"reduced_tol_ktratio", 1e-4},
    {"equilibrate_enable", true},
    {"equilibrate_max_iter", 10u},
    {"equilibrate_min_scaling", 1e-4},
    {"equilibrate_max_scaling", 1e4},
    {"linesearch_backtrack_step", 0.8},
    {"min_switch_step_length", 0.1},
    {"min_terminate_step_length", 1e-4},
    {"max_threads", 0u},
    {"direct_kkt_solver", true},
    {"direct_solve_method", std::string("auto")},
    {"static_regularization_enable", true},
    {"static_regularization_constant", 1e-8},
    {"static_regularization_proportional", std::ldexp(1.0, -104)},
    {"dynamic_regularization_enable", true},
    {"dynamic_regularization_eps", 1e-13},
    {"dynamic_regularization_delta", 2e-7},
    {"iterative_refinement_enable", true},
    {"iterative_refinement_reltol", 1e-13},
    {"iterative_refinement_abstol", 1e-12},
    {"iterative_refinement_max_iter", 10u},
    {"iterative_refinement_stop_ratio", 5.0},
    {"diff_method", DiffMethod::Auto},
    {"diff_smoothing_mu", 1e-4},
    {"diff_smoothing_step_factor", 30.0},
    {"presolve_enable", true},
    {"input_sparse_dropzeros", false},
    {"chordal_decomposition_enable", true},
    {"chordal_decomposition_merge_method", std::string("clique_graph")},
    {"chordal_decomposition_compact", true},
    {"chordal_decomposition_complete_dual", true},
    {"max_iter", 200u},
    {"time_limit", kInf},
    {"verbose", true},
    {"yolo", false},
    {"yolo_num_iters", 15u},
    {"gradient_enabled", false},
};

TEST(SolverSettings, FieldListNamesEveryKeyWithItsDefault) {
  const SolverSettings s = default_solver_settings();
  std::vector<std::pair<std::string, Value>> listed;
  // `Value(s.*f.member)` picks the alternative from the member's declared type.
  for_each_field(solver_settings_fields, [&](const auto& f) { listed.emplace_back(f.name, Value(s.*f.member)); });
  ASSERT_EQ(listed.size(), kDefaults.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].first, kDefaults[i].first) << "position " << i;
    EXPECT_EQ(listed[i].second, kDefaults[i].second) << kDefaults[i].first;
  }
  // The defaults must also pass validation.
  EXPECT_TRUE(validate_solver_settings(s).has_value());
}

// The three chordal keys after chordal_decomposition_enable are shown but not settable from Python.
TEST(SolverSettings, OnlyTheLastThreeInteriorPointKeysAreTextOnly) {
  std::vector<std::string> text_only;
  // Display-only fields are recognised at compile time by the type of `f.kind`, walking the
  // interior-point list rather than the full settings list.
  for_each_field(ipm_settings_fields, [&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.kind)>, TextOnlyField>) text_only.push_back(f.name);
  });
  EXPECT_EQ(text_only, (std::vector<std::string>{"chordal_decomposition_merge_method", "chordal_decomposition_compact",
                                                 "chordal_decomposition_complete_dual"}));
}

// A copy through the list carries every key: each key changed from its default arrives.
TEST(SolverSettings, CopyFieldsCarriesEveryKey) {
  SolverSettings changed;
  // Every field is moved off its default according to its type: doubles to 0.375, integers up by
  // 1, bools flipped, strings extended with "x", and the remaining type, `DiffMethod`, set to
  // `Exact` instead of `Auto`.
  for_each_field(solver_settings_fields, [&](const auto& f) {
    using V = std::remove_cvref_t<decltype(changed.*f.member)>;
    if constexpr (std::is_same_v<V, double>) changed.*f.member = 0.375;  // no key defaults to it
    else if constexpr (std::is_same_v<V, std::uint32_t>) changed.*f.member += 1;
    else if constexpr (std::is_same_v<V, bool>) changed.*f.member = !(changed.*f.member);
    else if constexpr (std::is_same_v<V, std::string>) changed.*f.member += "x";
    else changed.*f.member = DiffMethod::Exact;
  });
  SolverSettings to;
  // The arguments are the list, the target, then the source.
  copy_fields(solver_settings_fields, to, changed);
  for_each_field(solver_settings_fields, [&](const auto& f) {
    EXPECT_EQ(Value(to.*f.member), Value(changed.*f.member)) << f.name;
    // A copied value that still equalled the default would mean the key was not carried.
    EXPECT_NE(Value(to.*f.member), Value(SolverSettings{}.*f.member)) << f.name;
  });
}

TEST(SolverSettings, DiffMethodCodesAndTexts) {
  // The numeric codes 0, 1 and 2 are fixed.
  EXPECT_EQ(static_cast<int>(DiffMethod::Auto), 0);
  EXPECT_EQ(static_cast<int>(DiffMethod::Smoothed), 1);
  EXPECT_EQ(static_cast<int>(DiffMethod::Exact), 2);
  EXPECT_EQ(diff_method_from_text("exact"), DiffMethod::Exact);
  EXPECT_EQ(diff_method_from_text("smoothed"), DiffMethod::Smoothed);
  EXPECT_EQ(diff_method_from_text("auto"), DiffMethod::Auto);
  // Parsing is case-sensitive, and any unmatched text, including the empty string, gives
  // `Unknown`.
  EXPECT_EQ(diff_method_from_text("EXACT"), DiffMethod::Unknown);
  EXPECT_EQ(diff_method_from_text(""), DiffMethod::Unknown);
  EXPECT_EQ(diff_method_text(DiffMethod::Auto), "auto");
  EXPECT_EQ(diff_method_text(DiffMethod::Smoothed), "smoothed");
  EXPECT_EQ(diff_method_text(DiffMethod::Exact), "exact");
  // An out-of-range code such as 7 is printed as "exact".
  EXPECT_EQ(diff_method_text(static_cast<DiffMethod>(7)), "exact");
}

// One change to the default record, and the key validation must report (empty: accepted).
struct ValidationCase {
  const char* name;
  // Applied to a default record before validation.
  std::function<void(SolverSettings&)> change;
  // The key expected in the error; an empty string means the record must be accepted.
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
  // The debug form nests the key inside `SettingsError(BadFieldValue(...))`.
  EXPECT_EQ(to_debug_string(r.error()), "SettingsError(BadFieldValue(\"" + key + "\"))");
}

// Cases that break two keys fix the reporting order: `direct_kkt_solver`, `direct_solve_method`,
// the merge method (checked even when chordal decomposition is off), the smoothing step factor,
// smoothing mu, the backtrack step, then the terminate step. The factor must exceed 1 and mu must
// exceed 0, with −0 rejected, yet NaN passes both. The backtrack step must lie strictly inside (0,
// 1), the terminate step must be positive even if tiny, and NaN fails both. Tolerances reject
// negative values and NaN but accept zero.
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
        ValidationCase{"negative_tolerance", [](SolverSettings& s) { s.tol_feas = -1.0; }, "tol_feas"},
        ValidationCase{"nan_reduced_tolerance", [](SolverSettings& s) { s.reduced_tol_ktratio = kNaN; },
                       "reduced_tol_ktratio"},
        ValidationCase{"zero_tolerance", [](SolverSettings& s) { s.tol_gap_abs = 0.0; }, ""},
        ValidationCase{"unknown_diff_method", [](SolverSettings& s) { s.diff_method = DiffMethod::Unknown; },
                       "diff_method"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SolverSettings, LdlSettingsCarryTheBackendKeys) {
  SolverSettings s;
  s.direct_solve_method = "sldl-nt";
  s.max_threads = 3;
  s.dynamic_regularization_eps = 1e-10;
  s.dynamic_regularization_delta = 1e-6;
  s.dynamic_regularization_enable = false;
  // `ldl_settings_from` must carry the solve method, thread count and all three dynamic
  // regularisation keys unchanged.
  const linalg::LdlSettings l = ldl_settings_from(s);
  EXPECT_EQ(l.direct_solve_method, "sldl-nt");
  EXPECT_EQ(l.max_threads, 3u);
  EXPECT_EQ(l.dynamic_regularization_eps, 1e-10);
  EXPECT_EQ(l.dynamic_regularization_delta, 1e-6);
  EXPECT_FALSE(l.dynamic_regularization_enable);
}

}  // namespace
}  // namespace quorix::solver

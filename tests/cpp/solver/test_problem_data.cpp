/*
 * Tests the checks and preparation a problem goes through before it is solved. It covers the order
 * in which `validate_problem_data` reports dimension, symmetry and cone errors, how
 * `normalize_cones` merges cones, and what `new_problem_data` builds: the upper triangle of P,
 * presolve of rows at the infinity bound, clipping, norms and zero dropping. It also covers how
 * `set_problem_values` overwrites values and resets derived state, and how `map_problem_values`
 * gathers caller values into a larger internal layout. Helpers turn an `Expected` result into its
 * message text, so a single string comparison checks both success and failure. `ProblemDataTest`
 * restores the global infinity bound after each test, because some tests change it and
 * construction reads it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/qp_fixtures.hpp"
#include "cones/cone_spec.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/errors.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {
namespace {

using cones::ExponentialConeT;
using cones::GenPowerConeT;
using cones::NonnegativeConeT;
using cones::PowerConeT;
using cones::PSDTriangleConeT;
using cones::SecondOrderConeT;
using cones::SupportedConeT;
using cones::ZeroConeT;
using linalg::CscMatrix;

// Used where NaN must fail every comparison: a mirror check, an alpha range check, or the presolve
// test on b.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used as a cone dimension so that 64-bit sums or products wrap around.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Column-major dense → CSC, skipping zeros.
CscMatrix csc(std::uint64_t m, std::uint64_t n, const std::vector<double>& dense_col_major) {
  // Zeros in the dense input are never stored, so tests that need an explicit stored zero build
  // the matrix with `CscMatrix::make` instead.
  return testing::dense_col_major_to_csc(m, n, dense_col_major);
}

// With no stored entries, only the shape matters, e.g. `empty(3, 2)` stands for A with 3 rows and
// 2 columns.
CscMatrix empty(std::uint64_t m, std::uint64_t n) { return CscMatrix::spalloc(m, n, 0); }

// Dense column-major image of a CSC matrix.
std::vector<double> dense(const CscMatrix& M) {
  // Uses the same column-major layout as the `csc` input, so entry (i, j) sits at `j * m + i`. For
  // example, the upper triangle of a 2×2 matrix reads {P00, 0, P01, P11}.
  std::vector<double> out(M.m * M.n, 0.0);
  for (std::uint64_t j = 0; j < M.n; ++j) {
    // `+=` adds up any duplicate row entries within a column instead of keeping only the last one.
    for (std::uint64_t k = M.colptr[j]; k < M.colptr[j + 1]; ++k) out[j * M.m + M.rowval[k]] += M.nzval[k];
  }
  return out;
}

// Success maps to the empty string, so one `EXPECT_EQ` covers both accepted and rejected inputs.
std::string message(const Expected<void, SolverError>& r) {
  if (r.has_value()) return "";
  return to_string(r.error());
}

// Only A's shape is passed on, so these tests never depend on A's entries.
std::string validate(const CscMatrix& P, std::size_t nq, const CscMatrix& A, std::size_t nb,
                     const std::vector<SupportedConeT>& cones) {
  return message(validate_problem_data(P, nq, A.m, A.n, nb, cones));
}

// ---- validation ----

TEST(ValidateProblemData, DimensionChecksInOrder) {
  // The baseline is consistent: P is 2×2, q has 2 entries, A is 3×2, b has 3 entries and the cones
  // sum to 3. Each later call breaks exactly one of these, following the checking order square, P
  // versus q, A rows versus b, A columns versus q, cone sum.
  const CscMatrix P2 = empty(2, 2);
  const CscMatrix A32 = empty(3, 2);
  const std::vector<SupportedConeT> nn3 = {NonnegativeConeT{3}};
  EXPECT_EQ(validate(P2, 2, A32, 3, nn3), "");
  EXPECT_EQ(validate(empty(2, 3), 2, A32, 3, nn3), "Bad input data: P must be square");
  EXPECT_EQ(validate(P2, 3, A32, 3, nn3), "Bad input data: P dimensions incompatible with q (expected n x n)");
  EXPECT_EQ(validate(P2, 2, A32, 4, nn3), "Bad input data: A row dimension incompatible with b");
  EXPECT_EQ(validate(P2, 2, empty(3, 3), 3, nn3), "Bad input data: A column dimension incompatible with q");
  EXPECT_EQ(validate(P2, 2, A32, 3, {NonnegativeConeT{2}}),
            "Bad input data: Cone dimensions must sum to number of constraints (m)");
  // The square check comes before everything else.
  EXPECT_EQ(validate(empty(2, 3), 5, empty(1, 1), 7, {}), "Bad input data: P must be square");
}

TEST(ValidateProblemData, Symmetry) {
  // A has no rows, b is empty and there are no cones, so only P's symmetry decides the outcome.
  const CscMatrix A = empty(0, 2);
  // Full symmetric with equal mirrors passes; with unequal ones it fails; the upper triangle passes.
  EXPECT_EQ(validate(csc(2, 2, {4, 1, 1, 3}), 2, A, 0, {}), "");
  const std::string asym = "Bad input data: P must be symmetric (or upper triangular)";
  // In column-major order {4, 1, 2, 3} puts 1 at (1,0) and 2 at (0,1), so the mirrors differ.
  EXPECT_EQ(validate(csc(2, 2, {4, 1, 2, 3}), 2, A, 0, {}), asym);
  // Here (1,0) is zero and not stored, leaving only the upper entry 2 at (0,1). That is accepted
  // as an upper triangle.
  EXPECT_EQ(validate(csc(2, 2, {4, 0, 2, 3}), 2, A, 0, {}), "");
  // Lower entry without mirror.
  EXPECT_EQ(validate(csc(2, 2, {4, 1, 0, 3}), 2, A, 0, {}), asym);
  // An explicit zero below the diagonal still needs its mirror.
  const CscMatrix explicit_zero = CscMatrix::make(2, 2, {0, 2, 3}, {0, 1, 1}, {4.0, 0.0, 3.0});
  EXPECT_EQ(validate(explicit_zero, 2, A, 0, {}), asym);
  // NaN never equals its mirror.
  EXPECT_EQ(validate(csc(2, 2, {1, kNaN, kNaN, 1}), 2, A, 0, {}), asym);
  // An empty mirror column.
  EXPECT_EQ(validate(csc(3, 3, {1, 0, 5, 0, 0, 0, 0, 0, 1}), 3, empty(0, 3), 0, {}), asym);
}

TEST(ValidateProblemData, MalformedStructureStops) {
  // The fields are assigned directly so that column 0 holds row index 5 in a matrix with only 2
  // rows.
  CscMatrix P = empty(2, 2);
  P.rowval = {5};
  P.nzval = {1.0};
  P.colptr = {0, 1, 1};
  // Structural corruption raises a `Panic` exception rather than returning an error, and its text
  // is checked exactly.
  try {
    (void)validate_problem_data(P, 2, 0, 2, 0, {});
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "assertion failed: row < self.nrows() && col < self.ncols()");
  }
  CscMatrix Q = empty(2, 2);
  // colptr decreases (3, then 1) and points past the zero stored entries.
  Q.colptr = {0, 3, 1};
  EXPECT_THROW((void)validate_problem_data(Q, 2, 0, 2, 0, {}), Panic);
}

// One row of the cone table. `m` serves as both A's row count and b's length, so every dimension
// check except the cone sum passes.
struct ConeCase {
  const char* name;
  std::vector<SupportedConeT> cones;
  std::uint64_t m;
  const char* text;  // "" = accepted
};

// gtest prints the case name instead of the struct's bytes when a case fails.
void PrintTo(const ConeCase& c, std::ostream* os) { *os << c.name; }

class ConeValidationTest : public ::testing::TestWithParam<ConeCase> {};

TEST_P(ConeValidationTest, Message) {
  const auto& c = GetParam();
  // P is 1×1, q has length 1 and A is m×1, so only cone rules can reject the input.
  const auto r = validate_problem_data(empty(1, 1), 1, c.m, 1, c.m, c.cones);
  // An empty `text` means the input must be accepted. Otherwise the common prefix is added before
  // comparing.
  EXPECT_EQ(message(r), c.text[0] ? std::string("Bad input data: ") + c.text : std::string());
}

// For all_kinds_valid, m = 19: exponential and power cones take 3 rows each, GenPower {0.25, 0.75}
// with dim2 2 takes 2 + 2 = 4, and PSD of order 2 takes 2·3/2 = 3. The table also fixes the
// precedence: the sum check runs before the per-cone checks, the first bad cone is reported, and
// dim2 is checked before alpha. Overflow must be caught even when the wrapped result equals m:
// kU64Max + 2 wraps to 1, kU64Max·(kU64Max+1)/2 wraps to 0, and 1 + kU64Max wraps to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ConeValidationTest,
    ::testing::Values(
        ConeCase{"all_kinds_valid",
                 {ZeroConeT{1}, NonnegativeConeT{2}, SecondOrderConeT{3}, ExponentialConeT{}, PowerConeT{0.3},
                  GenPowerConeT{{0.25, 0.75}, 2}, PSDTriangleConeT{2}},
                 1 + 2 + 3 + 3 + 3 + 4 + 3, ""},
        ConeCase{"zero_dim0", {ZeroConeT{0}, NonnegativeConeT{1}}, 1, "ZeroCone dimension must be positive"},
        ConeCase{"nonneg_dim0", {NonnegativeConeT{0}, NonnegativeConeT{1}}, 1,
                 "NonnegativeCone dimension must be positive"},
        ConeCase{"soc_dim1", {SecondOrderConeT{1}}, 1, "SecondOrderCone dimension must be >= 2"},
        ConeCase{"power_zero", {PowerConeT{0.0}}, 3, "PowerCone alpha must be in (0, 1)"},
        ConeCase{"power_one", {PowerConeT{1.0}}, 3, "PowerCone alpha must be in (0, 1)"},
        ConeCase{"power_nan", {PowerConeT{kNaN}}, 3, "PowerCone alpha must be in (0, 1)"},
        ConeCase{"genpow_empty", {GenPowerConeT{{}, 3}}, 3, "GenPowerCone: alpha must have at least one element"},
        ConeCase{"genpow_dim2", {GenPowerConeT{{1.0}, 0}}, 1, "GenPowerCone: dim2 must be >= 1"},
        ConeCase{"genpow_nonpositive", {GenPowerConeT{{1.5, -0.5}, 1}}, 3,
                 "GenPowerCone: all alpha values must be > 0"},
        ConeCase{"genpow_nan", {GenPowerConeT{{kNaN, 1.0}, 1}}, 3, "GenPowerCone: all alpha values must be > 0"},
        ConeCase{"genpow_sum", {GenPowerConeT{{0.5, 0.6}, 1}}, 3, "GenPowerCone: alpha values must sum to 1"},
        ConeCase{"genpow_sum_within_tolerance", {GenPowerConeT{{0.5, 0.5 + 1.5e-8}, 1}}, 3, ""},
        ConeCase{"genpow_dim2_before_alpha", {GenPowerConeT{{-1.0}, 0}}, 1, "GenPowerCone: dim2 must be >= 1"},
        ConeCase{"psd_zero", {PSDTriangleConeT{0}, NonnegativeConeT{1}}, 1,
                 "PSDTriangleCone dimension must be positive"},
        ConeCase{"first_bad_cone_wins", {SecondOrderConeT{1}, PowerConeT{2.0}}, 4,
                 "SecondOrderCone dimension must be >= 2"},
        ConeCase{"sum_before_cone_checks", {SecondOrderConeT{1}}, 2,
                 "Cone dimensions must sum to number of constraints (m)"},
        // Sums that wrap around 2^64 must not pass as m.
        ConeCase{"wrapping_sum", {NonnegativeConeT{kU64Max}, NonnegativeConeT{2}}, 1,
                 "Cone dimensions are too large (their total overflows 64 bits)"},
        ConeCase{"psd_order_overflow", {PSDTriangleConeT{std::uint64_t{1} << 33}}, 0,
                 "Cone dimensions are too large (their total overflows 64 bits)"},
        ConeCase{"psd_wraps_to_m", {PSDTriangleConeT{kU64Max}}, 0,
                 "Cone dimensions are too large (their total overflows 64 bits)"},
        ConeCase{"genpow_dims_overflow", {GenPowerConeT{{1.0}, kU64Max}}, 0,
                 "Cone dimensions are too large (their total overflows 64 bits)"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- kinds without kernels ----

TEST(ValidateConeKindsBuilt, AcceptsEveryKind) {
  // Every row expects acceptance, so each cone kind, alone or mixed with others, passes this
  // check. The text column keeps the same format as the cone table.
  const struct {
    std::vector<SupportedConeT> cones;
    const char* text;  // "" = accepted
  } table[] = {
      {{ZeroConeT{1}, NonnegativeConeT{2}}, ""},
      // Order-1 PSD cones and one-row second-order cones are nonnegative rows once normalised.
      {{PSDTriangleConeT{1}, SecondOrderConeT{1}}, ""},
      {{NonnegativeConeT{1}, SecondOrderConeT{3}}, ""},
      {{NonnegativeConeT{1}, SecondOrderConeT{3}, PSDTriangleConeT{2}}, ""},
      {{NonnegativeConeT{1}, GenPowerConeT{{0.5, 0.5}, 1}, PSDTriangleConeT{2}}, ""},
      {{ExponentialConeT{}, PowerConeT{0.5}}, ""},
      {{GenPowerConeT{{0.5, 0.5}, 1}}, ""},
      {{PSDTriangleConeT{2}}, ""},
  };
  for (const auto& row : table) {
    EXPECT_EQ(message(validate_cone_kinds_built(row.cones)),
              row.text[0] ? std::string("Bad input data: ") + row.text : std::string());
  }
}

// ---- normalisation ----

TEST(NormalizeCones, MergesNonnegativeRuns) {
  using V = std::vector<SupportedConeT>;
  // Reduces each cone to (variant alternative index, element count). As the expectations use it,
  // index 0 is the zero cone, 1 nonnegative, 2 second-order and 3 exponential.
  auto dims = [](const V& v) {
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const auto& c : v) out.emplace_back(static_cast<int>(c.index()), cones::numel(c));
    return out;
  };
  using P = std::vector<std::pair<int, std::uint64_t>>;
  // The PSD cone of order 1 has one element and counts as a nonnegative row, so 2 + 1 + 3 merge
  // into one nonnegative cone of 6.
  EXPECT_EQ(dims(normalize_cones(V{NonnegativeConeT{2}, PSDTriangleConeT{1}, NonnegativeConeT{3}})), (P{{1, 6}}));
  // A zero cone between two runs keeps them apart.
  EXPECT_EQ(dims(normalize_cones(V{NonnegativeConeT{2}, ZeroConeT{1}, NonnegativeConeT{3}})),
            (P{{1, 2}, {0, 1}, {1, 3}}));
  // Empty cones vanish without splitting a run: SOC(1) + 0 + 1 + [empty zero cone] + 2 give a
  // nonnegative cone of 4. SOC(3) stays, and the trailing PSD(1) becomes a nonnegative cone of 1.
  EXPECT_EQ(dims(normalize_cones(V{SecondOrderConeT{1}, NonnegativeConeT{0}, NonnegativeConeT{1}, ZeroConeT{0},
                                   NonnegativeConeT{2}, SecondOrderConeT{3}, PSDTriangleConeT{1}})),
            (P{{1, 4}, {2, 3}, {1, 1}}));
  // The empty zero cone and the GenPower cone with no alpha and dim2 0 both have no elements and
  // are dropped.
  EXPECT_EQ(dims(normalize_cones(V{ZeroConeT{0}, ExponentialConeT{}, GenPowerConeT{{}, 0}})), (P{{3, 3}}));
  // Cones that are not merged keep their parameters.
  const V kept = normalize_cones(V{GenPowerConeT{{0.5, 0.5}, 1}, PowerConeT{0.25}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(std::get<GenPowerConeT>(kept[0]).alpha, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(std::get<PowerConeT>(kept[1]).alpha, 0.25);
}

// ---- construction ----

class ProblemDataTest : public ::testing::Test {
 protected:
  // `new_problem_data` and `set_problem_values` read the global infinity bound, so a test that
  // changes it must not leak into later tests.
  void TearDown() override { reset_infinity(); }
};

TEST_F(ProblemDataTest, CopiesAndTakesUpperTriangle) {
  // The full symmetric P {4, 1, 1, 3} is stored as its upper triangle, which `dense` reads back as
  // {4, 0, 1, 3}.
  const CscMatrix P = csc(2, 2, {4, 1, 1, 3});
  const CscMatrix A = csc(3, 2, {1, 0, 2, 0, 1, 3});
  const std::vector<double> q = {1, -2};
  const std::vector<double> b = {1, 2, 3};
  const std::vector<SupportedConeT> cones = {ZeroConeT{1}, NonnegativeConeT{2}};
  const std::vector<cones::SupportedXConeT> xc = {cones::NonnegativeXConeT{{1}}};
  const ProblemData d = new_problem_data(P, q, A, b, cones, xc, SolverSettings{});
  EXPECT_EQ(dense(d.P), (std::vector<double>{4, 0, 1, 3}));
  EXPECT_EQ(dense(d.A), dense(A));
  EXPECT_EQ(d.q, q);
  EXPECT_EQ(d.b, b);
  EXPECT_EQ(d.n, 2u);
  EXPECT_EQ(d.m, 3u);
  // No entry of b is near the 1e20 bound, so no presolve record is made.
  EXPECT_FALSE(d.presolve.has_value());
  ASSERT_EQ(d.dir_cones.size(), 1u);
  // After construction the scaling is the identity: ones of length n and m, and c = 1.
  EXPECT_EQ(d.equilibration.D, (std::vector<double>{1, 1}));
  EXPECT_EQ(d.equilibration.Dinv, (std::vector<double>{1, 1}));
  EXPECT_EQ(d.equilibration.E, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(d.equilibration.Einv, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(d.equilibration.c, 1.0);
  // The norms are infinity norms: max(|1|, |−2|) = 2 for q and max(1, 2, 3) = 3 for b.
  EXPECT_EQ(d.normq, 2.0);
  EXPECT_EQ(d.normb, 3.0);
  ASSERT_EQ(d.cone_specs.size(), 2u);
}

// One nonnegative row per entry of b, after a zero row; returns the data built under the current bound.
ProblemData one_column_problem(const std::vector<double>& b_nonneg, double b_zero, bool presolve = true) {
  // m counts the zero row plus one row per nonnegative entry.
  const std::uint64_t m = b_nonneg.size() + 1;
  std::vector<double> a(m);
  // Row i gets the value i+1 in A's single column, so `dense(d.A)` shows which rows survived
  // presolve.
  for (std::uint64_t i = 0; i < m; ++i) a[i] = static_cast<double>(i + 1);
  std::vector<double> b = {b_zero};
  b.insert(b.end(), b_nonneg.begin(), b_nonneg.end());
  SolverSettings s;
  s.presolve_enable = presolve;
  const std::vector<SupportedConeT> cones = {ZeroConeT{1}, NonnegativeConeT{b_nonneg.size()}};
  return new_problem_data(empty(1, 1), std::vector<double>{1.0}, csc(m, 1, a), b, cones, {}, s);
}

TEST_F(ProblemDataTest, PresolveRemovesInfiniteNonnegativeRows) {
  // b is {1e30, 1e20, 9.99e19, 5, 2e20}. Rows 1 and 4 reach the bound and are removed, leaving 3
  // of 5 rows. 9.99e19 stays, and the nonnegative cone shrinks from 4 rows to 2.
  const ProblemData d = one_column_problem({1e20, 9.99e19, 5.0, 2e20}, 1e30);
  ASSERT_TRUE(d.presolve.has_value());
  const PresolveRecord& pr = *d.presolve;
  EXPECT_EQ(pr.m_full, 5u);
  EXPECT_EQ(pr.m_reduced, 3u);
  EXPECT_EQ(pr.infbound, 1e20);
  EXPECT_EQ(pr.keep_rows, (std::vector<bool>{true, false, true, true, false}));
  ASSERT_EQ(pr.cones_before_presolve.size(), 2u);
  EXPECT_EQ(cones::numel(pr.cones_before_presolve[1]), 4u);
  // The zero row with 1e30 is kept as it is (an equality cannot be relaxed to infinity); kept rows
  // are renumbered in order.
  EXPECT_EQ(d.b, (std::vector<double>{1e30, 9.99e19, 5.0}));
  EXPECT_EQ(dense(d.A), (std::vector<double>{1, 3, 4}));
  EXPECT_EQ(d.m, 3u);
  ASSERT_EQ(d.cone_specs.size(), 2u);
  EXPECT_EQ(cones::numel(d.cone_specs[1]), 2u);
  EXPECT_EQ(d.equilibration.E.size(), 3u);
}

TEST_F(ProblemDataTest, PresolveThresholdSitsJustBelowTheBound) {
  // The value exactly at the threshold is kept, and the next double above it is removed.
  const double at_threshold = 1e20 * 0.9999999999999978;
  const ProblemData d = one_column_problem({at_threshold, std::nextafter(at_threshold, 2e20)}, 0.0);
  ASSERT_TRUE(d.presolve.has_value());
  EXPECT_EQ(d.presolve->keep_rows, (std::vector<bool>{true, true, false}));
}

TEST_F(ProblemDataTest, PresolveDropsAnEmptiedConeAndIsOptional) {
  // Both nonnegative rows are removed, so their cone becomes empty and is dropped, leaving only
  // the zero cone and m = 1.
  const ProblemData d = one_column_problem({1e21, 1e21}, 2.0);
  ASSERT_TRUE(d.presolve.has_value());
  ASSERT_EQ(d.cone_specs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ZeroConeT>(d.cone_specs[0]));
  EXPECT_EQ(d.m, 1u);
  EXPECT_EQ(d.A.m, 1u);

  // With presolve off, the rows stay but are clipped from 1e21 down to the 1e20 bound. The zero
  // row is not clipped.
  const ProblemData off = one_column_problem({1e21, 1e21}, 2.0, /*presolve=*/false);
  EXPECT_FALSE(off.presolve.has_value());
  EXPECT_EQ(off.b, (std::vector<double>{2.0, 1e20, 1e20}));
}

TEST_F(ProblemDataTest, PresolveRunsOnTheNormalisedCones) {
  // A PSD cone of order 1 merges with its neighbours, so its row is presolved too.
  const std::vector<SupportedConeT> cones = {NonnegativeConeT{1}, PSDTriangleConeT{1}, SecondOrderConeT{2}};
  // Normalisation runs first: NN(1) and PSD(1) merge into a nonnegative cone over rows 0–1, and
  // rows 2–3 form SOC(2). Row 1 (1e20) is then presolved away, while row 2 in the second-order
  // cone is neither removed nor clipped.
  const ProblemData d = new_problem_data(empty(1, 1), std::vector<double>{0.0}, csc(4, 1, {1, 1, 1, 1}),
                                         std::vector<double>{1.0, 1e20, 1e20, 1.0}, cones, {}, SolverSettings{});
  ASSERT_TRUE(d.presolve.has_value());
  EXPECT_EQ(d.presolve->keep_rows, (std::vector<bool>{true, false, true, true}));
  ASSERT_EQ(d.cone_specs.size(), 2u);
  EXPECT_EQ(std::get<NonnegativeConeT>(d.cone_specs[0]).dim, 1u);
  EXPECT_EQ(std::get<SecondOrderConeT>(d.cone_specs[1]).dim, 2u);
  EXPECT_EQ(d.b, (std::vector<double>{1.0, 1e20, 1.0}));  // the second-order row is kept, not removed
}

TEST_F(ProblemDataTest, FollowsTheInfinityBound) {
  // With the bound at 1e6, the nonnegative row 2e6 is removed and 5e5 is kept.
  ASSERT_TRUE(set_infinity(1e6).has_value());
  const ProblemData d = one_column_problem({2e6, 5e5}, 3e6);
  ASSERT_TRUE(d.presolve.has_value());
  EXPECT_EQ(d.presolve->infbound, 1e6);
  EXPECT_EQ(d.b, (std::vector<double>{3e6, 5e5}));  // the zero row keeps its value
  const ProblemData kept = one_column_problem({2e6, 5e5}, 3e6, /*presolve=*/false);
  EXPECT_EQ(kept.b, (std::vector<double>{3e6, 1e6, 5e5}));  // only the nonnegative row is clipped
}

TEST_F(ProblemDataTest, NanInBStaysNan) {
  // A NaN right-hand side is neither presolved away nor clipped into a finite bound: it must
  // reach the solve (which then ends in NumericalError), as a NaN in q does.
  const ProblemData d = one_column_problem({kNaN, 1.0}, kNaN);
  // A NaN in b never satisfies the presolve comparison, so no record is made.
  EXPECT_FALSE(d.presolve.has_value());
  ASSERT_EQ(d.b.size(), 3u);
  EXPECT_TRUE(std::isnan(d.b[0]));
  EXPECT_TRUE(std::isnan(d.b[1]));
  EXPECT_EQ(d.b[2], 1.0);
  ASSERT_TRUE(d.normb.has_value());
  EXPECT_TRUE(std::isnan(*d.normb));
}

TEST_F(ProblemDataTest, NormsPropagateNanInQ) {
  // An empty b with A of 0×2 gives normb = 0, while the NaN in q makes normq NaN rather than 1.
  const ProblemData d = new_problem_data(empty(2, 2), std::vector<double>{1.0, kNaN}, empty(0, 2), {}, {}, {},
                                         SolverSettings{});
  ASSERT_TRUE(d.normq.has_value());
  EXPECT_TRUE(std::isnan(*d.normq));
  EXPECT_EQ(d.normb, 0.0);
}

TEST_F(ProblemDataTest, DropZerosOnRequest) {
  // P stores an explicit 0.0 at (0,1). A stores 0.0 and −0.0 in column 0 and 5 in column 1.
  const CscMatrix P = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {1.0, 0.0, 2.0});
  const CscMatrix A = CscMatrix::make(2, 2, {0, 2, 3}, {0, 1, 1}, {0.0, -0.0, 5.0});
  const std::vector<double> q = {0, 0}, b = {1, 1};
  const std::vector<SupportedConeT> cones = {NonnegativeConeT{2}};
  const ProblemData kept = new_problem_data(P, q, A, b, cones, {}, SolverSettings{});
  // By default explicit zeros are kept, so each matrix keeps its 3 stored entries.
  EXPECT_EQ(kept.P.nnz(), 3u);
  EXPECT_EQ(kept.A.nnz(), 3u);
  SolverSettings s;
  s.input_sparse_dropzeros = true;
  const ProblemData dropped = new_problem_data(P, q, A, b, cones, {}, s);
  EXPECT_EQ(dropped.P.nnz(), 2u);
  // With dropping on, both 0.0 and −0.0 are removed, and the dense image stays the same.
  EXPECT_EQ(dropped.A.nnz(), 1u);
  EXPECT_EQ(dense(dropped.A), dense(A));
}

TEST_F(ProblemDataTest, SetProblemValues) {
  ProblemData d = one_column_problem({1.0, 2.0}, 0.0);
  // The scaling is changed on purpose so the test can check that `set_problem_values` resets it to
  // the identity.
  d.equilibration.D[0] = 7.0;
  d.equilibration.c = 3.0;
  // The bound is lowered after construction, so clipping in `set_problem_values` uses the new
  // value 1e6.
  ASSERT_TRUE(set_infinity(1e6).has_value());
  // The arguments are P values, q, A values and b. The empty P list leaves P as it is, and the A
  // values replace the stored entries in order.
  set_problem_values(d, {}, std::vector<double>{4.0}, std::vector<double>{9, 8, 7}, std::vector<double>{2e6, kNaN, 3e6});
  EXPECT_EQ(d.q, (std::vector<double>{4.0}));
  EXPECT_EQ(d.A.nzval, (std::vector<double>{9, 8, 7}));
  EXPECT_EQ(d.b[0], 2e6);  // a zero row keeps its value
  EXPECT_TRUE(std::isnan(d.b[1]));
  EXPECT_EQ(d.b[2], 1e6);  // a nonnegative row is clipped
  EXPECT_EQ(d.equilibration.D, (std::vector<double>{1.0}));
  EXPECT_EQ(d.equilibration.c, 1.0);
  // New values invalidate the cached norms, so they are cleared.
  EXPECT_FALSE(d.normq.has_value());
  EXPECT_FALSE(d.normb.has_value());
  // A has 3 stored entries, so 2 values do not match.
  EXPECT_THROW(
      set_problem_values(d, {}, std::vector<double>{4.0}, std::vector<double>{9, 8}, std::vector<double>{1, 1, 1}),
      Panic);
  // P is an empty 1×1 matrix with no stored entries, so one P value does not match.
  EXPECT_THROW(set_problem_values(d, std::vector<double>{1.0}, std::vector<double>{4.0}, std::vector<double>{9, 8, 7},
                                  std::vector<double>{1, 1, 1}),
               Panic);
}

TEST_F(ProblemDataTest, PresolveFactorIsOneMinusTwentyHalfUlps) {
  // Computed independently of the literal in the presolve: the factor is exactly 1 − 20·2^-53.
  const double threshold = 1e20 * (1.0 - 20.0 * 0x1p-53);
  const ProblemData d = one_column_problem({threshold, std::nextafter(threshold, 2e20)}, 0.0);
  ASSERT_TRUE(d.presolve.has_value());
  EXPECT_EQ(d.presolve->keep_rows, (std::vector<bool>{true, true, false}));
}

// ---- value maps of an extended internal layout ----

ProblemValueMaps example_maps() {
  // The internal problem has 4 variables and 5 rows, against 2 caller variables. In each template
  // the caller's values occupy the leading positions, and the rest are constants.
  ProblemValueMaps m;
  m.P_template = {10, 20, 30, 7};           // three caller values, one constant
  m.A_template = {1, 2, 3, 4, -1, -1};      // four caller values, two constants
  m.n_internal = 4;
  m.m_internal = 5;
  // Internal row i takes `b[b_row_map[i]]`. `kNoRow` yields 0, and the largest index, 2, means a
  // non-empty caller b needs at least 3 entries.
  m.b_row_map = {2, 0, ProblemValueMaps::kNoRow, 1, 0};
  m.n_caller_P_values = 3;
  m.n_caller_A_values = 4;
  m.n_caller = 2;
  return m;
}

TEST(MapProblemValues, EmptyInputsGiveTemplatesAndZeros) {
  const ProblemValueMaps m = example_maps();
  // Empty inputs mean no caller values: the templates pass through unchanged, and q and b are all
  // zeros, even though the map refers to b entries.
  const MappedProblemValues v = map_problem_values(m, {}, {}, {}, {});
  EXPECT_EQ(v.P_values, m.P_template);
  EXPECT_EQ(v.A_values, m.A_template);
  EXPECT_EQ(v.q, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(v.b, (std::vector<double>{0, 0, 0, 0, 0}));
}

TEST(MapProblemValues, CallerValuesComeFirstAndBIsGathered) {
  const ProblemValueMaps m = example_maps();
  const MappedProblemValues v =
      map_problem_values(m, std::vector<double>{1.5, 2.5, 3.5}, std::vector<double>{-1, -2},
                         std::vector<double>{9, 8, 7, 6}, std::vector<double>{100, 200, 300});
  EXPECT_EQ(v.P_values, (std::vector<double>{1.5, 2.5, 3.5, 7}));
  EXPECT_EQ(v.A_values, (std::vector<double>{9, 8, 7, 6, -1, -1}));
  // q is padded with zeros from the caller's 2 variables up to the internal 4.
  EXPECT_EQ(v.q, (std::vector<double>{-1, -2, 0, 0}));
  // The map {2, 0, none, 1, 0} applied to {100, 200, 300} gives {300, 100, 0, 200, 100}. Index 0
  // is used twice.
  EXPECT_EQ(v.b, (std::vector<double>{300, 100, 0, 200, 100}));
}

TEST(MapProblemValues, MismatchesStop) {
  const ProblemValueMaps m = example_maps();
  const std::vector<double> three = {1, 2, 3}, two = {1, 2};
  // Each mismatch raises `Panic`: 2 P values against 3, 3 q values against 2 caller variables, 3 A
  // values against 4, and a b of length 2 that map index 2 overruns.
  EXPECT_THROW((void)map_problem_values(m, two, {}, {}, {}), Panic);         // P count
  EXPECT_THROW((void)map_problem_values(m, {}, three, {}, {}), Panic);       // caller n
  EXPECT_THROW((void)map_problem_values(m, {}, {}, three, {}), Panic);       // A count
  EXPECT_THROW((void)map_problem_values(m, {}, {}, {}, two), Panic);         // map entry 2 beyond len(b)
  ProblemValueMaps long_map = example_maps();
  // The map has 6 entries for 5 internal rows.
  long_map.b_row_map.push_back(0);                                           // a sixth internal row
  EXPECT_THROW((void)map_problem_values(long_map, {}, {}, {}, three), Panic);
  ProblemValueMaps small_template = example_maps();
  small_template.P_template = {1, 2};                                        // fewer than the caller's 3
  EXPECT_THROW((void)map_problem_values(small_template, three, {}, {}, {}), Panic);
  ProblemValueMaps wide_caller = example_maps();
  // 5 caller variables cannot fit into 4 internal ones.
  wide_caller.n_caller = 5;                                                  // above the internal n
  EXPECT_THROW((void)map_problem_values(wide_caller, {}, std::vector<double>{1, 2, 3, 4, 5}, {}, {}), Panic);
}

}  // namespace
}  // namespace quorix::solver

// The built-in LDLᵀ factorisation: construction errors, regularisation rules, solves against a
// dense oracle, updates followed by refactor, the ordering, and allocation-free refactor/solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/panic_text.hpp"
#include "core/panic.hpp"
#include "linalg/amd_order.hpp"
#include "linalg/qdldl_solver.hpp"
#include "support/alloc_counter.hpp"
#include "support/dense_reference.hpp"
#include "support/param_name.hpp"

namespace quorix::linalg {
namespace {

using quorix::testing::panic_text;

using U = std::vector<std::uint64_t>;
using V = std::vector<double>;
using S = std::vector<std::int8_t>;
using namespace quorix::testing;
// Infinite and NaN values fed into the (0,0) entry by the QdldlBadPivot cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a solver and turns any error into a runtime_error that carries qdldl_error_name, so a
// test expecting success fails with the error's name instead of reading an empty result; the value
// is moved out of the result.
QdldlSolver make_ok(const CscMatrix& K, const QdldlSettings& s = {}) {
  auto r = QdldlSolver::make(K, s);
  if (!r) throw std::runtime_error(std::string("unexpected ") + qdldl_error_name(r.error()));
  return std::move(r).value();
}

// For K = [4] nothing lies below the diagonal, so Lp()[1] is 0, and the expected 4 and its
// reciprocal 0.25 follow directly; solving 4x = 2 gives 0.5, and the single pivot counts as
// positive.
TEST(Qdldl, OneByOne) {
  auto K = CscMatrix::make(1, 1, {0, 1}, {0}, {4.0});
  auto s = make_ok(K);
  EXPECT_EQ(s.Lp()[1], 0u);
  EXPECT_EQ(s.D()[0], 4.0);
  EXPECT_EQ(s.Dinv()[0], 0.25);
  V x{2.0};
  s.solve_in_place(x);
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(s.positive_pivots(), 1u);
}

// A 0×0 matrix with no entries is accepted; refactor still reports success, solving an empty
// vector does nothing, and the reported factor size is 0.
TEST(Qdldl, EmptyMatrix) {
  auto s = make_ok(CscMatrix::spalloc(0, 0, 0));
  EXPECT_EQ(s.dim(), 0u);
  EXPECT_TRUE(s.refactor());
  V x;
  s.solve_in_place(x);
  EXPECT_EQ(s.linear_solver_info().nnzL, 0u);
}

// With the natural order and signs {−1, 1}, the pivot 1e-14 is small enough to be regularised and
// takes the magnitude 1e-7 with the sign −1, leaving one positive pivot. Switching regularisation
// off on the same settings keeps 1e-14 untouched and counts no regularised pivot.
TEST(Qdldl, TinyPivotTakesExpectedSign) {
  auto K = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {1e-14, 1.0});
  QdldlSettings st;
  st.perm = U{0, 1};
  st.signs = S{-1, 1};
  auto s = make_ok(K, st);
  EXPECT_EQ(s.D()[0], -1e-7);
  EXPECT_EQ(s.regularized_pivots(), 1u);
  EXPECT_EQ(s.positive_pivots(), 1u);
  st.reg_enable = false;
  auto t = make_ok(K, st);
  EXPECT_EQ(t.D()[0], 1e-14);
  EXPECT_EQ(t.regularized_pivots(), 0u);
}

// K = [0 1; 1 0]. Without regularisation the first pivot is exactly zero, so make returns
// ZeroPivot. With regularisation and no signs given it becomes +1e-7, and elimination then gives
// the second pivot 0 − 1·1/1e-7 = −1e7, which is why that check tolerates rounding.
TEST(Qdldl, ZeroDiagonalSaddle) {
  auto K = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {0.0, 1.0, 0.0});
  QdldlSettings st;
  st.perm = U{0, 1};
  st.reg_enable = false;
  auto r = QdldlSolver::make(K, st);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QdldlError::ZeroPivot);
  st.reg_enable = true;
  auto s = make_ok(K, st);
  EXPECT_EQ(s.D()[0], 1e-7);
  EXPECT_DOUBLE_EQ(s.D()[1], -1e7);
  // Threshold comparison is strict: a pivot equal to the threshold stays.
  auto E = CscMatrix::make(1, 1, {0, 1}, {0}, {1e-12});
  // Construction with default settings keeps this pivot as given, so it counts as neither
  // regularised nor changed.
  EXPECT_EQ(make_ok(E).D()[0], 1e-12);
}

// One malformed input: the matrix, an optional permutation, the error make must return, and the
// error's printed name, which also labels the test instance.
struct ConstructionFault {
  CscMatrix K;
  std::optional<U> perm;
  QdldlError error;
  std::string name;
};

class QdldlConstruction : public ::testing::TestWithParam<ConstructionFault> {};

// Every fault must be refused by make (no Panic) with the listed error, and qdldl_error_name must
// print exactly the listed name.
TEST_P(QdldlConstruction, ReturnsError) {
  QdldlSettings st;
  st.perm = GetParam().perm;
  auto r = QdldlSolver::make(GetParam().K, st);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(qdldl_error_name(r.error()), GetParam().name);
}

// A valid 2×2 diagonal matrix, so in the InvalidPermutation cases only the permutation can be at
// fault.
const CscMatrix kDiag2 = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {1.0, 1.0});

// In order: column 0 holds row 1, an entry below the diagonal; column 1 is empty; the matrix is
// 2×3; the permutations {0,0} and {1,1} repeat an entry and {0,2} leaves the range for length 2.
INSTANTIATE_TEST_SUITE_P(
    Errors, QdldlConstruction,
    ::testing::Values(
        ConstructionFault{CscMatrix::make(2, 2, {0, 2, 3}, {0, 1, 1}, {1.0, 1.0, 1.0}), std::nullopt,
                          QdldlError::NotUpperTriangular, "NotUpperTriangular"},
        ConstructionFault{CscMatrix::make(2, 2, {0, 1, 1}, {0}, {1.0}), std::nullopt, QdldlError::EmptyColumn,
                          "EmptyColumn"},
        ConstructionFault{CscMatrix::make(2, 3, {0, 1, 2, 3}, {0, 1, 1}, {1.0, 1.0, 1.0}), std::nullopt,
                          QdldlError::IncompatibleDimension, "IncompatibleDimension"},
        ConstructionFault{kDiag2, U{0, 0}, QdldlError::InvalidPermutation, "InvalidPermutation"},
        ConstructionFault{kDiag2, U{1, 1}, QdldlError::InvalidPermutation, "InvalidPermutation"},
        ConstructionFault{kDiag2, U{0, 2}, QdldlError::InvalidPermutation, "InvalidPermutation"}),
    [](const auto& p) {
      // Three cases share the name InvalidPermutation, so the permutation entries are appended to
      // keep the labels distinct before param_name forms the test name.
      std::string label = p.param.name;
      if (p.param.perm)
        for (const auto i : *p.param.perm) label += " " + std::to_string(i);
      return quorix::testing::param_name(label);
    });

// Unlike a malformed permutation of the right length, a length mismatch is not reported as an
// error but stops with a Panic: {1, 0, 2} is itself a valid permutation, wrong only because it has
// three entries for a 2×2 matrix.
TEST(Qdldl, PermutationOfWrongLengthStops) {
  QdldlSettings st;
  st.perm = U{0};
  EXPECT_NO_THROW(QdldlSolver::make(CscMatrix::make(1, 1, {0, 1}, {0}, {1.0}), st));
  st.perm = U{1, 0, 2};
  EXPECT_THROW(QdldlSolver::make(kDiag2, st), Panic);
}

// With symbolic_only the pattern is computed but every stored factor value is 1.0, and solving is
// refused by an assertion. The pattern must equal that of a full numeric factorisation, and after
// one refactor the values must equal it too, so the same object can be factorised later.
TEST(Qdldl, SymbolicOnlyRefusesSolve) {
  auto c = laplacian_kkt(5, 0.1);
  QdldlSettings st;
  st.symbolic_only = true;
  auto s = make_ok(c.K, st);
  EXPECT_TRUE(s.is_symbolic());
  for (double d : s.Dinv()) EXPECT_EQ(d, 1.0);
  for (double l : s.Lx()) EXPECT_EQ(l, 1.0);
  V x(c.K.n, 1.0);
  EXPECT_EQ(panic_text([&] { s.solve_in_place(x); }), "assertion failed: !self.is_symbolic");
  // The symbolic pattern is the one a numeric factorisation fills.
  auto t = make_ok(c.K);
  EXPECT_EQ(U(s.Li().begin(), s.Li().end()), U(t.Li().begin(), t.Li().end()));
  EXPECT_TRUE(s.refactor());
  EXPECT_EQ(V(s.Lx().begin(), s.Lx().end()), V(t.Lx().begin(), t.Lx().end()));
}

// The vector solved in place must have exactly dim() entries, and solve also stops when its
// right-hand side is shorter than the solution vector.
TEST(Qdldl, SolveLengthChecks) {
  auto s = make_ok(kDiag2);
  V x(3);
  EXPECT_THROW(s.solve_in_place(x), Panic);
  V x2(2);
  EXPECT_THROW(s.solve(x2, V{1.0}), Panic);
}

// A pivot that ends up zero or non-finite is numerical trouble: refactor says false, never stops.
struct BadPivot {
  // Value written into entry 0, the (0,0) diagonal of the matrix below.
  double diag0;
  // Regularisation magnitude for the case; 0 makes a regularised pivot still zero.
  double reg_value;
  std::string what;
};
class QdldlBadPivot : public ::testing::TestWithParam<BadPivot> {};

// The identity factorises cleanly at construction; only the later update of entry 0 makes refactor
// fail. The recovery then uses K = diag(2, 1), so x = (4/2, 3/1) = (2, 3), showing that a failed
// refactor leaves the solver reusable.
TEST_P(QdldlBadPivot, RefactorReturnsFalse) {
  auto K = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {1.0, 1.0});
  QdldlSettings st;
  st.perm = U{0, 1};
  st.reg_value = GetParam().reg_value;
  auto s = make_ok(K, st);
  s.update_values(U{0}, V{GetParam().diag0});
  EXPECT_FALSE(s.refactor()) << GetParam().what;
  // Back to sound values, the same solver recovers.
  s.update_values(U{0}, V{2.0});
  EXPECT_TRUE(s.refactor());
  V x{4.0, 3.0};
  s.solve_in_place(x);
  EXPECT_EQ(x, (V{2.0, 3.0}));
}

// Zero and negative zero fail because the regularisation value is 0, while NaN and both infinities
// fail even with regularisation at 1e-7.
INSTANTIATE_TEST_SUITE_P(Pivots, QdldlBadPivot,
                         ::testing::Values(BadPivot{0.0, 0.0, "zero pivot with reg_value 0"},
                                           BadPivot{-0.0, 0.0, "negative zero with reg_value 0"},
                                           BadPivot{kNaN, 1e-7, "NaN pivot is not regularised"},
                                           BadPivot{kInf, 1e-7, "infinite pivot"},
                                           BadPivot{-kInf, 1e-7, "negative infinite pivot"}),
                         [](const auto& p) { return quorix::testing::param_name(p.param.what); });

// The only pivot has sign 0 and is then set to 0.0; the test expects refactor to report failure
// rather than panic.
TEST(Qdldl, ZeroSignGivesFalseNotStop) {
  auto K = CscMatrix::make(1, 1, {0, 1}, {0}, {1.0});
  QdldlSettings st;
  st.signs = S{0};
  auto s = make_ok(K, st);
  s.update_values(U{0}, V{0.0});
  EXPECT_FALSE(s.refactor());
}

// ---------------------------------------------------------------------------------------------
// Solves against the dense oracle.

struct KktShape {
  // A generated test problem: its label, a generator taking the size, and the size passed to it.
  std::string name;
  KktCase (*make)(std::uint64_t);
  std::uint64_t size;
};

// Arguments follow random_kkt(nx, nz, density, delta, seed): n variables, n/2 + 1 constraints,
// density 0.3, delta 0.5, and a seed that depends on n.
KktCase random_small(std::uint64_t n) { return random_kkt(n, n / 2 + 1, 0.3, 0.5, 1000 + n); }
// The density falls as 4/n, so large sizes stay sparse; delta is 1e-2.
KktCase random_sparse(std::uint64_t n) { return random_kkt(n, n / 3 + 1, 4.0 / static_cast<double>(n), 1e-2, 77 + n); }
// A delta of 1e-6 gives a nearly singular constraint block.
KktCase random_tiny_delta(std::uint64_t n) { return random_kkt(n, n / 2 + 1, 0.2, 1e-6, 5 + n); }
KktCase laplacian(std::uint64_t n) { return laplacian_kkt(n, 1e-3); }
KktCase arrow(std::uint64_t n) { return arrow_kkt(n, 1e-2); }
// With nx = 0 every row is a constraint row, so the quasi-definite check below expects no positive
// pivot.
KktCase only_constraints(std::uint64_t n) { return random_kkt(0, n, 0.0, 0.25, n); }

class QdldlSolveTest : public ::testing::TestWithParam<KktShape> {};

// Solves one right-hand side and checks the relative residual, then the positive-pivot count
// against nx.
TEST_P(QdldlSolveTest, ResidualAndDenseAgreement) {
  const KktCase c = GetParam().make(GetParam().size);
  const std::uint64_t n = c.K.n;
  QdldlSettings st;
  st.signs = c.signs;
  auto s = make_ok(c.K, st);
  const V b = random_vector(n, 42);
  V x = b;
  s.solve_in_place(x);
  EXPECT_LE(relative_residual(c.K, x, b), 1e-10);
  // Quasi-definite: exactly nx positive pivots, in any order.
  EXPECT_EQ(s.positive_pivots(), c.nx);
  // The dense oracle costs n² storage, so the comparisons run only for n ≤ 300; the tolerance
  // grows with the size of the dense solution.
  if (n <= 300) {
    const V xd = dense_lu_solve(dense_from_upper(c.K), b);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], xd[i], 1e-7 * (1.0 + norm_inf(xd))) << i;
    // The pivots are those of a dense LDLᵀ of P·K·Pᵀ without pivoting.
    const V A = dense_from_upper(c.K);
    V PAPt(n * n);
    const auto perm = s.permutation();
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) PAPt[i * n + j] = A[perm[i] * n + perm[j]];
    const V d = dense_ldl_pivots(PAPt, n);
    // The absolute term 1e-12 keeps pivots near zero from demanding exact equality.
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(s.D()[i], d[i], 1e-8 * std::fabs(d[i]) + 1e-12) << i;
  }
}

// Labels are used as test names unchanged, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Shapes, QdldlSolveTest,
    ::testing::Values(KktShape{"random_1", random_small, 1}, KktShape{"random_2", random_small, 2},
                      KktShape{"random_7", random_small, 7}, KktShape{"random_40", random_small, 40},
                      KktShape{"random_150", random_small, 150}, KktShape{"sparse_200", random_sparse, 200},
                      KktShape{"sparse_3000", random_sparse, 3000}, KktShape{"tinydelta_60", random_tiny_delta, 60},
                      KktShape{"laplacian_1", laplacian, 1}, KktShape{"laplacian_100", laplacian, 100},
                      KktShape{"laplacian_2000", laplacian, 2000}, KktShape{"arrow_50", arrow, 50},
                      KktShape{"arrow_2500", arrow, 2500}, KktShape{"constraints_only_9", only_constraints, 9}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Updates followed by refactor equal a fresh factorisation of the new matrix.

void expect_same_factor(const QdldlSolver& a, const QdldlSolver& b) {
  // Exact == on the stored factor data, so the two factorisations must use the same ordering and
  // run the same arithmetic.
  EXPECT_EQ(V(a.D().begin(), a.D().end()), V(b.D().begin(), b.D().end()));
  EXPECT_EQ(V(a.Lx().begin(), a.Lx().end()), V(b.Lx().begin(), b.Lx().end()));
  EXPECT_EQ(U(a.Li().begin(), a.Li().end()), U(b.Li().begin(), b.Li().end()));
}

TEST(QdldlUpdates, EachUpdateMatchesFreshFactorisation) {
  // nx = 30, nz = 12, density 0.2, delta 0.1, seed 9; K2 below mirrors every change made to the
  // solver so that a fresh factorisation can be compared.
  KktCase c = random_kkt(30, 12, 0.2, 0.1, 9);
  const std::uint64_t n = c.K.n;
  QdldlSettings st;
  st.signs = c.signs;
  auto s = make_ok(c.K, st);
  st.perm = s.permutation();  // fresh factorisations use the same ordering

  CscMatrix K2 = c.K;
  // Diagonal positions of the caller's matrix (last entry of each column, rows ascending).
  U diag(n);
  // Relies on each column of the caller's matrix ending with its diagonal entry.
  for (std::uint64_t j = 0; j < n; ++j) diag[j] = c.K.colptr[j + 1] - 1;

  // update_values on every third entry
  U idx;
  V vals;
  // Entries 0, 3, 6, … get v·1.5 + 0.25, written both to the update list and to the mirror.
  for (std::uint64_t k = 0; k < K2.nnz(); k += 3) {
    idx.push_back(k);
    vals.push_back(K2.nzval[k] * 1.5 + 0.25);
    K2.nzval[k] = vals.back();
  }
  vals.push_back(99.0);  // extra values are ignored
  s.update_values(idx, vals);
  ASSERT_TRUE(s.refactor());
  expect_same_factor(s, make_ok(K2, st));

  // scale_values on the A block
  U aidx;
  // Constraint columns j ≥ nx; the bound k + 1 < colptr[j + 1] drops each column's last entry, its
  // diagonal, so only the coupling entries are scaled by −2.
  for (std::uint64_t j = c.nx; j < n; ++j)
    for (std::uint64_t k = c.K.colptr[j]; k + 1 < c.K.colptr[j + 1]; ++k) aidx.push_back(k);
  s.scale_values(aidx, -2.0);
  for (auto k : aidx) K2.nzval[k] *= -2.0;
  ASSERT_TRUE(s.refactor());
  expect_same_factor(s, make_ok(K2, st));

  // offset_values on the diagonal by sign, with a zero sign left alone
  S sg(n);
  // Signs in caller order with position 3 set to 0; an offset of 0.3·sign then leaves that
  // diagonal unchanged.
  for (std::uint64_t i = 0; i < n; ++i) sg[i] = i == 3 ? 0 : c.signs[i];
  s.offset_values(diag, 0.3, sg);
  for (std::uint64_t i = 0; i < n; ++i) K2.nzval[diag[i]] += 0.3 * sg[i];
  ASSERT_TRUE(s.refactor());
  expect_same_factor(s, make_ok(K2, st));

  // update_signs, then a refactor of the same values
  S flipped(n);
  // Flipping every sign while keeping the values checks that refactor picks up the new signs; the
  // fresh solver is built with the flipped signs, and the regularised-pivot counts must agree as
  // well.
  for (std::uint64_t i = 0; i < n; ++i) flipped[i] = static_cast<std::int8_t>(-c.signs[i]);
  s.update_signs(flipped);
  ASSERT_TRUE(s.refactor());
  st.signs = flipped;
  auto fresh = make_ok(K2, st);
  expect_same_factor(s, fresh);
  EXPECT_EQ(s.regularized_pivots(), fresh.regularized_pivots());
}

TEST(QdldlUpdates, SignUpdateSteersRegularisationInFactorOrder) {
  // With perm {1, 0}, factor position 0 holds the caller's 2.0 and position 1 the caller's 1e-14.
  // Without signs the tiny pivot becomes +1e-7.
  auto K = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {1e-14, 2.0});
  QdldlSettings st;
  st.perm = U{1, 0};  // factor position 1 is the caller's row 0
  auto s = make_ok(K, st);
  EXPECT_EQ(s.D()[1], 1e-7);
  // Signs are given in caller order: −1 belongs to caller row 0, which is factor position 1, so
  // after refactor that pivot is −1e-7 while 2.0 stays.
  s.update_signs(S{-1, 1});
  ASSERT_TRUE(s.refactor());
  EXPECT_EQ(s.D()[1], -1e-7);
  EXPECT_EQ(s.D()[0], 2.0);
  EXPECT_EQ(s.regularized_pivots(), 1u);
  EXPECT_EQ(s.positive_pivots(), 1u);
  // The system is diag(−1e-7, 2) in caller order, so x = (−1/−1e-7, 4/2) = (1e7, 2).
  V x{-1.0, 4.0};
  s.solve_in_place(x);
  EXPECT_DOUBLE_EQ(x[0], 1e7);
  EXPECT_DOUBLE_EQ(x[1], 2.0);
}

TEST(QdldlUpdates, ChecksIndicesAndLengths) {
  // Each call stops with a Panic: an index beyond the two entries, two indices with one value, a
  // scale index of 5, an offset with three indices (1 repeated) against two signs, and a sign
  // vector of the wrong length.
  auto s = make_ok(kDiag2);
  EXPECT_THROW(s.update_values(U{2}, V{1.0}), Panic);
  EXPECT_THROW(s.update_values(U{0, 1}, V{1.0}), Panic);
  EXPECT_THROW(s.scale_values(U{5}, 2.0), Panic);
  EXPECT_THROW(s.offset_values(U{0, 1, 1}, 1.0, S{1, 1}), Panic);
  EXPECT_THROW(s.update_signs(S{1}), Panic);
}

TEST(QdldlOrdering, GivenPermutationIsHonoured) {
  auto c = laplacian_kkt(6, 0.1);
  const std::uint64_t n = c.K.n;
  U perm(n);
  // Worked values: i = 0 → 3, 1 → 8, 2 → 13 mod 11 = 2; a multiplier coprime to n makes the map a
  // bijection.
  for (std::uint64_t i = 0; i < n; ++i) perm[i] = (i * 5 + 3) % n;  // n = 11, 5 coprime
  QdldlSettings st;
  st.perm = perm;
  st.signs = c.signs;
  auto s = make_ok(c.K, st);
  EXPECT_EQ(s.permutation(), perm);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(s.iperm()[perm[i]], i);
  // Each caller entry sits at its permuted place.
  const auto& R = s.permuted_matrix();
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t k = c.K.colptr[j]; k < c.K.colptr[j + 1]; ++k) {
      const auto a = s.iperm()[c.K.rowval[k]], b = s.iperm()[j];
      EXPECT_EQ(R.rowval[s.entry_map()[k]], std::min(a, b));
      EXPECT_EQ(R.nzval[s.entry_map()[k]], c.K.nzval[k]);
    }
  const V b = random_vector(n, 3);
  V x = b;
  s.solve_in_place(x);
  EXPECT_LE(relative_residual(c.K, x, b), 1e-12);
}

TEST(QdldlOrdering, AmdPutsDenseRowLast) {
  // Star: column 0 couples to every other; with a small dense-row control it is ordered last.
  const std::uint64_t n = 200;
  U rows, cols;
  V vals;
  for (std::uint64_t j = 0; j < n; ++j) {
    rows.push_back(j);
    cols.push_back(j);
    vals.push_back(4.0);
    if (j > 0) {
      rows.push_back(0);
      cols.push_back(j);
      vals.push_back(1.0);
    }
  }
  auto K = CscMatrix::from_triplets(n, n, rows, cols, vals);
  // For each control value the ordering must be a true permutation (iperm inverts perm) with the
  // centre, column 0, last.
  for (double scale : {0.1, 1.0, 1.5}) {
    auto ord = amd_order(K, scale);
    ASSERT_EQ(ord.perm.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(ord.iperm[ord.perm[i]], i);
    EXPECT_EQ(ord.perm.back(), 0u) << scale;
  }
  // Dense-row threshold t = min(n, max(16, ⌊10·scale·√n⌋)), n − 2 for a negative control; the
  // centre has 199 off-diagonal entries and √200 ≈ 14.14.
  struct DenseCase {
    double scale;
    std::uint64_t dense;
  };
  // Worked thresholds against 199 entries: −1 gives 198, dense; 0.1 gives max(16, 14) = 16, dense;
  // 1.0 gives 141 and 1.4 gives 197, both dense; 1.5 gives min(200, 212) = 200 and 3.0 gives 200,
  // neither dense.
  for (auto [scale, dense] : {DenseCase{-1.0, 1}, DenseCase{0.1, 1}, DenseCase{1.0, 1}, DenseCase{1.4, 1},
                              DenseCase{1.5, 0}, DenseCase{3.0, 0}}) {
    EXPECT_EQ(amd_order(K, scale).dense_rows, dense) << scale;
  }
  // An empty matrix yields an empty ordering, while a non-square one stops with a Panic.
  auto empty = amd_order(CscMatrix::spalloc(0, 0, 0), 1.0);
  EXPECT_TRUE(empty.perm.empty());
  // A factorisation in this order has no fill.
  auto s = make_ok(K);
  // Built with default settings; only the centre's n − 1 couplings appear below the diagonal, with
  // no fill.
  EXPECT_EQ(s.Lp()[n], n - 1);
  EXPECT_THROW(amd_order(CscMatrix::spalloc(2, 3, 0), 1.0), Panic);
}

// The factor size of an ordering, counted before any factor exists: a star has no fill with its
// centre last and a complete factor with it first, and on random patterns the count is the size
// of the factor QDLDL builds in the same order.
TEST(QdldlOrdering, FactorEntryCountMatchesTheFactor) {
  const std::uint64_t n = 30;
  U rows, cols;
  V vals;
  for (std::uint64_t j = 0; j < n; ++j) {
    // A 30-column star like the one above, built with comma expressions.
    rows.push_back(j), cols.push_back(j), vals.push_back(4.0);
    if (j > 0) rows.push_back(0), cols.push_back(j), vals.push_back(1.0);
  }
  const auto star = CscMatrix::from_triplets(n, n, rows, cols, vals);
  U centre_last(n), centre_first(n);
  // centre_last is 1, 2, …, 29, 0; centre_first is the identity. Eliminating the centre first
  // couples every pair of remaining columns, giving 30·29/2 = 435 entries against 29.
  for (std::uint64_t i = 0; i < n; ++i) centre_last[i] = (i + 1) % n, centre_first[i] = i;
  EXPECT_EQ(factor_entry_count(star, centre_last), n - 1);
  EXPECT_EQ(factor_entry_count(star, centre_first), n * (n - 1) / 2);

  std::mt19937 g(11);
  for (int trial = 0; trial < 5; ++trial) {
    const std::uint64_t m = 60;
    U r, c;
    V v;
    std::uniform_int_distribution<std::uint64_t> pick(0, m - 1);
    // Diagonal value 1 + m on every column, then 90 random couplings; pairs with a == b are
    // skipped, and the rest are stored as (min, max) so every entry is in the upper triangle.
    for (std::uint64_t j = 0; j < m; ++j) r.push_back(j), c.push_back(j), v.push_back(1.0 + m);
    for (int e = 0; e < 90; ++e) {
      const std::uint64_t a = pick(g), b = pick(g);
      if (a != b) r.push_back(std::min(a, b)), c.push_back(std::max(a, b)), v.push_back(1.0);
    }
    const auto K = CscMatrix::from_triplets(m, m, r, c, v);
    U perm(m);
    for (std::uint64_t i = 0; i < m; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), g);
    // Both a random shuffle and the AMD order must predict the exact factor size Lp()[m] that the
    // solver builds.
    for (const U& order : {perm, amd_order(K, 1.5).perm}) {
      QdldlSettings st;
      st.perm = order;
      auto s = make_ok(K, st);
      EXPECT_EQ(factor_entry_count(K, order), s.Lp()[m]) << trial;
    }
  }
}

TEST(QdldlPerformance, RefactorAndSolveAllocateNothing) {
  // Without the allocation counter there is nothing to measure.
  if (!quorix::testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
  auto c = random_kkt(200, 80, 0.03, 0.1, 11);
  QdldlSettings st;
  st.signs = c.signs;
  auto s = make_ok(c.K, st);
  // All buffers exist before counting starts, so the window holds only solver work.
  V x = random_vector(c.K.n, 1), b = x;
  U idx{0, 1, 2};
  V vals{1.0, 2.0, 3.0};
  S sg{1, 1, 1};
  // The counter sees allocations made elsewhere (a vector built in another file).
  const auto probe = allocation_count();
  EXPECT_EQ(random_vector(3, 0).size(), 3u);
  EXPECT_GT(allocation_count(), probe);
  // The window covers value updates, scaling by 1, an offset of 0, refactor and both solve forms;
  // none of them may allocate.
  const auto before = allocation_count();
  s.update_values(idx, vals);
  s.scale_values(idx, 1.0);
  s.offset_values(idx, 0.0, sg);
  bool ok = s.refactor();
  s.solve(x, b);
  s.solve_in_place(x);
  const auto after = allocation_count();
  EXPECT_TRUE(ok);
  EXPECT_EQ(after - before, 0u);
}

}  // namespace
}  // namespace quorix::linalg

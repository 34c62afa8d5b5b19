// Every LDL backend behind the one interface: solves of quasi-definite systems against a dense
// oracle, updates followed by refactor, given orderings, numerical failure as false, and the
// factory's names and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "support/panic_text.hpp"
#include "core/panic.hpp"
#include "linalg/ldl_solver.hpp"
#include "support/alloc_counter.hpp"
#include "support/dense_reference.hpp"

namespace quorix::linalg {
namespace {

using quorix::testing::panic_text;

using U = std::vector<std::uint64_t>;
using V = std::vector<double>;
using S = std::vector<std::int8_t>;
using namespace quorix::testing;

// Passes the name both into the settings and to the factory, which returns a constructor taking K,
// the signs, the settings and an optional ordering. sldl-nt with max_threads left at 0 is asked
// for two threads; any other value is kept.
std::unique_ptr<LdlSolver> build(const std::string& name, const KktCase& c,
                                 std::optional<U> perm = std::nullopt, LdlSettings st = {}) {
  st.direct_solve_method = name;
  if (name == "sldl-nt" && st.max_threads == 0) st.max_threads = 2;
  return ldl_solver_constructor(name)(c.K, c.signs, st, std::move(perm));
}

// x is sized like b; the solver writes all of it.
V solve(LdlSolver& s, const V& b) {
  V x(b.size());
  s.solve(x, b);
  return x;
}

class LdlBackend : public ::testing::TestWithParam<std::string> {};

TEST_P(LdlBackend, InfoDescribesTheFactorisation) {
  const auto c = laplacian_kkt(20, 0.1);
  auto s = build(GetParam(), c);
  ASSERT_TRUE(s->refactor());
  const auto info = s->linear_solver_info();
  // Only the qdldl backend reports the name qdldl. auto and all three sldl names report sldl.
  EXPECT_EQ(info.name, GetParam() == "qdldl" ? "qdldl" : "sldl");
  EXPECT_GE(info.threads, 1u);
  EXPECT_TRUE(info.direct);
  EXPECT_EQ(info.nnzA, c.K.nnz());
  EXPECT_GE(info.nnzL, c.K.n - 1);  // a connected pattern needs at least a tree
}

struct Shape {
  std::string name;
  KktCase kkt;
};

// The shapes range from order 1 to thousands of rows and use three generators; tiny_delta_45
// passes a much smaller fourth argument than the other random cases.
std::vector<Shape> shapes() {
  return {
      {"random_1", random_kkt(1, 0, 0.5, 0.5, 1)},
      {"random_2", random_kkt(1, 1, 1.0, 0.5, 2)},
      {"random_12", random_kkt(8, 4, 0.4, 0.3, 3)},
      {"random_90", random_kkt(60, 30, 0.15, 0.1, 4)},
      {"random_300", random_kkt(200, 100, 0.03, 1e-2, 5)},
      {"tiny_delta_45", random_kkt(30, 15, 0.3, 1e-7, 6)},
      {"sparse_3500", random_kkt(2500, 1000, 3.0 / 2500.0, 1e-3, 7)},
      {"laplacian_1", laplacian_kkt(1, 0.1)},
      {"laplacian_1999", laplacian_kkt(1000, 1e-4)},
      {"arrow_61", arrow_kkt(40, 1e-2)},
      {"arrow_3001", arrow_kkt(2000, 1e-2)},
  };
}

TEST_P(LdlBackend, SolvesQuasiDefiniteSystems) {
  for (const auto& [name, c] : shapes()) {
    SCOPED_TRACE(name);
    auto s = build(GetParam(), c);
    ASSERT_TRUE(s->refactor());
    // Every shape uses the same seed, 17, for b.
    const V b = random_vector(c.K.n, 17);
    const V x = solve(*s, b);
    EXPECT_LE(relative_residual(c.K, x, b), 1e-10);
    // The dense LU oracle is used only up to order 300, where a dense copy stays small.
    if (c.K.n <= 300) {
      const V xd = dense_lu_solve(dense_from_upper(c.K), b);
      // The bound 1e-8·(1 + ‖xd‖∞) acts as an absolute bound for small solutions and a relative
      // one for large solutions.
      for (std::uint64_t i = 0; i < c.K.n; ++i) EXPECT_NEAR(x[i], xd[i], 1e-8 * (1.0 + norm_inf(xd))) << i;
    }
    // Solving again with the same factor gives the same answer.
    EXPECT_EQ(solve(*s, b), x);
  }
}

// Several right-hand sides at once give each column's own solution: to rounding against one solve
// per column (the supernodal engine's sweep sums the same terms in another order), on every shape.
TEST_P(LdlBackend, SolveManyMatchesOneSolvePerColumn) {
  for (const auto& [name, c] : shapes()) {
    SCOPED_TRACE(name);
    auto s = build(GetParam(), c);
    ASSERT_TRUE(s->refactor());
    const std::size_t n = c.K.n;
    for (std::size_t count : {1u, 3u, 8u}) {
      // The count right-hand sides are stored one after another, with column q at offset q·n and
      // seed 40 + q. x starts at zero.
      V b(n * count), x(n * count, 0.0);
      for (std::size_t q = 0; q < count; ++q) {
        const V bq = random_vector(n, 40 + q);
        std::copy(bq.begin(), bq.end(), b.begin() + static_cast<std::ptrdiff_t>(q * n));
      }
      s->solve_many(x, b, count);
      for (std::size_t q = 0; q < count; ++q) {
        const V bq(b.begin() + static_cast<std::ptrdiff_t>(q * n), b.begin() + static_cast<std::ptrdiff_t>((q + 1) * n));
        const V one = solve(*s, bq);
        const V many(x.begin() + static_cast<std::ptrdiff_t>(q * n), x.begin() + static_cast<std::ptrdiff_t>((q + 1) * n));
        EXPECT_LE(relative_residual(c.K, many, bq), 1e-10);
        // many must match one solve per column to 1e-12, scaled by the size of the solution, not
        // bit for bit.
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(many[i], one[i], 1e-12 * (1.0 + norm_inf(one))) << q << " " << i;
      }
    }
  }
}

TEST_P(LdlBackend, UpdatesThenRefactorMatchFreshFactorisation) {
  const KktCase c = random_kkt(40, 25, 0.15, 0.1, 21);
  const std::uint64_t n = c.K.n;
  auto s = build(GetParam(), c);
  ASSERT_TRUE(s->refactor());
  // The first factor's ordering is saved so every fresh factor uses the same ordering; only then
  // do the 1e-12 comparisons hold.
  const U perm = s->permutation();
  KktCase now = c;
  U diag(n);
  // K stores the upper triangle with rows ascending, so the last stored entry of column j, at
  // colptr[j+1] − 1, is its diagonal.
  for (std::uint64_t j = 0; j < n; ++j) diag[j] = c.K.colptr[j + 1] - 1;
  const V b = random_vector(n, 8);

  // Refactors s after the change in place, then builds a fresh solver from the mirrored values in
  // now with the saved ordering. Both solutions must agree.
  auto check_against_fresh = [&](const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(s->refactor());
    auto fresh = build(GetParam(), now, perm);
    ASSERT_TRUE(fresh->refactor());
    const V x = solve(*s, b), y = solve(*fresh, b);
    EXPECT_LE(relative_residual(now.K, x, b), 1e-10);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], y[i], 1e-12 * (1.0 + norm_inf(y)));
  };

  U idx;
  V vals;
  // Starting at entry 1, every fourth stored entry gets the value 0.5·v − 0.125, and the same
  // value is mirrored into now.K.
  for (std::uint64_t k = 1; k < c.K.nnz(); k += 4) {
    idx.push_back(k);
    vals.push_back(0.5 * now.K.nzval[k] - 0.125);
    now.K.nzval[k] = vals.back();
  }
  s->update_values(idx, vals);
  check_against_fresh("update_values");

  s->scale_values(idx, 3.0);
  for (auto k : idx) now.K.nzval[k] *= 3.0;
  check_against_fresh("scale_values");

  s->offset_values(diag, 0.75, now.signs);
  // offset_values adds the offset times each row's sign to the diagonal entries listed in diag,
  // which is what this mirror applies.
  for (std::uint64_t i = 0; i < n; ++i) now.K.nzval[diag[i]] += 0.75 * now.signs[i];
  check_against_fresh("offset_values");

  // Signs steer only regularisation, so flipping them leaves a well-posed factor unchanged.
  S flipped(n);
  // Every sign is negated; the values in now are left as they are.
  for (std::uint64_t i = 0; i < n; ++i) flipped[i] = static_cast<std::int8_t>(-now.signs[i]);
  s->update_signs(flipped);
  ASSERT_TRUE(s->refactor());
  EXPECT_LE(relative_residual(now.K, solve(*s, b), b), 1e-10);
}

TEST_P(LdlBackend, ZeroPivotWithPositiveSignBecomesDelta) {
  // diag(0, 2) in the given order: the zero pivot becomes +δ on every backend.
  KktCase c;
  // K = diag(0, 2), one entry per column. The ordering {0, 1} keeps the zero pivot first.
  c.K = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {0.0, 2.0});
  c.signs = {1, 1};
  auto s = build(GetParam(), c, U{0, 1});
  ASSERT_TRUE(s->refactor());
  const double delta = LdlSettings{}.dynamic_regularization_delta;
  const V x = solve(*s, V{1.0, 4.0});
  // A pivot of +δ gives x0 = 1/δ, checked to one part in a million. x1 = 4/2 = 2 is exact.
  EXPECT_NEAR(x[0], 1.0 / delta, 1e-6 / delta);
  EXPECT_DOUBLE_EQ(x[1], 2.0);
}

TEST_P(LdlBackend, WrongSignPivotsCompareTheFactorWithTheExpectedSigns) {
  // Quasi-definite: every pivot has its row's sign; with every sign flipped, none has.
  for (const auto& [name, c] : shapes()) {
    SCOPED_TRACE(name);
    auto s = build(GetParam(), c);
    ASSERT_TRUE(s->refactor());
    // On these shapes the factor's pivot signs match the given signs. After every sign is flipped,
    // all n pivots disagree.
    EXPECT_EQ(s->wrong_sign_pivots(), 0u);
    S flipped(c.K.n);
    for (std::uint64_t i = 0; i < c.K.n; ++i) flipped[i] = static_cast<std::int8_t>(-c.signs[i]);
    s->update_signs(flipped);
    ASSERT_TRUE(s->refactor());
    EXPECT_EQ(s->wrong_sign_pivots(), c.K.n);
  }
  // [1, 0.5; 0.5, 1] in the given order has pivots 1 and 0.75: the second row expected −1 misses.
  KktCase c;
  // Column 0 holds (0,0) = 1, and column 1 holds (0,1) = 0.5 and (1,1) = 1. The second pivot is 1
  // − 0.5² = 0.75.
  c.K = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {1.0, 0.5, 1.0});
  c.signs = {1, -1};
  auto s = build(GetParam(), c, U{0, 1});
  ASSERT_TRUE(s->refactor());
  EXPECT_EQ(s->wrong_sign_pivots(), 1u);
}

TEST_P(LdlBackend, GivenPermutationIsHonoured) {
  const auto c = arrow_kkt(12, 0.1);
  const std::uint64_t n = c.K.n;
  U perm(n);
  // The reversed ordering is perm[i] = n − 1 − i. permutation() must return it unchanged before
  // any refactor.
  for (std::uint64_t i = 0; i < n; ++i) perm[i] = n - 1 - i;
  auto s = build(GetParam(), c, perm);
  EXPECT_EQ(s->permutation(), perm);
  ASSERT_TRUE(s->refactor());
  const V b = random_vector(n, 5);
  EXPECT_LE(relative_residual(c.K, solve(*s, b), b), 1e-12);
}

// The permuted copy is the backend's only copy of the values: the entry map finds every caller
// entry in it, and a write through permuted_values is the same as update_values.
TEST_P(LdlBackend, PermutedCopyIsReachableThroughTheEntryMap) {
  const KktCase c = random_kkt(30, 20, 0.2, 0.1, 31);
  auto s = build(GetParam(), c);
  const CscMatrix& R = s->permuted_matrix();
  const U perm = s->permutation();
  ASSERT_EQ(s->entry_map().size(), c.K.nnz());
  ASSERT_EQ(R.nnz(), c.K.nnz());
  for (std::uint64_t j = 0; j < c.K.n; ++j) {
    for (std::uint64_t k = c.K.colptr[j]; k < c.K.colptr[j + 1]; ++k) {
      // p is a position in the permuted copy R. A linear scan of R.colptr finds its column, and
      // perm maps R's row and column back to the caller's indices.
      const std::uint64_t p = s->entry_map()[k];
      std::uint64_t col = 0;
      while (R.colptr[col + 1] <= p) ++col;
      // Permuting can move an entry to the other triangle, so min and max recover the caller's
      // upper-triangle row and column.
      EXPECT_EQ(std::min(perm[R.rowval[p]], perm[col]), c.K.rowval[k]);
      EXPECT_EQ(std::max(perm[R.rowval[p]], perm[col]), j);
      EXPECT_EQ(R.nzval[p], c.K.nzval[k]);
    }
  }

  // A second solver with the same ordering. s gets update_values, while through_map gets direct
  // writes through its entry map. Both results must then be bit for bit equal.
  auto through_map = build(GetParam(), c, perm);
  U idx;
  V vals;
  for (std::uint64_t k = 0; k < c.K.nnz(); k += 3) {
    idx.push_back(k);
    vals.push_back(1.5 * c.K.nzval[k]);
  }
  s->update_values(idx, vals);
  const std::span<double> stored = through_map->permuted_values();
  for (std::size_t t = 0; t < idx.size(); ++t) stored[through_map->entry_map()[idx[t]]] = vals[t];
  ASSERT_TRUE(s->refactor());
  ASSERT_TRUE(through_map->refactor());
  const V b = random_vector(c.K.n, 9);
  EXPECT_EQ(solve(*s, b), solve(*through_map, b));
}

// A pivot that cannot be fixed is reported by refactor, never by a stop.
TEST_P(LdlBackend, KeptFactorComesBackBitForBit) {
  const KktCase c = random_kkt(40, 25, 0.15, 0.1, 31);
  const std::uint64_t n = c.K.n;
  auto s = build(GetParam(), c);
  // restore_factor before any keep_factor must stop.
  EXPECT_NE(panic_text([&] { s->restore_factor(); }), "");  // nothing kept yet
  ASSERT_TRUE(s->refactor());
  const V b = random_vector(n, 9);
  const V first = solve(*s, b);
  s->keep_factor();
  // Another factor of other values (every diagonal entry shifted against its sign), then back.
  U diag(n);
  for (std::uint64_t j = 0; j < n; ++j) diag[j] = c.K.colptr[j + 1] - 1;
  // Shifts every diagonal entry by 1e-3 times its sign, so the new factor gives a different
  // solution.
  s->offset_values(diag, 1e-3, c.signs);
  ASSERT_TRUE(s->refactor());
  EXPECT_NE(solve(*s, b), first);
  s->restore_factor();
  // Restoring must bring back the kept factor exactly, including its pivot signs.
  EXPECT_EQ(solve(*s, b), first);
  EXPECT_EQ(s->wrong_sign_pivots(), 0u);
}

TEST_P(LdlBackend, BadPivotMakesRefactorFalse) {
  KktCase c;
  // K is the 2×2 identity in the ordering {0, 1}, so entry 0 is the first pivot.
  c.K = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {1.0, 1.0});
  c.signs = {1, 1};
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto s = build(GetParam(), c, U{0, 1});
    s->update_values(U{0}, V{bad});
    EXPECT_FALSE(s->refactor()) << bad;
    // Putting back 1.0 makes refactor succeed again, so a failed factorisation leaves nothing
    // behind that blocks the next one.
    s->update_values(U{0}, V{1.0});
    EXPECT_TRUE(s->refactor());
  }
  // With a regularisation value of 0 a zero pivot stays zero.
  LdlSettings st;
  st.dynamic_regularization_delta = 0.0;
  auto s = build(GetParam(), c, U{0, 1}, st);
  s->update_values(U{0}, V{0.0});
  EXPECT_FALSE(s->refactor());
}

TEST_P(LdlBackend, RefactorAndSolveAllocateNothing) {
  // Skipped when the allocation counter is off.
  if (!quorix::testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
  const auto c = random_kkt(150, 60, 0.04, 0.1, 13);
  auto s = build(GetParam(), c);
  ASSERT_TRUE(s->refactor());
  const V b = random_vector(c.K.n, 2);
  V x(c.K.n);
  U idx{0, 1, 2};
  // Scaling by 1.0 and offsetting by 0.0 leave the values unchanged but still run each update path
  // in every round.
  V vals{4.0, 0.0, 4.0};
  S sg{1, 1, 1};
  // The counter is process-wide: worker threads of a parallel backend allocate once while they
  // start up. A per-call allocation shows in every round, so the quietest round must be silent.
  std::uint64_t quietest = ~std::uint64_t{0};
  bool ok = true;
  for (int round = 0; round < 8; ++round) {
    const auto before = allocation_count();
    s->update_values(idx, vals);
    s->scale_values(idx, 1.0);
    s->offset_values(idx, 0.0, sg);
    // refactor is called before && so the call is never skipped; ok stays false once any round
    // fails.
    ok = s->refactor() && ok;
    s->solve(x, b);
    const auto used = allocation_count() - before;
    quietest = used < quietest ? used : quietest;
  }
  EXPECT_EQ(quietest, 0u);
  EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Backends, LdlBackend, ::testing::Values("qdldl", "auto", "sldl", "sldl-1t", "sldl-nt"),
                         [](const auto& p) {
                           std::string s = p.param;
                           // Hyphens become underscores, because gtest accepts only letters,
                           // digits and underscores in parameter names.
                           for (char& ch : s) ch = ch == '-' ? '_' : ch;
                           return s;
                         });

// ---------------------------------------------------------------------------------------------
// The factory and the QDLDL constructor's own rules.

TEST(LdlFactory, UnknownNameStops) {
  // Names are matched exactly and case-sensitively; an empty name and an unknown thread suffix
  // stop too, and the message quotes the name.
  for (std::string name : {"QDLDL", "", "sldl-2t", "Auto"}) {
    EXPECT_EQ(panic_text([&] { ldl_solver_constructor(name); }), "Unrecognized LDL solver type: \"" + name + "\"");
  }
  // The factory returns plain function pointers, and all three sldl names map to the same
  // constructor.
  EXPECT_EQ(ldl_solver_constructor("qdldl"), &new_qdldl_solver);
  EXPECT_EQ(ldl_solver_constructor("auto"), &new_auto_ldl_solver);
  for (const char* name : {"sldl", "sldl-1t", "sldl-nt"}) EXPECT_EQ(ldl_solver_constructor(name), &new_sldl_solver);
}

TEST(LdlFactory, ThreadCountFollowsNameAndMaxThreads) {
  struct Case {
    const char* name;
    std::uint32_t max_threads;
    std::uint64_t threads;
  };
  const auto c = laplacian_kkt(4, 0.1);
  // Only sldl-nt takes its thread count from max_threads. Every other name reports one thread
  // whatever max_threads is.
  for (const Case& k : {Case{"sldl-nt", 1, 1}, Case{"sldl-nt", 4, 4}, Case{"sldl", 4, 1}, Case{"sldl-1t", 4, 1},
                        Case{"auto", 4, 1}, Case{"qdldl", 4, 1}}) {
    LdlSettings st;
    st.direct_solve_method = k.name;
    st.max_threads = k.max_threads;
    auto s = ldl_solver_constructor(k.name)(c.K, c.signs, st, std::nullopt);
    EXPECT_EQ(s->linear_solver_info().threads, k.threads) << k.name << " " << k.max_threads;
  }
}

TEST(LdlFactory, QdldlConstructorStops) {
  const auto c = laplacian_kkt(3, 0.1);
  LdlSettings st;
  auto rect = CscMatrix::make(2, 3, {0, 1, 2, 3}, {0, 1, 1}, {1.0, 1.0, 1.0});
  EXPECT_EQ(panic_text([&] { new_qdldl_solver(rect, S{1, 1}, st, std::nullopt); }), "KKT matrix is not square");
  // Column 1 has no entries, since colptr is {0, 1, 1}, and construction stops.
  auto empty_col = CscMatrix::make(2, 2, {0, 1, 1}, {0}, {1.0});
  EXPECT_EQ(panic_text([&] { new_qdldl_solver(empty_col, S{1, 1}, st, std::nullopt); }),
            "QDLDL factorisation failed: EmptyColumn");
  // All zeros is not a permutation, so construction stops.
  EXPECT_EQ(panic_text([&] { new_qdldl_solver(c.K, c.signs, st, U(c.K.n, 0)); }),
            "QDLDL factorisation failed: InvalidPermutation");
}

TEST(LdlFactory, QdldlIsSymbolicUntilRefactor) {
  const auto c = laplacian_kkt(3, 0.1);
  auto s = new_qdldl_solver(c.K, c.signs, LdlSettings{}, std::nullopt);
  V x(c.K.n), b(c.K.n, 1.0);
  // A new qdldl solver holds only its symbolic analysis, so solving before refactor stops.
  EXPECT_EQ(panic_text([&] { s->solve(x, b); }), "assertion failed: !self.is_symbolic");
  ASSERT_TRUE(s->refactor());
  s->solve(x, b);
  EXPECT_LE(relative_residual(c.K, x, b), 1e-12);
  // An x shorter than the order stops with a Panic.
  V short_x(c.K.n - 1);
  EXPECT_THROW(s->solve(short_x, b), Panic);
}

TEST(LdlFactory, QdldlOffsetValuesSignRules) {
  // K = diag(1, 1, 1); offsets by sign, checked through the solve of K x = 1.
  KktCase c;
  c.K = CscMatrix::make(3, 3, {0, 1, 2, 3}, {0, 1, 2}, {1.0, 1.0, 1.0});
  c.signs = {1, 1, 1};
  auto s = new_qdldl_solver(c.K, c.signs, LdlSettings{}, U{0, 1, 2});
  // A sign vector of length 2 for three entries stops.
  EXPECT_THROW(s->offset_values(U{0, 1, 2}, 1.0, S{1, -1}), Panic);
  // The solver's own signs stay {1, 1, 1}, so the zero pivot gets +δ whatever the offset's sign.
  // The solution is x2 = 1e-7 / 2e-7 = 0.5.
  s->offset_values(U{0, 1, 2}, 1.0, S{1, 0, -1});  // 2, 1, 0: the last pivot becomes +δ = 2e-7
  ASSERT_TRUE(s->refactor());
  V x(3);
  s->solve(x, V{2.0, 1.0, 1e-7});
  EXPECT_DOUBLE_EQ(x[0], 1.0);
  EXPECT_DOUBLE_EQ(x[1], 1.0);
  EXPECT_DOUBLE_EQ(x[2], 0.5);
}

TEST(LdlFactory, QdldlSignsSteerRegularisation) {
  KktCase c;
  c.K = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {0.0, 2.0});
  c.signs = {-1, 1};
  // The ordering {1, 0} puts the 2 first. The zero pivot has sign −1 and becomes −δ, so x0 =
  // 1/(−δ).
  auto s = new_qdldl_solver(c.K, c.signs, LdlSettings{}, U{1, 0});
  ASSERT_TRUE(s->refactor());
  const double delta = LdlSettings{}.dynamic_regularization_delta;
  V x(2);
  s->solve(x, V{1.0, 4.0});
  EXPECT_DOUBLE_EQ(x[0], -1.0 / delta);
  EXPECT_DOUBLE_EQ(x[1], 2.0);
  // With the signs made positive, the same zero pivot becomes +δ after refactor.
  s->update_signs(S{1, 1});
  ASSERT_TRUE(s->refactor());
  s->solve(x, V{1.0, 4.0});
  EXPECT_DOUBLE_EQ(x[0], 1.0 / delta);
}

TEST(LdlFactory, QdldlReadsRegularisationSettingsButNotEnable) {
  KktCase c;
  c.K = CscMatrix::make(1, 1, {0, 1}, {0}, {0.0});
  c.signs = {-1};
  LdlSettings st;
  // Exact equality holds because 0.5 is a power of two: the zero pivot with sign −1 becomes −0.5,
  // so x = 1/(−0.5) = −2, with regularisation enable set to false.
  st.dynamic_regularization_enable = false;  // not read by this backend
  st.dynamic_regularization_delta = 0.5;
  st.dynamic_regularization_eps = 1e-3;
  auto s = new_qdldl_solver(c.K, c.signs, st, std::nullopt);
  ASSERT_TRUE(s->refactor());
  V x(1);
  s->solve(x, V{1.0});
  EXPECT_EQ(x[0], -2.0);
  // 2e-3 is above eps, so the pivot is kept as is and x = 1/2e-3 = 500.
  s->update_values(U{0}, V{2e-3});  // above eps: kept
  ASSERT_TRUE(s->refactor());
  s->solve(x, V{1.0});
  EXPECT_DOUBLE_EQ(x[0], 500.0);
}

}  // namespace
}  // namespace quorix::linalg

// Tests of the supernodal engine of the sparse LDLᵀ library (linalg/sldl): the partition and the
// layout of the factor, agreement with the simplicial engine and with dense references, the pivot
// regularisation rule through the dense panel kernels, the engine choice, thread-count
// independence and the absence of allocations in factorise and solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "linalg/sldl/sldl.hpp"
#include "linalg/sldl/supernodal.hpp"
#include "linalg/sldl_solver.hpp"
#include "support/alloc_counter.hpp"
#include "support/dense_reference.hpp"
#include "support/param_name.hpp"

namespace quorix::linalg {
namespace {

using sldl::Engine;
using testing::KktCase;
using testing::random_kkt;
using testing::random_vector;
using testing::relative_residual;

struct Factored {
  sldl::SymbolicFactor s;
  std::vector<double> factor;
  sldl::ScratchBuffer scratch;
  bool ok = false;
};

// Analysed and factorised for `threads` (so that 2 or more build and run the parallel schedule).
Factored factor_with(const CscMatrix& K, Engine engine, sldl::Regularisation reg, std::size_t threads = 0) {
  Factored f;
  auto a = sldl::analyse(K.n, K.colptr, K.rowval, engine, sldl::Parallelism{threads});
  check(a.has_value(), "analysis failed in test");
  f.s = std::move(a).value();
  f.factor.assign(f.s.factor_values, 0.0);
  f.scratch = sldl::ScratchBuffer(sldl::combined_scratch(f.s));
  f.ok = sldl::factorise(f.s, K.nzval, f.factor, reg, sldl::Parallelism{threads}, f.scratch.span());
  return f;
}

std::vector<double> solve_with(Factored& f, std::vector<double> b, std::size_t threads = 0) {
  sldl::solve(f.s, f.factor, b, sldl::Parallelism{threads}, f.scratch.span());
  return b;
}

double pivot(const Factored& f, std::size_t k) { return f.factor[f.s.nnz_l() + k]; }

// The AMD-ordered upper triangle the backend factorises.
CscMatrix ordered(const KktCase& c) {
  LdlSettings st;
  st.direct_solve_method = "sldl";
  return SldlSolver::make(c.K, c.signs, st, std::nullopt).permuted_matrix();
}

// Upper triangle holding every entry of a dense row-major n×n matrix, zeros included.
CscMatrix dense_pattern(const std::vector<double>& A, std::uint64_t n) {
  std::vector<std::uint64_t> colptr{0}, rowval;
  std::vector<double> nzval;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      rowval.push_back(i);
      nzval.push_back(A[i * n + j]);
    }
    colptr.push_back(rowval.size());
  }
  return CscMatrix::make(n, n, colptr, rowval, nzval);
}

// Dense L (row-major, strictly lower) of a factor, read through the documented layouts, and a mask
// of the stored positions.
struct DenseL {
  std::vector<double> L;
  std::vector<bool> stored;
};

DenseL dense_l(const Factored& f) {
  const sldl::SymbolicFactor& s = f.s;
  const std::size_t n = s.n;
  DenseL out{std::vector<double>(n * n, 0.0), std::vector<bool>(n * n, false)};
  auto put = [&](std::size_t i, std::size_t j, double v) {
    EXPECT_GT(i, j);
    EXPECT_FALSE(out.stored[i * n + j]) << i << "," << j;
    out.L[i * n + j] = v;
    out.stored[i * n + j] = true;
  };
  if (s.engine == Engine::Simplicial) {
    for (std::size_t j = 0; j < n; ++j) {
      for (auto p = s.Lp[j]; p < s.Lp[j + 1]; ++p) put(s.Li[p], j, f.factor[p]);
    }
    return out;
  }
  for (std::size_t J = 0; J < s.num_supernodes(); ++J) {
    const std::size_t first = s.sn_ptr[J], last = s.sn_ptr[J + 1], c = last - first;
    const std::size_t R = s.Lp[last] - s.Lp[last - 1];
    std::size_t q = s.sn_val[J];
    for (std::size_t k = 0; k < c; ++k) {
      for (std::size_t i = k + 1; i < c; ++i) put(first + i, first + k, f.factor[q++]);
    }
    for (std::size_t k = 0; k < c; ++k) {
      for (std::size_t i = 0; i < R; ++i) put(s.Li[s.Lp[last - 1] + i], first + k, f.factor[q++]);
    }
    EXPECT_EQ(q, s.sn_val[J + 1]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Partition and layout

TEST(SldlSupernodal, PartitionIsMadeOfTreeChainsOfFundamentalSupernodes) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const CscMatrix K = ordered(random_kkt(80 + 20 * seed, 50, 0.05, 1e-2, seed));
    Factored f = factor_with(K, Engine::Supernodal, {});
    ASSERT_TRUE(f.ok);
    const sldl::SymbolicFactor& s = f.s;
    ASSERT_EQ(s.engine, Engine::Supernodal);
    ASSERT_EQ(s.sn_ptr.front(), 0u);
    ASSERT_EQ(s.sn_ptr.back(), K.n);
    std::uint64_t stored = 0;
    for (std::size_t J = 0; J < s.num_supernodes(); ++J) {
      const std::uint64_t first = s.sn_ptr[J], last = s.sn_ptr[J + 1], c = last - first;
      ASSERT_LT(first, last);
      // Each boundary of the partition is a boundary of the fundamental supernodes.
      EXPECT_TRUE(std::binary_search(s.super_ptr.begin(), s.super_ptr.end(), first));
      for (std::uint64_t j = first; j + 1 < last; ++j) EXPECT_EQ(s.parent[j], static_cast<std::int64_t>(j + 1));
      stored += c * (c - 1) / 2 + c * s.col_counts[last - 1];
    }
    EXPECT_EQ(s.nnz_l(), stored);
    EXPECT_EQ(s.factor_values, stored + K.n);
    EXPECT_GE(s.nnz_l(), s.nnz_pattern());
    EXPECT_LT(s.num_supernodes(), s.super_ptr.size() - 1) << "some amalgamation expected, seed " << seed;
  }
}

TEST(SldlSupernodal, ADenseMatrixIsOneSupernodeWithNoStoredZeros) {
  const std::uint64_t n = 150;
  std::vector<double> A(n * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) A[i * n + j] = i == j ? 4.0 * static_cast<double>(n) : 1.0 / (1.0 + static_cast<double>(i + j));
  }
  Factored f = factor_with(dense_pattern(A, n), Engine::Supernodal, {});
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.s.sn_ptr, (std::vector<std::uint64_t>{0, n}));
  EXPECT_EQ(f.s.nnz_l(), n * (n - 1) / 2);
  const auto d = testing::dense_ldl_pivots(A, n);
  for (std::uint64_t k = 0; k < n; ++k) EXPECT_NEAR(pivot(f, k), d[k], 1e-12 * std::fabs(d[k])) << k;
}

// The supernodal factor holds the simplicial one at the pattern's positions (up to rounding) and
// exact zeros at the positions added by amalgamation; the pivots agree too.
TEST(SldlSupernodal, FactorAgreesWithTheSimplicialEngineEntryByEntry) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const CscMatrix K = ordered(random_kkt(120, 70, 0.04, 1e-2, seed + 10));
    Factored sup = factor_with(K, Engine::Supernodal, {1e-13, 2e-7});
    Factored simp = factor_with(K, Engine::Simplicial, {1e-13, 2e-7});
    ASSERT_TRUE(sup.ok);
    ASSERT_TRUE(simp.ok);
    ASSERT_EQ(simp.s.engine, Engine::Simplicial);
    const DenseL a = dense_l(sup), b = dense_l(simp);
    const std::size_t n = K.n;
    std::uint64_t zeros = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const std::size_t p = i * n + j;
        if (b.stored[p]) {
          ASSERT_TRUE(a.stored[p]) << i << "," << j;
          EXPECT_NEAR(a.L[p], b.L[p], 1e-9 * (1.0 + std::fabs(b.L[p]))) << i << "," << j;
        } else if (a.stored[p]) {
          EXPECT_EQ(a.L[p], 0.0) << i << "," << j;
          ++zeros;
        }
      }
      EXPECT_NEAR(pivot(sup, i), pivot(simp, i), 1e-10 * std::fabs(pivot(simp, i))) << i;
    }
    EXPECT_EQ(zeros, sup.s.nnz_l() - simp.s.nnz_l());
  }
}

// ---------------------------------------------------------------------------------------------
// Solves against dense references

struct Case {
  const char* name;
  KktCase kkt;
};

class SldlSupernodalSolve : public ::testing::TestWithParam<int> {};

KktCase case_for(int id) {
  switch (id) {
    case 0: return random_kkt(1, 0, 1.0, 1e-2, 1);
    case 1: return random_kkt(2, 1, 0.5, 0.5, 3);
    case 2: return random_kkt(20, 10, 0.2, 1e-2, 4);
    case 3: return random_kkt(60, 31, 0.2, 1e-6, 5);
    case 4: return random_kkt(150, 100, 0.05, 1e-2, 6);
    case 5: return random_kkt(220, 80, 0.3, 1e-3, 7);  // a wide root supernode: several panel blocks
    case 6: return testing::laplacian_kkt(200, 1e-3);
    case 7: return testing::arrow_kkt(250, 1e-2);
    default: return random_kkt(900, 600, 0.01, 1e-2, 8);
  }
}

TEST_P(SldlSupernodalSolve, MatchesSimplicialAndDenseSolutions) {
  const KktCase c = case_for(GetParam());
  for (const bool amd : {false, true}) {
    const CscMatrix K = amd ? ordered(c) : c.K;
    Factored sup = factor_with(K, Engine::Supernodal, {1e-13, 2e-7});
    Factored simp = factor_with(K, Engine::Simplicial, {1e-13, 2e-7});
    ASSERT_TRUE(sup.ok);
    ASSERT_TRUE(simp.ok);
    const auto b = random_vector(K.n, 40 + GetParam());
    const auto x = solve_with(sup, b);
    const auto y = solve_with(simp, b);
    EXPECT_LE(relative_residual(K, x, b), 1e-11) << amd;
    const double scale = testing::norm_inf(y) + 1.0;
    for (std::size_t i = 0; i < K.n; ++i) EXPECT_NEAR(x[i], y[i], 1e-8 * scale) << i;
    if (K.n <= 400) {
      const auto ref = testing::dense_lu_solve(testing::dense_from_upper(K), b);
      const double rs = testing::norm_inf(ref) + 1.0;
      for (std::size_t i = 0; i < K.n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-7 * rs) << i;
      const auto d = testing::dense_ldl_pivots(testing::dense_from_upper(K), K.n);
      for (std::size_t k = 0; k < K.n; ++k) EXPECT_NEAR(pivot(sup, k), d[k], 1e-8 * (1.0 + std::fabs(d[k]))) << k;
    }
    if (GetParam() == 5 && amd) {
      EXPECT_GT(sup.s.max_cols, 64u);  // the blocked panel path with a trailing update is exercised
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SldlSupernodalSolve, ::testing::Range(0, 9),
                         [](const auto& p) { return "case_for_" + std::to_string(p.param); });

// ---------------------------------------------------------------------------------------------
// Regularisation and failures through the dense kernels

CscMatrix diag2(double a, double b) { return CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {a, b}); }

TEST(SldlSupernodal, RegularisationRuleOnSinglePivots) {
  const sldl::Regularisation reg{1e-13, 2e-7};
  struct Pivot {
    double d, expected;
  };
  for (const Pivot c : {Pivot{-1e-14, -2e-7}, Pivot{0.0, 2e-7}, Pivot{-0.0, 2e-7}, Pivot{1e-13, 2e-7},
                        Pivot{-1e-13, -2e-7}, Pivot{2e-13, 2e-13}, Pivot{-3.0, -3.0}}) {
    Factored f = factor_with(diag2(c.d, 1.0), Engine::Supernodal, reg);
    ASSERT_EQ(f.s.engine, Engine::Supernodal);
    EXPECT_TRUE(f.ok) << c.d;
    EXPECT_EQ(pivot(f, 0), c.expected) << c.d;
    EXPECT_EQ(std::signbit(pivot(f, 0)), c.expected < 0) << c.d;
  }
  Factored neg = factor_with(diag2(1e-14, 1.0), Engine::Supernodal, {-1e-13, -2e-7});
  EXPECT_TRUE(neg.ok);
  EXPECT_EQ(pivot(neg, 0), 2e-7);
  EXPECT_FALSE(factor_with(diag2(0.0, 1.0), Engine::Supernodal, {0.0, 0.0}).ok);
  EXPECT_FALSE(factor_with(diag2(0.0, 1.0), Engine::Supernodal, {1e-13, std::nan("")}).ok);
  EXPECT_FALSE(factor_with(diag2(1.0, std::nan("")), Engine::Supernodal, reg).ok);
  EXPECT_FALSE(factor_with(diag2(1.0, INFINITY), Engine::Supernodal, reg).ok);
}

// A dense pattern (one supernode) whose pivot at `k` cancels exactly in elimination: rows k−1 and
// k couple through 1's, every other off-diagonal entry is a stored zero, the diagonal is 1.
struct Cancel {
  std::uint64_t n, k;
};

class SldlSupernodalCancel : public ::testing::TestWithParam<Cancel> {};

TEST_P(SldlSupernodalCancel, CancelledPivotFollowsTheRule) {
  const auto [n, k] = GetParam();
  std::vector<double> A(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) A[i * n + i] = 1.0;
  A[(k - 1) * n + k] = A[k * n + (k - 1)] = 1.0;
  const CscMatrix K = dense_pattern(A, n);
  Factored off = factor_with(K, Engine::Supernodal, {0.0, 0.0});
  EXPECT_FALSE(off.ok);
  Factored on = factor_with(K, Engine::Supernodal, {1e-13, 2e-7});
  ASSERT_TRUE(on.ok);
  Factored simp = factor_with(K, Engine::Simplicial, {1e-13, 2e-7});
  ASSERT_TRUE(simp.ok);
  EXPECT_EQ(on.s.num_supernodes(), 1u);
  for (std::uint64_t j = 0; j < n; ++j) {
    EXPECT_EQ(pivot(on, j), j == k ? 2e-7 : 1.0) << j;
    EXPECT_EQ(pivot(on, j), pivot(simp, j)) << j;
  }
  // Solutions agree with the dense reference of the regularised matrix.
  std::vector<double> Areg = A;
  Areg[k * n + k] = 1.0 + 2e-7;
  const auto b = random_vector(n, 3);
  const auto ref = testing::dense_lu_solve(Areg, b);
  const auto x = solve_with(on, b);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-6 * (1.0 + std::fabs(ref[i]))) << i;
}

INSTANTIATE_TEST_SUITE_P(Positions, SldlSupernodalCancel,
                         ::testing::Values(Cancel{2, 1}, Cancel{10, 5}, Cancel{100, 63}, Cancel{100, 64},
                                           Cancel{150, 130}),
                         [](const auto& p) {
                           return "n" + std::to_string(p.param.n) + "_k" + std::to_string(p.param.k);
                         });

TEST(SldlSupernodal, EmptyAndOneByOne) {
  Factored empty = factor_with(CscMatrix::make(0, 0, {0}, {}, {}), Engine::Supernodal, {});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.s.num_supernodes(), 0u);
  EXPECT_EQ(empty.s.factor_values, 0u);
  EXPECT_TRUE(solve_with(empty, {}).empty());
  Factored one = factor_with(CscMatrix::make(1, 1, {0, 1}, {0}, {4.0}), Engine::Supernodal, {});
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.s.nnz_l(), 0u);
  EXPECT_EQ(solve_with(one, {2.0}), std::vector<double>{0.5});
}

TEST(SldlSupernodal, NonFiniteValuesAnywhereFail) {
  const CscMatrix K0 = ordered(random_kkt(120, 70, 0.06, 1e-2, 31));
  for (const std::size_t at : {std::size_t{0}, K0.nzval.size() / 2, K0.nzval.size() - 1}) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
      CscMatrix K = K0;
      K.nzval[at] = bad;
      EXPECT_FALSE(factor_with(K, Engine::Supernodal, {1e-13, 2e-7}).ok) << at;
    }
  }
}

// A factorisation that fails part-way (a NaN early, late, or a cancelled pivot with regularisation
// off) leaves the factor and the scratch dirty; the next successful one, on the same buffers, must
// equal a fresh factorisation bit for bit and solve correctly.
TEST(SldlSupernodal, SuccessAfterFailureLeavesNoStaleState) {
  const CscMatrix K = ordered(random_kkt(220, 80, 0.3, 1e-3, 7));
  const auto b = random_vector(K.n, 13);
  for (const Engine engine : {Engine::Simplicial, Engine::Supernodal}) {
    for (const std::size_t threads : {std::size_t{0}, std::size_t{4}}) {
      Factored fresh = factor_with(K, engine, {1e-13, 2e-7}, threads);
      ASSERT_TRUE(fresh.ok);
      const auto x_fresh = solve_with(fresh, b, threads);
      for (const std::size_t at : {std::size_t{1}, K.nzval.size() - 2}) {
        Factored f = factor_with(K, engine, {1e-13, 2e-7}, threads);
        std::fill(f.factor.begin(), f.factor.end(), 7.0);
        std::vector<double> bad = K.nzval;
        bad[at] = std::nan("");
        EXPECT_FALSE(sldl::factorise(f.s, bad, f.factor, {1e-13, 2e-7}, {threads}, f.scratch.span()));
        ASSERT_TRUE(sldl::factorise(f.s, K.nzval, f.factor, {1e-13, 2e-7}, {threads}, f.scratch.span()));
        EXPECT_EQ(std::memcmp(f.factor.data(), fresh.factor.data(), f.factor.size() * sizeof(double)), 0)
            << static_cast<int>(engine) << " " << threads << " " << at;
        const auto x = solve_with(f, b, threads);
        EXPECT_EQ(std::memcmp(x.data(), x_fresh.data(), x.size() * sizeof(double)), 0);
        EXPECT_LE(relative_residual(K, x, b), 1e-10);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Engine choice, threads, scratch and allocations

TEST(SldlSupernodal, AutoChoosesFromTheStructure) {
  auto engine_of = [](const CscMatrix& K) { return sldl::analyse(K.n, K.colptr, K.rowval).value().engine; };
  EXPECT_EQ(engine_of(ordered(random_kkt(20, 10, 0.2, 1e-2, 4))), Engine::Simplicial);       // small
  EXPECT_EQ(engine_of(ordered(testing::laplacian_kkt(30000, 1e-3))), Engine::Simplicial);  // thin
  EXPECT_EQ(engine_of(ordered(testing::arrow_kkt(30000, 1e-2))), Engine::Simplicial);
  const CscMatrix big = ordered(random_kkt(900, 600, 0.02, 1e-2, 8));
  const sldl::SymbolicFactor s = sldl::analyse(big.n, big.colptr, big.rowval).value();
  ASSERT_GE(s.nnz_pattern(), sldl::kSupernodalMinL);
  EXPECT_EQ(s.engine, Engine::Supernodal);
  // The backend picks the same and reports the stored entries of L, zeros of amalgamation included.
  const KktCase c = random_kkt(900, 600, 0.02, 1e-2, 8);
  LdlSettings st;
  st.direct_solve_method = "sldl";
  auto solver = SldlSolver::make(c.K, c.signs, st, std::nullopt);
  EXPECT_EQ(solver.linear_solver_info().nnzL, s.nnz_l());
  EXPECT_GT(s.nnz_l(), s.nnz_pattern());
  ASSERT_TRUE(solver.refactor());
  const auto b = random_vector(c.K.n, 5);
  std::vector<double> x(c.K.n);
  solver.solve(x, b);
  EXPECT_LE(relative_residual(c.K, x, b), 1e-11);
}

// `blocks` dense blocks of `block` columns, each coupled densely to a dense tail of `tail` columns:
// every block but the last updates the tail with block·tail² multiply-adds, the last merges with
// the tail into one wide panel, so the dense products are large enough to be split over threads,
// and the blocks are independent subtrees.
CscMatrix blocks_with_dense_tail(std::uint64_t blocks, std::uint64_t block, std::uint64_t tail) {
  const std::uint64_t n = blocks * block + tail;
  std::vector<double> A(n * n, 0.0);
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto set = [&](std::uint64_t i, std::uint64_t j, double v) { A[i * n + j] = A[j * n + i] = v; };
  const std::uint64_t first_tail = blocks * block;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    for (std::uint64_t i = b * block; i < (b + 1) * block; ++i) {
      for (std::uint64_t j = b * block; j < i; ++j) set(i, j, u(rng));
      for (std::uint64_t j = first_tail; j < n; ++j) set(i, j, u(rng));
    }
  }
  for (std::uint64_t i = first_tail; i < n; ++i) {
    for (std::uint64_t j = first_tail; j < i; ++j) set(i, j, u(rng));
  }
  for (std::uint64_t i = 0; i < n; ++i) A[i * n + i] = (i < first_tail ? 1.0 : -1.0) * static_cast<double>(n);
  std::vector<std::uint64_t> colptr{0}, rowval;
  std::vector<double> nzval;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      if (A[i * n + j] != 0.0 || i == j) {
        rowval.push_back(i);
        nzval.push_back(A[i * n + j]);
      }
    }
    colptr.push_back(rowval.size());
  }
  return CscMatrix::make(n, n, colptr, rowval, nzval);
}

TEST(SldlSupernodal, ThreadCountsGiveBitIdenticalResults) {
  const CscMatrix tail = blocks_with_dense_tail(2, 260, 240);
  const CscMatrix kkt = ordered(random_kkt(900, 600, 0.02, 1e-2, 8));
  for (const CscMatrix* K : {&tail, &kkt}) {
    const auto b = random_vector(K->n, 7);
    Factored one = factor_with(*K, Engine::Supernodal, {1e-13, 2e-7}, 0);
    ASSERT_TRUE(one.ok);
    const auto x1 = solve_with(one, b, 0);
    EXPECT_LE(relative_residual(*K, x1, b), 1e-12);
    // The last count once wrapped the column-chunk arithmetic of the parallel products to a
    // division by zero.
    for (const std::size_t t : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}, std::size_t{1} << 62}) {
      Factored f = factor_with(*K, Engine::Supernodal, {1e-13, 2e-7}, t);
      ASSERT_TRUE(f.ok);
      EXPECT_EQ(std::memcmp(f.factor.data(), one.factor.data(), one.factor.size() * sizeof(double)), 0) << t;
      const auto x = solve_with(f, b, t);
      EXPECT_EQ(std::memcmp(x.data(), x1.data(), x.size() * sizeof(double)), 0) << t;
    }
  }
  EXPECT_EQ(sldl::analyse(tail.n, tail.colptr, tail.rowval).value().sn_ptr,
            (std::vector<std::uint64_t>{0, 260, 760}));  // the second block merges with the tail: no zeros
  // Both panels of `tail` (260 columns over 240 rows below them, then 500 columns) are large
  // enough to be assembled and factorised as block tasks with threads.
  EXPECT_GT(sldl::analyse(tail.n, tail.colptr, tail.rowval, Engine::Auto, {4}).value().max_tile_graph, 0u);
  const KktCase c = random_kkt(900, 600, 0.02, 1e-2, 8);
  // Through the backend: "sldl" and "sldl-nt" with 4 threads agree bit for bit.
  LdlSettings seq, par;
  seq.direct_solve_method = "sldl";
  par.direct_solve_method = "sldl-nt";
  par.max_threads = 4;
  auto a = SldlSolver::make(c.K, c.signs, seq, std::nullopt);
  auto p = SldlSolver::make(c.K, c.signs, par, std::nullopt);
  ASSERT_TRUE(a.refactor());
  ASSERT_TRUE(p.refactor());
  ASSERT_EQ(a.factor_values().size(), p.factor_values().size());
  EXPECT_EQ(std::memcmp(a.factor_values().data(), p.factor_values().data(), a.factor_values().size() * sizeof(double)),
            0);
}

// Four independent blocks under a dense tail of 1100 columns picks every parallel path: the blocks
// run as subtree tasks, the tail is assembled in column blocks side by side and factorised as a
// graph of tile tasks, and the solve runs the subtrees as tasks with deferred ancestor terms.
TEST(SldlSupernodal, ParallelPathsAgreeWithTheSimplicialEngineAndADenseReference) {
  const CscMatrix K = blocks_with_dense_tail(4, 100, 1100);
  const auto b = random_vector(K.n, 9);
  Factored one = factor_with(K, Engine::Supernodal, {1e-13, 2e-7}, 1);
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.s.num_groups(), 0u);  // no schedule for one thread
  const auto x1 = solve_with(one, b, 1);
  const auto ref = testing::dense_lu_solve(testing::dense_from_upper(K), b);
  const double rs = testing::norm_inf(ref) + 1.0;
  for (std::size_t i = 0; i < K.n; ++i) ASSERT_NEAR(x1[i], ref[i], 1e-10 * rs) << i;
  Factored simp = factor_with(K, Engine::Simplicial, {1e-13, 2e-7}, 1);
  ASSERT_TRUE(simp.ok);
  for (std::size_t k = 0; k < K.n; ++k) {
    ASSERT_NEAR(pivot(one, k), pivot(simp, k), 1e-10 * std::fabs(pivot(simp, k))) << k;
  }
  for (const std::size_t t : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    Factored f = factor_with(K, Engine::Supernodal, {1e-13, 2e-7}, t);
    ASSERT_TRUE(f.ok);
    ASSERT_TRUE(sldl::detail::subtrees_pay(f.s, t)) << t;
    EXPECT_GE(f.s.num_groups(), 3u);
    EXPECT_GT(f.s.max_tile_graph, 0u);
    EXPECT_GT(f.s.defer_ptr.back(), 0u);  // subtree rows in the tail are deferred by the solve
    EXPECT_EQ(std::memcmp(f.factor.data(), one.factor.data(), one.factor.size() * sizeof(double)), 0) << t;
    const auto x = solve_with(f, b, t);
    EXPECT_EQ(std::memcmp(x.data(), x1.data(), x.size() * sizeof(double)), 0) << t;
  }
}

// A pivot that fails inside the tile graph of the 1100-column panel (a NaN on its diagonal, late
// and early) stops every thread count; the next factorisation on the same buffers equals the
// one-thread factor bit for bit.
TEST(SldlSupernodal, TileGraphStopsAtAFailedPivotAndLeavesNoStaleState) {
  const CscMatrix K = blocks_with_dense_tail(4, 100, 1100);
  Factored one = factor_with(K, Engine::Supernodal, {1e-13, 2e-7}, 1);
  ASSERT_TRUE(one.ok);
  const std::size_t last = K.nzval.size() - 1;  // the diagonal entry of the last column
  const std::size_t early = K.colptr[401] - 1;  // the diagonal entry of the tail's first column
  for (const std::size_t t : {std::size_t{2}, std::size_t{8}}) {
    Factored f = factor_with(K, Engine::Supernodal, {1e-13, 2e-7}, t);
    ASSERT_GT(f.s.max_tile_graph, 0u);
    for (const std::size_t at : {last, early}) {
      std::vector<double> bad = K.nzval;
      bad[at] = std::nan("");
      EXPECT_FALSE(sldl::factorise(f.s, bad, f.factor, {1e-13, 2e-7}, {t}, f.scratch.span())) << t << " " << at;
      ASSERT_TRUE(sldl::factorise(f.s, K.nzval, f.factor, {1e-13, 2e-7}, {t}, f.scratch.span()));
      EXPECT_EQ(std::memcmp(f.factor.data(), one.factor.data(), one.factor.size() * sizeof(double)), 0) << t;
    }
  }
}

TEST(SldlSupernodal, FactoriseAndSolveAllocateNothing) {
  if (!testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counting is off in this build";
  const CscMatrix K = ordered(random_kkt(300, 200, 0.05, 1e-2, 9));
  Factored f = factor_with(K, Engine::Supernodal, {1e-13, 2e-7});
  ASSERT_TRUE(f.ok);
  std::vector<double> x = random_vector(K.n, 1);
  const std::uint64_t before = testing::allocation_count();
  const bool ok = sldl::factorise(f.s, K.nzval, f.factor, {1e-13, 2e-7}, {}, f.scratch.span());
  sldl::solve(f.s, f.factor, x, {}, f.scratch.span());
  const std::uint64_t after = testing::allocation_count();
  EXPECT_TRUE(ok);
  EXPECT_EQ(after, before);
}

TEST(SldlSupernodal, ScratchAndLengthChecks) {
  const CscMatrix K = ordered(random_kkt(60, 40, 0.1, 1e-2, 2));
  Factored f = factor_with(K, Engine::Supernodal, {});
  ASSERT_TRUE(f.ok);
  auto text = [](auto&& body) -> std::string {
    try {
      body();
    } catch (const Panic& p) {
      return p.what();
    }
    return "";
  };
  EXPECT_EQ(text([&] { sldl::factorise(f.s, K.nzval, f.factor, {}, {}, f.scratch.span().first(8)); }),
            "sldl: scratch buffer too small");
  EXPECT_EQ(text([&] { sldl::factorise(f.s, K.nzval, f.factor, {}, {}, f.scratch.span().subspan(8)); }),
            "sldl: scratch buffer too small");
  std::vector<double> short_factor(f.factor.size() - 1);
  EXPECT_EQ(text([&] { sldl::factorise(f.s, K.nzval, short_factor, {}, {}, f.scratch.span()); })
                .rfind("assertion `left == right` failed: sldl factorise: factor length", 0),
            0u);
  std::vector<double> long_x(K.n + 1);
  EXPECT_EQ(text([&] { sldl::solve(f.s, f.factor, long_x, {}, f.scratch.span()); })
                .rfind("assertion `left == right` failed: sldl: right-hand side length", 0),
            0u);
}

}  // namespace
}  // namespace quorix::linalg

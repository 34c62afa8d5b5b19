// Tests of the sparse LDLᵀ library (linalg/sldl) and of the backend built on it (SldlSolver).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "core/panic.hpp"
#include "support/alloc_counter.hpp"
#include "support/dense_reference.hpp"
#include "support/qp_fixtures.hpp"
#include "linalg/ldl_solver.hpp"
#include "linalg/sldl/sldl.hpp"
#include "linalg/sldl/supernodal.hpp"
#include "linalg/sldl_solver.hpp"
#include "support/param_name.hpp"

namespace quorix::linalg {
namespace {

using testing::KktCase;
using testing::random_kkt;
using testing::random_vector;
using testing::relative_residual;

// Runs `body` and returns the Panic message ("" when nothing stopped).
template <class F>
std::string panic_text(F&& body) {
  // Only Panic is caught; any other exception still propagates to the test.
  try {
    body();
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

// rfind from position 0 can match only at the start; used for assertion messages whose tails vary.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// max_threads 0 lets the thread count follow the current task arena (see ThreadCounts).
LdlSettings settings_for(const std::string& method, std::uint32_t max_threads = 0) {
  LdlSettings s;
  s.direct_solve_method = method;
  s.max_threads = max_threads;
  return s;
}

// All-positive signs of length n.
std::vector<std::int8_t> ones(std::size_t n) { return std::vector<std::int8_t>(n, 1); }

// ---------------------------------------------------------------------------------------------
// Library: symbolic analysis

// The pattern of L by dense boolean elimination: an oracle with nothing in common with the tree walk.
std::vector<std::vector<bool>> dense_fill(std::size_t n, const CscMatrix& A) {
  // Only the strictly lower part is used: nz[i][j] with i > j.
  std::vector<std::vector<bool>> nz(n, std::vector<bool>(n, false));  // nz[i][j], i > j
  for (std::size_t j = 0; j < n; ++j) {
    for (auto p = A.colptr[j]; p < A.colptr[j + 1]; ++p) {
      // An upper entry in row r of column j is recorded in lower form at (j, r); the diagonal is
      // skipped.
      if (A.rowval[p] != j) nz[j][A.rowval[p]] = true;  // row j, column rowval (lower form)
    }
  }
  // For each column k, any two rows i < j both nonzero below k produce fill at (j, i). As i > k,
  // that fill is in place before column i is reached, so processing k in ascending order captures
  // fill on fill.
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = k + 1; i < n; ++i) {
      if (!nz[i][k]) continue;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (nz[j][k]) nz[j][i] = true;
      }
    }
  }
  return nz;
}

// The simplicial engine's row pattern of L lists, for each row, the columns of its entries ascending
// with their positions in Li: the transpose of the column pattern.
void expect_rows_transpose_columns(const sldl::SymbolicFactor& s) {
  ASSERT_EQ(s.engine, sldl::Engine::Simplicial);
  ASSERT_EQ(s.row_ptr.size(), s.n + 1);
  ASSERT_EQ(s.row_col.size(), s.nnz_pattern());
  // Cursors start at each row's first slot; the last entry of row_ptr is the end.
  std::vector<std::uint64_t> next(s.row_ptr.begin(), s.row_ptr.end() - 1);
  for (std::size_t j = 0; j < s.n; ++j) {
    for (std::uint64_t p = s.Lp[j]; p < s.Lp[j + 1]; ++p) {
      const std::uint64_t r = next[s.Li[p]]++;
      ASSERT_LT(r, s.row_ptr[s.Li[p] + 1]) << "row " << s.Li[p];
      EXPECT_EQ(s.row_col[r], j) << "row " << s.Li[p];
      EXPECT_EQ(s.row_pos[r], p) << "row " << s.Li[p];
    }
  }
}

TEST(SldlSymbolic, PatternOfLMatchesDenseElimination) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    // Six seeds with growing sizes: nx = 12 + 3·seed, nz = 7 + seed, analysed for two threads.
    const KktCase c = random_kkt(12 + seed * 3, 7 + seed, 0.15, 1e-3, seed);
    const std::size_t n = c.K.n;
    auto analysed = sldl::analyse(n, c.K.colptr, c.K.rowval, sldl::Engine::Auto, sldl::Parallelism{2});
    ASSERT_TRUE(analysed.has_value());
    const sldl::SymbolicFactor& s = analysed.value();
    const auto nz = dense_fill(n, c.K);
    std::uint64_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
      std::vector<std::uint32_t> rows;
      for (std::size_t i = j + 1; i < n; ++i) {
        if (nz[i][j]) rows.push_back(static_cast<std::uint32_t>(i));
      }
      std::vector<std::uint32_t> got(s.Li.begin() + static_cast<std::ptrdiff_t>(s.Lp[j]),
                                     s.Li.begin() + static_cast<std::ptrdiff_t>(s.Lp[j + 1]));
      EXPECT_EQ(got, rows) << "column " << j << " seed " << seed;
      EXPECT_EQ(s.col_counts[j], rows.size());
      // The parent is the first row below the diagonal.
      EXPECT_EQ(s.parent[j], rows.empty() ? -1 : static_cast<std::int64_t>(rows.front()));
      count += rows.size();
    }
    // factor_values counts the strictly lower entries plus n more, the slots pivot() reads below.
    EXPECT_EQ(s.nnz_l(), count);
    EXPECT_EQ(s.factor_values, count + n);
    expect_rows_transpose_columns(s);

    // Too little work for a parallel schedule.
    EXPECT_LT(s.work, sldl::detail::kMinParallelWork);
    EXPECT_TRUE(s.sched_nodes.empty());
  }
}

TEST(SldlSymbolic, RowsOfLAreSortedByColumnForAnyThreadCount) {
  // A sparse random pattern with a dense last column: the last rows of L gather hundreds of columns
  // from many tree paths, in no particular order.
  const std::size_t n = 400;
  // Each column k takes each row i < k with 2% chance, except the last column, which takes every
  // row; the diagonal is appended last so rows stay ascending. No values are needed because only
  // the pattern is analysed.
  std::mt19937_64 rng(3);
  CscMatrix K;
  K.m = K.n = n;
  K.colptr.assign(1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::uint64_t> rows;
    for (std::size_t i = 0; i < k; ++i) {
      if (k + 1 == n || rng() % 100 < 2) rows.push_back(i);
    }
    rows.push_back(k);
    K.rowval.insert(K.rowval.end(), rows.begin(), rows.end());
    K.colptr.push_back(K.rowval.size());
  }
  // Analysed for 4 threads the patterns are built by tasks (inside a pool of 4), for one thread in one sweep.
  std::vector<sldl::SymbolicFactor> got;
  // The same pattern analysed for one and for four threads must give identical Li, row_col and
  // row_pos, and only the four-thread analysis builds a schedule.
  for (const std::size_t threads : {1, 4}) {
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] {
      got.push_back(sldl::analyse(n, K.colptr, K.rowval, sldl::Engine::Simplicial, sldl::Parallelism{threads}).value());
    });
    const sldl::SymbolicFactor& s = got.back();
    // The last row of L gathers entries from over 300 columns, the case where sorting by column
    // matters.
    EXPECT_GT(s.row_ptr[n] - s.row_ptr[n - 1], 300u);
    expect_rows_transpose_columns(s);
    // The simplicial engine forms no supernodes.
    EXPECT_TRUE(s.super_ptr.empty());
  }
  EXPECT_FALSE(got[1].sched_nodes.empty());
  EXPECT_EQ(got[0].Li, got[1].Li);
  EXPECT_EQ(got[0].row_col, got[1].row_col);
  EXPECT_EQ(got[0].row_pos, got[1].row_pos);
}

TEST(SldlSymbolic, FundamentalSupernodesOfADenseMatrixAreOne) {
  // A fully dense 5×5 with diagonal 10: one fundamental supernode covers all columns, super_ptr
  // {0, 5}, and L holds 5·4/2 = 10 entries.
  std::vector<std::vector<double>> rows(5, std::vector<double>(5, 1.0));
  for (int i = 0; i < 5; ++i) rows[i][i] = 10.0;
  const CscMatrix K = testing::dense_to_csc_upper(rows);
  auto s = sldl::analyse(5, K.colptr, K.rowval, sldl::Engine::Supernodal);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s.value().super_ptr, (std::vector<std::uint64_t>{0, 5}));
  EXPECT_EQ(s.value().nnz_l(), 10u);
}

struct PatternFault {
  const char* name;
  std::size_t n;
  std::vector<std::uint64_t> colptr;
  std::vector<std::uint64_t> rowval;
  // Length of the value array given to validate_upper, checked against the number of row entries.
  std::size_t nvalues;
  // nullopt means the pattern is valid.
  std::optional<sldl::SldlError> expected;
};

TEST(SldlSymbolic, ValidationNamesTheFirstFault) {
  using E = sldl::SldlError;
  // Unlike the QDLDL constructor, an empty column is accepted here.
  const std::vector<PatternFault> cases = {
      {"valid", 2, {0, 1, 3}, {0, 0, 1}, 3, std::nullopt},
      {"empty column allowed", 2, {0, 1, 1}, {0}, 1, std::nullopt},
      {"values length", 2, {0, 1, 3}, {0, 0, 1}, 2, E::IncompatibleDimension},
      {"colptr length", 2, {0, 1}, {0}, 1, E::IncompatibleDimension},
      {"colptr[n] != nnz", 2, {0, 1, 2}, {0, 0, 1}, 3, E::IncompatibleDimension},
      {"decreasing colptr", 2, {0, 2, 1}, {0}, 1, E::BadColptr},
      {"nonzero first colptr", 2, {1, 1, 2}, {0, 1}, 2, E::BadColptr},
      {"row beyond n", 2, {0, 1, 3}, {0, 0, 2}, 3, E::BadRowval},
      {"row below diagonal", 2, {0, 2, 3}, {0, 1, 1}, 3, E::BadRowval},
      {"repeated row", 2, {0, 1, 3}, {0, 1, 1}, 3, E::BadRowval},
      {"descending rows", 2, {0, 1, 3}, {0, 1, 0}, 3, E::BadRowval},
  };
  // analyse takes no values, so it runs only where the fault is not the value length, and then it
  // must report the same error as validate_upper.
  for (const auto& c : cases) {
    EXPECT_EQ(sldl::validate_upper(c.n, c.colptr, c.rowval, c.nvalues), c.expected) << c.name;
    if (c.expected && c.nvalues == c.rowval.size()) {
      auto a = sldl::analyse(c.n, c.colptr, c.rowval);
      ASSERT_FALSE(a.has_value()) << c.name;
      EXPECT_EQ(a.error(), *c.expected) << c.name;
    }
  }
  // error_name prints an enum value's own name.
  EXPECT_EQ(sldl::error_name(E::BadRowval), "BadRowval");
  EXPECT_EQ(sldl::error_name(E::SparsityMismatch), "SparsityMismatch");
}

TEST(SldlSymbolic, LargePatternsAnalysedForThreadsReportTheSameFaults) {
  // Large enough that an analysis for several threads checks the rows in parallel chunks.
  using E = sldl::SldlError;
  // An upper bidiagonal pattern with n = 40000: column j holds rows j − 1 and j, so column j ≥ 1
  // has its entries at rowval positions 2j − 1 and 2j.
  const std::size_t n = 40000;
  std::vector<std::uint64_t> colptr{0}, rowval;
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0) rowval.push_back(j - 1);
    rowval.push_back(j);
    colptr.push_back(rowval.size());
  }
  struct Case {
    const char* name;
    std::size_t pos;  // entry of rowval (colptr when ptr) changed
    std::uint64_t value;
    bool ptr;
    std::optional<E> expected;
  };
  // Position rowval.size() − 3 = 79996 is the diagonal of column 39998, made n − 1; position 3 is
  // column 2's first entry; position 2 is column 1's diagonal, made n + 5; the pointer at n/2 is
  // set to 0.
  const std::vector<Case> cases = {{"valid", 0, 0, false, std::nullopt},
                                   {"row below diagonal late", rowval.size() - 3, n - 1, false, E::BadRowval},
                                   {"descending rows early", 3, 2, false, E::BadRowval},
                                   {"row beyond n early", 2, n + 5, false, E::BadRowval},
                                   {"decreasing colptr", n / 2, 0, true, E::BadColptr}};
  tbb::task_arena arena(4);
  for (const Case& c : cases) {
    // Each case edits fresh copies, changing colptr or rowval according to ptr.
    std::vector<std::uint64_t> cp = colptr, rv = rowval;
    (c.ptr ? cp : rv)[c.pos] = c.value;
    arena.execute([&] {
      auto a = sldl::analyse(n, cp, rv, sldl::Engine::Auto, sldl::Parallelism{4});
      // The four-thread analysis, with its chunked row checks, must name the same first fault as
      // validate_upper.
      EXPECT_EQ(a.has_value() ? std::nullopt : std::optional<E>(a.error()), c.expected) << c.name;
      EXPECT_EQ(sldl::validate_upper(n, cp, rv, rv.size()), c.expected) << c.name;
      if (a.has_value()) {
        EXPECT_EQ(a.value().Ai.back(), n - 1);
      }
    });
  }
}

TEST(SldlSymbolic, PermutationCheck) {
  // Inverse of {2, 0, 1}: perm[0] = 2 gives inv[2] = 0, perm[1] = 0 gives inv[0] = 1, perm[2] = 1
  // gives inv[1] = 2, so {1, 2, 0}.
  EXPECT_EQ(sldl::invert_permutation(std::vector<std::uint64_t>{2, 0, 1}), (std::vector<std::uint64_t>{1, 2, 0}));
  EXPECT_EQ(panic_text([] { sldl::invert_permutation(std::vector<std::uint64_t>{1, 1}); }),
            "sldl: invalid permutation: entry 1 at position 1 repeats an earlier entry");
  EXPECT_EQ(panic_text([] { sldl::invert_permutation(std::vector<std::uint64_t>{0, 2}); }),
            "sldl: invalid permutation: entry 2 at position 1 is out of range for length 2");
}

// ---------------------------------------------------------------------------------------------
// Library: numeric factorisation and solve

struct Factored {
  // Keeps the analysis, factor storage, scratch and factorise's result together so a test can
  // solve or read pivots later.
  sldl::SymbolicFactor s;
  std::vector<double> factor;
  sldl::ScratchBuffer scratch;
  bool ok = false;
};

// Analysed for `analysed` threads (default: the threads of the factorisation).
Factored factor_with(const CscMatrix& K, sldl::Regularisation reg, std::size_t threads, std::size_t analysed = 0) {
  // The factor array is sized from the analysis and the scratch from combined_scratch; ok holds
  // factorise's result instead of asserting it, so tests can expect failure.
  Factored f;
  auto a = sldl::analyse(K.n, K.colptr, K.rowval, sldl::Engine::Auto,
                         sldl::Parallelism{analysed == 0 ? threads : analysed});
  check(a.has_value(), "analysis failed in test");
  f.s = std::move(a).value();
  f.factor.assign(f.s.factor_values, 0.0);
  f.scratch = sldl::ScratchBuffer(sldl::combined_scratch(f.s));
  f.ok = sldl::factorise(f.s, K.nzval, f.factor, reg, sldl::Parallelism{threads}, f.scratch.span());
  return f;
}

std::vector<double> solve_with(Factored& f, std::vector<double> b, std::size_t threads) {
  // b is taken by value and solved in place, so the caller's vector is unchanged.
  sldl::solve(f.s, f.factor, b, sldl::Parallelism{threads}, f.scratch.span());
  return b;
}

// The pivots follow the nnz_l() strictly lower values in the factor array.
double pivot(const Factored& f, std::size_t k) { return f.factor[f.s.nnz_l() + k]; }

CscMatrix diag2(double a, double b) {
  return CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {a, b});
}

TEST(SldlNumeric, RegularisationRule) {
  // Threshold 1e-13, value 2e-7. A pivot at or below the threshold in magnitude takes the value
  // with the pivot's own sign, zeros of either sign going positive: −1e-14 → −2e-7, exactly 1e-13
  // → 2e-7, while 2e-13 and −3 stay.
  const sldl::Regularisation reg{1e-13, 2e-7};
  struct Case {
    double d;
    double expected;
  };
  for (const Case c : {Case{-1e-14, -2e-7}, Case{0.0, 2e-7}, Case{-0.0, 2e-7}, Case{1e-13, 2e-7},
                       Case{-1e-13, -2e-7}, Case{2e-13, 2e-13}, Case{-3.0, -3.0}}) {
    Factored f = factor_with(diag2(c.d, 1.0), reg, 1);
    EXPECT_TRUE(f.ok) << c.d;
    EXPECT_EQ(pivot(f, 0), c.expected) << c.d;
    // −0.0 must not carry its sign into the regularised pivot.
    EXPECT_FALSE(std::signbit(pivot(f, 0)) && c.expected > 0) << c.d;
  }
  // A negative threshold and value act through their magnitudes.
  Factored neg = factor_with(diag2(1e-14, 1.0), {-1e-13, -2e-7}, 1);
  EXPECT_TRUE(neg.ok);
  EXPECT_EQ(pivot(neg, 0), 2e-7);
}

TEST(SldlNumeric, FailuresReportFalse) {
  // Each fails: no regularisation, a NaN regularisation value, a NaN pivot and an infinite pivot.
  EXPECT_FALSE(factor_with(diag2(0.0, 1.0), {0.0, 0.0}, 1).ok);   // disabled: zero pivot
  EXPECT_FALSE(factor_with(diag2(0.0, 1.0), {1e-13, std::nan("")}, 1).ok);  // NaN value regularises nothing
  EXPECT_FALSE(factor_with(diag2(1.0, std::nan("")), {1e-13, 2e-7}, 1).ok);  // NaN pivot stays NaN
  EXPECT_FALSE(factor_with(diag2(1.0, INFINITY), {1e-13, 2e-7}, 1).ok);
  // A zero pivot produced by elimination: [1 1; 1 1].
  const CscMatrix K = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {1.0, 1.0, 1.0});
  EXPECT_FALSE(factor_with(K, {0.0, 0.0}, 1).ok);
  Factored reg = factor_with(K, {1e-13, 2e-7}, 1);
  EXPECT_TRUE(reg.ok);
  EXPECT_EQ(pivot(reg, 1), 2e-7);
}

TEST(SldlNumeric, OneByOne) {
  const CscMatrix K = CscMatrix::make(1, 1, {0, 1}, {0}, {4.0});
  Factored f = factor_with(K, {}, 1);
  ASSERT_TRUE(f.ok);
  // A 1×1 factor has no strictly lower entries; solving 4x = 2 gives 0.5, and a right-hand side of
  // length 2 stops on a length assertion.
  EXPECT_EQ(f.s.nnz_l(), 0u);
  EXPECT_EQ(solve_with(f, {2.0}, 1), std::vector<double>{0.5});
  EXPECT_TRUE(starts_with(panic_text([&] { solve_with(f, {1.0, 2.0}, 1); }), "assertion `left == right` failed"));
}

// Pivots of the library equal those of a dense LDLᵀ without pivoting.
TEST(SldlNumeric, PivotsMatchDenseElimination) {
  const KktCase c = random_kkt(20, 15, 0.2, 1e-2, 7);
  // Default regularisation and the natural order, so the pivots line up with the dense oracle's.
  Factored f = factor_with(c.K, {}, 1);
  ASSERT_TRUE(f.ok);
  const auto dense_d = testing::dense_ldl_pivots(testing::dense_from_upper(c.K), c.K.n);
  for (std::size_t k = 0; k < c.K.n; ++k) {
    EXPECT_NEAR(pivot(f, k), dense_d[k], 1e-9 * (1.0 + std::fabs(dense_d[k]))) << k;
  }
}

// Many independent random KKT blocks, their rows shuffled together (so that subtrees interleave in
// index order), followed by `coupling` constraint rows that each touch every block: those become
// ancestors of all subtrees. Enough work for the parallel engine.
CscMatrix coupled_blocks_kkt(std::size_t blocks, std::size_t nx, std::size_t nz, std::size_t coupling,
                             std::uint64_t seed) {
  // block_start records where each block begins before the shuffle.
  std::vector<std::uint64_t> rows, cols, block_start;
  std::vector<double> vals;
  std::uint64_t offset = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const KktCase c = random_kkt(nx, nz, 0.3, 1e-3, seed + b);
    block_start.push_back(offset);
    for (std::uint64_t j = 0; j < c.K.n; ++j) {
      for (auto p = c.K.colptr[j]; p < c.K.colptr[j + 1]; ++p) {
        // Block entries are copied with row and column shifted by the block's offset.
        rows.push_back(offset + c.K.rowval[p]);
        cols.push_back(offset + j);
        vals.push_back(c.K.nzval[p]);
      }
    }
    offset += c.K.n;
  }
  // A random relabelling of all block rows; after it an entry can fall below the diagonal, so each
  // is put back as (min, max) in the upper triangle.
  std::vector<std::uint64_t> shuffle(offset);
  std::iota(shuffle.begin(), shuffle.end(), 0u);
  std::mt19937_64 rng(seed);
  std::shuffle(shuffle.begin(), shuffle.end(), rng);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint64_t a = shuffle[rows[k]], b = shuffle[cols[k]];
    rows[k] = std::min(a, b);
    cols[k] = std::max(a, b);
  }
  // Coupling columns are numbered after every block, so their entries are in the upper triangle.
  const std::uint64_t n = offset + coupling;
  for (std::size_t c = 0; c < coupling; ++c) {
    for (std::size_t b = 0; b < blocks; ++b) {
      // Coupling column c touches the (c mod nx)-th row of every block, in shuffled labels, with
      // value 0.5, and gets −1 on its diagonal.
      rows.push_back(shuffle[block_start[b] + c % nx]);
      cols.push_back(offset + c);
      vals.push_back(0.5);
    }
    rows.push_back(offset + c);
    cols.push_back(offset + c);
    vals.push_back(-1.0);
  }
  return CscMatrix::from_triplets(n, n, rows, cols, vals);
}

TEST(SldlNumeric, ThreadCountsGiveBitIdenticalResults) {
  // 200 blocks of 24 + 16 rows plus 3 coupling rows give n = 8003.
  const CscMatrix K = coupled_blocks_kkt(200, 24, 16, 3, 11);
  const std::vector<double> b = random_vector(K.n, 5);
  // Analysed for 8 threads so a schedule exists, but factorised on one; this is the reference for
  // every thread count.
  Factored seq = factor_with(K, {1e-13, 2e-7}, 1, 8);  // with the schedule, run on one thread
  ASSERT_TRUE(seq.ok);
  ASSERT_GE(seq.s.num_groups(), 2u);
  // Large enough, and enough of it in independent subtrees, that k ≥ 2 threads really fan out in
  // both the factorisation and the solve.
  ASSERT_GE(seq.s.subtree_work, sldl::detail::kMinParallelWork);
  ASSERT_GE(seq.s.subtree_work, 0.8 * seq.s.work);
  // Columns beyond sched_ptr.back() run after every group, which here must be at least the three
  // coupling columns.
  ASSERT_GE(K.n - seq.s.sched_ptr.back(), 3u);  // the coupling rows run after the subtrees
  // The schedule covers every column once, each group and the ancestors ascending, and no column
  // of a group has a descendant in another group.
  std::vector<std::uint32_t> sched = seq.s.sched_nodes;
  // −1 marks a column that belongs to no group.
  std::vector<std::int64_t> group_of(K.n, -1);
  for (std::size_t g = 0; g < seq.s.num_groups(); ++g) {
    for (auto t = seq.s.sched_ptr[g]; t < seq.s.sched_ptr[g + 1]; ++t) {
      group_of[sched[t]] = static_cast<std::int64_t>(g);
      if (t > seq.s.sched_ptr[g]) {
        EXPECT_LT(sched[t - 1], sched[t]);
      }
    }
  }
  for (std::size_t j = 0; j < K.n; ++j) {
    const std::int64_t p = seq.s.parent[j];
    // A column whose parent is in a group must belong to that same group, so no group has a
    // descendant in another.
    if (p >= 0 && group_of[static_cast<std::size_t>(p)] >= 0) {
      EXPECT_EQ(group_of[j], group_of[static_cast<std::size_t>(p)]);
    }
  }
  // Sorted, the schedule must be exactly 0 … n − 1, each column once.
  std::sort(sched.begin(), sched.end());
  std::vector<std::uint32_t> all(K.n);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(sched, all);
  const std::vector<double> x_seq = solve_with(seq, b, 1);
  EXPECT_LE(relative_residual(K, x_seq, b), 1e-12);
  // 2^62 checks that a huge request still gives the same result. memcmp compares bits, which ==
  // would not: 0.0 equals −0.0 and NaN equals nothing.
  for (const std::size_t k : {std::size_t{2}, std::size_t{4}, std::size_t{8}, std::size_t{1} << 62}) {
    Factored par = factor_with(K, {1e-13, 2e-7}, k);
    ASSERT_TRUE(par.ok);
    EXPECT_EQ(std::memcmp(par.factor.data(), seq.factor.data(), seq.factor.size() * sizeof(double)), 0) << k;
    const std::vector<double> x_par = solve_with(par, b, k);
    EXPECT_EQ(std::memcmp(x_par.data(), x_seq.data(), x_seq.size() * sizeof(double)), 0) << k;
    // Solving with the sequential factor on k threads is the same too.
    EXPECT_EQ(solve_with(seq, b, k), x_seq);
  }
  // Analysed for one thread: no schedule, and k threads then run the same sequential sweep.
  Factored one = factor_with(K, {1e-13, 2e-7}, 4, 1);
  EXPECT_EQ(one.s.num_groups(), 0u);
  EXPECT_TRUE(one.s.sched_nodes.empty());
  EXPECT_EQ(one.factor, seq.factor);
  EXPECT_EQ(solve_with(one, b, 4), x_seq);
  // A failure inside one subtree is reported by the parallel engine as well.
  CscMatrix bad = K;
  // NaN in the first entry of column 3 must make the four-thread factorisation report failure.
  bad.nzval[bad.colptr[3] + 0] = std::nan("");
  EXPECT_FALSE(factor_with(bad, {1e-13, 2e-7}, 4).ok);
}

TEST(SldlNumeric, ScratchBufferAlignment) {
  // Alignment 0 and 1 fall back to max_align_t; each buffer must have 100 bytes, be aligned and
  // start zeroed.
  for (const std::size_t alignment : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{4096}}) {
    sldl::ScratchBuffer buf(sldl::ScratchSize{100, alignment});
    const auto span = buf.span();
    ASSERT_EQ(span.size(), 100u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(span.data()) % std::max<std::size_t>(alignment, alignof(std::max_align_t)),
              0u);
    for (const std::byte b : span) EXPECT_EQ(b, std::byte{0});
  }
  // Aligned allocation is undefined for these: refused instead.
  for (const std::size_t alignment : {std::size_t{48}, std::size_t{100}}) {
    EXPECT_EQ(panic_text([&] { sldl::ScratchBuffer buf(sldl::ScratchSize{64, alignment}); }),
              "sldl: scratch alignment must be a power of two")
        << alignment;
  }
}

TEST(SldlNumeric, ScratchAndLengthChecks) {
  const KktCase c = random_kkt(5, 3, 0.5, 1e-3, 3);
  Factored f = factor_with(c.K, {}, 1);
  ASSERT_TRUE(f.ok);
  // Values one short of the pattern fail a length assertion, and an 8-byte scratch span stops as
  // too small.
  std::vector<double> short_values(c.K.nzval.begin(), c.K.nzval.end() - 1);
  EXPECT_TRUE(starts_with(panic_text([&] {
                            sldl::factorise(f.s, short_values, f.factor, {}, {}, f.scratch.span());
                          }),
                          "assertion `left == right` failed: sldl factorise: values length"));
  EXPECT_EQ(panic_text([&] { sldl::factorise(f.s, c.K.nzval, f.factor, {}, {}, f.scratch.span().first(8)); }),
            "sldl: scratch buffer too small");
}

// ---------------------------------------------------------------------------------------------
// Backend

TEST(SldlSolver, ConstructionFailures) {
  // Construction faults stop with a Panic naming the cause: non-square matrix, repeated or
  // out-of-range permutation entry, a valid permutation of the wrong length, too few signs, and a
  // repeated row or a row below the diagonal.
  const CscMatrix rect = CscMatrix::make(2, 3, {0, 1, 2, 3}, {0, 1, 1}, {1.0, 1.0, 1.0});
  EXPECT_EQ(panic_text([&] { new_sldl_solver(rect, ones(3), settings_for("sldl"), std::nullopt); }),
            "KKT matrix is not square");
  const CscMatrix K = diag2(1.0, 2.0);
  EXPECT_EQ(panic_text([&] {
              new_sldl_solver(K, ones(2), settings_for("sldl"), std::vector<std::uint64_t>{1, 1});
            }),
            "sldl: invalid permutation: entry 1 at position 1 repeats an earlier entry");
  EXPECT_EQ(panic_text([&] {
              new_sldl_solver(K, ones(2), settings_for("sldl"), std::vector<std::uint64_t>{0, 2});
            }),
            "sldl: invalid permutation: entry 2 at position 1 is out of range for length 2");
  // A valid permutation of the wrong length stops in the symmetric permutation.
  EXPECT_TRUE(starts_with(panic_text([&] {
                            new_sldl_solver(K, ones(2), settings_for("sldl"), std::vector<std::uint64_t>{0});
                          }),
                          "assertion `left == right` failed: permute_symmetric"));
  EXPECT_EQ(panic_text([&] { new_sldl_solver(K, ones(1), settings_for("sldl"), std::nullopt); }),
            "permute: input array length 1 too short for permutation of length 2");
  // Repeated rows within a column and entries below the diagonal name the fault.
  const CscMatrix dup = CscMatrix::make(2, 2, {0, 1, 3}, {0, 1, 1}, {1.0, 1.0, 1.0});
  EXPECT_EQ(panic_text([&] { new_sldl_solver(dup, ones(2), settings_for("sldl"), std::nullopt); }),
            "sldl: invalid matrix structure: BadRowval");
  const CscMatrix lower = CscMatrix::make(2, 2, {0, 2, 3}, {0, 1, 1}, {1.0, 1.0, 1.0});
  EXPECT_EQ(panic_text([&] { new_sldl_solver(lower, ones(2), settings_for("sldl"), std::nullopt); }),
            "sldl: invalid matrix structure: BadRowval");
}

TEST(SldlSolver, ThreadCounts) {
  const KktCase c = random_kkt(6, 4, 0.4, 1e-3, 2);
  // Builds a solver with the given method and thread cap and reads back the thread count it chose.
  auto threads = [&](const std::string& method, std::uint32_t max) {
    return new_sldl_solver(c.K, c.signs, settings_for(method, max), std::nullopt)->linear_solver_info().threads;
  };
  EXPECT_EQ(threads("sldl-nt", 1), 1u);
  EXPECT_EQ(threads("sldl-nt", 4), 4u);
  // Only sldl-nt uses several threads; sldl, sldl-1t and auto stay on one even when four are
  // allowed.
  EXPECT_EQ(threads("sldl", 4), 1u);
  EXPECT_EQ(threads("sldl-1t", 4), 1u);
  EXPECT_EQ(threads("auto", 4), 1u);
  // The constructor looked up as auto stays on one thread even though its settings name sldl-nt.
  EXPECT_EQ(ldl_solver_constructor("auto")(c.K, c.signs, settings_for("sldl-nt", 4), std::nullopt)
                ->linear_solver_info()
                .threads,
            1u);
  tbb::task_arena arena(3);
  // A cap of 0 follows the current task arena: 3 inside an arena of 3, the default arena's
  // concurrency (at least 1) outside, 1 inside a single-thread arena.
  arena.execute([&] { EXPECT_EQ(threads("sldl-nt", 0), 3u); });
  EXPECT_EQ(threads("sldl-nt", 0),
            static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  tbb::task_arena single(1);
  single.execute([&] { EXPECT_EQ(threads("sldl-nt", 0), 1u); });
}

TEST(SldlSolver, EmptyMatrix) {
  const CscMatrix K = CscMatrix::make(0, 0, {0}, {}, {});
  // Both a missing and an empty permutation are accepted for a 0×0 matrix.
  for (auto perm : {std::optional<std::vector<std::uint64_t>>{}, std::optional(std::vector<std::uint64_t>{})}) {
    auto s = new_sldl_solver(K, {}, settings_for("sldl-nt", 4), perm);
    EXPECT_TRUE(s->refactor());
    std::vector<double> x;
    s->solve(x, std::vector<double>{});
    EXPECT_EQ(s->linear_solver_info().nnzA, 0u);
    EXPECT_EQ(s->linear_solver_info().nnzL, 0u);
  }
}

TEST(SldlSolver, InfoAndPermutation) {
  const KktCase c = random_kkt(10, 6, 0.3, 1e-3, 4);
  const std::size_t n = c.K.n;
  std::vector<std::uint64_t> perm(n);
  // Filling through reverse iterators gives the reversed permutation n − 1, …, 0.
  std::iota(perm.rbegin(), perm.rend(), 0u);
  auto s = SldlSolver::make(c.K, c.signs, settings_for("sldl"), perm);
  EXPECT_EQ(s.permutation(), perm);
  const LinearSolverInfo info = s.linear_solver_info();
  EXPECT_EQ(info.name, "sldl");
  EXPECT_TRUE(info.direct);
  EXPECT_EQ(info.nnzA, c.K.colptr[n]);
  // The factor holds the lower entries plus n pivots, so nnzL excludes the pivots.
  EXPECT_EQ(info.nnzL, s.factor_values().size() - n);
  // Stored signs are in factor order and rows are strictly ascending in the permuted copy.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(s.stored_signs()[i], c.signs[perm[i]]);
  const CscMatrix& R = s.permuted_matrix();
  for (std::size_t j = 0; j < n; ++j) {
    for (auto p = R.colptr[j] + 1; p < R.colptr[j + 1]; ++p) EXPECT_LT(R.rowval[p - 1], R.rowval[p]);
  }
  // The entry map sends each caller entry to the entry (perm⁻¹ i, perm⁻¹ j) of the copy.
  std::vector<double> marks(c.K.nzval.size());
  std::iota(marks.begin(), marks.end(), 1.0);
  std::vector<std::uint64_t> all(marks.size());
  std::iota(all.begin(), all.end(), 0u);
  s.update_values(all, marks);
  const auto iperm = sldl::invert_permutation(perm);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (auto p = c.K.colptr[j]; p < c.K.colptr[j + 1]; ++p) {
      const std::uint64_t a = iperm[c.K.rowval[p]], b = iperm[j];
      // In the upper-triangular copy the larger permuted index is the column and the smaller the
      // row.
      const std::uint64_t col = std::max(a, b), row = std::min(a, b);
      bool found = false;
      for (auto q = R.colptr[col]; q < R.colptr[col + 1]; ++q) {
        if (R.rowval[q] == row) {
          EXPECT_EQ(R.nzval[q], marks[p]);
          found = true;
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

struct ResidualCase {
  std::uint64_t nx, nz;
  double density;
  double delta;
  std::uint64_t seed;
};

class SldlResidual : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(SldlResidual, SolvesQuasiDefiniteSystems) {
  // Builds a one-thread and a four-thread solver on the same problem; their solutions must match
  // bit for bit.
  const ResidualCase rc = GetParam();
  const KktCase c = random_kkt(rc.nx, rc.nz, rc.density, rc.delta, rc.seed);
  auto seq = new_sldl_solver(c.K, c.signs, settings_for("sldl"), std::nullopt);
  auto par = new_sldl_solver(c.K, c.signs, settings_for("sldl-nt", 4), std::nullopt);
  ASSERT_TRUE(seq->refactor());
  ASSERT_TRUE(par->refactor());
  const std::vector<double> b = random_vector(c.K.n, rc.seed + 100);
  std::vector<double> x(c.K.n), y(c.K.n);
  seq->solve(x, b);
  par->solve(y, b);
  EXPECT_LE(relative_residual(c.K, x, b), 1e-10);
  EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0);
  if (c.K.n <= 300) {
    const auto ref = testing::dense_lu_solve(testing::dense_from_upper(c.K), b);
    const double scale = testing::norm_inf(ref) + 1.0;
    // Looser than the residual bound, scaled by the dense solution's size.
    for (std::size_t i = 0; i < c.K.n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-6 * scale) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SldlResidual,
                         ::testing::Values(ResidualCase{1, 0, 1.0, 1e-2, 1}, ResidualCase{0, 1, 1.0, 1e-2, 2},
                                           ResidualCase{2, 1, 0.5, 0.5, 3}, ResidualCase{20, 10, 0.2, 1e-2, 4},
                                           ResidualCase{60, 31, 0.2, 1e-6, 5}, ResidualCase{150, 100, 0.03, 1e-2, 6},
                                           ResidualCase{600, 400, 0.01, 1e-2, 7},
                                           ResidualCase{3000, 1001, 4.0 / 3000.0, 1e-2, 8}),
                         [](const auto& p) {
                           return "nx" + std::to_string(p.param.nx) + "_nz" + std::to_string(p.param.nz);
                         });

TEST(SldlSolver, StructuredCases) {
  // A 2000-point Laplacian and a 2500-point arrow problem, solved with the sequential method.
  for (const KktCase& c : {testing::laplacian_kkt(2000, 1e-3), testing::arrow_kkt(2500, 1e-2)}) {
    auto s = new_sldl_solver(c.K, c.signs, settings_for("sldl"), std::nullopt);
    ASSERT_TRUE(s->refactor());
    const auto b = random_vector(c.K.n, 9);
    std::vector<double> x(c.K.n);
    s->solve(x, b);
    EXPECT_LE(relative_residual(c.K, x, b), 1e-10);
  }
}

// Changing values through the slots and refactoring gives the factor of a fresh solver built on
// the changed matrix, bit for bit.
TEST(SldlSolver, UpdatesThenRefactorEqualAFreshFactorisation) {
  const KktCase c = random_kkt(30, 20, 0.15, 1e-3, 8);
  const std::size_t nnz = c.K.nzval.size();
  auto s = SldlSolver::make(c.K, c.signs, settings_for("sldl"), std::nullopt);
  ASSERT_TRUE(s.refactor());

  CscMatrix changed = c.K;
  std::vector<std::uint64_t> idx_update, idx_scale, idx_offset;
  std::vector<double> new_values;
  std::vector<std::int8_t> offset_signs;
  // Each entry is sorted into one change: diagonals get a signed offset, other entries with p mod
  // 3 = 0 a new value, those with p mod 3 = 1 a scale of 0.75, and the rest stay.
  for (std::uint64_t j = 0; j < c.K.n; ++j) {
    for (auto p = c.K.colptr[j]; p < c.K.colptr[j + 1]; ++p) {
      if (c.K.rowval[p] == j) {
        idx_offset.push_back(p);
        offset_signs.push_back(c.signs[j]);
      } else if (p % 3 == 0) {
        idx_update.push_back(p);
        new_values.push_back(0.5 + 0.01 * static_cast<double>(p));
      } else if (p % 3 == 1) {
        idx_scale.push_back(p);
      }
    }
  }
  for (std::size_t k = 0; k < idx_update.size(); ++k) changed.nzval[idx_update[k]] = new_values[k];
  for (auto p : idx_scale) changed.nzval[p] *= 0.75;
  for (std::size_t k = 0; k < idx_offset.size(); ++k) {
    // An offset of 0.125 times the caller's sign for that diagonal.
    changed.nzval[idx_offset[k]] += 0.125 * static_cast<double>(offset_signs[k]);
  }
  s.update_values(idx_update, new_values);
  s.scale_values(idx_scale, 0.75);
  s.offset_values(idx_offset, 0.125, offset_signs);
  ASSERT_TRUE(s.refactor());

  // Same ordering as the updated solver, so bitwise equality of the factors is meaningful.
  auto fresh = SldlSolver::make(changed, c.signs, settings_for("sldl"), s.permutation());
  ASSERT_TRUE(fresh.refactor());
  ASSERT_EQ(s.factor_values().size(), fresh.factor_values().size());
  EXPECT_EQ(std::memcmp(s.factor_values().data(), fresh.factor_values().data(),
                        s.factor_values().size() * sizeof(double)),
            0);
  const auto b = random_vector(c.K.n, 3);
  std::vector<double> x(c.K.n);
  s.solve(x, b);
  EXPECT_LE(relative_residual(changed, x, b), 1e-10);
  EXPECT_LT(nnz, 1000u);
}

TEST(SldlSolver, RefactorAndSolveAllocateNothing) {
  const KktCase c = random_kkt(200, 120, 0.05, 1e-2, 21);
  auto s = new_sldl_solver(c.K, c.signs, settings_for("sldl"), std::nullopt);
  const auto b = random_vector(c.K.n, 2);
  std::vector<double> x(c.K.n);
  const std::vector<std::uint64_t> idx{0, 1, 2};
  const std::vector<double> vals{1.0, 2.0, 3.0};
  const std::vector<std::int8_t> sg{1, -1, 1};
  // The check comes after setup, so construction allocations fall outside the window anyway.
  if (!testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
  const std::uint64_t before = testing::allocation_count();
  s->update_values(idx, vals);
  s->scale_values(idx, 1.0);
  s->offset_values(idx, 0.0, sg);
  const bool ok = s->refactor();
  s->solve(x, b);
  const std::uint64_t after = testing::allocation_count();
  EXPECT_TRUE(ok);
  EXPECT_EQ(after - before, 0u);
  // The counter does see allocations.
  std::vector<double> probe = b;
  EXPECT_GT(testing::allocation_count(), after);
  EXPECT_EQ(probe.size(), b.size());
}

TEST(SldlSolver, SignUpdatesDoNotChangeTheFactorisation) {
  const KktCase c = random_kkt(12, 8, 0.3, 1e-3, 12);
  auto s = SldlSolver::make(c.K, c.signs, settings_for("sldl"), std::nullopt);
  ASSERT_TRUE(s.refactor());
  const std::vector<double> before(s.factor_values().begin(), s.factor_values().end());
  // Flipped signs must be stored in factor order, yet refactor yields the same factor bit for bit.
  std::vector<std::int8_t> flipped(c.signs);
  for (auto& v : flipped) v = static_cast<std::int8_t>(-v);
  s.update_signs(flipped);
  for (std::size_t i = 0; i < c.K.n; ++i) EXPECT_EQ(s.stored_signs()[i], flipped[s.permutation()[i]]);
  ASSERT_TRUE(s.refactor());
  EXPECT_EQ(std::vector<double>(s.factor_values().begin(), s.factor_values().end()), before);
  // A sign vector one short stops on a length assertion.
  EXPECT_TRUE(starts_with(panic_text([&] { s.update_signs(ones(c.K.n - 1)); }), "assertion `left == right` failed"));
}

TEST(SldlSolver, OffsetRunsOverTheShorterArgument) {
  // diag(1, 2, 3) with the identity order, so entries in the copy line up with the caller's.
  const CscMatrix K = CscMatrix::make(3, 3, {0, 1, 2, 3}, {0, 1, 2}, {1.0, 2.0, 3.0});
  auto s = SldlSolver::make(K, ones(3), settings_for("sldl"), std::vector<std::uint64_t>{0, 1, 2});
  // Only as many entries as there are signs are offset: 1 + 0.5 = 1.5 and 2 − 0.5 = 1.5, while 3
  // stays.
  s.offset_values(std::vector<std::uint64_t>{0, 1, 2}, 0.5, std::vector<std::int8_t>{1, -1});
  EXPECT_EQ(s.permuted_matrix().nzval, (std::vector<double>{1.5, 1.5, 3.0}));
  // Infinity times sign 0 is NaN, so the entry becomes NaN and refactor reports failure.
  s.offset_values(std::vector<std::uint64_t>{2}, INFINITY, std::vector<std::int8_t>{0});
  EXPECT_TRUE(std::isnan(s.permuted_matrix().nzval[2]));
  EXPECT_FALSE(s.refactor());
}

TEST(SldlSolver, SlotIndexChecks) {
  const CscMatrix K = diag2(1.0, 2.0);
  auto s = SldlSolver::make(K, ones(2), settings_for("sldl"), std::nullopt);
  // An index past the two entries stops for update and scale alike, as do values shorter than the
  // indices.
  EXPECT_EQ(panic_text([&] { s.update_values(std::vector<std::uint64_t>{2}, std::vector<double>{1.0}); }),
            "LDL value update: index beyond the entry map");
  EXPECT_EQ(panic_text([&] { s.scale_values(std::vector<std::uint64_t>{5}, 2.0); }),
            "LDL value update: index beyond the entry map");
  EXPECT_EQ(panic_text([&] { s.update_values(std::vector<std::uint64_t>{0, 1}, std::vector<double>{1.0}); }),
            "update_values: values shorter than index");
  // Extra values are ignored.
  s.update_values(std::vector<std::uint64_t>{1}, std::vector<double>{7.0, 8.0});
  ASSERT_TRUE(s.refactor());
  std::vector<double> x(2);
  s.solve(x, std::vector<double>{1.0, 7.0});
  EXPECT_EQ(x, (std::vector<double>{1.0, 1.0}));
}

TEST(SldlSolver, SolveLengthChecks) {
  const CscMatrix K = diag2(2.0, 4.0);
  auto s = new_sldl_solver(K, ones(2), settings_for("sldl"), std::nullopt);
  ASSERT_TRUE(s->refactor());
  std::vector<double> x(2);
  // A right-hand side longer than n fails a length assertion, while one too short or a solution
  // too short stops in the permutation step.
  EXPECT_TRUE(starts_with(panic_text([&] { s->solve(x, std::vector<double>{1.0, 1.0, 1.0}); }),
                          "assertion `left == right` failed: sldl: right-hand side length"));
  EXPECT_EQ(panic_text([&] { s->solve(x, std::vector<double>{1.0}); }),
            "permute: input array length 1 too short for permutation of length 2");
  std::vector<double> short_x(1);
  EXPECT_EQ(panic_text([&] { s->solve(short_x, std::vector<double>{1.0, 1.0}); }),
            "permute: output array length 1 too short for permutation of length 2");
  // A longer solution vector is accepted: the first n entries get 1/2 and 1/4 and the extra 9.0
  // stays.
  std::vector<double> long_x(3, 9.0);
  s->solve(long_x, std::vector<double>{1.0, 1.0});
  EXPECT_EQ(long_x, (std::vector<double>{0.5, 0.25, 9.0}));
}

TEST(SldlSolver, RegularisationFromSettings) {
  // Pivot −1e-14 and 0.0 in the given order: regularised by sign of the pivot, not by the stored signs.
  const CscMatrix K = CscMatrix::make(3, 3, {0, 1, 2, 3}, {0, 1, 2}, {-1e-14, 0.0, 1.0});
  const std::vector<std::uint64_t> natural{0, 1, 2};
  const std::vector<std::int8_t> signs{1, -1, 1};
  LdlSettings on = settings_for("sldl");
  on.dynamic_regularization_eps = 1e-13;
  on.dynamic_regularization_delta = 2e-7;
  auto s = SldlSolver::make(K, signs, on, natural);
  ASSERT_TRUE(s.refactor());
  const auto f = s.factor_values();
  // −1e-14 becomes −2e-7 though its stored sign is +1, and 0.0 becomes +2e-7 though its stored
  // sign is −1.
  EXPECT_EQ(f[f.size() - 3], -2e-7);
  EXPECT_EQ(f[f.size() - 2], 2e-7);
  EXPECT_EQ(f[f.size() - 1], 1.0);
  LdlSettings off = on;
  off.dynamic_regularization_enable = false;
  auto t = SldlSolver::make(K, signs, off, natural);
  // With regularisation off the zero pivot makes refactor fail, and a NaN pivot fails even with it
  // on.
  EXPECT_FALSE(t.refactor());
  CscMatrix with_nan = K;
  with_nan.nzval[2] = std::nan("");
  auto u = SldlSolver::make(with_nan, signs, on, natural);
  EXPECT_FALSE(u.refactor());
}

}  // namespace
}  // namespace quorix::linalg

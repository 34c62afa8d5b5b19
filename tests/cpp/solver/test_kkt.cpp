// Tests of the KKT layout, the KKT solver (update, regularisation, refinement, P/A updates) and
// the Newton step. Oracles are dense: K built entry by entry from P, A and H, dense LU solves, and
// the linearised step equations checked row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/panic_text.hpp"
#include "cones/cone_set.hpp"
#include "cones/nonnegative.hpp"
#include "core/panic.hpp"
#include "linalg/amd_order.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/kkt_system.hpp"
#include "solver/newton_step.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"
#include "solver/variables.hpp"
#include "support/alloc_counter.hpp"
#include "support/dense_reference.hpp"
#include "support/qp_fixtures.hpp"
#include "support/param_name.hpp"

namespace {

using quorix::testing::panic_text;

using quorix::Panic;
using quorix::cones::ConeSet;
using quorix::cones::NonnegativeConeT;
using quorix::cones::SupportedConeT;
using quorix::cones::ZeroConeT;
using quorix::linalg::CscMatrix;
using namespace quorix::solver;
using quorix::testing::dense_from_upper;
using quorix::testing::dense_lu_solve;
using quorix::testing::dense_to_csc;
using quorix::testing::dense_to_csc_upper;
using quorix::testing::norm_inf;
using Dense = std::vector<std::vector<double>>;

// A small problem: P (full symmetric, dense rows), A (dense rows) and its cones.
struct Problem {
  std::string name;
  Dense P;
  Dense A;
  std::vector<SupportedConeT> cones;
};

std::vector<Problem> problems() {
  return {
      // An LP: P empty, equality row first.
      {"lp", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{1, 1, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
       {ZeroConeT{1}, NonnegativeConeT{3}}},
      // A QP whose P has no diagonal entry in columns 1 and 3 (and column 2 stores (0, 2) above
      // its diagonal); A has an all-zero row.
      {"qp_missing_diagonals", {{2, 0, 1, 0}, {0, 0, 0, 0}, {1, 0, 1, 0}, {0, 0, 0, 0}},
       {{1, 2, 0, 0}, {0, 0, 0, 0}, {0, 1, -1, 1}, {1, 0, 0, 0}, {0, 0, 2, -1}},
       {ZeroConeT{1}, NonnegativeConeT{4}}},
      // A dense positive definite P with two nonnegative blocks and no equality rows.
      {"qp_nonneg", {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}},
       {{1, 0, 1}, {0, 1, 0}, {1, 1, 1}, {-1, 0, 2}},
       {NonnegativeConeT{1}, NonnegativeConeT{3}}},
      // Equality constraints only.
      {"eq_only", {{1, 0}, {0, 1}}, {{1, 1}}, {ZeroConeT{1}}},
  };
}

struct Built {
  ProblemData data;
  ConeSet cones;
  std::size_t n = 0, m = 0;
};

Built build(const Problem& pr) {
  Built b;
  b.n = pr.P.size();
  b.m = pr.A.size();
  b.data.P = dense_to_csc_upper(pr.P);
  b.data.P.m = b.data.P.n = b.n;
  b.data.A = dense_to_csc(pr.A);
  b.data.A.n = b.n;
  b.data.n = b.n;
  b.data.m = b.m;
  b.data.q.assign(b.n, 0.0);
  b.data.b.assign(b.m, 0.0);
  for (std::size_t j = 0; j < b.n; ++j) b.data.q[j] = 0.5 - 0.3 * static_cast<double>(j);
  for (std::size_t i = 0; i < b.m; ++i) b.data.b[i] = 1.0 + 0.25 * static_cast<double>(i);
  b.data.cone_specs = pr.cones;
  b.cones = quorix::cones::build_cone_set(pr.cones);
  return b;
}

// Sets every nonnegative cone's scaling w_i = f(row) and returns H as one value per row (w² on
// nonnegative rows, 0 on zero rows).
template <class F>
std::vector<double> set_scaling(ConeSet& cs, F&& f) {
  std::vector<double> h(cs.numel, 0.0);
  for (std::size_t k = 0; k < cs.size(); ++k) {
    if (auto* nn = std::get_if<quorix::cones::NonnegativeCone>(&cs.cones[k].data)) {
      for (std::size_t i = 0; i < nn->dim; ++i) {
        const std::size_t row = cs.cone_ranges[k].start + i;
        nn->w[i] = f(row);
        h[row] = nn->w[i] * nn->w[i];
      }
    }
  }
  return h;
}

// The dense K = [P, Aᵀ; A, −diag(h)] (row-major), built entry by entry from the problem.
std::vector<double> dense_kkt(const Problem& pr, const std::vector<double>& h) {
  const std::size_t n = pr.P.size(), m = pr.A.size(), N = n + m;
  std::vector<double> K(N * N, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) K[i * N + j] = pr.P[i][j];
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      K[(n + i) * N + j] = pr.A[i][j];
      K[j * N + n + i] = pr.A[i][j];
    }
    K[(n + i) * N + n + i] = -h[i];
  }
  return K;
}

std::vector<double> dense_mul(const std::vector<double>& K, const std::vector<double>& x) {
  const std::size_t N = x.size();
  std::vector<double> y(N, 0.0);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j) y[i] += K[i * N + j] * x[j];
  return y;
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::fmax(d, std::fabs(a[i] - b[i]));
  return d;
}

std::vector<double> test_rhs(std::size_t N, double phase = 0.0) {
  std::vector<double> r(N);
  for (std::size_t i = 0; i < N; ++i) r[i] = std::sin(1.7 * static_cast<double>(i) + 0.3 + phase) * 2.0;
  return r;
}

DirectLdlKktSolver& direct(KktSystem& sys) { return dynamic_cast<DirectLdlKktSolver&>(*sys.kkt_solver); }

// The stored (permuted) K read back in the unpermuted layout, dense row-major.
std::vector<double> unpermuted_dense(const KktLayoutView& L) {
  const std::size_t N = L.K.n;
  std::vector<double> out(N * N, 0.0);
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t k = L.K.colptr[j]; k < L.K.colptr[j + 1]; ++k) {
      const std::size_t r = L.perm[L.K.rowval[k]], c = L.perm[j];
      out[r * N + c] = L.K.nzval[k];
      out[c * N + r] = L.K.nzval[k];
    }
  }
  return out;
}

// Solves K·x = r through the KKT solver and returns [x; z].
std::vector<double> kkt_solve(KktSolver& ks, const std::vector<double>& r, std::size_t n, std::size_t m,
                              const SolverSettings& settings, bool* ok = nullptr) {
  std::vector<double> x(n, 0.0), z(m, 0.0);
  ks.setrhs(std::span<const double>(r.data(), n), std::span<const double>(r.data() + n, m));
  const bool good = ks.solve(std::span<double>(x), std::span<double>(z), settings);
  if (ok) *ok = good;
  x.insert(x.end(), z.begin(), z.end());
  return x;
}

// ---------------------------------------------------------------------------------------------
// Layout

class KktLayoutTest : public ::testing::TestWithParam<Problem> {};

TEST_P(KktLayoutTest, MatchesDenseConstructionAndMaps) {
  const Problem& pr = GetParam();
  Built b = build(pr);
  const std::size_t n = b.n, m = b.m, N = n + m;

  // The assembly, before any permutation: upper triangle, rows strictly ascending, the diagonal
  // the last entry of every column.
  const KktLayout assembled = assemble_kkt_matrix(b.data.P, b.data.A, kkt_cone_blocks(b.cones));
  const CscMatrix& K0 = assembled.K;
  ASSERT_EQ(K0.m, N);
  ASSERT_EQ(K0.n, N);
  for (std::size_t j = 0; j < N; ++j) {
    ASSERT_LT(K0.colptr[j], K0.colptr[j + 1]) << "column " << j;
    for (std::size_t k = K0.colptr[j]; k < K0.colptr[j + 1]; ++k) {
      EXPECT_LE(K0.rowval[k], j);
      if (k > K0.colptr[j]) {
        EXPECT_LT(K0.rowval[k - 1], K0.rowval[k]);
      }
    }
    EXPECT_EQ(K0.rowval[K0.colptr[j + 1] - 1], j);
    EXPECT_EQ(assembled.diag_map[j], K0.colptr[j + 1] - 1);
  }
  // At assembly the H entries are 0: K equals [P, Aᵀ; A, 0] exactly.
  EXPECT_EQ(dense_from_upper(K0), dense_kkt(pr, std::vector<double>(m, 0.0)));

  // The solver keeps one permuted copy; read back through its ordering it is the same matrix.
  KktSystem sys = new_kkt_system(b.data, b.cones, default_solver_settings());
  const KktLayoutView L = sys.kkt_solver->layout();
  const CscMatrix& K = L.K;
  ASSERT_EQ(K.n, N);
  EXPECT_EQ(std::vector<std::uint64_t>(L.perm.begin(), L.perm.end()), sys.kkt_solver->permutation());
  EXPECT_EQ(unpermuted_dense(L), dense_kkt(pr, std::vector<double>(m, 0.0)));
  // The assembled pattern is kept, its values read through the entry map.
  EXPECT_EQ(L.pattern.colptr, K0.colptr);
  EXPECT_EQ(L.pattern.rowval, K0.rowval);
  ASSERT_EQ(L.entry_map.size(), K0.nnz());
  for (std::size_t k = 0; k < K0.nnz(); ++k) EXPECT_EQ(K.nzval[L.entry_map[k]], K0.nzval[k]);

  // Entry count: P, one diagonal per column of P that lacks it, A, one H value per z row.
  std::size_t missing = 0;
  for (std::size_t j = 0; j < n; ++j) missing += pr.P[j][j] == 0.0 ? 1 : 0;
  EXPECT_EQ(K.nnz(), b.data.P.nnz() + missing + b.data.A.nnz() + m);

  // Every map points at the right (row, column) of the unpermuted K, and at the right value.
  using Entry = std::pair<std::uint64_t, std::uint64_t>;
  auto entry_of = [&](std::uint64_t pos) {
    std::size_t j = 0;
    while (K.colptr[j + 1] <= pos) ++j;
    const std::uint64_t r = L.perm[K.rowval[pos]], c = L.perm[j];
    return Entry(std::min(r, c), std::max(r, c));
  };
  ASSERT_EQ(L.p_map.size(), b.data.P.nnz());
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = b.data.P.colptr[j]; k < b.data.P.colptr[j + 1]; ++k) {
      EXPECT_EQ(entry_of(L.p_map[k]), Entry(b.data.P.rowval[k], j));
      EXPECT_EQ(K.nzval[L.p_map[k]], b.data.P.nzval[k]);
    }
  }
  ASSERT_EQ(L.a_map.size(), b.data.A.nnz());
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = b.data.A.colptr[j]; k < b.data.A.colptr[j + 1]; ++k) {
      EXPECT_EQ(entry_of(L.a_map[k]), Entry(j, n + b.data.A.rowval[k]));
      EXPECT_EQ(K.nzval[L.a_map[k]], b.data.A.nzval[k]);
    }
  }
  ASSERT_EQ(L.diag_map.size(), N);
  for (std::size_t j = 0; j < N; ++j) EXPECT_EQ(entry_of(L.diag_map[j]), Entry(j, j));
  ASSERT_EQ(L.h_map.size(), m);
  for (std::size_t i = 0; i < m; ++i) EXPECT_EQ(L.h_map[i], L.diag_map[n + i]);

  // Pivot signs: +1 on x rows, −1 on z rows.
  ASSERT_EQ(L.signs.size(), N);
  for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(L.signs[i], i < n ? 1 : -1);

  // The step vectors are sized once.
  EXPECT_EQ(sys.sol_x.size(), n);
  EXPECT_EQ(sys.x1.size(), n);
  EXPECT_EQ(sys.work_x.size(), n);
  EXPECT_EQ(sys.sol_z.size(), m);
  EXPECT_EQ(sys.z1.size(), m);
  EXPECT_EQ(sys.work_z.size(), m);
  EXPECT_EQ(sys.s_offset.size(), m);
  EXPECT_EQ(sys.direct_x_dim, 0u);
}

INSTANTIATE_TEST_SUITE_P(Problems, KktLayoutTest, ::testing::ValuesIn(problems()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(KktLayout, PackedTriangleBlockFillsUpperTriangleByColumns) {
  // A 3-row packed-triangle block after a 1-row diagonal block; P empty, A 4 × 1 with a zero in
  // row 2. The layout of a dense block depends only on its shape, not on the cone kind.
  const CscMatrix P = CscMatrix::spalloc(1, 1, 0);
  CscMatrix A = dense_to_csc({{1}, {2}, {0}, {3}});
  const std::vector<KktConeBlock> blocks = {
      {quorix::cones::ConeKind::Nonnegative, quorix::cones::HBlockShape::Diagonal, 0, 1},
      {quorix::cones::ConeKind::Exponential, quorix::cones::HBlockShape::PackedTriangle, 1, 3}};
  const KktLayout L = assemble_kkt_matrix(P, A, blocks);
  ASSERT_EQ(L.h_map.size(), 1u + 6u);
  // Packed order (0,0), (0,1), (1,1), (0,2), (1,2), (2,2) of the block at rows/columns 2..4.
  const std::uint64_t r0 = 2;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expect = {
      {r0, r0}, {r0, r0 + 1}, {r0 + 1, r0 + 1}, {r0, r0 + 2}, {r0 + 1, r0 + 2}, {r0 + 2, r0 + 2}};
  for (std::size_t e = 0; e < expect.size(); ++e) {
    const auto pos = L.h_map[1 + e];
    EXPECT_EQ(L.K.rowval[pos], expect[e].first);
    EXPECT_GE(pos, L.K.colptr[expect[e].second]);
    EXPECT_LT(pos, L.K.colptr[expect[e].second + 1]);
  }
  // The x column gets its missing diagonal; A's row 2 holds a zero only through the block.
  EXPECT_EQ(L.K.colptr, (std::vector<std::uint64_t>{0, 1, 3, 5, 7, 11}));
  EXPECT_EQ(L.diag_map, (std::vector<std::uint64_t>{0, 2, 4, 6, 10}));
}

TEST(KktLayout, InconsistentInputsStop) {
  const CscMatrix P = CscMatrix::spalloc(2, 2, 0);
  const CscMatrix A = dense_to_csc({{1, 1}, {1, 0}});
  using quorix::cones::ConeKind;
  using quorix::cones::HBlockShape;
  const std::vector<KktConeBlock> sparse_soc = {{ConeKind::SecondOrder, HBlockShape::Diagonal, 0, 2}};
  EXPECT_EQ(panic_text([&] { assemble_kkt_matrix(P, A, sparse_soc); }),
            "KKT assembly: expansion columns differ from the cone kind's count");
  const std::vector<KktConeBlock> short_blocks = {{ConeKind::Nonnegative, HBlockShape::Diagonal, 0, 1}};
  EXPECT_EQ(panic_text([&] { assemble_kkt_matrix(P, A, short_blocks); }),
            "KKT assembly: cone blocks must cover all constraint rows");
  const CscMatrix lower = dense_to_csc({{1, 0}, {1, 1}});
  const std::vector<KktConeBlock> ok = {{ConeKind::Nonnegative, HBlockShape::Diagonal, 0, 2}};
  EXPECT_EQ(panic_text([&] { assemble_kkt_matrix(lower, A, ok); }), "KKT assembly: P must be upper triangular");
}

TEST(KktLayout, ColumnPointersPastTheEntriesStopBeforeAnyRead) {
  // colptr rises past nnz in the middle and falls back to nnz at the end: only a bound on every
  // column end keeps the scans inside rowval (two stored entries each).
  using quorix::cones::ConeKind;
  using quorix::cones::HBlockShape;
  const std::vector<KktConeBlock> blocks = {{ConeKind::Nonnegative, HBlockShape::Diagonal, 0, 3}};
  CscMatrix P = CscMatrix::spalloc(3, 3, 0);
  CscMatrix A = CscMatrix::spalloc(3, 3, 2);
  A.colptr = {0, 0, 6, 2};
  A.rowval = {0, 1};
  A.nzval = {1.0, 1.0};
  EXPECT_EQ(panic_text([&] { assemble_kkt_matrix(P, A, blocks); }), "KKT assembly: malformed A");
  const CscMatrix A_ok = dense_to_csc({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  P = CscMatrix::spalloc(3, 3, 2);
  P.colptr = {0, 0, 6, 2};
  P.rowval = {0, 1};
  P.nzval = {1.0, 1.0};
  EXPECT_EQ(panic_text([&] { assemble_kkt_matrix(P, A_ok, blocks); }), "KKT assembly: malformed P");
}

TEST(KktSystemConstruction, RefusesIndirectSolvers) {
  Built b = build(problems()[1]);
  SolverSettings s = default_solver_settings();
  s.direct_kkt_solver = false;
  EXPECT_EQ(panic_text([&] { new_kkt_system(b.data, b.cones, s); }),
            "Indirect and other solve strategies not yet supported.");
}

// ---------------------------------------------------------------------------------------------
// Ordering

TEST(KktOrdering, GivenPermutationIsUsedAndReported) {
  Built b = build(problems()[1]);
  const std::size_t N = b.n + b.m;
  std::vector<std::uint64_t> rev(N);
  for (std::size_t i = 0; i < N; ++i) rev[i] = N - 1 - i;
  SolverSettings s = default_solver_settings();
  for (const char* backend : {"qdldl", "sldl"}) {
    s.direct_solve_method = backend;
    KktSystem sys = new_kkt_system(b.data, b.cones, s, rev);
    EXPECT_EQ(sys.kkt_solver->permutation(), rev) << backend;
  }
  EXPECT_NE(panic_text([&] { new_kkt_system(b.data, b.cones, s, std::vector<std::uint64_t>{0, 1}); }), "<no panic>");
}

TEST(KktOrdering, ExpansionColumnsGoFirstUnlessNaturalOrderIsAsked) {
  const CscMatrix K = dense_to_csc_upper(
      {{4, 1, 0, 1, 0}, {1, 4, 1, 0, 1}, {0, 1, 4, 1, 0}, {1, 0, 1, 4, 1}, {0, 1, 0, 1, 4}});
  EXPECT_EQ(columns_to_front(std::vector<std::uint64_t>{4, 0, 3, 1, 2}, std::vector<std::uint64_t>{1, 4}),
            (std::vector<std::uint64_t>{4, 1, 0, 3, 2}));

  // Nothing to move and nothing given: the backend orders K itself; a given order wins always.
  EXPECT_FALSE(kkt_ordering(K, {}, std::nullopt).has_value());
  const std::vector<std::uint64_t> given = {4, 3, 2, 1, 0};
  const std::vector<std::uint64_t> front = {2, 3};
  EXPECT_EQ(kkt_ordering(K, front, given), given);

  ::unsetenv("KKT_PERM_NATURAL");
  const auto amd_front = kkt_ordering(K, front, std::nullopt);
  ASSERT_TRUE(amd_front.has_value());
  ASSERT_EQ(amd_front->size(), 5u);
  EXPECT_TRUE(((*amd_front)[0] == 2 || (*amd_front)[0] == 3) && ((*amd_front)[1] == 2 || (*amd_front)[1] == 3));
  const auto amd = quorix::linalg::amd_order(K, 1.5);
  EXPECT_EQ(*amd_front, columns_to_front(amd.perm, front));

  ::setenv("KKT_PERM_NATURAL", "", 1);
  EXPECT_FALSE(kkt_ordering(K, front, std::nullopt).has_value());
  ::setenv("KKT_PERM_NATURAL", "\xff\xfe", 1);  // not UTF-8: read as unset
  EXPECT_EQ(kkt_ordering(K, front, std::nullopt), amd_front);
  ::unsetenv("KKT_PERM_NATURAL");
}

// Which entries (row, column) the upper-triangle pattern R holds; an entry below the diagonal fails.
std::vector<std::vector<int>> upper_entries(const CscMatrix& R) {
  std::vector<std::vector<int>> seen(R.n, std::vector<int>(R.n, 0));
  for (std::uint64_t j = 0; j < R.n; ++j) {
    for (std::uint64_t p = R.colptr[j]; p < R.colptr[j + 1]; ++p) {
      EXPECT_LE(R.rowval[p], j);
      if (R.rowval[p] <= j) seen[R.rowval[p]][j] = 1;
    }
  }
  return seen;
}

// An eliminated column's neighbours are read from both triangles, and eliminated columns tied to
// each other share one clique: on a path 0-1-2-3-4-5, eliminating 1 and 2 ties 0 to 3, and
// eliminating 4 alone ties 3 to 5; nothing else is added.
TEST(KktOrdering, EliminationCliquesFollowConnectedSetsInEitherTriangle) {
  std::vector<std::vector<double>> dense(6, std::vector<double>(6, 0.0));
  for (int i = 0; i < 6; ++i) dense[i][i] = 4.0;
  for (int i = 0; i + 1 < 6; ++i) dense[i][i + 1] = dense[i + 1][i] = 1.0;
  const CscMatrix K = dense_to_csc_upper(dense);
  std::vector<std::uint64_t> kept;
  const CscMatrix R = pattern_after_eliminating(K, std::vector<std::uint64_t>{1, 2, 4}, kept);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{0, 3, 5}));
  ASSERT_EQ(R.n, 3u);
  const auto seen = upper_entries(R);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i][i], 0);  // K's diagonal is not carried over
  EXPECT_EQ(seen[0][1], 1);  // 0-3 through the set {1, 2}
  EXPECT_EQ(seen[1][2], 1);  // 3-5 through 4
  EXPECT_EQ(seen[0][2], 0);
}

// Columns eliminated first come first, and the rest is ordered on the pattern they leave, in which
// their rows form a clique: a path 0-1-2-3 with column 4 tied to rows 0 and 3 leaves a cycle.
TEST(KktOrdering, EliminatedColumnsComeFirstAndTheirRowsBecomeAClique) {
  const CscMatrix K = dense_to_csc_upper(
      {{4, 1, 0, 0, 1}, {1, 4, 1, 0, 0}, {0, 1, 4, 1, 0}, {0, 0, 1, 4, 1}, {1, 0, 0, 1, -1}});
  std::vector<std::uint64_t> kept;
  const CscMatrix R = pattern_after_eliminating(K, std::vector<std::uint64_t>{4}, kept);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  ASSERT_EQ(R.n, 4u);
  const auto seen = upper_entries(R);
  EXPECT_EQ(seen[0][1] + seen[1][2] + seen[2][3] + seen[0][3], 4);  // the path and the new edge
  EXPECT_EQ(seen[0][2] + seen[1][3], 0);

  ::unsetenv("KKT_PERM_NATURAL");
  const auto order = kkt_ordering(K, std::vector<std::uint64_t>{2}, std::nullopt, std::vector<std::uint64_t>{4});
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), 5u);
  EXPECT_EQ((*order)[0], 4u);
  EXPECT_EQ((*order)[1], 2u);
  std::vector<std::uint64_t> sorted = *order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  ::setenv("KKT_PERM_NATURAL", "", 1);
  EXPECT_FALSE(kkt_ordering(K, {}, std::nullopt, std::vector<std::uint64_t>{4}).has_value());
  ::unsetenv("KKT_PERM_NATURAL");
}

// Columns pivoted first beside ones eliminated first, both among the last columns of K (second-order
// and generalised power expansions of one problem): the front column's index lies beyond the count
// of the columns left, and the order is still eliminated, front, rest.
TEST(KktOrdering, FrontColumnsAfterEliminatedOnesKeepTheirIndices) {
  const CscMatrix K = dense_to_csc_upper({{4, 1, 0, 0, 1, 1},
                                          {1, 4, 1, 0, 0, 1},
                                          {0, 1, 4, 1, 0, 0},
                                          {0, 0, 1, 4, 1, 1},
                                          {1, 0, 0, 1, -1, 0},
                                          {1, 1, 0, 1, 0, -1}});
  ::unsetenv("KKT_PERM_NATURAL");
  const auto order = kkt_ordering(K, std::vector<std::uint64_t>{5}, std::nullopt, std::vector<std::uint64_t>{4});
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), 6u);
  EXPECT_EQ((*order)[0], 4u);
  EXPECT_EQ((*order)[1], 5u);
  std::vector<std::uint64_t> sorted = *order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------------------------------------
// Update, regularisation and solve, for both backends

struct BackendCase {
  std::string backend;
  Problem problem;
};

std::vector<BackendCase> backend_cases() {
  std::vector<BackendCase> out;
  for (const char* be : {"qdldl", "sldl"}) {
    for (const Problem& p : problems()) out.push_back({be, p});
  }
  return out;
}

class KktSolveTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  SolverSettings settings() const {
    SolverSettings s = default_solver_settings();
    s.direct_solve_method = GetParam().backend;
    return s;
  }
};

double scaling_of_row(std::size_t row) { return 0.5 + 0.37 * static_cast<double>(row % 5); }

TEST_P(KktSolveTest, UpdateWritesNegatedScalingAndRegularisesOnlyTheFactor) {
  const Problem& pr = GetParam().problem;
  Built b = build(pr);
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(b.data, b.cones, s);
  const std::vector<double> h = set_scaling(b.cones, scaling_of_row);
  ASSERT_TRUE(sys.kkt_solver->update(b.cones, sys, s));
  const DirectLdlKktSolver& ks = direct(sys);
  const std::vector<double> K_true = dense_kkt(pr, h);
  // The stored K keeps the unregularised diagonal after the factorisation.
  EXPECT_EQ(unpermuted_dense(ks.layout()), K_true);

  // ε = constant + proportional·max|diag|, added on +1 rows and subtracted on −1 rows.
  const std::size_t N = b.n + b.m;
  double maxabs = 0.0;
  for (std::size_t j = 0; j < N; ++j) maxabs = std::fmax(maxabs, std::fabs(K_true[j * N + j]));
  const double eps = s.static_regularization_constant + s.static_regularization_proportional * maxabs;
  const auto reg = ks.regularized_diagonal();
  for (std::size_t j = 0; j < N; ++j) {
    EXPECT_EQ(reg[j], j < b.n ? K_true[j * N + j] + eps : K_true[j * N + j] - eps) << j;
  }
}

TEST_P(KktSolveTest, SolveMatchesDenseSolveOfUnregularisedMatrix) {
  const Problem& pr = GetParam().problem;
  Built b = build(pr);
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(b.data, b.cones, s);
  const std::vector<double> h = set_scaling(b.cones, scaling_of_row);
  ASSERT_TRUE(sys.kkt_solver->update(b.cones, sys, s));
  const std::size_t N = b.n + b.m;
  for (double phase : {0.0, 1.0, 2.5}) {
    const std::vector<double> r = test_rhs(N, phase);
    const std::vector<double> ref = dense_lu_solve(dense_kkt(pr, h), r);
    bool ok = false;
    const std::vector<double> sol = kkt_solve(*sys.kkt_solver, r, b.n, b.m, s, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LT(max_abs_diff(sol, ref), 1e-10 * (1.0 + norm_inf(ref))) << "phase " << phase;
  }
}

TEST_P(KktSolveTest, NewScalingsAndProblemValuesTakeEffectAtTheNextUpdate) {
  Problem pr = GetParam().problem;
  Built b = build(pr);
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(b.data, b.cones, s);
  set_scaling(b.cones, scaling_of_row);
  ASSERT_TRUE(sys.kkt_solver->update(b.cones, sys, s));

  // New values on the same pattern: scale P's and A's stored entries, change every w.
  for (auto& row : pr.P)
    for (double& v : row) v *= 1.5;
  for (std::size_t i = 0; i < pr.A.size(); ++i)
    for (double& v : pr.A[i]) v *= (i % 2 == 0 ? -2.0 : 0.75);
  Built b2 = build(pr);
  ASSERT_EQ(b2.data.P.colptr, b.data.P.colptr);
  ASSERT_EQ(b2.data.A.rowval, b.data.A.rowval);
  sys.kkt_solver->update_P(b2.data.P);
  sys.kkt_solver->update_A(b2.data.A);
  const std::vector<double> h = set_scaling(b.cones, [](std::size_t row) { return 2.0 / (1.0 + static_cast<double>(row)); });
  ASSERT_TRUE(sys.kkt_solver->update(b.cones, sys, s));

  const std::size_t N = b.n + b.m;
  const std::vector<double> r = test_rhs(N);
  const std::vector<double> ref = dense_lu_solve(dense_kkt(pr, h), r);
  bool ok = false;
  const std::vector<double> sol = kkt_solve(*sys.kkt_solver, r, b.n, b.m, s, &ok);
  ASSERT_TRUE(ok);
  EXPECT_LT(max_abs_diff(sol, ref), 1e-10 * (1.0 + norm_inf(ref)));
  EXPECT_EQ(unpermuted_dense(sys.kkt_solver->layout()), dense_kkt(pr, h));
}

INSTANTIATE_TEST_SUITE_P(BackendsAndProblems, KktSolveTest, ::testing::ValuesIn(backend_cases()),
                         [](const auto& param_info) { return param_info.param.backend + "_" + param_info.param.problem.name; });

// A quasi-definite case (P positive definite, only nonnegative rows) where every pivot is safe in
// any order, so that no dynamic regularisation muddies the comparisons below.
struct QuasiDefinite {
  Problem pr = problems()[2];
  Built b = build(pr);
  std::vector<double> h;
  std::vector<double> K_true;
  QuasiDefinite() {
    h = set_scaling(b.cones, scaling_of_row);
    K_true = dense_kkt(pr, h);
  }
  std::size_t N() const { return b.n + b.m; }
};

class KktBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  SolverSettings settings() const {
    SolverSettings s = default_solver_settings();
    s.direct_solve_method = GetParam();
    return s;
  }
};

TEST_P(KktBackendTest, IterativeRefinementRemovesTheRegularisationError) {
  QuasiDefinite qd;
  SolverSettings s = settings();
  s.static_regularization_constant = 1e-3;  // a large ε makes the unrefined error visible
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  const std::vector<double> r = test_rhs(qd.N());
  const std::vector<double> ref = dense_lu_solve(qd.K_true, r);
  auto residual = [&](const std::vector<double>& x) {
    std::vector<double> kx = dense_mul(qd.K_true, x);
    for (std::size_t i = 0; i < kx.size(); ++i) kx[i] = r[i] - kx[i];
    return norm_inf(kx);
  };

  SolverSettings off = s;
  off.iterative_refinement_enable = false;
  bool ok = false;
  const std::vector<double> plain = kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, off, &ok);
  ASSERT_TRUE(ok);
  const std::vector<double> refined = kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, s, &ok);
  ASSERT_TRUE(ok);
  EXPECT_GT(residual(plain), 1e-6);
  EXPECT_LT(residual(refined), 1e-12 * (1.0 + norm_inf(r)));
  EXPECT_LT(max_abs_diff(refined, ref), 1e-11 * (1.0 + norm_inf(ref)));

  // max_iter 0: exactly the plain solve (the residual is still computed and checked).
  SolverSettings zero = s;
  zero.iterative_refinement_max_iter = 0;
  EXPECT_EQ(kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, zero, &ok), plain);
  EXPECT_TRUE(ok);

  // A stop ratio no step can reach ends refinement after one round, keeping that round's
  // candidate because its residual shrank: one dense refinement step with the regularised matrix.
  SolverSettings once = s;
  once.iterative_refinement_stop_ratio = 1e300;
  const std::vector<double> one_round = kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, once, &ok);
  ASSERT_TRUE(ok);
  std::vector<double> K_reg = qd.K_true;
  const double eps = s.static_regularization_constant + s.static_regularization_proportional * 4.0;
  for (std::size_t j = 0; j < qd.N(); ++j) K_reg[j * qd.N() + j] += j < qd.b.n ? eps : -eps;
  const std::vector<double> x0 = dense_lu_solve(K_reg, r);
  std::vector<double> r0 = dense_mul(qd.K_true, x0);
  for (std::size_t i = 0; i < r0.size(); ++i) r0[i] = r[i] - r0[i];
  std::vector<double> x1 = dense_lu_solve(K_reg, r0);
  for (std::size_t i = 0; i < x1.size(); ++i) x1[i] += x0[i];
  EXPECT_LT(max_abs_diff(one_round, x1), 1e-12 * (1.0 + norm_inf(x1)));
  EXPECT_GT(max_abs_diff(one_round, ref), 1e-10);
}

TEST(KktRefinement, KeepsNoStepAlongTheNullSpace) {
  // min qᵀx s.t. aᵀx = β, x free, P = 0: K = [0 a; aᵀ 0] is singular and [−q; β] has a part it
  // cannot reach. Each refinement step adds the same null-space vector, of size about 1/ε, and
  // changes the residual only by rounding: the solve must return the factor's own solution.
  const Problem pr{"free_lp", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{-0.47, 0.2, -0.02}}, {ZeroConeT{1}}};
  for (const char* be : {"qdldl", "sldl"}) {
    Built b = build(pr);
    SolverSettings s = default_solver_settings();
    s.direct_solve_method = be;
    KktSystem sys = new_kkt_system(b.data, b.cones, s);
    ASSERT_TRUE(sys.kkt_solver->update(b.cones, sys, s));
    SolverSettings off = s;
    off.iterative_refinement_enable = false;
    for (const double t : {1.0, 0.3, 7.0, 0.01, 40.0, 2.5}) {
      const std::vector<double> r{-1.05 * t, -0.38 * t, 1.28 * t, -2.05};
      bool ok = false;
      const std::vector<double> plain = kkt_solve(*sys.kkt_solver, r, b.n, b.m, off, &ok);
      ASSERT_TRUE(ok);
      EXPECT_GT(norm_inf(plain), 1e6);  // the unreachable part, divided by ε
      EXPECT_EQ(kkt_solve(*sys.kkt_solver, r, b.n, b.m, s, &ok), plain) << be << " " << t;
      EXPECT_TRUE(ok);
    }
  }
}

TEST_P(KktBackendTest, RefinementDropsACandidateWhoseResidualGrew) {
  // A factor of stale values (A changed without an update) makes a refinement round diverge for a
  // large enough change; that round's candidate must be dropped and the plain solve kept.
  QuasiDefinite qd;
  SolverSettings s = settings();
  s.static_regularization_enable = false;  // the factor is exactly that of K_true
  s.iterative_refinement_stop_ratio = 1e300;  // at most one round
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  const std::vector<double> r = test_rhs(qd.N());
  bool exercised = false;
  for (double c : {4.0, 8.0, -4.0, 16.0}) {
    Problem pr = qd.pr;
    for (auto& row : pr.A)
      for (double& v : row) v *= c;
    const std::vector<double> K_new = dense_kkt(pr, qd.h);
    const std::vector<double> x0 = dense_lu_solve(qd.K_true, r);
    std::vector<double> r0 = dense_mul(K_new, x0);
    for (std::size_t i = 0; i < r0.size(); ++i) r0[i] = r[i] - r0[i];
    std::vector<double> x1 = dense_lu_solve(qd.K_true, r0);
    for (std::size_t i = 0; i < x1.size(); ++i) x1[i] += x0[i];
    std::vector<double> r1 = dense_mul(K_new, x1);
    for (std::size_t i = 0; i < r1.size(); ++i) r1[i] = r[i] - r1[i];
    if (!(norm_inf(r1) > 1.01 * norm_inf(r0))) continue;

    Built b2 = build(pr);
    sys.kkt_solver->update_A(b2.data.A);
    bool ok = false;
    const std::vector<double> sol = kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, s, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LT(max_abs_diff(sol, x0), 1e-12 * (1.0 + norm_inf(x0))) << "c = " << c;
    EXPECT_GT(max_abs_diff(sol, x1), 1e-6) << "c = " << c;
    exercised = true;
    break;
  }
  EXPECT_TRUE(exercised) << "no change of A made the refinement round diverge";
}

TEST_P(KktBackendTest, DisabledStaticRegularisationFactorsTheExactDiagonal) {
  QuasiDefinite qd;
  SolverSettings s = settings();
  s.static_regularization_enable = false;
  s.static_regularization_constant = 1e-3;  // would be visible if it were applied
  s.iterative_refinement_enable = false;
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  const std::vector<double> r = test_rhs(qd.N());
  const std::vector<double> ref = dense_lu_solve(qd.K_true, r);
  bool ok = false;
  const std::vector<double> sol = kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, s, &ok);
  ASSERT_TRUE(ok);
  EXPECT_LT(max_abs_diff(sol, ref), 1e-12 * (1.0 + norm_inf(ref)));
}

TEST_P(KktBackendTest, LargestDiagonalSetsTheProportionalRegularisation) {
  QuasiDefinite qd;
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  // P(0,0) = 1e20 (P's first stored entry is (0, 0)).
  CscMatrix P = qd.b.data.P;
  ASSERT_EQ(P.rowval[0], 0u);
  P.nzval[0] = 1e20;
  sys.kkt_solver->update_P(P);
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  const auto reg = direct(sys).regularized_diagonal();
  const double eps = 1.0004930380657632e-08;
  EXPECT_EQ(reg[0], 1e20 + eps);
  EXPECT_EQ(reg[1], 3.0 + eps);
  EXPECT_EQ(reg[qd.b.n], -qd.h[0] - eps);
}

TEST_P(KktBackendTest, NanOnTheDiagonalFailsTheUpdate) {
  QuasiDefinite qd;
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  CscMatrix P = qd.b.data.P;
  P.nzval[0] = std::numeric_limits<double>::quiet_NaN();
  sys.kkt_solver->update_P(P);
  EXPECT_FALSE(sys.kkt_solver->update(qd.b.cones, sys, s));
}

TEST_P(KktBackendTest, NonFiniteSolutionsAreReportedAndNotCopiedOut) {
  QuasiDefinite qd;
  SolverSettings s = settings();
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  std::vector<double> r = test_rhs(qd.N());
  r[1] = std::numeric_limits<double>::quiet_NaN();
  for (bool refine : {true, false}) {
    s.iterative_refinement_enable = refine;
    std::vector<double> x(qd.b.n, 7.0), z(qd.b.m, 7.0);
    sys.kkt_solver->setrhs(std::span<const double>(r.data(), qd.b.n),
                           std::span<const double>(r.data() + qd.b.n, qd.b.m));
    EXPECT_FALSE(sys.kkt_solver->solve(std::span<double>(x), std::span<double>(z), s)) << refine;
    EXPECT_EQ(x, std::vector<double>(qd.b.n, 7.0));
    EXPECT_EQ(z, std::vector<double>(qd.b.m, 7.0));
  }
}

TEST_P(KktBackendTest, OnlyTheRequestedPartsAreCopiedOut) {
  QuasiDefinite qd;
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  const std::vector<double> r = test_rhs(qd.N());
  const std::vector<double> full = kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, s);
  std::vector<double> x(qd.b.n, 7.0);
  ASSERT_TRUE(sys.kkt_solver->solve(std::span<double>(x), std::nullopt, s));
  EXPECT_EQ(x, std::vector<double>(full.begin(), full.begin() + qd.b.n));
  std::vector<double> z(qd.b.m, 7.0);
  ASSERT_TRUE(sys.kkt_solver->solve(std::nullopt, std::span<double>(z), s));
  EXPECT_EQ(z, std::vector<double>(full.begin() + qd.b.n, full.end()));
}

TEST_P(KktBackendTest, UpdateAWithoutRefactorUsesNewResidualsWithTheOldFactor) {
  QuasiDefinite qd;
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  Problem pr = qd.pr;
  for (auto& row : pr.A)
    for (double& v : row) v *= 1.001;
  Built b2 = build(pr);
  sys.kkt_solver->update_A(b2.data.A);
  const std::vector<double> r = test_rhs(qd.N());
  const std::vector<double> ref_new = dense_lu_solve(dense_kkt(pr, qd.h), r);
  const std::vector<double> ref_old = dense_lu_solve(qd.K_true, r);
  bool ok = false;
  const std::vector<double> sol = kkt_solve(*sys.kkt_solver, r, qd.b.n, qd.b.m, s, &ok);
  ASSERT_TRUE(ok);
  EXPECT_LT(max_abs_diff(sol, ref_new), 1e-10 * (1.0 + norm_inf(ref_new)));
  EXPECT_GT(max_abs_diff(sol, ref_old), 1e-5);
}

TEST_P(KktBackendTest, LengthMismatchesStop) {
  QuasiDefinite qd;
  const SolverSettings s = settings();
  KktSystem sys = new_kkt_system(qd.b.data, qd.b.cones, s);
  std::vector<double> x(qd.b.n + 1), z(qd.b.m);
  EXPECT_NE(panic_text([&] { sys.kkt_solver->setrhs(x, z); }), "<no panic>");
  ASSERT_TRUE(sys.kkt_solver->update(qd.b.cones, sys, s));
  sys.kkt_solver->setrhs(std::span<const double>(x.data(), qd.b.n), z);
  EXPECT_NE(panic_text([&] { sys.kkt_solver->solve(std::span<double>(x), std::nullopt, s); }), "<no panic>");
  CscMatrix P = dense_to_csc_upper({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  EXPECT_NE(panic_text([&] { sys.kkt_solver->update_P(P); }).find("KKT update_P"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, KktBackendTest, ::testing::Values("qdldl", "sldl"), quorix::testing::PrintedName{});

TEST(KktBackends, QdldlAndSldlAgreeToRounding) {
  for (const Problem& pr : problems()) {
    std::vector<std::vector<double>> sols;
    for (const char* be : {"qdldl", "sldl"}) {
      Built b = build(pr);
      SolverSettings s = default_solver_settings();
      s.direct_solve_method = be;
      KktSystem sys = new_kkt_system(b.data, b.cones, s);
      set_scaling(b.cones, scaling_of_row);
      ASSERT_TRUE(sys.kkt_solver->update(b.cones, sys, s));
      EXPECT_EQ(sys.kkt_solver->linear_solver_info().name, be);
      bool ok = false;
      sols.push_back(kkt_solve(*sys.kkt_solver, test_rhs(b.n + b.m, 0.7), b.n, b.m, s, &ok));
      ASSERT_TRUE(ok);
    }
    EXPECT_LT(max_abs_diff(sols[0], sols[1]), 1e-12 * (1.0 + norm_inf(sols[0]))) << pr.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Newton step

struct StepFixture {
  Problem pr;
  Built b;
  SolverSettings s;
  KktSystem sys;
  Variables it, rhs, lhs;
  std::vector<double> h;     // H per row
  std::vector<bool> zero_row;  // rows of the Zero cone

  StepFixture(const Problem& p, const std::string& backend) : pr(p), b(build(p)) {
    s = default_solver_settings();
    s.direct_solve_method = backend;
    sys = new_kkt_system(b.data, b.cones, s);
    const std::size_t n = b.n, m = b.m;
    it = new_variables(n, m, 0);
    rhs = new_variables(n, m, 0);
    lhs = new_variables(n, m, 0);
    for (std::size_t j = 0; j < n; ++j) it.x[j] = std::cos(1.0 + static_cast<double>(j));
    zero_row.assign(m, false);
    for (std::size_t k = 0; k < b.cones.size(); ++k) {
      const bool zero = b.cones.cones[k].kind() == quorix::cones::ConeKind::Zero;
      for (std::size_t i = b.cones.cone_ranges[k].start; i < b.cones.cone_ranges[k].end; ++i) {
        zero_row[i] = zero;
        it.s[i] = zero ? 0.0 : 0.5 + 0.3 * static_cast<double>(i);
        it.z[i] = 1.2 / (1.0 + 0.5 * static_cast<double>(i));
      }
    }
    it.tau = 1.3;
    it.kappa = 0.7;
    EXPECT_TRUE(quorix::cones::update_scalings(b.cones, it.s, it.z, 1.0, quorix::cones::ScalingStrategy::PrimalDual));
    h.assign(m, 0.0);
    for (std::size_t k = 0; k < b.cones.size(); ++k) {
      if (b.cones.cones[k].kind() != quorix::cones::ConeKind::Nonnegative) continue;
      for (std::size_t i = b.cones.cone_ranges[k].start; i < b.cones.cone_ranges[k].end; ++i) {
        h[i] = it.s[i] / it.z[i];
      }
    }
    for (std::size_t j = 0; j < n; ++j) rhs.x[j] = 0.4 - 0.1 * static_cast<double>(j);
    for (std::size_t i = 0; i < m; ++i) {
      rhs.s[i] = 0.2 + 0.05 * static_cast<double>(i);
      rhs.z[i] = -0.3 + 0.1 * static_cast<double>(i);
    }
    rhs.tau = 0.25;
    rhs.kappa = -0.15;
  }

  // The s-part offset the step equations use: s itself (affine) or the cones' r_s/z (Zero: 0).
  std::vector<double> s_offset(StepPhase phase) const {
    std::vector<double> out(b.m);
    for (std::size_t i = 0; i < b.m; ++i) {
      if (phase == StepPhase::Affine) out[i] = it.s[i];
      else out[i] = zero_row[i] ? 0.0 : rhs.s[i] / it.z[i];
    }
    return out;
  }

  double quad(const std::vector<double>& x, const std::vector<double>& y) const {
    double out = 0.0;
    for (std::size_t i = 0; i < b.n; ++i)
      for (std::size_t j = 0; j < b.n; ++j) out += x[i] * pr.P[i][j] * y[j];
    return out;
  }
};

class NewtonStepTest : public ::testing::TestWithParam<BackendCase> {};

TEST_P(NewtonStepTest, ConstantSystemSolvesForMinusQAndB) {
  StepFixture f(GetParam().problem, GetParam().backend);
  ASSERT_TRUE(update_kkt(f.sys, f.b.data, f.b.cones, f.s));
  std::vector<double> sol = f.sys.x1;
  sol.insert(sol.end(), f.sys.z1.begin(), f.sys.z1.end());
  std::vector<double> r(f.b.data.q.size());
  for (std::size_t j = 0; j < r.size(); ++j) r[j] = -f.b.data.q[j];
  r.insert(r.end(), f.b.data.b.begin(), f.b.data.b.end());
  const std::vector<double> ref = dense_lu_solve(dense_kkt(f.pr, f.h), r);
  EXPECT_LT(max_abs_diff(sol, ref), 1e-10 * (1.0 + norm_inf(ref)));
}

TEST_P(NewtonStepTest, StepSatisfiesTheLinearisedEmbedding) {
  for (StepPhase phase : {StepPhase::Affine, StepPhase::Combined}) {
    StepFixture f(GetParam().problem, GetParam().backend);
    ASSERT_TRUE(update_kkt(f.sys, f.b.data, f.b.cones, f.s));
    ASSERT_TRUE(solve_kkt_step(f.sys, f.lhs, f.rhs, f.b.data, f.it, f.b.cones, phase, f.s));
    const std::size_t n = f.b.n, m = f.b.m;
    const auto& q = f.b.data.q;
    const auto& bb = f.b.data.b;
    const std::vector<double> so = f.s_offset(phase);
    const double dtau = f.lhs.tau, dkappa = f.lhs.kappa, tau = f.it.tau, kappa = f.it.kappa;
    const double tol = 1e-9;

    // x rows: P dx + Aᵀ dz + q dτ = r_x.
    for (std::size_t j = 0; j < n; ++j) {
      double v = q[j] * dtau;
      for (std::size_t k = 0; k < n; ++k) v += f.pr.P[j][k] * f.lhs.x[k];
      for (std::size_t i = 0; i < m; ++i) v += f.pr.A[i][j] * f.lhs.z[i];
      EXPECT_NEAR(v, f.rhs.x[j], tol) << "x row " << j;
    }
    // z rows: A dx + ds − b dτ = −r_z, with ds = −s_offset − H dz.
    for (std::size_t i = 0; i < m; ++i) {
      EXPECT_NEAR(f.lhs.s[i], -so[i] - f.h[i] * f.lhs.z[i], tol) << "ds " << i;
      double v = f.lhs.s[i] - bb[i] * dtau;
      for (std::size_t j = 0; j < n; ++j) v += f.pr.A[i][j] * f.lhs.x[j];
      EXPECT_NEAR(v, -f.rhs.z[i], tol) << "z row " << i;
    }
    // τ row: with ξ = x/τ, r_τ = −dκ + dτ ξᵀPξ − qᵀdx − bᵀdz − 2ξᵀP dx; κ row: τ dκ + κ dτ = −r_κ.
    std::vector<double> xi(n);
    for (std::size_t j = 0; j < n; ++j) xi[j] = f.it.x[j] / tau;
    double qdx = 0.0, bdz = 0.0;
    for (std::size_t j = 0; j < n; ++j) qdx += q[j] * f.lhs.x[j];
    for (std::size_t i = 0; i < m; ++i) bdz += bb[i] * f.lhs.z[i];
    EXPECT_NEAR(-dkappa + dtau * f.quad(xi, xi) - qdx - bdz - 2.0 * f.quad(xi, f.lhs.x), f.rhs.tau, tol);
    EXPECT_NEAR(tau * dkappa + kappa * dtau, -f.rhs.kappa, tol);
  }
}

TEST_P(NewtonStepTest, SmoothingStepKeepsTauAndKappaFixed) {
  StepFixture f(GetParam().problem, GetParam().backend);
  // x1 and z1 are not read in this phase: the system is refreshed without the constant solve.
  ASSERT_TRUE(f.sys.kkt_solver->update(f.b.cones, f.sys, f.s));
  f.lhs.tau = f.lhs.kappa = 9.0;
  ASSERT_TRUE(solve_kkt_step(f.sys, f.lhs, f.rhs, f.b.data, f.it, f.b.cones, StepPhase::Smoothing, f.s));
  EXPECT_EQ(f.lhs.tau, 0.0);
  EXPECT_EQ(f.lhs.kappa, 0.0);
  const std::vector<double> so = f.s_offset(StepPhase::Smoothing);
  std::vector<double> r = f.rhs.x;
  for (std::size_t i = 0; i < f.b.m; ++i) r.push_back(so[i] - f.rhs.z[i]);
  const std::vector<double> ref = dense_lu_solve(dense_kkt(f.pr, f.h), r);
  std::vector<double> d = f.lhs.x;
  d.insert(d.end(), f.lhs.z.begin(), f.lhs.z.end());
  EXPECT_LT(max_abs_diff(d, ref), 1e-10 * (1.0 + norm_inf(ref)));
  for (std::size_t i = 0; i < f.b.m; ++i) EXPECT_NEAR(f.lhs.s[i], -so[i] - f.h[i] * f.lhs.z[i], 1e-12);
}

TEST_P(NewtonStepTest, FailedSolveLeavesTheStepUntouched) {
  StepFixture f(GetParam().problem, GetParam().backend);
  ASSERT_TRUE(update_kkt(f.sys, f.b.data, f.b.cones, f.s));
  f.rhs.x[0] = std::numeric_limits<double>::quiet_NaN();
  f.lhs.tau = 5.0;
  f.lhs.kappa = 6.0;
  std::fill(f.lhs.x.begin(), f.lhs.x.end(), 7.0);
  std::fill(f.lhs.s.begin(), f.lhs.s.end(), 8.0);
  EXPECT_FALSE(solve_kkt_step(f.sys, f.lhs, f.rhs, f.b.data, f.it, f.b.cones, StepPhase::Affine, f.s));
  EXPECT_EQ(f.lhs.tau, 5.0);
  EXPECT_EQ(f.lhs.kappa, 6.0);
  EXPECT_EQ(f.lhs.x, std::vector<double>(f.b.n, 7.0));
  EXPECT_EQ(f.lhs.s, std::vector<double>(f.b.m, 8.0));
}

TEST_P(NewtonStepTest, AnIterationAllocatesNothing) {
  StepFixture f(GetParam().problem, GetParam().backend);
  ASSERT_TRUE(update_kkt(f.sys, f.b.data, f.b.cones, f.s));  // first factorisation may size buffers
  const std::uint64_t before = quorix::testing::allocation_count();
  bool ok = update_kkt(f.sys, f.b.data, f.b.cones, f.s);
  ok = ok && solve_kkt_step(f.sys, f.lhs, f.rhs, f.b.data, f.it, f.b.cones, StepPhase::Affine, f.s);
  ok = ok && solve_kkt_step(f.sys, f.lhs, f.rhs, f.b.data, f.it, f.b.cones, StepPhase::Combined, f.s);
  const std::uint64_t after = quorix::testing::allocation_count();
  EXPECT_TRUE(ok);
  EXPECT_EQ(after - before, 0u);
}

INSTANTIATE_TEST_SUITE_P(BackendsAndProblems, NewtonStepTest, ::testing::ValuesIn(backend_cases()),
                         [](const auto& param_info) { return param_info.param.backend + "_" + param_info.param.problem.name; });

}  // namespace

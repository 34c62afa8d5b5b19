#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/qp_fixtures.hpp"
#include "cones/cone.hpp"
#include "cones/cone_set.hpp"
#include "cones/cone_spec.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/equilibration.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {
namespace {

using cones::SupportedConeT;
using cones::SupportedXConeT;
using linalg::CscMatrix;

CscMatrix csc(std::uint64_t m, std::uint64_t n, const std::vector<double>& dense_col_major) {
  return testing::dense_col_major_to_csc(m, n, dense_col_major);
}

std::vector<double> dense(const CscMatrix& M) {
  std::vector<double> out(M.m * M.n, 0.0);
  for (std::uint64_t j = 0; j < M.n; ++j) {
    for (std::uint64_t k = M.colptr[j]; k < M.colptr[j + 1]; ++k) out[j * M.m + M.rowval[k]] += M.nzval[k];
  }
  return out;
}

struct Built {
  ProblemData data;
  cones::ConeSet cones;
};

Built build(const CscMatrix& P, std::vector<double> q, const CscMatrix& A, std::vector<double> b,
            std::vector<SupportedConeT> cone_list, std::vector<SupportedXConeT> xcones = {},
            const SolverSettings& s = SolverSettings{}) {
  ProblemData d = new_problem_data(P, q, A, b, cone_list, xcones, s);
  cones::ConeSet set = cones::build_cone_set(d.cone_specs);
  return {std::move(d), std::move(set)};
}

// The scaled data must equal c·D·P·D, c·D·q, E·A·D, E·b of the original, entry by entry.
void expect_consistent_scaling(const ProblemData& d, const CscMatrix& P, const std::vector<double>& q,
                               const CscMatrix& A, const std::vector<double>& b) {
  const auto& eq = d.equilibration;
  const std::vector<double> P0 = dense(P.triu()), P1 = dense(d.P);
  const std::uint64_t n = d.n, m = d.m;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const double want = eq.c * eq.D[i] * P0[j * n + i] * eq.D[j];
      EXPECT_NEAR(P1[j * n + i], want, 1e-12 * std::fabs(want)) << "P(" << i << "," << j << ")";
    }
    EXPECT_NEAR(d.q[j], eq.c * eq.D[j] * q[j], 1e-12 * std::fabs(eq.c * eq.D[j] * q[j]));
    EXPECT_NEAR(eq.Dinv[j] * eq.D[j], 1.0, 1e-15);
  }
  const std::vector<double> A0 = dense(A), A1 = dense(d.A);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) {
      const double want = eq.E[i] * A0[j * m + i] * eq.D[j];
      EXPECT_NEAR(A1[j * m + i], want, 1e-12 * std::fabs(want));
    }
  }
  for (std::uint64_t i = 0; i < m; ++i) {
    EXPECT_NEAR(d.b[i], eq.E[i] * b[i], 1e-12 * std::fabs(eq.E[i] * b[i]));
    EXPECT_NEAR(eq.Einv[i] * eq.E[i], 1.0, 1e-15);
  }
}

TEST(Equilibrate, DisabledLeavesEverythingAlone) {
  const CscMatrix P = csc(2, 2, {100, 1, 1, 0.01}), A = csc(2, 2, {1e3, 2, 0, 5});
  SolverSettings s;
  s.equilibrate_enable = false;
  Built t = build(P, {1, 2}, A, {3, 4}, {cones::NonnegativeConeT{2}}, {}, s);
  const ProblemData before = t.data;
  equilibrate(t.data, t.cones, s);
  EXPECT_EQ(t.data.P.nzval, before.P.nzval);
  EXPECT_EQ(t.data.A.nzval, before.A.nzval);
  EXPECT_EQ(t.data.q, before.q);
  EXPECT_EQ(t.data.b, before.b);
  EXPECT_EQ(t.data.equilibration.D, (std::vector<double>{1, 1}));
  EXPECT_EQ(t.data.equilibration.E, (std::vector<double>{1, 1}));
  EXPECT_EQ(t.data.equilibration.c, 1.0);
}

TEST(Equilibrate, ZeroPassesChangeNothing) {
  const CscMatrix P = csc(2, 2, {100, 1, 1, 0.01}), A = csc(2, 2, {1e3, 2, 0, 5});
  SolverSettings s;
  s.equilibrate_max_iter = 0;
  Built t = build(P, {1, 2}, A, {3, 4}, {cones::ZeroConeT{1}, cones::NonnegativeConeT{1}}, {}, s);
  const ProblemData before = t.data;
  equilibrate(t.data, t.cones, s);
  EXPECT_EQ(t.data.P.nzval, before.P.nzval);
  EXPECT_EQ(t.data.A.nzval, before.A.nzval);
  EXPECT_EQ(t.data.equilibration.Dinv, (std::vector<double>{1, 1}));
  EXPECT_EQ(t.data.equilibration.Einv, (std::vector<double>{1, 1}));
  EXPECT_EQ(t.data.equilibration.c, 1.0);
}

TEST(Equilibrate, RandomProblemsStayConsistentAndBounded) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mag(-6.0, 6.0);
  std::bernoulli_distribution present(0.4);
  for (int trial = 0; trial < 20; ++trial) {
    const std::uint64_t n = 1 + trial % 7, m = 2 + trial % 5;
    std::vector<double> Pd(n * n, 0.0), Ad(m * n, 0.0), q(n), b(m);
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t i = 0; i <= j; ++i) {
        if (i == j || present(rng)) Pd[j * n + i] = std::pow(10.0, mag(rng)) * (i == j ? 1.0 : 0.1);
      }
      for (std::uint64_t i = 0; i < m; ++i) {
        if (present(rng)) Ad[j * m + i] = std::pow(10.0, mag(rng)) * (rng() % 2 ? 1 : -1);
      }
      q[j] = std::pow(10.0, mag(rng));
    }
    for (auto& v : b) v = std::pow(10.0, mag(rng));
    const CscMatrix P = csc(n, n, Pd), A = csc(m, n, Ad);
    Built t = build(P, q, A, b, {cones::ZeroConeT{1}, cones::NonnegativeConeT{m - 1}});
    const SolverSettings s;
    equilibrate(t.data, t.cones, s);
    expect_consistent_scaling(t.data, P, q, A, b);
    for (double d : t.data.equilibration.D) {
      EXPECT_GE(d, s.equilibrate_min_scaling * (1 - 1e-12));
      EXPECT_LE(d, s.equilibrate_max_scaling * (1 + 1e-12));
    }
    for (double e : t.data.equilibration.E) {
      EXPECT_GE(e, s.equilibrate_min_scaling * (1 - 1e-12));
      EXPECT_LE(e, s.equilibrate_max_scaling * (1 + 1e-12));
    }
    EXPECT_GE(t.data.equilibration.c, s.equilibrate_min_scaling * (1 - 1e-12));
    EXPECT_LE(t.data.equilibration.c, s.equilibrate_max_scaling * (1 + 1e-12));
  }
}

TEST(Equilibrate, BalancesWellScalableMatrices) {
  // A = diag(r)·B·diag(s) with B all ±1 is balanced exactly by E = 1/r, D = 1/s (up to a common
  // factor); with wide bounds the scaled A must come out with unit row and column maxima.
  const std::vector<double> r = {1e2, 1e-1, 3.0}, sc = {1e-2, 10.0};
  std::vector<double> Ad(6);
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 3; ++i) Ad[j * 3 + i] = r[i] * sc[j] * ((i + j) % 2 ? -1.0 : 1.0);
  }
  SolverSettings s;
  s.equilibrate_min_scaling = 1e-8;
  s.equilibrate_max_scaling = 1e8;
  s.equilibrate_max_iter = 60;
  const CscMatrix A = csc(3, 2, Ad);
  Built t = build(CscMatrix::spalloc(2, 2, 0), {0, 0}, A, {1, 1, 1}, {cones::NonnegativeConeT{3}}, {}, s);
  equilibrate(t.data, t.cones, s);
  for (double v : t.data.A.nzval) EXPECT_NEAR(std::fabs(v), 1.0, 1e-6);
  EXPECT_EQ(t.data.equilibration.c, 1.0);  // q = 0 and P empty: no cost scaling
}

TEST(Equilibrate, ZeroColumnKeepsFactorOne) {
  const CscMatrix A = csc(2, 3, {4, 0, 0, 0, 0, 16});
  Built t = build(CscMatrix::spalloc(3, 3, 0), {0, 0, 0}, A, {1, 1}, {cones::NonnegativeConeT{2}});
  equilibrate(t.data, t.cones, SolverSettings{});
  EXPECT_EQ(t.data.equilibration.D[1], 1.0);
}

TEST(Equilibrate, HugeEntriesHitTheLowerBoundExactly) {
  const CscMatrix P = csc(2, 2, {1e8, 1e8, 1e8, 1e8}), A = csc(2, 2, {1e8, 1e8, 1e8, 1e8});
  SolverSettings s;
  s.equilibrate_max_iter = 1;
  Built one = build(P, {0, 0}, A, {1, 1}, {cones::NonnegativeConeT{2}}, {}, s);
  equilibrate(one.data, one.cones, s);
  for (double d : one.data.equilibration.D) EXPECT_EQ(d, 1e-4);
  for (double e : one.data.equilibration.E) EXPECT_EQ(e, 1e-4);

  Built many = build(P, {0, 0}, A, {1, 1}, {cones::NonnegativeConeT{2}});
  equilibrate(many.data, many.cones, SolverSettings{});
  for (double d : many.data.equilibration.D) EXPECT_GE(d, 1e-4);
  for (double e : many.data.equilibration.E) EXPECT_GE(e, 1e-4);
}

TEST(Equilibrate, TinyEntriesHitTheUpperBoundExactly) {
  // 1/√1e-10 = 1e5 lies above the default upper bound 1e4: the factor is clamped to it.
  const CscMatrix P = csc(2, 2, {1e-10, 1e-10, 1e-10, 1e-10}), A = csc(2, 2, {1e-10, 1e-10, 1e-10, 1e-10});
  SolverSettings s;
  s.equilibrate_max_iter = 1;
  Built one = build(P, {0, 0}, A, {1, 1}, {cones::NonnegativeConeT{2}}, {}, s);
  equilibrate(one.data, one.cones, s);
  for (double d : one.data.equilibration.D) EXPECT_EQ(d, 1e4);
  for (double e : one.data.equilibration.E) EXPECT_EQ(e, 1e4);

  Built many = build(P, {0, 0}, A, {1, 1}, {cones::NonnegativeConeT{2}});
  equilibrate(many.data, many.cones, SolverSettings{});
  for (double d : many.data.equilibration.D) EXPECT_LE(d, 1e4);
  for (double e : many.data.equilibration.E) EXPECT_LE(e, 1e4);
}

TEST(Equilibrate, CostScaleStaysWithinTheBounds) {
  // P = [1], A = [1], q = [1e12]: the first pass wants γ = 1e-12 and is clamped to 1e-4; every
  // later pass may not move c below 1e-4 (its clamp is lo/c = 1), so c ends exactly at 1e-4.
  const CscMatrix P = csc(1, 1, {1}), A = csc(1, 1, {1});
  Built t = build(P, {1e12}, A, {1}, {cones::NonnegativeConeT{1}});
  equilibrate(t.data, t.cones, SolverSettings{});
  EXPECT_EQ(t.data.equilibration.c, 1e-4);
  expect_consistent_scaling(t.data, P, {1e12}, A, {1});
}

TEST(Equilibrate, NanInQLeavesTheCostScaleToP) {
  // P = 4I, A = 100I, one pass: δ = ε = 1/10, scaled P = 4δ²·I (mean column norm 4δ²). With
  // q = (NaN, 1) the norm of q is NaN, which the maximum ignores: γ = 1/(4δ²) = 25, not
  // 1/max(4δ², 0.1) = 10 as a NaN-skipping norm of q would give.
  const CscMatrix P = csc(2, 2, {4, 0, 0, 4}), A = csc(2, 2, {100, 0, 0, 100});
  SolverSettings s;
  s.equilibrate_max_iter = 1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Built t = build(P, {nan, 1}, A, {1, 1}, {cones::NonnegativeConeT{2}}, {}, s);
  equilibrate(t.data, t.cones, s);
  const double d = 1.0 / std::sqrt(100.0);
  EXPECT_DOUBLE_EQ(t.data.equilibration.c, 1.0 / (4.0 * (d * d)));
  EXPECT_TRUE(std::isnan(t.data.q[0]));
  EXPECT_DOUBLE_EQ(t.data.q[1], 2.5);
}

TEST(Equilibrate, EmptyPKeepsTheCostScale) {
  // No stored entry in P: the mean column norm is 0 and the cost is never rescaled, whatever q is.
  const CscMatrix A = csc(1, 2, {2, 8});
  Built t = build(CscMatrix::spalloc(2, 2, 0), {5, -3}, A, {1}, {cones::NonnegativeConeT{1}});
  equilibrate(t.data, t.cones, SolverSettings{});
  EXPECT_EQ(t.data.equilibration.c, 1.0);
  expect_consistent_scaling(t.data, CscMatrix::spalloc(2, 2, 0), {5, -3}, A, {1});
}

TEST(Equilibrate, CostScaling) {
  // Diagonal P = 4I, A = I, q = 0: after the first pass P's columns have norm 1 → no cost scale
  // without q. With q = (100, 0) the cost is scaled by 1/max(mean column norm, max|q|).
  const CscMatrix P = csc(2, 2, {4, 0, 0, 4}), A = csc(2, 2, {1, 0, 0, 1});
  SolverSettings s;
  s.equilibrate_max_iter = 1;
  Built zero_q = build(P, {0, 0}, A, {1, 1}, {cones::NonnegativeConeT{2}}, {}, s);
  equilibrate(zero_q.data, zero_q.cones, s);
  EXPECT_EQ(zero_q.data.equilibration.c, 1.0);

  Built with_q = build(P, {100, 0}, A, {1, 1}, {cones::NonnegativeConeT{2}}, {}, s);
  equilibrate(with_q.data, with_q.cones, s);
  // δ = 1/√4 = 0.5 per column; scaled P = I (mean norm 1), scaled q = (50, 0) → γ = 1/50.
  EXPECT_DOUBLE_EQ(with_q.data.equilibration.c, 1.0 / 50.0);
  EXPECT_DOUBLE_EQ(with_q.data.q[0], 1.0);
  expect_consistent_scaling(with_q.data, P, {100, 0}, A, {1, 1});
}

TEST(Equilibrate, NanEntriesNeverBecomeNorms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CscMatrix A = CscMatrix::make(2, 2, {0, 2, 3}, {0, 1, 1}, {nan, 4.0, 16.0});
  Built t = build(CscMatrix::spalloc(2, 2, 0), {1, 1}, A, {1, 1}, {cones::NonnegativeConeT{2}});
  SolverSettings s;
  s.equilibrate_max_iter = 1;
  equilibrate(t.data, t.cones, s);
  for (double d : t.data.equilibration.D) EXPECT_TRUE(std::isfinite(d));
  for (double e : t.data.equilibration.E) EXPECT_TRUE(std::isfinite(e));
  EXPECT_EQ(t.data.equilibration.E[0], 1.0);   // row 0 holds only the NaN: a zero norm
  EXPECT_EQ(t.data.equilibration.D[0], 0.5);   // column 0: max(NaN, 4) = 4
  EXPECT_EQ(t.data.equilibration.E[1], 0.25);  // row 1: max(4, 16) = 16
}

TEST(Equilibrate, DirectXConeSharesOneColumnScale) {
  // One pass gives D = (1, 1, 4): column norms 1, 1 and 1/16. A direct-x second-order cone over
  // x indices {0, 2} then replaces D_0 and D_2 by their geometric mean 2.
  const CscMatrix A = csc(3, 3, {1, 0, 0, 0, 0, 1, 0, 1.0 / 16, 0});
  SolverSettings s;
  s.equilibrate_max_iter = 1;
  const std::vector<SupportedXConeT> xc = {cones::SecondOrderXConeT{{0, 2}}, cones::NonnegativeXConeT{{1}}};
  Built t = build(CscMatrix::spalloc(3, 3, 0), {1, 1, 1}, A, {1, 1, 1}, {cones::NonnegativeConeT{3}}, xc, s);
  equilibrate(t.data, t.cones, s);
  const auto& eq = t.data.equilibration;
  EXPECT_DOUBLE_EQ(eq.D[0], 2.0);
  EXPECT_DOUBLE_EQ(eq.D[2], 2.0);
  EXPECT_DOUBLE_EQ(eq.D[1], 1.0);
  expect_consistent_scaling(t.data, CscMatrix::spalloc(3, 3, 0), {1, 1, 1}, A, {1, 1, 1});

  // A nonnegative direct-x cone alone changes nothing.
  Built nn = build(CscMatrix::spalloc(3, 3, 0), {1, 1, 1}, A, {1, 1, 1}, {cones::NonnegativeConeT{3}},
                   {cones::NonnegativeXConeT{{0, 2}}}, s);
  equilibrate(nn.data, nn.cones, s);
  EXPECT_EQ(nn.data.equilibration.D, (std::vector<double>{1, 1, 4}));
}

TEST(Equilibrate, DirectXIndexOutOfRangeStops) {
  Built t = build(CscMatrix::spalloc(2, 2, 0), {1, 1}, csc(1, 2, {1, 1}), {1}, {cones::NonnegativeConeT{1}},
                  {cones::SecondOrderXConeT{{0, 5}}});
  EXPECT_THROW(equilibrate(t.data, t.cones, SolverSettings{}), Panic);
}

TEST(Equilibrate, BrokenRowIndexStops) {
  // A row index beyond m must stop the call before it indexes the row factors, with or without passes.
  for (std::uint32_t passes : {0u, 1u}) {
    SolverSettings s;
    s.equilibrate_max_iter = passes;
    Built t = build(CscMatrix::spalloc(1, 1, 0), {1}, csc(2, 1, {1, 1}), {1, 1}, {cones::NonnegativeConeT{2}}, {}, s);
    t.data.A.rowval[1] = 7;
    EXPECT_THROW(equilibrate(t.data, t.cones, s), Panic) << passes;
  }
}

TEST(Equilibrate, ConeRowsShareOneScale) {
  if (!cones::is_kind_built(cones::ConeKind::SecondOrder)) GTEST_SKIP() << "second-order cones not built yet";
  // Rows 1..3 form a second-order cone: after equilibration they carry one common row scale.
  const CscMatrix A = csc(4, 2, {1, 100, 0.01, 5, 2, 3, 7, 0.5});
  Built t = build(CscMatrix::spalloc(2, 2, 0), {1, 1}, A, {1, 1, 1, 1},
                  {cones::NonnegativeConeT{1}, cones::SecondOrderConeT{3}});
  equilibrate(t.data, t.cones, SolverSettings{});
  const auto& E = t.data.equilibration.E;
  EXPECT_DOUBLE_EQ(E[1], E[2]);
  EXPECT_DOUBLE_EQ(E[2], E[3]);
  expect_consistent_scaling(t.data, CscMatrix::spalloc(2, 2, 0), {1, 1}, A, {1, 1, 1, 1});
}

}  // namespace
}  // namespace quorix::solver

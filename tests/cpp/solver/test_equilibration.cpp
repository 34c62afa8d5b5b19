#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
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
#include "solver/variables.hpp"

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

// got ≈ want to 1e-12 relative; a NaN wanted must come out NaN.
void expect_close(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
  } else {
    EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << what;
  }
}

// The scaled data must equal c·D·P·D, c·D·q, E·A·D, E·b of the original, entry by entry.
void expect_consistent_scaling(const ProblemData& d, const CscMatrix& P, const std::vector<double>& q,
                               const CscMatrix& A, const std::vector<double>& b) {
  const auto& eq = d.equilibration;
  const std::vector<double> P0 = dense(P.triu()), P1 = dense(d.P);
  const std::uint64_t n = d.n, m = d.m;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < n; ++i) {
      expect_close(P1[j * n + i], eq.c * eq.D[i] * P0[j * n + i] * eq.D[j],
                   "P(" + std::to_string(i) + "," + std::to_string(j) + ")");
    }
    expect_close(d.q[j], eq.c * eq.D[j] * q[j], "q " + std::to_string(j));
    EXPECT_NEAR(eq.Dinv[j] * eq.D[j], 1.0, 1e-15);
  }
  const std::vector<double> A0 = dense(A), A1 = dense(d.A);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) {
      expect_close(A1[j * m + i], eq.E[i] * A0[j * m + i] * eq.D[j],
                   "A(" + std::to_string(i) + "," + std::to_string(j) + ")");
    }
  }
  for (std::uint64_t i = 0; i < m; ++i) {
    expect_close(d.b[i], eq.E[i] * b[i], "b " + std::to_string(i));
    EXPECT_NEAR(eq.Einv[i] * eq.E[i], 1.0, 1e-15);
  }
}

// ---------------------------------------------------------------------------------------------
// Factors of small problems whose passes can be followed by hand

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FactorCase {
  std::string name;
  std::uint64_t n = 0, m = 0;
  std::vector<double> P;  // n × n, full symmetric, column-major
  std::vector<double> q;
  std::vector<double> A;  // m × n, column-major
  std::vector<double> b;
  std::vector<SupportedConeT> cones;
  bool enable = true;
  std::uint32_t passes = 10;
  std::vector<double> D, E;       // expected exactly; empty: only the bounds are checked
  double c = kNaN;                // expected cost scale; NaN: only the bounds are checked
  bool c_exact = true;            // false: equal to within 4 ulps
  std::vector<double> q_scaled;   // expected within 4 ulps (NaN stays NaN); empty: not checked
};

std::vector<double> filled(std::size_t len, double v) { return std::vector<double>(len, v); }

FactorCase problem(std::string name, std::uint64_t n, std::uint64_t m, std::vector<double> P, std::vector<double> q,
                   std::vector<double> A, std::vector<double> b, std::vector<SupportedConeT> cone_list) {
  FactorCase c;
  c.name = std::move(name);
  c.n = n;
  c.m = m;
  c.P = std::move(P);
  c.q = std::move(q);
  c.A = std::move(A);
  c.b = std::move(b);
  c.cones = std::move(cone_list);
  return c;
}

std::vector<FactorCase> factor_cases() {
  const std::vector<double> P_mixed = {100, 1, 1, 0.01}, A_mixed = {1e3, 2, 0, 5};
  const std::vector<double> four_I = {4, 0, 0, 4};
  const std::vector<SupportedConeT> two_rows = {cones::NonnegativeConeT{2}};
  std::vector<FactorCase> out;
  FactorCase c;

  // Off (the identity) and no passes: nothing changes, every factor stays 1.
  c = problem("disabled", 2, 2, P_mixed, {1, 2}, A_mixed, {3, 4}, two_rows);
  c.enable = false;
  c.D = {1, 1}, c.E = {1, 1}, c.c = 1.0;
  out.push_back(c);
  c = problem("zero_passes", 2, 2, P_mixed, {1, 2}, A_mixed, {3, 4},
              {cones::ZeroConeT{1}, cones::NonnegativeConeT{1}});
  c.passes = 0;
  c.D = {1, 1}, c.E = {1, 1}, c.c = 1.0;
  out.push_back(c);

  // A zero column keeps factor 1; the others balance to unit entries in one pass, 1/√4 and 1/√16.
  c = problem("zero_column", 3, 2, filled(9, 0.0), {0, 0, 0}, {4, 0, 0, 0, 0, 16}, {1, 1}, two_rows);
  c.D = {0.5, 1, 0.25}, c.E = {0.5, 0.25}, c.c = 1.0;
  out.push_back(c);

  // Every entry 1e8: one pass gives exactly the lower bound 1e-4, later passes never go below it.
  c = problem("huge_entries_one_pass", 2, 2, filled(4, 1e8), {0, 0}, filled(4, 1e8), {1, 1}, two_rows);
  c.passes = 1;
  c.D = {1e-4, 1e-4}, c.E = {1e-4, 1e-4}, c.c = 1.0;
  out.push_back(c);
  out.push_back(problem("huge_entries_all_passes", 2, 2, filled(4, 1e8), {0, 0}, filled(4, 1e8), {1, 1}, two_rows));

  // Every entry 1e-10: 1/√1e-10 = 1e5 is clamped to the upper bound 1e4.
  c = problem("tiny_entries_one_pass", 2, 2, filled(4, 1e-10), {0, 0}, filled(4, 1e-10), {1, 1}, two_rows);
  c.passes = 1;
  c.D = {1e4, 1e4}, c.E = {1e4, 1e4}, c.c = 1.0;
  out.push_back(c);
  out.push_back(
      problem("tiny_entries_all_passes", 2, 2, filled(4, 1e-10), {0, 0}, filled(4, 1e-10), {1, 1}, two_rows));

  // q = 1e12: the first pass wants γ = 1e-12 and is clamped to 1e-4; later passes may not move c
  // below 1e-4 (their clamp is lo/c = 1), so c ends exactly there.
  c = problem("cost_scale_clamped", 1, 1, {1}, {1e12}, {1}, {1}, {cones::NonnegativeConeT{1}});
  c.c = 1e-4;
  out.push_back(c);

  // P = 4I, A = 100I, one pass: δ = ε = 1/10, scaled P = 4δ²·I. With q = (NaN, 1) the norm of q is
  // NaN, which the maximum ignores: γ = 1/(4δ²) = 25, not 1/max(4δ², 0.1) = 10 as a NaN-skipping
  // norm of q would give.
  c = problem("nan_in_q_leaves_cost_scale_to_P", 2, 2, four_I, {kNaN, 1}, {100, 0, 0, 100}, {1, 1}, two_rows);
  c.passes = 1;
  c.D = {0.1, 0.1}, c.E = {0.1, 0.1}, c.c = 25.0, c.c_exact = false, c.q_scaled = {kNaN, 2.5};
  out.push_back(c);

  // No stored entry in P: the mean column norm is 0 and the cost is never rescaled, whatever q is.
  c = problem("empty_P_keeps_cost_scale", 2, 1, filled(4, 0.0), {5, -3}, {2, 8}, {1}, {cones::NonnegativeConeT{1}});
  c.c = 1.0;
  out.push_back(c);

  // P = 4I, A = I, one pass: δ = 1/√4 per column, scaled P = I. Without q no cost scale; with
  // q = (100, 0), scaled q = (50, 0) and γ = 1/max(mean column norm 1, 50).
  c = problem("cost_scale_without_q", 2, 2, four_I, {0, 0}, {1, 0, 0, 1}, {1, 1}, two_rows);
  c.passes = 1;
  c.D = {0.5, 0.5}, c.E = {1, 1}, c.c = 1.0;
  out.push_back(c);
  c = problem("cost_scale_with_q", 2, 2, four_I, {100, 0}, {1, 0, 0, 1}, {1, 1}, two_rows);
  c.passes = 1;
  c.D = {0.5, 0.5}, c.E = {1, 1}, c.c = 1.0 / 50.0, c.c_exact = false, c.q_scaled = {1.0, 0.0};
  out.push_back(c);

  // A NaN entry never becomes a norm: row 0 holds only the NaN (a zero norm, factor 1), column 0
  // has max(NaN, 4) = 4, row 1 max(4, 16) = 16.
  c = problem("nan_entries_never_become_norms", 2, 2, filled(4, 0.0), {1, 1}, {kNaN, 4, 0, 16}, {1, 1}, two_rows);
  c.passes = 1;
  c.D = {0.5, 0.25}, c.E = {1, 0.25}, c.c = 1.0;
  out.push_back(c);
  return out;
}

class EquilibrateFactors : public ::testing::TestWithParam<FactorCase> {};

TEST_P(EquilibrateFactors, MatchTheHandComputedPasses) {
  const FactorCase& fc = GetParam();
  SolverSettings s;
  s.equilibrate_enable = fc.enable;
  s.equilibrate_max_iter = fc.passes;
  const CscMatrix P = csc(fc.n, fc.n, fc.P), A = csc(fc.m, fc.n, fc.A);
  Built t = build(P, fc.q, A, fc.b, fc.cones, {}, s);
  const ProblemData before = t.data;
  equilibrate(t.data, t.cones, s);
  const EquilibrationData& eq = t.data.equilibration;

  if (!fc.D.empty()) {
    EXPECT_EQ(eq.D, fc.D);
  }
  if (!fc.E.empty()) {
    EXPECT_EQ(eq.E, fc.E);
  }
  if (!fc.c_exact) {
    EXPECT_DOUBLE_EQ(eq.c, fc.c);
  } else if (!std::isnan(fc.c)) {
    EXPECT_EQ(eq.c, fc.c);
  }
  for (std::size_t j = 0; j < fc.q_scaled.size(); ++j) {
    if (std::isnan(fc.q_scaled[j])) {
      EXPECT_TRUE(std::isnan(t.data.q[j])) << j;
    } else {
      EXPECT_DOUBLE_EQ(t.data.q[j], fc.q_scaled[j]) << j;
    }
  }
  // The identity leaves the data bit for bit as it was.
  const bool identity = eq.c == 1.0 && std::all_of(eq.D.begin(), eq.D.end(), [](double d) { return d == 1.0; }) &&
                        std::all_of(eq.E.begin(), eq.E.end(), [](double e) { return e == 1.0; });
  if (identity) {
    EXPECT_EQ(t.data.q, before.q);
    EXPECT_EQ(t.data.P.nzval, before.P.nzval);
    EXPECT_EQ(t.data.A.nzval, before.A.nzval);
    EXPECT_EQ(t.data.b, before.b);
  }
  // Always: inverses exact, every factor inside the bounds, the data scaled by exactly these factors.
  for (std::size_t j = 0; j < eq.D.size(); ++j) EXPECT_EQ(eq.Dinv[j], 1.0 / eq.D[j]);
  for (std::size_t i = 0; i < eq.E.size(); ++i) EXPECT_EQ(eq.Einv[i], 1.0 / eq.E[i]);
  const double lo = s.equilibrate_min_scaling, hi = s.equilibrate_max_scaling;
  for (double f : eq.D) EXPECT_TRUE(f >= lo && f <= hi) << f;
  for (double f : eq.E) EXPECT_TRUE(f >= lo && f <= hi) << f;
  EXPECT_TRUE(eq.c >= lo && eq.c <= hi) << eq.c;
  expect_consistent_scaling(t.data, P, fc.q, A, fc.b);
}

INSTANTIATE_TEST_SUITE_P(Cases, EquilibrateFactors, ::testing::ValuesIn(factor_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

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

// ---------------------------------------------------------------------------------------------
// From working quantities back to the caller's

double norm2(const std::vector<double>& v) {
  double ssq = 0.0;
  for (double e : v) ssq += e * e;
  return std::sqrt(ssq);
}

// Working iterate → caller's variables and norms, checked against the caller's own data: the
// primal residual A·x + s − b and the dual residual P·x + q + Aᵀz − (z_x at its indices) of the
// unscaled point must have the norms that the working residuals report.
TEST(EquilibrationData, MapsWorkingQuantitiesToTheCallersOnes) {
  const std::uint64_t n = 3, m = 4;
  const std::vector<double> Pd = {40, 1, 0, 1, 0.02, 0.5, 0, 0.5, 3};  // symmetric, column-major
  const std::vector<double> Ad = {1e3, 0, 2, -1, 0, 0.01, 5, 0, 7, 0, 0, 30};
  const std::vector<double> q = {1, -200, 0.3}, b = {4, 1e-2, 9, -3};
  const CscMatrix P = csc(n, n, Pd), A = csc(m, n, Ad);
  const std::vector<SupportedXConeT> xcones = {cones::NonnegativeXConeT{{2, 0}}};
  Built t = build(P, q, A, b, {cones::ZeroConeT{1}, cones::NonnegativeConeT{3}}, xcones);
  equilibrate(t.data, t.cones, SolverSettings{});
  const ProblemData& d = t.data;
  const EquilibrationData& eq = d.equilibration;
  ASSERT_NE(eq.c, 1.0);

  Variables w = new_variables(n, m, 2);
  w.x = {0.7, -1.3, 2.1};
  w.s = {0.0, 0.4, 1.9, 0.05};
  w.z = {-2.0, 0.3, 0.01, 6.0};
  w.z_x = {0.25, 1.5};
  // Working residuals (τ = 1): Â·x̂ + ŝ − b̂ and P̂·x̂ + q̂ + Âᵀẑ − ẑ_x at the cone's indices.
  const std::vector<double> Phat = dense(d.P), Ahat = dense(d.A);
  std::vector<double> rp(m), rd(n);
  for (std::uint64_t i = 0; i < m; ++i) {
    rp[i] = w.s[i] - d.b[i];
    for (std::uint64_t j = 0; j < n; ++j) rp[i] += Ahat[j * m + i] * w.x[j];
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    rd[j] = d.q[j];
    for (std::uint64_t k = 0; k < n; ++k) rd[j] += (k >= j ? Phat[k * n + j] : Phat[j * n + k]) * w.x[k];
    for (std::uint64_t i = 0; i < m; ++i) rd[j] += Ahat[j * m + i] * w.z[i];
  }
  rd[2] -= w.z_x[0];
  rd[0] -= w.z_x[1];

  Variables v = w;
  v.tau = 2.0;
  v.kappa = 3.0;
  eq.unscale_variables(v, d.dir_cones, 2.0);
  EXPECT_EQ(v.tau, 1.0);
  EXPECT_EQ(v.kappa, 1.5);
  // Undo the homogeneous scale for the checks below, which hold at τ = 1.
  for (auto* vec : {&v.x, &v.s, &v.z, &v.z_x})
    for (double& e : *vec) e *= 2.0;

  std::vector<double> cp(m), cd(n);
  for (std::uint64_t i = 0; i < m; ++i) {
    cp[i] = v.s[i] - b[i];
    for (std::uint64_t j = 0; j < n; ++j) cp[i] += Ad[j * m + i] * v.x[j];
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    cd[j] = q[j];
    for (std::uint64_t k = 0; k < n; ++k) cd[j] += Pd[k * n + j] * v.x[k];
    for (std::uint64_t i = 0; i < m; ++i) cd[j] += Ad[j * m + i] * v.z[i];
  }
  cd[2] -= v.z_x[0];
  cd[0] -= v.z_x[1];

  const double tol = 1e-12;
  EXPECT_NEAR(eq.unscaled_s_norm(rp), norm2(cp), tol * norm2(cp));
  EXPECT_NEAR(eq.dual_residual_norm(rd) / eq.c, norm2(cd), tol * norm2(cd));
  EXPECT_NEAR(eq.unscaled_x_norm(w.x), norm2(v.x), tol * norm2(v.x));
  EXPECT_NEAR(eq.unscaled_s_norm(w.s), norm2(v.s), tol * norm2(v.s));
  EXPECT_NEAR(eq.unscaled_z_norm(w.z), norm2(v.z), tol * norm2(v.z));
  EXPECT_NEAR(eq.unscaled_zx_norm(d.dir_cones, w.z_x), norm2(v.z_x), tol * norm2(v.z_x));
  EXPECT_NEAR(eq.unscaled_q_norm_inf(d.q), 200.0, tol * 200.0);
  EXPECT_NEAR(eq.unscaled_b_norm_inf(d.b), 9.0, tol * 9.0);
}

TEST(EquilibrationData, IdentityChangesNothing) {
  EquilibrationData eq;
  eq.set_identity(2, 3);
  Variables v = new_variables(2, 3, 1);
  v.x = {1.5, -0.1};
  v.s = {0.3, 0.0, 7.0};
  v.z = {1e-3, 2.0, -4.0};
  v.z_x = {0.6};
  const Variables before = v;
  const std::vector<SupportedXConeT> xcones = {cones::NonnegativeXConeT{{1}}};
  eq.unscale_variables(v, xcones, 1.0);
  EXPECT_EQ(v.x, before.x);
  EXPECT_EQ(v.s, before.s);
  EXPECT_EQ(v.z, before.z);
  EXPECT_EQ(v.z_x, before.z_x);
  EXPECT_EQ(eq.unscaled_z_norm(v.z), scaled_norm({}, v.z));
  EXPECT_EQ(eq.dual_residual_norm(v.x), scaled_norm({}, v.x));
  // A direct-x index beyond n stops the call.
  const std::vector<SupportedXConeT> bad = {cones::NonnegativeXConeT{{5}}};
  EXPECT_THROW(eq.unscale_variables(v, bad, 1.0), Panic);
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

TEST(Equilibrate, RowsSizeOfAProblemWithoutPIsKeptForALastSolve) {
  // b of size 1e10 beside a row restated ×1e-10 with its b: the rows ask for x of size 1e10 (b_i
  // over the row's largest entry). Without P the problem is equilibrated in the units it came in,
  // the rows' size kept for a last solve, which brings b̂ to unit size; a QP weighs it by its own
  // rules (here against the cost's size, as the other candidate of a second solve).
  const CscMatrix A = csc(3, 2, {1.0, 2.0, 1e-10, 1.0, -1.0, 0.0});
  const std::vector<double> b = {1e10, 3e10, 1.5};
  SolverSettings s;
  Built lp = build(CscMatrix::spalloc(2, 2, 0), {1.0, -1.0}, A, b, {cones::NonnegativeConeT{3}}, {}, s);
  equilibrate(lp.data, lp.cones, s);
  EquilibrationData& eq = lp.data.equilibration;
  EXPECT_GT(eq.rows_sigma, 1e6);
  EXPECT_GT(eq.unscaled_b_norm_inf(lp.data.b), 1e9);
  const double before = *std::max_element(lp.data.b.begin(), lp.data.b.end());
  ASSERT_TRUE(equilibrate_at_rows_size(lp.data));
  const double after = *std::max_element(lp.data.b.begin(), lp.data.b.end());
  EXPECT_GT(before, 1e6);
  EXPECT_LT(after, 1e4);
  // The caller's data are unchanged: the scaling maps the working b back to b.
  for (std::size_t i = 0; i < b.size(); ++i) expect_close(lp.data.b[i] * eq.Einv[i], b[i], "b");
  EXPECT_EQ(eq.rows_sigma, 1.0);
  EXPECT_FALSE(equilibrate_at_rows_size(lp.data));

  Built qp = build(csc(2, 2, {1.0, 0.0, 0.0, 1.0}), {1.0, -1.0}, A, b, {cones::NonnegativeConeT{3}}, {}, s);
  equilibrate(qp.data, qp.cones, s);
  EXPECT_EQ(qp.data.equilibration.rows_sigma, 1.0);  // a QP's own rules weigh the rows' size
  EXPECT_TRUE(qp.data.equilibration.other_pending);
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
  // Rows 1..3 form one cone whose scaling block needs a common row scale: a second-order cone of
  // dimension 3 or a PSD cone of order 2 (kinds without kernels yet are left out).
  const CscMatrix A = csc(4, 2, {1, 100, 0.01, 5, 2, 3, 7, 0.5});
  for (const cones::SupportedConeT& spec : {cones::SupportedConeT{cones::SecondOrderConeT{3}},
                                            cones::SupportedConeT{cones::PSDTriangleConeT{2}}}) {
    if (!cones::is_kind_built(cones::kind(spec))) continue;
    Built t = build(CscMatrix::spalloc(2, 2, 0), {1, 1}, A, {1, 1, 1, 1}, {cones::NonnegativeConeT{1}, spec});
    equilibrate(t.data, t.cones, SolverSettings{});
    const auto& E = t.data.equilibration.E;
    EXPECT_DOUBLE_EQ(E[1], E[2]);
    EXPECT_DOUBLE_EQ(E[2], E[3]);
    expect_consistent_scaling(t.data, CscMatrix::spalloc(2, 2, 0), {1, 1}, A, {1, 1, 1, 1});
  }
}

}  // namespace
}  // namespace quorix::solver

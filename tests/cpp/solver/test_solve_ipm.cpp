// The interior-point solver end to end: known optima of small LPs and QPs (hand-built, and a few
// Maros–Meszaros problems whose optima were computed independently), infeasibility certificates,
// limits, presolve, value updates, repeated and yolo solves, and the records of a fresh solver.
// Every solution is also checked against the caller's problem directly (residuals, cone membership,
// complementarity), which shares no code with the solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/panic.hpp"
#include "solver/default_solver.hpp"
#include "solver/detail/ipm.hpp"
#include "solver/detail/status_checks.hpp"
#include "solver/kkt_solver.hpp"
#include "support/alloc_counter.hpp"
#include "support/qp_fixtures.hpp"
#include "support/param_name.hpp"

namespace quorix::solver {
namespace {

using cones::NonnegativeConeT;
using cones::SupportedConeT;
using cones::ZeroConeT;
using linalg::CscMatrix;
using quorix::testing::dense_to_csc;
using quorix::testing::dense_to_csc_upper;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBig = 1e20;

std::uint32_t code(SolverStatus s) { return static_cast<std::uint32_t>(s); }

struct Problem {
  std::string name;
  CscMatrix P;  // full symmetric or upper triangle
  std::vector<double> q;
  CscMatrix A;
  std::vector<double> b;
  std::vector<SupportedConeT> cones;
};

SolverSettings quiet_settings(const std::string& backend = "qdldl") {
  SolverSettings s = default_solver_settings();
  s.verbose = false;
  s.direct_solve_method = backend;
  return s;
}

DefaultSolver build(const Problem& p, const SolverSettings& settings) {
  auto made = new_default_solver(p.P, p.q, p.A, p.b, p.cones, {}, settings);
  if (!made) throw std::runtime_error("problem " + p.name + " did not build: " + to_string(made.error()));
  return std::move(made).value();
}

DefaultSolver solved(const Problem& p, const SolverSettings& settings) {
  DefaultSolver s = build(p, settings);
  solve_ipm(s);
  return s;
}

// ---- Oracles on the caller's data ----

// Dense symmetric matrix from P given full or as its upper triangle.
std::vector<std::vector<double>> dense_symmetric(const CscMatrix& P) {
  std::vector<std::vector<double>> d(P.m, std::vector<double>(P.n, 0.0));
  bool has_lower = false;
  for (std::uint64_t j = 0; j < P.n; ++j)
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      d[P.rowval[k]][j] += P.nzval[k];
      has_lower = has_lower || P.rowval[k] > j;
    }
  if (!has_lower)
    for (std::uint64_t i = 0; i < P.n; ++i)
      for (std::uint64_t j = i + 1; j < P.n; ++j) d[j][i] = d[i][j];
  return d;
}

std::vector<double> mul(const std::vector<std::vector<double>>& M, const std::vector<double>& x) {
  std::vector<double> y(M.size(), 0.0);
  for (std::size_t i = 0; i < M.size(); ++i)
    for (std::size_t j = 0; j < x.size(); ++j) y[i] += M[i][j] * x[j];
  return y;
}

std::vector<std::vector<double>> dense(const CscMatrix& A) {
  std::vector<std::vector<double>> d(A.m, std::vector<double>(A.n, 0.0));
  for (std::uint64_t j = 0; j < A.n; ++j)
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) d[A.rowval[k]][j] += A.nzval[k];
  return d;
}

std::vector<std::vector<double>> transpose(const std::vector<std::vector<double>>& M, std::size_t n) {
  std::vector<std::vector<double>> t(n, std::vector<double>(M.size(), 0.0));
  for (std::size_t i = 0; i < M.size(); ++i)
    for (std::size_t j = 0; j < n; ++j) t[j][i] = M[i][j];
  return t;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double norm_inf(const std::vector<double>& v) {
  double m = 0.0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

// Which cone kind owns each row (only Zero and Nonnegative appear in these problems).
std::vector<bool> zero_rows(const std::vector<SupportedConeT>& specs) {
  std::vector<bool> z;
  for (const auto& c : specs) z.insert(z.end(), cones::numel(c), cones::kind(c) == cones::ConeKind::Zero);
  return z;
}

double objective(const Problem& p, const std::vector<double>& x) {
  return 0.5 * dot(x, mul(dense_symmetric(p.P), x)) + dot(p.q, x);
}

// The KKT conditions of the caller's problem at the returned (x, s, z), rows with an infinite
// bound excepted: Ax + s = b, Px + q + Aᵀz = 0, s in the cones, z in their duals, sᵀz = 0.
void expect_optimal(const Problem& p, const DefaultSolution& sol, double tol) {
  const auto A = dense(p.A);
  const auto Ax = mul(A, sol.x);
  const auto zr = zero_rows(p.cones);
  ASSERT_EQ(sol.s.size(), p.b.size());
  std::vector<double> rp, zf(sol.z.size(), 0.0);
  double sz = 0.0;
  for (std::size_t i = 0; i < p.b.size(); ++i) {
    if (p.b[i] >= kBig) {
      EXPECT_EQ(sol.s[i], kBig) << "row removed by presolve, " << p.name;
      EXPECT_EQ(sol.z[i], 0.0) << "row removed by presolve, " << p.name;
      continue;
    }
    rp.push_back(Ax[i] + sol.s[i] - p.b[i]);
    zf[i] = sol.z[i];
    if (zr[i]) {
      EXPECT_EQ(sol.s[i], 0.0) << p.name << " row " << i;
    } else {
      EXPECT_GE(sol.s[i], -tol) << p.name << " row " << i;
      EXPECT_GE(sol.z[i], -tol) << p.name << " row " << i;
      sz += sol.s[i] * sol.z[i];
    }
  }
  auto rd = mul(dense_symmetric(p.P), sol.x);
  const auto Atz = mul(transpose(A, sol.x.size()), zf);
  for (std::size_t j = 0; j < rd.size(); ++j) rd[j] += p.q[j] + Atz[j];
  const double scale = 1.0 + std::max(norm_inf(sol.x), norm_inf(zf));
  EXPECT_LE(norm_inf(rp) / scale, tol) << p.name << " primal residual";
  EXPECT_LE(norm_inf(rd) / scale, tol) << p.name << " dual residual";
  EXPECT_LE(std::fabs(sz) / scale, tol) << p.name << " complementarity";
  EXPECT_NEAR(sol.obj_val, objective(p, sol.x), tol * (1.0 + std::fabs(sol.obj_val))) << p.name;
  EXPECT_NEAR(sol.obj_val, sol.obj_val_dual, tol * (1.0 + std::fabs(sol.obj_val))) << p.name;
  EXPECT_LT(sol.r_prim, 1e-8);
  EXPECT_LT(sol.r_dual, 1e-8);
}

// ---- Problems ----

// max x0 + x1 s.t. x0 + 2x1 ≤ 4, 3x0 + x1 ≤ 6, x ≥ 0: vertex (1.6, 1.2), objective −2.8.
Problem lp_vertex() {
  return {"lp_vertex",
          dense_to_csc_upper({{0, 0}, {0, 0}}),
          {-1.0, -1.0},
          dense_to_csc({{1, 2}, {3, 1}, {-1, 0}, {0, -1}}),
          {4.0, 6.0, 0.0, 0.0},
          {NonnegativeConeT{4}}};
}

// min ½‖x‖² − 2x0 − 2x1 s.t. x0 + x1 ≤ 1: projection gives (0.5, 0.5), objective −1.75.
Problem qp_projection() {
  return {"qp_projection", dense_to_csc_upper({{1, 0}, {0, 1}}), {-2.0, -2.0}, dense_to_csc({{1, 1}}), {1.0},
          {NonnegativeConeT{1}}};
}

// min ½xᵀdiag(1,2,3)x + 1ᵀx s.t. 1ᵀx = 1 (zero cone only): x = (6, 3, 2)/11, objective 14/11.
Problem qp_equality() {
  return {"qp_equality",
          dense_to_csc_upper({{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}),
          {1.0, 1.0, 1.0},
          dense_to_csc({{1, 1, 1}}),
          {1.0},
          {ZeroConeT{1}}};
}

Problem from_fixture(const std::string& name) {
  auto c = quorix::testing::to_conic(quorix::testing::load_maros_meszaros(name));
  return {name, std::move(c.P), std::move(c.q), std::move(c.A), std::move(c.b), std::move(c.cones)};
}

// ---- Known optima ----

struct KnownOptimum {
  std::string name;
  double objective;  // without the constant term r of the Maros–Meszaros files
  // Equality-only problems: the starting point (the solution of the KKT system with identity
  // scaling) is already the optimum, so the solve ends at iteration 0.
  bool solved_at_start = false;
};

Problem problem_named(const std::string& name) {
  if (name == "lp_vertex") return lp_vertex();
  if (name == "qp_projection") return qp_projection();
  if (name == "qp_equality") return qp_equality();
  return from_fixture(name);
}

class KnownOptimumTest : public ::testing::TestWithParam<std::tuple<KnownOptimum, std::string>> {};

TEST_P(KnownOptimumTest, SolvesToTheKnownObjectiveWithSmallResiduals) {
  const auto& [known, backend] = GetParam();
  const Problem p = problem_named(known.name);
  DefaultSolver s = solved(p, quiet_settings(backend));
  ASSERT_EQ(s.solution.status, code(SolverStatus::Solved)) << solver_status_name(s.solution.status);
  EXPECT_NEAR(s.solution.obj_val, known.objective, 1e-6 * (1.0 + std::fabs(known.objective)));
  expect_optimal(p, s.solution, 1e-6);
  // Interior-point iteration counts on problems of this size are in the tens, not hundreds.
  if (known.solved_at_start) {
    EXPECT_EQ(s.solution.iterations, 0u);
  } else {
    EXPECT_GE(s.solution.iterations, 3u);
    EXPECT_LE(s.solution.iterations, 30u);
  }
  EXPECT_EQ(s.info.iterations, s.solution.iterations);
  EXPECT_EQ(s.info.status, s.solution.status);
  EXPECT_GT(s.solution.solve_time, 0.0);
  EXPECT_GT(s.solution.construction_time, 0.0);
}

// Reference objectives of the Maros–Meszaros problems (without r), printed by
// tests/data/maros_meszaros/make_fixtures.py: HS21, HS35, HS76 from cvxopt's QP solver (agreeing
// with SciPy's trust-constr to its accuracy); HS51 and GENHS28, whose inequality bounds are all
// infinite, from a dense solve of their equality-constrained KKT system; QAFIRO from SciPy's
// trust-constr (cvxopt stopped short of its tolerances there). HS35 is −80/9 and HS76 −103/22.
INSTANTIATE_TEST_SUITE_P(
    Problems, KnownOptimumTest,
    ::testing::Combine(::testing::Values(KnownOptimum{"lp_vertex", -2.8}, KnownOptimum{"qp_projection", -1.75},
                                         KnownOptimum{"qp_equality", 14.0 / 11.0, true}, KnownOptimum{"HS21", 0.04},
                                         KnownOptimum{"HS35", -80.0 / 9.0}, KnownOptimum{"HS51", -6.0, true},
                                         KnownOptimum{"HS76", -103.0 / 22.0},
                                         KnownOptimum{"GENHS28", 0.9271736937663909, true},
                                         KnownOptimum{"QAFIRO", -1.5907817935378723}),
                       ::testing::Values(std::string("qdldl"), std::string("sldl"))),
    [](const auto& param_info) {
      return std::get<0>(param_info.param).name + "_" + std::get<1>(param_info.param);
    });

// ---- Both backends walk the same path ----

class BackendAgreementTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BackendAgreementTest, QdldlAndSldlGiveTheSameIteratesToRounding) {
  const Problem p = problem_named(GetParam());
  DefaultSolver a = solved(p, quiet_settings("qdldl"));
  DefaultSolver b = solved(p, quiet_settings("sldl"));
  ASSERT_EQ(a.solution.status, code(SolverStatus::Solved));
  ASSERT_EQ(b.solution.status, code(SolverStatus::Solved));
  EXPECT_EQ(a.info.linsolver.name, "qdldl");
  EXPECT_EQ(b.info.linsolver.name, "sldl");
  EXPECT_EQ(a.solution.iterations, b.solution.iterations);
  EXPECT_NEAR(a.info.mu, b.info.mu, 1e-9 * (1.0 + a.info.mu));
  for (std::size_t i = 0; i < a.solution.x.size(); ++i)
    EXPECT_NEAR(a.solution.x[i], b.solution.x[i], 1e-7 * (1.0 + std::fabs(a.solution.x[i])));
  for (std::size_t i = 0; i < a.solution.z.size(); ++i)
    EXPECT_NEAR(a.solution.z[i], b.solution.z[i], 1e-7 * (1.0 + std::fabs(a.solution.z[i])));
}

INSTANTIATE_TEST_SUITE_P(Problems, BackendAgreementTest, ::testing::Values("HS21", "HS35", "HS76", "QAFIRO"),
                         quorix::testing::PrintedName{});

// ---- Infeasibility ----

TEST(SolveIpm, PrimalInfeasibleLpGivesAFarkasCertificate) {
  // x ≥ 1 and x ≤ 0.
  const Problem p{"primal_infeasible", dense_to_csc_upper({{0}}), {1.0}, dense_to_csc({{-1}, {1}}),
                  {-1.0, 0.0}, {NonnegativeConeT{2}}};
  DefaultSolver s = solved(p, quiet_settings());
  ASSERT_EQ(s.solution.status, code(SolverStatus::PrimalInfeasible));
  EXPECT_TRUE(std::isnan(s.solution.obj_val));
  EXPECT_TRUE(std::isnan(s.solution.obj_val_dual));
  // z ≥ 0 with Aᵀz = 0 and bᵀz < 0 proves that no x exists; the record is normalised by κ.
  const auto& z = s.solution.z;
  EXPECT_GE(z[0], 0.0);
  EXPECT_GE(z[1], 0.0);
  EXPECT_NEAR(-z[0] + z[1], 0.0, 1e-8 * (z[0] + z[1]));
  EXPECT_LT(-z[0], 0.0);
  EXPECT_DOUBLE_EQ(s.variables.kappa, 1.0);
}

TEST(SolveIpm, DualInfeasibleLpGivesAnUnboundedDirection) {
  // min −x0 s.t. x ≥ 0 (x1 ≥ 0 as well): unbounded along x0.
  const Problem p{"dual_infeasible", dense_to_csc_upper({{0, 0}, {0, 0}}), {-1.0, 0.0},
                  dense_to_csc({{-1, 0}, {0, -1}}), {0.0, 0.0}, {NonnegativeConeT{2}}};
  DefaultSolver s = solved(p, quiet_settings());
  ASSERT_EQ(s.solution.status, code(SolverStatus::DualInfeasible));
  EXPECT_TRUE(std::isnan(s.solution.obj_val));
  // qᵀx < 0 with −Ax ∈ K (x ≥ 0) and Px = 0.
  const auto& x = s.solution.x;
  EXPECT_LT(-x[0], 0.0);
  EXPECT_GE(x[0], 0.0);
  EXPECT_GE(x[1], -1e-8 * x[0]);
}

// ---- Limits ----

TEST(SolveIpm, IterationLimitStopsAfterExactlyThatManySteps) {
  SolverSettings settings = quiet_settings();
  settings.max_iter = 2;
  DefaultSolver s = solved(from_fixture("HS35"), settings);
  EXPECT_EQ(s.solution.status, code(SolverStatus::MaxIterations));
  EXPECT_EQ(s.solution.iterations, 2u);
  EXPECT_TRUE(std::isfinite(s.solution.obj_val));
}

TEST(SolveIpm, ZeroIterationLimitTakesNoStep) {
  SolverSettings settings = quiet_settings();
  settings.max_iter = 0;
  DefaultSolver s = solved(qp_projection(), settings);
  EXPECT_EQ(s.solution.status, code(SolverStatus::MaxIterations));
  EXPECT_EQ(s.solution.iterations, 0u);
  const auto* solve = s.timers->root_timer("solve");
  ASSERT_NE(solve, nullptr);
  const auto* loop = solve->child("IP iteration");
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->child("kkt solve"), nullptr);  // no step was attempted
}

TEST(SolveIpm, ZeroTimeLimitStopsAtTheFirstIteration) {
  // The time test reads the solve time up to the previous log line, so the limit bites at
  // iteration 1 (iteration 0 still reads zero).
  SolverSettings settings = quiet_settings();
  settings.time_limit = 0.0;
  DefaultSolver s = solved(from_fixture("HS76"), settings);
  EXPECT_EQ(s.solution.status, code(SolverStatus::MaxTime));
  EXPECT_EQ(s.solution.iterations, 1u);
}

TEST(SolveIpm, IterationLimitAfterMeetingReducedTolerancesEndsAlmostSolvedWithTheBestIterate) {
  // One iteration short of full convergence the iterate already meets the reduced tolerances, so
  // the iteration limit upgrades to AlmostSolved with the best iterate recorded on the way.
  DefaultSolver full = solved(from_fixture("QAFIRO"), quiet_settings());
  ASSERT_EQ(full.solution.status, code(SolverStatus::Solved));
  SolverSettings settings = quiet_settings();
  settings.max_iter = full.solution.iterations - 1;
  DefaultSolver s = solved(from_fixture("QAFIRO"), settings);
  EXPECT_EQ(s.solution.status, code(SolverStatus::AlmostSolved));
  ASSERT_TRUE(s.info.best_recorded);
  EXPECT_EQ(s.solution.iterations, s.info.best_iteration);
  EXPECT_LE(s.info.best_iteration, settings.max_iter);
  EXPECT_EQ(s.info.res_primal, s.info.best.res_primal);
  EXPECT_EQ(s.solution.obj_val, s.info.best.cost_primal);
  EXPECT_NEAR(s.solution.obj_val, -1.5907817935378723, 1e-4);
}

TEST(SolveIpm, LostProgressRestoresThePreviousIterateWithAllItsMeasures) {
  // With every tolerance at 0 the solve can only end when rounding noise makes the residuals jump;
  // the progress test then returns to the previous iterate. Every measure that the status and the
  // later tests read must describe that restored iterate, κ/τ included.
  SolverSettings settings = quiet_settings();
  settings.tol_feas = settings.tol_gap_abs = settings.tol_gap_rel = 0.0;
  settings.reduced_tol_feas = settings.reduced_tol_gap_abs = settings.reduced_tol_gap_rel = 0.0;
  const Problem p = from_fixture("HS21");
  DefaultSolver s = solved(p, settings);
  ASSERT_EQ(s.solution.status, code(SolverStatus::InsufficientProgress));
  // The post-processed iterate is divided by τ, which keeps κ/τ.
  EXPECT_DOUBLE_EQ(s.info.ktratio, s.variables.kappa / s.variables.tau);
  EXPECT_EQ(s.info.res_primal, s.info.prev.res_primal);
  EXPECT_EQ(s.info.res_dual, s.info.prev.res_dual);
  EXPECT_EQ(s.info.cost_primal, s.info.prev.cost_primal);
  EXPECT_NEAR(s.solution.obj_val, objective(p, s.solution.x), 1e-9);
  EXPECT_NEAR(s.solution.obj_val, 0.04, 1e-8);
}

// ---- Presolve ----

TEST(SolveIpm, PresolveRemovesRowsWithInfiniteBoundsAndRestoresThemInTheSolution) {
  // qp_projection plus two rows that bound nothing: x0 ≤ 1e20 and x1 ≤ +inf.
  Problem p = qp_projection();
  p.A = dense_to_csc({{1, 1}, {1, 0}, {0, 1}});
  p.b = {1.0, kBig, std::numeric_limits<double>::infinity()};
  p.cones = {NonnegativeConeT{3}};
  DefaultSolver s = solved(p, quiet_settings());
  ASSERT_EQ(s.solution.status, code(SolverStatus::Solved));
  ASSERT_TRUE(s.data.presolve.has_value());
  EXPECT_EQ(s.data.m, 1u);
  EXPECT_EQ(s.variables.s.size(), 1u);
  EXPECT_EQ(s.residuals.rz.size(), 1u);
  ASSERT_EQ(s.solution.s.size(), 3u);
  EXPECT_EQ(s.solution.s[1], kBig);
  EXPECT_EQ(s.solution.s[2], kBig);
  EXPECT_EQ(s.solution.z[1], 0.0);
  EXPECT_EQ(s.solution.z[2], 0.0);
  EXPECT_NEAR(s.solution.obj_val, -1.75, 1e-7);
  EXPECT_NEAR(s.solution.x[0], 0.5, 1e-7);
  EXPECT_NEAR(s.solution.z[0], 1.5, 1e-7);
}

TEST(SolveIpm, EqualityOnlyAfterPresolveMatchesTheKktSolution) {
  // Every inequality row of HS51 has infinite bounds, so only the zero cone remains.
  const Problem p = from_fixture("HS51");
  DefaultSolver s = solved(p, quiet_settings());
  ASSERT_EQ(s.solution.status, code(SolverStatus::Solved));
  ASSERT_EQ(s.cones.size(), 1u);
  EXPECT_EQ(s.cones.kind_count(cones::ConeKind::Zero), 1u);
  EXPECT_NEAR(s.solution.obj_val, -6.0, 1e-7);
}

// ---- Value updates ----

// lp_vertex with other values in the same pattern: max 2x0 + x1 s.t. 2x0 + 2x1 ≤ 6, 3x0 + x1 ≤ 5.
Problem lp_vertex_other_values() {
  Problem p = lp_vertex();
  p.name = "lp_vertex_other";
  p.q = {-2.0, -1.0};
  p.A = dense_to_csc({{2, 2}, {3, 1}, {-1, 0}, {0, -1}});
  p.b = {6.0, 5.0, 0.0, 0.0};
  return p;
}

TEST(SolveIpm, ValueUpdateThenSolveEqualsAFreshSolver) {
  DefaultSolver s = solved(lp_vertex(), quiet_settings());
  ASSERT_EQ(s.solution.status, code(SolverStatus::Solved));
  const Problem other = lp_vertex_other_values();
  update_problem_values(s, {}, other.q, other.A.nzval, other.b);
  solve_ipm(s);
  DefaultSolver fresh = solved(other, quiet_settings());
  ASSERT_EQ(s.solution.status, code(SolverStatus::Solved));
  // Vertex of 2x0 + 2x1 = 6, 3x0 + x1 = 5: (1, 2), objective −4.
  EXPECT_NEAR(s.solution.obj_val, -4.0, 1e-7);
  expect_optimal(other, s.solution, 1e-6);
  EXPECT_EQ(s.solution.iterations, fresh.solution.iterations);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(s.solution.x[i], fresh.solution.x[i], 1e-10);
}

TEST(SolveIpm, SharedSolverSlotSolvesAfterItsValuesArrive) {
  const Problem p = qp_projection();
  auto made = new_default_solver_shared(2, 1, p.P, p.A, p.cones, {}, quiet_settings(), std::nullopt);
  ASSERT_TRUE(made.has_value());
  DefaultSolver s = std::move(made).value();
  EXPECT_FALSE(s.settings.presolve_enable);
  EXPECT_FALSE(s.settings.chordal_decomposition_enable);
  EXPECT_EQ(s.timers->root_timer("setup")->child("equilibration"), nullptr);
  EXPECT_NE(s.timers->root_timer("setup")->child("kktinit"), nullptr);
  update_problem_values(s, p.P.nzval, p.q, p.A.nzval, p.b);
  solve_ipm(s);
  ASSERT_EQ(s.solution.status, code(SolverStatus::Solved));
  EXPECT_NEAR(s.solution.obj_val, -1.75, 1e-7);

  // A second slot with the first one's KKT ordering.
  const auto perm = s.kktsystem.kkt_solver->permutation();
  auto second = new_default_solver_shared(2, 1, p.P, p.A, p.cones, {}, quiet_settings(), perm);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second.value().kktsystem.kkt_solver->permutation(), perm);
}

// ---- Repeated, yolo and numerically broken solves ----

TEST(SolveIpm, SolvingTheSameObjectAgainRepeatsTheFirstSolveExactly) {
  DefaultSolver s = build(from_fixture("HS76"), quiet_settings());
  solve_ipm(s);
  const DefaultSolution first = s.solution;
  const DefaultInfo first_info = s.info;
  solve_ipm(s);
  EXPECT_EQ(s.solution.status, first.status);
  EXPECT_EQ(s.solution.iterations, first.iterations);
  EXPECT_EQ(s.solution.x, first.x);
  EXPECT_EQ(s.solution.z, first.z);
  EXPECT_EQ(s.solution.s, first.s);
  EXPECT_EQ(s.solution.obj_val, first.obj_val);
  EXPECT_EQ(s.info.mu, first_info.mu);
}

TEST(SolveIpm, YoloTakesExactlyTheGivenStepsAndReportsTheFinalIterate) {
  const Problem p = from_fixture("HS35");
  for (std::uint32_t k : {0u, 3u}) {
    SolverSettings settings = quiet_settings();
    settings.yolo = true;
    settings.yolo_num_iters = k;
    DefaultSolver s = solved(p, settings);
    EXPECT_EQ(s.solution.status, code(SolverStatus::MaxIterations)) << k;
    EXPECT_EQ(s.solution.iterations, k);
    // The reported objective and residuals belong to the returned iterate, not to a fresh record.
    ASSERT_TRUE(std::isfinite(s.solution.obj_val)) << k;
    EXPECT_NEAR(s.solution.obj_val, objective(p, s.solution.x), 1e-9 * (1.0 + std::fabs(s.solution.obj_val)));
    EXPECT_TRUE(std::isfinite(s.solution.r_prim));
    EXPECT_TRUE(std::isfinite(s.solution.r_dual));
    EXPECT_GT(s.solution.r_prim, 0.0);
  }
}

TEST(SolveIpm, YoloEndsOnTheSolutionWhenGivenEnoughSteps) {
  SolverSettings settings = quiet_settings();
  settings.yolo = true;
  settings.yolo_num_iters = 40;
  DefaultSolver s = solved(qp_projection(), settings);
  EXPECT_EQ(s.solution.status, code(SolverStatus::MaxIterations));
  EXPECT_NEAR(s.solution.obj_val, -1.75, 1e-6);
  EXPECT_FALSE(has_nan(s.variables));
}

TEST(SolveIpm, NanInTheDataEndsInNumericalError) {
  for (int which = 0; which < 2; ++which) {
    Problem p = qp_projection();
    (which == 0 ? p.q[0] : p.b[0]) = kNaN;
    DefaultSolver s = solved(p, quiet_settings());
    EXPECT_EQ(s.solution.status, code(SolverStatus::NumericalError)) << (which == 0 ? "NaN in q" : "NaN in b");
  }
}

// min ½‖x‖² + qᵀx with (1, x₀..x₄) in a sparse second-order cone (expansion columns), x[4, 1, 3,
// 0, 2] in a direct-x one and x₅, x₁ ≥ 0 directly (sharing x₁ with it).
DefaultSolver soc_and_direct_x_solver() {
  const std::size_t n = 6;
  std::vector<std::vector<double>> I(n, std::vector<double>(n, 0.0)), A(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) I[i][i] = 1.0;
  for (std::size_t i = 0; i + 1 < n; ++i) A[i + 1][i] = -1.0;
  const std::vector<double> q = {1.0, -2.0, 0.5, 0.3, -0.7, 1.5}, b = {1.0, 0, 0, 0, 0, 0};
  const std::vector<cones::SupportedConeT> soc = {cones::SecondOrderConeT{6}};
  const std::vector<cones::SupportedXConeT> xcones = {cones::SecondOrderXConeT{{4, 1, 3, 0, 2}},
                                                      cones::NonnegativeXConeT{{5, 1}}};
  auto made = new_default_solver(dense_to_csc_upper(I), q, dense_to_csc(A), b, soc, xcones, quiet_settings());
  if (!made) throw std::runtime_error("soc_and_direct_x_solver did not build: " + to_string(made.error()));
  return std::move(made).value();
}

TEST(SolveIpm, IterationsDoNotAllocate) {
  // Two solves of one solver differing only in their number of iterations allocate the same.
  std::vector<DefaultSolver> solvers;
  solvers.push_back(build(from_fixture("HS76"), quiet_settings()));
  solvers.push_back(soc_and_direct_x_solver());
  for (DefaultSolver& s : solvers) {
    solve_ipm(s);  // first use creates the timers
    EXPECT_EQ(s.solution.status, code(SolverStatus::Solved));
    auto allocations_for = [&](std::uint32_t iterations) {
      s.settings.max_iter = iterations;
      const auto before = quorix::testing::allocation_count();
      solve_ipm(s);
      return quorix::testing::allocation_count() - before;
    };
    const auto few = allocations_for(2);
    const auto more = allocations_for(6);
    EXPECT_EQ(few, more);
  }
}

TEST(SolveIpm, TimerTreeCoversConstructionSolveAndPostProcessing) {
  DefaultSolver s = build(qp_projection(), quiet_settings());
  const auto* setup = s.timers->root_timer("setup");
  ASSERT_NE(setup, nullptr);
  for (const char* name : {"presolve", "equilibration", "kktinit"}) EXPECT_NE(setup->child(name), nullptr) << name;
  EXPECT_EQ(s.timers->root_timer("solve"), nullptr);
  solve_ipm(s);
  const auto* solve = s.timers->root_timer("solve");
  ASSERT_NE(solve, nullptr);
  EXPECT_NE(solve->child("default start"), nullptr);
  const auto* loop = solve->child("IP iteration");
  ASSERT_NE(loop, nullptr);
  for (const char* name : {"scale cones", "kkt update", "kkt solve"}) EXPECT_NE(loop->child(name), nullptr) << name;
  EXPECT_NE(s.timers->root_timer("post-process"), nullptr);
  EXPECT_EQ(s.timers->running_depth(), 0u);
  EXPECT_DOUBLE_EQ(s.solution.solve_time, s.timers->timer_elapsed_seconds("solve"));
  EXPECT_DOUBLE_EQ(s.solution.construction_time, s.timers->timer_elapsed_seconds("setup"));
}

TEST(SolveIpm, AFailingPrintAbortsTheSolveAndLeavesTheSolverUsable) {
  SolverSettings settings = quiet_settings();
  settings.verbose = true;
  DefaultSolver s = build(qp_projection(), settings);
  auto sink = std::make_shared<StringSink>();
  s.output.set_sink(sink);
  sink->fail_after(3, StringSink::FailMode::Throw);
  EXPECT_THROW(solve_ipm(s), Panic);
  EXPECT_EQ(s.timers->running_depth(), 0u);
  EXPECT_FALSE(s.timers->paused());
  sink->stop_failing();
  solve_ipm(s);
  EXPECT_EQ(s.solution.status, code(SolverStatus::Solved));
  EXPECT_NEAR(s.solution.obj_val, -1.75, 1e-7);
}

// ---- Construction ----

TEST(NewDefaultSolver, FreshSolverHasEmptyRecords) {
  DefaultSolver s = build(qp_projection(), quiet_settings());
  EXPECT_EQ(s.info.status, code(SolverStatus::Unsolved));
  EXPECT_EQ(s.solution.x, std::vector<double>(2, 0.0));
  EXPECT_EQ(s.solution.z, std::vector<double>(1, 0.0));
  EXPECT_TRUE(s.solution.z_x.empty());
  EXPECT_TRUE(std::isnan(s.solution.obj_val));
  EXPECT_TRUE(std::isnan(s.solution.r_prim));
  EXPECT_EQ(s.residuals.rtau, 1.0);
  EXPECT_TRUE(s.variables.z_x.empty());
  EXPECT_EQ(s.info.prev.cost_dual, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.info.linsolver.name, "qdldl");
  EXPECT_TRUE(s.termination_callback.empty());
}

struct ConstructionError {
  std::string what;
  std::string text;
};

class ConstructionErrorTest : public ::testing::TestWithParam<ConstructionError> {};

TEST_P(ConstructionErrorTest, ReportsTheFirstFailingCheck) {
  Problem p = qp_projection();
  SolverSettings settings = quiet_settings();
  std::vector<cones::SupportedXConeT> xcones;
  const std::string& what = GetParam().what;
  if (what == "nonsquare P") p.P = dense_to_csc({{1, 0}});
  if (what == "bad backend") settings.direct_solve_method = "QDLDL";
  if (what == "smoothed with PSD") {
    p.A = dense_to_csc({{1, 1}, {0, 0}, {0, 0}});
    p.b = {1.0, 0.0, 0.0};
    p.cones = {cones::PSDTriangleConeT{2}};
    settings.diff_method = DiffMethod::Smoothed;
  }
  if (what == "direct-x index") xcones = {cones::NonnegativeXConeT{{0}}, cones::SecondOrderXConeT{{1, 2}}};
  if (what == "direct-x empty index list") {
    p.A = dense_to_csc({{1, 1}, {1, 0}, {0, 1}});
    p.b = {1.0, 0.0, 0.0};
    p.cones = {cones::GenPowerConeT{{0.5, 0.5}, 1}};
  }
  if (what == "direct-x empty index list") xcones.push_back(cones::SecondOrderXConeT{{}});
  auto made = new_default_solver(p.P, p.q, p.A, p.b, p.cones, xcones, settings);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(to_string(made.error()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionErrorTest,
    ::testing::Values(ConstructionError{"nonsquare P", "Bad input data: P must be square"},
                      ConstructionError{"bad backend", "Bad settings: Bad value for field \"direct_solve_method\""},
                      ConstructionError{"smoothed with PSD",
                                        "Bad input data: diff_method='smoothed' requires only zero, nonneg, and SOC "
                                        "cones"},
                      ConstructionError{"direct-x index",
                                        "Bad input data: SecondOrderXConeT at dir_cones[1]: index 2 (position 1) is "
                                        "out of range for 2 variables"},
                      ConstructionError{"direct-x empty index list",
                                        "Bad input data: SecondOrderXConeT at dir_cones[0]: needs at least 1 index, "
                                        "got 0"}),
    [](const auto& param_info) {
      std::string n = param_info.param.what;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// ---- Pieces of the iteration ----

TEST(UpdateResiduals, DirectXDualsFeedTheirConesIndicesInOrder) {
  // Two direct-x cones of 2 and 3 indices: z_x[0..2] go to the first cone's indices, z_x[2..5] to
  // the second's; A and P are empty so that only this term shows.
  ProblemData d;
  d.P = dense_to_csc_upper({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  d.A = CscMatrix::spalloc(0, 4, 0);
  d.q = {0, 0, 0, 0};
  d.dir_cones = {cones::NonnegativeXConeT{{3, 1}}, cones::SecondOrderXConeT{{0, 1, 2}}};
  Variables v = new_variables(4, 0, 5);
  v.z_x = {1.0, 2.0, 10.0, 20.0, 30.0};
  DefaultResiduals r = new_residuals(4, 0);
  update_residuals(r, v, d);
  EXPECT_EQ(r.rx_inf, (std::vector<double>{10.0, 22.0, 30.0, 1.0}));
  EXPECT_EQ(r.rx, r.rx_inf);
  EXPECT_EQ(r.rtau, 1.0);  // x = 0, z empty, κ = 1
}

TEST(UpdateResiduals, MatchesTheDefinitionsOnADenseExample) {
  ProblemData d;
  d.P = dense_to_csc_upper({{2, 1}, {1, 3}});
  d.q = {1.0, -1.0};
  d.A = dense_to_csc({{1, 2}, {0, 1}, {3, 0}});
  d.b = {1.0, 2.0, 3.0};
  Variables v = new_variables(2, 3, 0);
  v.x = {0.5, -1.0};
  v.s = {1.0, 2.0, 0.5};
  v.z = {0.25, 1.0, 2.0};
  v.tau = 2.0;
  v.kappa = 0.5;
  DefaultResiduals r = new_residuals(2, 3);
  r.Px[0] = kNaN;  // left over from an earlier iterate: must not survive
  update_residuals(r, v, d);
  // Px = (0, −2.5); Aᵀz = (6.25, 1.5); Ax = (−1.5, −1, 1.5).
  EXPECT_DOUBLE_EQ(r.Px[0], 0.0);
  EXPECT_DOUBLE_EQ(r.Px[1], -2.5);
  EXPECT_DOUBLE_EQ(r.dot_xPx, 2.5);
  EXPECT_DOUBLE_EQ(r.dot_qx, 1.5);
  EXPECT_DOUBLE_EQ(r.dot_bz, 8.25);
  EXPECT_DOUBLE_EQ(r.dot_sz, 3.25);
  EXPECT_EQ(r.rx_inf, (std::vector<double>{-6.25, -1.5}));
  EXPECT_EQ(r.rz_inf, (std::vector<double>{-0.5, 1.0, 2.0}));
  EXPECT_EQ(r.rx, (std::vector<double>{-2.0 - 0.0 - 6.25, 2.0 + 2.5 - 1.5}));
  EXPECT_EQ(r.rz, (std::vector<double>{-2.5, -3.0, -4.0}));
  EXPECT_DOUBLE_EQ(r.rtau, 2.5 / 2.0 + 1.5 + 8.25 + 0.5);
}

TEST(ComputeStepLength, UnboundedDirectionGivesFullOrFractionalStep) {
  DefaultSolver s = build(qp_projection(), quiet_settings());
  s.variables.s = {1.0};
  s.variables.z = {1.0};
  s.step_lhs.s = {0.5};
  s.step_lhs.z = {2.0};
  s.step_lhs.tau = 0.0;
  s.step_lhs.kappa = 1.0;
  EXPECT_EQ(compute_step_length(s, StepPhase::Affine, cones::ScalingStrategy::PrimalDual), 1.0);
  EXPECT_EQ(compute_step_length(s, StepPhase::Combined, cones::ScalingStrategy::Dual), 0.99);
  EXPECT_EQ(compute_step_length(s, StepPhase::Smoothing, cones::ScalingStrategy::PrimalDual), 0.99);
  // τ + α dτ reaches 0 at α = 0.25; the slack at α = 0.5.
  s.step_lhs.tau = -4.0;
  s.step_lhs.s = {-2.0};
  EXPECT_DOUBLE_EQ(compute_step_length(s, StepPhase::Affine, cones::ScalingStrategy::PrimalDual), 0.25);
  s.step_lhs.tau = 0.0;
  EXPECT_DOUBLE_EQ(compute_step_length(s, StepPhase::Affine, cones::ScalingStrategy::PrimalDual), 0.5);
}

TEST(ComputeMu, AveragesComplementarityOverTheDegreePlusOne) {
  DefaultSolver s = build(lp_vertex(), quiet_settings());
  DefaultResiduals r = new_residuals(2, 4);
  r.dot_sz = 3.0;
  Variables v = new_variables(2, 4, 0);
  v.tau = 2.0;
  v.kappa = 1.0;
  EXPECT_DOUBLE_EQ(compute_mu(v, r, s.cones.degree, s.kktsystem), (3.0 + 2.0) / 5.0);
}

TEST(TerminationCallback, StopsTheSolveWithCallbackTerminated) {
  DefaultSolver s = build(from_fixture("HS21"), quiet_settings());
  std::uint32_t seen = 0;
  s.termination_callback.hook = std::function<bool(const DefaultInfo&)>([&](const DefaultInfo& info) {
    seen = info.iterations;
    return info.iterations == 2;
  });
  solve_ipm(s);
  EXPECT_EQ(s.solution.status, code(SolverStatus::CallbackTerminated));
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(s.solution.iterations, 2u);

  struct Count {
    int calls = 0;
  } count;
  s.termination_callback.hook = TerminationCallback::FunctionHook{
      [](const FfiInfo* info, void* data) {
        ++static_cast<Count*>(data)->calls;
        return info->iterations == 1 && info->linsolver_code == 1;
      },
      &count};
  solve_ipm(s);
  EXPECT_EQ(s.solution.status, code(SolverStatus::CallbackTerminated));
  EXPECT_EQ(count.calls, 2);
}


// ---- Exact comparisons of the termination tests ----

TEST(SolveIpm, ConvergenceNeedsEachMeasureStrictlyBelowItsTolerance) {
  // qp_equality is solved at its starting point (iteration 0, κ/τ = 1 exactly, so the κ/τ test is
  // the non-strict one). Setting a tolerance to exactly the measured value must fail the strict
  // test; the next larger double must pass it. With max_iter = 0 a failed test cannot be rescued
  // by more steps, and the reduced tolerances turn it into AlmostSolved. The residual tolerance
  // bounds the norms and every row and column on its own: the largest of those measures decides.
  // The rows are measured on the working data, to which the returned iterate (τ = 1) is scaled back,
  // as the verdict on a returned point measures them (a column within rounding is met, and the dual
  // norm with it where every column is: here it is the largest measure, 1.2e-16, and decides
  // nothing, with each column at rounding).
  const Problem p = qp_equality();
  DefaultSolver first = solved(p, quiet_settings());
  ASSERT_EQ(first.solution.status, code(SolverStatus::Solved));
  ASSERT_EQ(first.solution.iterations, 0u);
  ASSERT_EQ(first.info.ktratio, 1.0);
  const double gap_abs = first.info.gap_abs;
  const double gap_rel = first.info.gap_rel;
  Variables working = first.variables;
  const EquilibrationData& eq = first.data.equilibration;
  for (std::size_t j = 0; j < working.x.size(); ++j) working.x[j] *= eq.Dinv[j];
  for (std::size_t i = 0; i < working.s.size(); ++i) {
    working.s[i] *= eq.E[i];
    working.z[i] *= eq.c * eq.Einv[i];
  }
  update_residuals(first.residuals, working, first.data);
  const detail::RowMisfit rows =
      detail::solution_row_misfit(first.data, working, first.residuals, /*rounding_met=*/true);
  const bool columns_at_rounding = rows.dual == 0.0 && first.info.res_dual > 0.0;
  ASSERT_TRUE(columns_at_rounding);
  const double feas = std::fmax(first.info.res_primal, std::fmax(rows.primal, rows.dual));
  ASSERT_LT(feas, first.info.res_dual);
  ASSERT_GT(gap_abs, 0.0);
  ASSERT_GT(feas, 0.0);
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    const char* what;
    double tol_gap_abs, tol_gap_rel, tol_feas;
    bool solved;
  };
  const Case cases[] = {
      {"both gaps at their tolerance", gap_abs, gap_rel, 1.0, false},
      {"absolute gap just below", std::nextafter(gap_abs, inf), gap_rel, 1.0, true},
      {"relative gap just below", gap_abs, std::nextafter(gap_rel, inf), 1.0, true},
      {"largest residual at the tolerance", 1.0, 1.0, feas, false},
      {"largest residual just below", 1.0, 1.0, std::nextafter(feas, inf), true},
  };
  for (const Case& c : cases) {
    SolverSettings settings = quiet_settings();
    settings.max_iter = 0;
    settings.tol_gap_abs = c.tol_gap_abs;
    settings.tol_gap_rel = c.tol_gap_rel;
    settings.tol_feas = c.tol_feas;
    DefaultSolver s = solved(p, settings);
    EXPECT_EQ(s.solution.status, code(c.solved ? SolverStatus::Solved : SolverStatus::AlmostSolved)) << c.what;
    EXPECT_EQ(s.solution.iterations, 0u) << c.what;
  }
}

TEST(SolveIpm, TooShortCombinedStepEndsWithoutRestoringTheIterate) {
  // Every combined step is at most max_step_fraction = 0.99 long, so a floor of 0.995 rejects the
  // first one: InsufficientProgress after one attempted step, step length 0, and the iterate is the
  // starting point (the one a zero-iteration solve reports), not a restored earlier one.
  const Problem p = qp_projection();
  SolverSettings start_only = quiet_settings();
  start_only.max_iter = 0;
  const DefaultSolver start = solved(p, start_only);
  ASSERT_EQ(start.solution.status, code(SolverStatus::MaxIterations));

  SolverSettings settings = quiet_settings();
  settings.min_terminate_step_length = 0.995;
  DefaultSolver s = build(p, settings);
  // Whatever prev_vars holds must not come back.
  for (double& e : s.prev_vars.x) e = 123.0;
  solve_ipm(s);
  EXPECT_EQ(s.solution.status, code(SolverStatus::InsufficientProgress));
  EXPECT_EQ(s.solution.iterations, 1u);
  EXPECT_EQ(s.info.step_length, 0.0);
  EXPECT_GT(s.info.mu, 0.0);
  EXPECT_EQ(s.solution.x, start.solution.x);
  EXPECT_EQ(s.solution.s, start.solution.s);
  EXPECT_EQ(s.solution.z, start.solution.z);
}

class FailedFactorisationTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FailedFactorisationTest, EndsInNumericalErrorWithAFiniteIterate) {
  // min x0 s.t. x0 ≥ 1, with x1 in no constraint and without cost: its KKT column is empty, so
  // without any regularisation the factorisation meets a zero pivot at the start and again in the
  // first iteration. That is a status, never an exception, and the iterate handed back is the
  // starting point built without the failed solves.
  const Problem p{"singular_kkt", dense_to_csc_upper({{0, 0}, {0, 0}}), {1.0, 0.0}, dense_to_csc({{-1, 0}}),
                  {-1.0}, {NonnegativeConeT{1}}};
  SolverSettings settings = quiet_settings(GetParam());
  settings.static_regularization_enable = false;
  settings.dynamic_regularization_enable = false;
  settings.dynamic_regularization_delta = 0.0;  // QDLDL regularises whatever the switch says
  settings.equilibrate_enable = false;
  DefaultSolver s = build(p, settings);
  ASSERT_NO_THROW(solve_ipm(s));
  EXPECT_EQ(s.solution.status, code(SolverStatus::NumericalError));
  EXPECT_EQ(s.solution.iterations, 1u);
  EXPECT_EQ(s.info.step_length, 0.0);
  EXPECT_FALSE(has_nan(s.variables));
  // Solving again repeats the same path from the same start.
  const DefaultSolution first = s.solution;
  solve_ipm(s);
  EXPECT_EQ(s.solution.status, first.status);
  EXPECT_EQ(s.solution.x, first.x);
  EXPECT_EQ(s.solution.z, first.z);
}

INSTANTIATE_TEST_SUITE_P(Backends, FailedFactorisationTest, ::testing::Values("qdldl", "sldl"),
                         quorix::testing::PrintedName{});

TEST(NewDefaultSolverShared, WrongDimensionsAreAnErrorBeforeAnythingIsAllocated) {
  const Problem p = qp_projection();
  for (auto [n, m] : {std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{1} << 62, 1},
                      std::pair<std::uint64_t, std::uint64_t>{2, std::uint64_t{1} << 62}}) {
    auto made = new_default_solver_shared(n, m, p.P, p.A, p.cones, {}, quiet_settings(), std::nullopt);
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(std::holds_alternative<BadInputData>(made.error().value)) << to_string(made.error());
  }
}

TEST(UpdateResiduals, RowCountOfAOtherThanTheIterateStops) {
  ProblemData d;
  d.P = dense_to_csc_upper({{1, 0}, {0, 1}});
  d.q = {0.0, 0.0};
  d.A = dense_to_csc({{1, 1}, {1, 0}});
  d.b = {1.0, 1.0, 1.0};
  Variables v = new_variables(2, 3, 0);
  v.z.resize(2);  // matches A, not the three rows of s, b and the residuals
  DefaultResiduals r = new_residuals(2, 3);
  EXPECT_THROW(update_residuals(r, v, d), Panic);
}

// ---- The termination tests on given measures (default tolerances) ----

using InfoEdit = std::function<void(DefaultInfo&, DefaultResiduals&)>;

struct TestCase {
  std::string what;
  InfoEdit edit;
  int expected;  // termination_test: 0 none, 1 converged, 2 primal / 3 dual infeasible; else 0/1 for false/true
};

std::string case_name(const ::testing::TestParamInfo<TestCase>& param_info) {
  std::string n = param_info.param.what;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

double above(double x) { return std::nextafter(x, kInf); }

// Converged measures at κ/τ = 1; each case changes what it tests.
class TerminationTestCase : public ::testing::TestWithParam<TestCase> {};

TEST_P(TerminationTestCase, ComparesExactlyAsSpecified) {
  const SolverSettings t = default_solver_settings();
  DefaultInfo info;
  info.ktratio = 1.0;
  DefaultResiduals r = new_residuals(0, 0);
  GetParam().edit(info, r);
  EXPECT_EQ(detail::termination_test(info, r, detail::full_tolerances(t)), GetParam().expected);
}

const double kInfeasibleKt = above(1000.0 / 1e-6);  // just above 1000 / tol_ktratio

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminationTestCase,
    ::testing::Values(
        TestCase{"converged at kt exactly 1", [](DefaultInfo&, DefaultResiduals&) {}, 1},
        TestCase{"kt just above 1", [](DefaultInfo& i, DefaultResiduals&) { i.ktratio = above(1.0); }, 0},
        TestCase{"kt NaN", [](DefaultInfo& i, DefaultResiduals&) { i.ktratio = kNaN; }, 0},
        TestCase{"both gaps at tolerance",
                 [](DefaultInfo& i, DefaultResiduals&) { i.gap_abs = i.gap_rel = 1e-8; }, 0},
        TestCase{"relative gap below suffices",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.gap_abs = 1e-8;
                   i.gap_rel = 0.9e-8;
                 },
                 1},
        TestCase{"gaps NaN", [](DefaultInfo& i, DefaultResiduals&) { i.gap_abs = i.gap_rel = kNaN; }, 0},
        TestCase{"primal residual at tolerance", [](DefaultInfo& i, DefaultResiduals&) { i.res_primal = 1e-8; }, 0},
        TestCase{"dual residual at tolerance", [](DefaultInfo& i, DefaultResiduals&) { i.res_dual = 1e-8; }, 0},
        TestCase{"dual residual NaN", [](DefaultInfo& i, DefaultResiduals&) { i.res_dual = kNaN; }, 0},
        TestCase{"kt at the infeasibility threshold",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = 1000.0 / 1e-6;
                   r.dot_bz = -1.0;
                 },
                 0},
        TestCase{"primal infeasible just above the threshold",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = kInfeasibleKt;
                   r.dot_bz = -1.0;
                 },
                 2},
        TestCase{"bz exactly minus the absolute tolerance",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = kInfeasibleKt;
                   r.dot_bz = -1e-8;
                 },
                 0},
        TestCase{"primal infeasibility residual at the relative bound",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = kInfeasibleKt;
                   r.dot_bz = -1.0;
                   i.res_primal_inf = 1e-8;
                 },
                 0},
        TestCase{"dual infeasible",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = kInfeasibleKt;
                   r.dot_qx = -1.0;
                 },
                 3},
        TestCase{"dual infeasibility residual at the relative bound",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = kInfeasibleKt;
                   r.dot_qx = -2.0;
                   i.res_dual_inf = 2e-8;
                 },
                 0},
        TestCase{"primal test first",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = kInfeasibleKt;
                   r.dot_bz = r.dot_qx = -1.0;
                 },
                 2},
        TestCase{"NaN bz leaves the dual test",
                 [](DefaultInfo& i, DefaultResiduals& r) {
                   i.ktratio = kInf;
                   r.dot_bz = kNaN;
                   r.dot_qx = -1.0;
                 },
                 3}),
    case_name);

TEST(TerminationTest, ReducedTolerancesAreTheirOwnSet) {
  const SolverSettings t = default_solver_settings();
  DefaultInfo info;
  info.ktratio = 1.0;
  info.gap_abs = info.gap_rel = 1e-5;
  info.res_primal = info.res_dual = 1e-5;
  DefaultResiduals r = new_residuals(0, 0);
  EXPECT_EQ(detail::termination_test(info, r, detail::full_tolerances(t)), 0);
  EXPECT_EQ(detail::termination_test(info, r, detail::reduced_tolerances(t)), 1);
  // 1000 / reduced_tol_ktratio = 1e7 is the reduced infeasibility threshold.
  info.ktratio = 2e7;
  r.dot_bz = -1e-10;  // below −reduced_tol_infeas_abs (−5e-12), above −tol_infeas_abs
  info.res_primal_inf = 0.0;
  EXPECT_EQ(detail::termination_test(info, r, detail::full_tolerances(t)), 0);
  EXPECT_EQ(detail::termination_test(info, r, detail::reduced_tolerances(t)), 2);
}

// Measures after a steady iteration (κ/τ = 0.5, residuals as before, a large gap); each case
// changes what it tests.
class LostProgressCase : public ::testing::TestWithParam<TestCase> {};

TEST_P(LostProgressCase, ComparesExactlyAsSpecified) {
  const SolverSettings t = default_solver_settings();
  DefaultInfo info;
  info.ktratio = 0.5;
  info.res_primal = info.prev.res_primal = 1e-3;
  info.res_dual = info.prev.res_dual = 1e-3;
  info.gap_abs = info.prev.gap_abs = 1.0;
  info.gap_rel = info.prev.gap_rel = 1.0;
  info.cost_primal = info.cost_dual = 10.0;
  DefaultResiduals r = new_residuals(0, 0);
  GetParam().edit(info, r);
  EXPECT_EQ(detail::lost_progress(info, t, 1.0), GetParam().expected == 1);
}

// κ/τ has the units of the objective: beside an objective of 1e-9 a κ/τ of 1e-3 leans towards a
// certificate, along which the residuals may grow; beside an objective of 10 it leans towards an
// answer, and the same growth is lost progress.
TEST(LostProgress, KappaOverTauIsMeasuredInTheObjectivesUnits) {
  const SolverSettings t = default_solver_settings();
  DefaultInfo info;
  info.ktratio = 1e-3;
  info.prev.res_primal = 1e-3;
  info.res_primal = 0.2;  // a 200-fold growth
  info.res_dual = info.prev.res_dual = 1e-3;
  info.gap_abs = info.prev.gap_abs = 1.0;
  info.gap_rel = info.prev.gap_rel = 1.0;
  for (const double cost : {1e-9, 10.0}) {
    info.cost_primal = info.cost_dual = cost;
    EXPECT_EQ(detail::lost_progress(info, t, 1.0), cost > 1.0) << cost;
    // The cost scale takes the caller's objective to the working units of κ/τ.
    EXPECT_EQ(detail::lost_progress(info, t, 1e12), true) << cost;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostProgressCase,
    ::testing::Values(
        TestCase{"steady", [](DefaultInfo&, DefaultResiduals&) {}, 0},
        TestCase{"dual residual doubled", [](DefaultInfo& i, DefaultResiduals&) { i.res_dual = 2e-3; }, 0},
        TestCase{"dual residual exactly 100 times", [](DefaultInfo& i, DefaultResiduals&) { i.res_dual = 0.1; }, 0},
        TestCase{"dual residual beyond 100 times",
                 [](DefaultInfo& i, DefaultResiduals&) { i.res_dual = above(0.1); }, 1},
        TestCase{"primal residual beyond 100 times",
                 [](DefaultInfo& i, DefaultResiduals&) { i.res_primal = above(0.1); }, 1},
        TestCase{"jump with kt exactly 1",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.ktratio = 1.0;
                   i.res_dual = 1.0;
                 },
                 0},
        TestCase{"jump but within 100 tol_feas",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.prev.res_dual = 1e-9;
                   i.res_dual = 1e-6;  // 1000 times, yet only 100·tol_feas
                 },
                 0},
        TestCase{"tiny kt and converged previous gap",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.ktratio = 1e-14;
                   i.res_dual = i.prev.res_primal = i.prev.res_dual = 1e-6;
                   i.res_primal = above(1e-6);
                   i.gap_abs = i.prev.gap_abs = 0.9e-8;
                 },
                 1},
        TestCase{"tiny kt and a previous gap small by chance",
                 [](DefaultInfo& i, DefaultResiduals&) {  // the previous residuals are 1e-3
                   i.ktratio = 1e-14;
                   i.res_primal = above(1e-3);
                   i.gap_abs = i.prev.gap_abs = 0.9e-8;
                 },
                 0},
        TestCase{"kt exactly 100 eps",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.ktratio = 2.220446049250313e-14;
                   i.res_dual = i.prev.res_primal = i.prev.res_dual = 1e-6;
                   i.res_primal = above(1e-6);
                   i.gap_abs = i.prev.gap_abs = 0.9e-8;
                 },
                 0},
        TestCase{"tiny kt without residual growth",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.ktratio = 1e-14;
                   i.res_primal = i.res_dual = i.prev.res_primal = i.prev.res_dual = 1e-6;
                   i.gap_abs = i.prev.gap_abs = 0.9e-8;
                 },
                 0},
        TestCase{"gap jump",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.res_primal = i.res_dual = i.prev.res_primal = i.prev.res_dual = 1e-6;
                   i.prev.gap_abs = 4e-5;
                   i.gap_abs = above(5e-3);
                 },
                 1},
        // Costs that agree by chance (the starting point's coincide) while the residuals are large
        // are no progress that a later gap could lose.
        TestCase{"gap jump after an iterate far from feasible",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.prev.gap_abs = 4e-5;
                   i.gap_abs = 1.0;
                 },
                 0},
        TestCase{"gap jump after a dual residual at reduced_tol_feas",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.res_primal = i.res_dual = i.prev.res_primal = 1e-6;
                   i.prev.res_dual = 1e-4;
                   i.prev.gap_abs = 4e-5;
                   i.gap_abs = 1.0;
                 },
                 0},
        TestCase{"gap exactly 100 reduced_tol_gap_abs",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.res_primal = i.res_dual = i.prev.res_primal = i.prev.res_dual = 1e-6;
                   i.prev.gap_abs = 4e-5;
                   i.gap_abs = 5e-3;
                 },
                 0},
        TestCase{"previous gap at reduced_tol_gap_abs",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.res_primal = i.res_dual = i.prev.res_primal = i.prev.res_dual = 1e-6;
                   i.prev.gap_abs = 5e-5;
                   i.gap_abs = 1.0;
                 },
                 0},
        TestCase{"NaN residuals",
                 [](DefaultInfo& i, DefaultResiduals&) { i.res_dual = i.res_primal = kNaN; }, 0},
        TestCase{"first iteration of a solve",
                 [](DefaultInfo& i, DefaultResiduals&) {  // the previous values start at +inf
                   i.prev.res_dual = i.prev.res_primal = i.prev.gap_abs = i.prev.gap_rel = kInf;
                 },
                 0}),
    case_name);

// Measures that meet the reduced tolerances but not the full gap, with an unchanged gap.
class StallCase : public ::testing::TestWithParam<TestCase> {};

TEST_P(StallCase, ComparesExactlyAsSpecified) {
  const SolverSettings t = default_solver_settings();
  DefaultInfo info;
  info.ktratio = 1e-5;
  info.res_primal = info.res_dual = 1e-6;
  info.gap_abs = info.prev.gap_abs = 1e-5;
  info.gap_rel = info.prev.gap_rel = 1e-5;
  DefaultResiduals r = new_residuals(0, 0);
  GetParam().edit(info, r);
  EXPECT_EQ(detail::stalled(info, t), GetParam().expected == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallCase,
    ::testing::Values(
        TestCase{"stalled", [](DefaultInfo&, DefaultResiduals&) {}, 1},
        TestCase{"kt exactly reduced_tol_ktratio", [](DefaultInfo& i, DefaultResiduals&) { i.ktratio = 1e-4; }, 1},
        TestCase{"kt above reduced_tol_ktratio",
                 [](DefaultInfo& i, DefaultResiduals&) { i.ktratio = above(1e-4); }, 0},
        TestCase{"residual at reduced_tol_feas", [](DefaultInfo& i, DefaultResiduals&) { i.res_dual = 1e-4; }, 0},
        TestCase{"absolute gap meets the full tolerance",
                 [](DefaultInfo& i, DefaultResiduals&) { i.gap_abs = i.prev.gap_abs = 0.5e-8; }, 0},
        TestCase{"both gaps exactly at the full tolerances",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.gap_abs = i.prev.gap_abs = 1e-8;
                   i.gap_rel = i.prev.gap_rel = 1e-8;
                 },
                 1},
        TestCase{"gap still moving", [](DefaultInfo& i, DefaultResiduals&) { i.gap_abs = 1e-5 * (1 + 2e-4); }, 0},
        TestCase{"gap nearly still", [](DefaultInfo& i, DefaultResiduals&) { i.gap_abs = 1e-5 * (1 + 5e-5); }, 1},
        TestCase{"previous gap not small",
                 [](DefaultInfo& i, DefaultResiduals&) {
                   i.gap_abs = i.prev.gap_abs = 1e-3;
                   i.prev.gap_rel = 1e-3;  // gap_rel 1e-5 still meets the reduced tolerance
                 },
                 0},
        TestCase{"previous relative gap small",
                 [](DefaultInfo& i, DefaultResiduals&) { i.gap_abs = i.prev.gap_abs = 1e-3; }, 1},
        TestCase{"NaN gap", [](DefaultInfo& i, DefaultResiduals&) { i.gap_abs = kNaN; }, 0}),
    case_name);

MeasureSnapshot measures_of(double res_primal, double res_dual, double gap_abs, double gap_rel) {
  MeasureSnapshot m;
  m.res_primal = res_primal;
  m.res_dual = res_dual;
  m.gap_abs = gap_abs;
  m.gap_rel = gap_rel;
  return m;
}

TEST(BestIterateScore, IsTheLargestRatioToTheFullTolerances) {
  SolverSettings t = default_solver_settings();
  EXPECT_DOUBLE_EQ(detail::best_iterate_score(measures_of(1e-9, 2e-9, 5e-9, 5e-9), t), 0.5);
  EXPECT_DOUBLE_EQ(detail::best_iterate_score(measures_of(3e-8, 2e-9, 5e-9, 5e-9), t), 3.0);
  EXPECT_DOUBLE_EQ(detail::best_iterate_score(measures_of(kNaN, 2e-9, 0.0, 0.0), t), 0.2);  // NaN is ignored
  // The gap counts by the nearer of its two tests: an absolute gap of 5.7e-8 on an objective of
  // about 163 is 3.5e-10 relative, and beats a primal residual of 1.5e-5.
  EXPECT_DOUBLE_EQ(detail::best_iterate_score(measures_of(3.7e-9, 1e-9, 5.7e-8, 3.5e-10), t), 0.37);
  EXPECT_LT(detail::best_iterate_score(measures_of(3.7e-9, 1e-9, 5.7e-8, 3.5e-10), t),
            detail::best_iterate_score(measures_of(1.5e-5, 1e-9, 1e-9, 6e-12), t));
  // Zero tolerances are floored at 2⁻⁵².
  t.tol_feas = t.tol_gap_abs = t.tol_gap_rel = 0.0;
  EXPECT_DOUBLE_EQ(detail::best_iterate_score(measures_of(0.0, 0.0, 1.0, 2.0), t), 4503599627370496.0);
}

// ---- Measures of an iterate ----

struct NormCase {
  std::string what;
  std::vector<double> w;
  std::vector<double> v;
  double expected;  // NaN: the result must be NaN
};

class ScaledNormTest : public ::testing::TestWithParam<NormCase> {};

TEST_P(ScaledNormTest, IsTheEuclideanNormWithoutOverflowOrUnderflow) {
  const NormCase& c = GetParam();
  const double got = scaled_norm(c.w, c.v);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else if (std::isinf(c.expected)) {
    EXPECT_EQ(got, c.expected);
  } else {
    EXPECT_NEAR(got, c.expected, 4e-16 * c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScaledNormTest,
    ::testing::Values(
        NormCase{"empty", {}, {}, 0.0}, NormCase{"pythagoras", {}, {3.0, -4.0}, 5.0},
        NormCase{"zeros skipped", {}, {0.0, 3.0, 0.0, 4.0, 0.0}, 5.0},
        NormCase{"weighted", {2.0, 0.5}, {1.5, -8.0}, 5.0},
        NormCase{"no overflow", {}, {3e300, 4e300}, 5e300},
        NormCase{"no underflow", {}, {3e-300, -4e-300}, 5e-300},
        NormCase{"one infinity", {}, {1.0, -kInf, 2.0}, kInf},
        NormCase{"two infinities", {}, {kInf, 1.0, -kInf}, kInf},
        NormCase{"NaN", {}, {1.0, kNaN, 2.0}, kNaN}, NormCase{"NaN first", {}, {kNaN, 3.0}, kNaN},
        NormCase{"NaN after infinity", {}, {kInf, kNaN}, kNaN}),
    [](const auto& param_info) {
      std::string n = param_info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The measures are those of the caller's problem: computing them on an equilibrated problem
// (P̂ = cDPD, q̂ = cDq, Â = EAD, b̂ = Eb) at the matching iterate (x̂ = x/D, ŝ = E∘s, ẑ = c·z/E)
// must give what they are on the original data. The one exception is the P·x part of the dual
// infeasibility residual, which keeps the cost scale c.
// P = [1], A = [1; 1], x = 1/2, z = (5, −5): Aᵀz cancels to 0 while its terms are 5 each.
DefaultInfo measures_of_one_column(std::vector<double> q, std::vector<double> b) {
  ProblemData d;
  d.P = dense_to_csc_upper({{1.0}});
  d.A = dense_to_csc({{1.0}, {1.0}});
  d.q = std::move(q);
  d.b = std::move(b);
  d.n = 1;
  d.m = 2;
  d.equilibration.set_identity(1, 2);
  Variables v = new_variables(1, 2, 0);
  v.x = {0.5};
  v.z = {5.0, -5.0};
  v.tau = 1.0;
  v.kappa = 0.0;
  DefaultResiduals r = new_residuals(1, 2);
  update_residuals(r, v, d);
  DefaultInfo info;
  detail::update_info_measures(info, d, v, r);
  return info;
}

TEST(UpdateInfoMeasures, ASideWithoutDataIsMeasuredAgainstTheTermsOfItsProducts) {
  // q = 0: the dual residual Px + Aᵀz = 1/2 against |P|·|x| + |Aᵀ|·|z| = 10.5, not against
  // ‖Px‖ + ‖Aᵀz‖ = 1/2, which the cancelling terms of Aᵀz make small.
  DefaultInfo info = measures_of_one_column({0.0}, {1.0, 1.0});
  EXPECT_DOUBLE_EQ(info.res_dual, 0.5 / 10.5);
  // With data the dual side is measured against them and its products: |−2.5| / (2 + 1/2 + 0).
  info = measures_of_one_column({2.0}, {1.0, 1.0});
  EXPECT_DOUBLE_EQ(info.res_dual, 1.0);
  // b = 0 and s = 0: Ax − b = (1/2, 1/2) against max(1, ‖|A|·|x|‖ + ‖s‖) = 1; b = (1, 1): against
  // ‖b‖∞ + ‖|A|·|x|‖ = 1 + √2/2.
  info = measures_of_one_column({0.0}, {0.0, 0.0});
  EXPECT_DOUBLE_EQ(info.res_primal, std::sqrt(0.5));
  info = measures_of_one_column({0.0}, {1.0, 1.0});
  EXPECT_DOUBLE_EQ(info.res_primal, std::sqrt(0.5) / (1.0 + std::sqrt(0.5)));
}

TEST(UpdateInfoMeasures, DescribeTheCallersProblemWhateverTheEquilibration) {
  const std::vector<std::vector<double>> Pd{{4, 1, 0}, {1, 3, 0.5}, {0, 0.5, 2}};
  const std::vector<std::vector<double>> Ad{{1, 0, 2}, {0, -1, 1}, {3, 1, 0}, {0, 0, 1}};
  const std::vector<double> q{1.0, -2.0, 0.5};
  const std::vector<double> b{1.0, -2.0, 3.0, 0.5};
  const std::vector<double> D{2.0, 0.5, 4.0};
  const std::vector<double> E{0.25, 3.0, 1.0, 0.5};
  const double c = 0.1;
  Variables v = new_variables(3, 4, 0);
  v.x = {0.3, -1.2, 2.0};
  v.s = {0.5, 1.0, 0.2, 2.0};
  v.z = {1.5, 0.1, 0.7, 0.3};
  v.tau = 0.8;
  v.kappa = 0.4;

  auto problem = [&](const std::vector<double>& Dv, const std::vector<double>& Ev, double cv) {
    ProblemData d;
    std::vector<std::vector<double>> Ps = Pd, As = Ad;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) Ps[i][j] *= cv * Dv[i] * Dv[j];
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 3; ++j) As[i][j] *= Ev[i] * Dv[j];
    d.P = dense_to_csc_upper(Ps);
    d.A = dense_to_csc(As);
    for (std::size_t j = 0; j < 3; ++j) d.q.push_back(cv * Dv[j] * q[j]);
    for (std::size_t i = 0; i < 4; ++i) d.b.push_back(Ev[i] * b[i]);
    d.n = 3;
    d.m = 4;
    auto& eq = d.equilibration;
    eq.D = Dv;
    eq.E = Ev;
    for (double e : Dv) eq.Dinv.push_back(1.0 / e);
    for (double e : Ev) eq.Einv.push_back(1.0 / e);
    eq.c = cv;
    return d;  // normq and normb absent: the measures compute them
  };
  auto measure = [](ProblemData& d, const Variables& it) {
    DefaultResiduals r = new_residuals(3, 4);
    update_residuals(r, it, d);
    DefaultInfo info;
    detail::update_info_measures(info, d, it, r);
    return info;
  };

  ProblemData plain = problem({1, 1, 1}, {1, 1, 1, 1}, 1.0);
  const DefaultInfo ref = measure(plain, v);
  ProblemData scaled = problem(D, E, c);
  Variables vs = v;
  for (std::size_t j = 0; j < 3; ++j) vs.x[j] = v.x[j] / D[j];
  for (std::size_t i = 0; i < 4; ++i) {
    vs.s[i] = E[i] * v.s[i];
    vs.z[i] = c * v.z[i] / E[i];
  }
  const DefaultInfo got = measure(scaled, vs);

  // The reference itself, from the definitions on dense data.
  auto norm2 = [](const std::vector<double>& a) { return std::sqrt(dot(a, a)); };
  const auto Px = mul(Pd, v.x);
  const auto Ax = mul(Ad, v.x);
  const auto Atz = mul(transpose(Ad, 3), v.z);
  std::vector<double> rx(3), rz(4), rz_inf(4);
  for (std::size_t j = 0; j < 3; ++j) rx[j] = -Px[j] - v.tau * q[j] - Atz[j];
  for (std::size_t i = 0; i < 4; ++i) {
    rz_inf[i] = Ax[i] + v.s[i];
    rz[i] = rz_inf[i] - v.tau * b[i];
  }
  const double t = v.tau, nx = norm2(v.x), ns = norm2(v.s), nz = norm2(v.z);
  const double xPx = dot(v.x, Px);
  EXPECT_NEAR(ref.cost_primal, dot(q, v.x) / t + 0.5 * xPx / (t * t), 1e-14);
  EXPECT_NEAR(ref.cost_dual, -dot(b, v.z) / t - 0.5 * xPx / (t * t), 1e-14);
  // Each residual against the terms it is made of: ‖b‖∞ = 3 and the sizes |A|·|x| of the products'
  // terms; ‖q‖∞ = 2, Px and Aᵀz.
  std::vector<double> abs_Ax(4, 0.0);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j) abs_Ax[i] += std::fabs(Ad[i][j] * v.x[j]);
  EXPECT_NEAR(ref.res_primal, (norm2(rz) / t) / (3.0 + norm2(abs_Ax) / t + ns / t), 1e-14);
  EXPECT_NEAR(ref.res_dual, (norm2(rx) / t) / (2.0 + (norm2(Px) + norm2(Atz)) / t), 1e-14);
  EXPECT_NEAR(ref.res_primal_inf, norm2(Atz) / std::max(1.0, nz), 1e-14);
  const double dual_inf_rz = norm2(rz_inf) / std::max(1.0, nx + ns);
  EXPECT_NEAR(ref.res_dual_inf, std::max(norm2(Px) / std::max(1.0, nx), dual_inf_rz), 1e-14);
  EXPECT_DOUBLE_EQ(ref.ktratio, 0.5);

  // normq and normb are the largest entries of the caller's q and b, cached in the data.
  ASSERT_TRUE(scaled.normq.has_value() && scaled.normb.has_value());
  EXPECT_NEAR(*scaled.normq, 2.0, 1e-15);
  EXPECT_NEAR(*scaled.normb, 3.0, 1e-15);
  for (auto [a, e, what] : {std::tuple{got.cost_primal, ref.cost_primal, "cost_primal"},
                            std::tuple{got.cost_dual, ref.cost_dual, "cost_dual"},
                            std::tuple{got.res_primal, ref.res_primal, "res_primal"},
                            std::tuple{got.res_dual, ref.res_dual, "res_dual"},
                            std::tuple{got.res_primal_inf, ref.res_primal_inf, "res_primal_inf"},
                            std::tuple{got.gap_abs, ref.gap_abs, "gap_abs"},
                            std::tuple{got.gap_rel, ref.gap_rel, "gap_rel"},
                            std::tuple{got.ktratio, ref.ktratio, "ktratio"}})
    EXPECT_NEAR(a, e, 1e-13 * (1.0 + std::fabs(e))) << what;
  EXPECT_NEAR(got.res_dual_inf, std::max(c * norm2(Px) / std::max(1.0, nx), dual_inf_rz), 1e-13);
}

// Two rows over x = (1, 1): x₀ + 2x₁ + s₀ = 3 met exactly, and (3x₀ − x₁)·u + s₁ = 2u in units u,
// whose s₁ = u leaves a residual of u, 1/7 of the sum of its terms 2u + 4u + u (its coefficients
// times max|x| are 3u, smaller), whatever u, the row scaling E and the cost scale c; s₁ = 0 meets
// it. z = (1, 0), q = −Aᵀz: the columns hold exactly.
TEST(RowMisfit, EachRowIsJudgedAgainstItsOwnTermsInAnyUnitsAndScaling) {
  auto problem = [](double u, const std::vector<double>& D, const std::vector<double>& E, double c) {
    const std::vector<std::vector<double>> Ad{{1, 2}, {3 * u, -u}};
    const std::vector<double> b{3, 2 * u};
    ProblemData d;
    std::vector<std::vector<double>> As = Ad;
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) As[i][j] *= E[i] * D[j];
    d.P = dense_to_csc_upper({{0, 0}, {0, 0}});
    d.A = dense_to_csc(As);
    d.q = {-1.0 * c * D[0], -2.0 * c * D[1]};
    d.b = {E[0] * b[0], E[1] * b[1]};
    d.n = 2;
    d.m = 2;
    d.cone_specs = {NonnegativeConeT{2}};
    auto& eq = d.equilibration;
    eq.D = D;
    eq.E = E;
    eq.Dinv = {1.0 / D[0], 1.0 / D[1]};
    eq.Einv = {1.0 / E[0], 1.0 / E[1]};
    eq.c = c;
    return d;
  };
  // The iterate of the caller's x = (1, 1), s = (0, u), z = (1, 0) in the working units, times τ.
  auto misfit = [&](double u, const std::vector<double>& D, const std::vector<double>& E, double c, double s1) {
    ProblemData d = problem(u, D, E, c);
    const double tau = 0.5;
    Variables v = new_variables(2, 2, 0);
    v.x = {tau / D[0], tau / D[1]};
    v.s = {0.0, tau * E[1] * s1 * u};
    v.z = {tau * c / E[0], 0.0};
    v.tau = tau;
    v.kappa = 0.0;
    DefaultResiduals r = new_residuals(2, 2);
    update_residuals(r, v, d);
    return std::tuple{detail::solution_row_misfit(d, v, r),
                      detail::solution_is_certified(d, v, r, 1e-8)};
  };
  for (const double u : {1.0, 1e-12, 1e8})
    for (const auto& [D, E, c] : {std::tuple{std::vector<double>{1, 1}, std::vector<double>{1, 1}, 1.0},
                                  std::tuple{std::vector<double>{1, 1}, std::vector<double>{0.5, 1e4}, 3.0}}) {
      const auto [m, certified] = misfit(u, D, E, c, 1.0);
      EXPECT_NEAR(m.primal, 1.0 / 7.0, 1e-12) << "u = " << u;
      EXPECT_LE(m.dual, 1e-15) << "u = " << u;
      EXPECT_FALSE(certified) << "u = " << u;
      // s₁ = 0 instead: the row holds, and so does the answer.
      const auto [held, answer] = misfit(u, D, E, c, 0.0);
      EXPECT_LE(held.primal, 1e-15) << "u = " << u;
      EXPECT_TRUE(answer) << "u = " << u;
    }
}

}  // namespace
}  // namespace quorix::solver

// The interior-point solver end to end: known optima of small LPs and QPs (hand-built, and a few
// Maros–Meszaros problems whose optima were computed independently), infeasibility certificates,
// limits, presolve, value updates, repeated and yolo solves, and the records of a fresh solver.
// Every solution is also checked against the caller's problem directly (residuals, cone membership,
// complementarity), which shares no code with the solver.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "solver/default_solver.hpp"
#include "solver/kkt_solver.hpp"
#include "support/alloc_counter.hpp"
#include "support/qp_fixtures.hpp"

namespace quorix::solver {
namespace {

using cones::NonnegativeConeT;
using cones::SupportedConeT;
using cones::ZeroConeT;
using linalg::CscMatrix;
using quorix::testing::dense_to_csc;
using quorix::testing::dense_to_csc_upper;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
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

INSTANTIATE_TEST_SUITE_P(Problems, BackendAgreementTest, ::testing::Values("HS21", "HS35", "HS76", "QAFIRO"));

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
  EXPECT_EQ(s.info.res_primal, s.info.best_res_primal);
  EXPECT_EQ(s.solution.obj_val, s.info.best_cost_primal);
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
  EXPECT_EQ(s.info.res_primal, s.info.prev_res_primal);
  EXPECT_EQ(s.info.res_dual, s.info.prev_res_dual);
  EXPECT_EQ(s.info.cost_primal, s.info.prev_cost_primal);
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

TEST(SolveIpm, IterationsDoNotAllocate) {
  // Two solves of one solver differing only in their number of iterations allocate the same.
  DefaultSolver s = build(from_fixture("HS76"), quiet_settings());
  solve_ipm(s);  // first use creates the timers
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
  EXPECT_EQ(s.info.prev_cost_dual, -std::numeric_limits<double>::infinity());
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
  if (what == "direct-x cones") xcones.push_back(cones::NonnegativeXConeT{{0}});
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
                      ConstructionError{"direct-x cones", "Bad input data: direct-x cones are not supported yet"}),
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

}  // namespace
}  // namespace quorix::solver

// The dual active-set kernel against exhaustive enumeration of active sets on tiny problems, and
// every exit code with the situation that produces it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "activeset/kernel.hpp"
#include "activeset/result_checks.hpp"
#include "activeset/saddle_solve.hpp"
#include "support/alloc_counter.hpp"
#include "support/dense_reference.hpp"

namespace quorix::activeset {
namespace {

using Vec = std::vector<double>;

struct Qp {
  int n = 0, m = 0;
  Vec P, q, A, lower, upper;  // row-major
};

struct KernelRun {
  int code = 0;
  std::unique_ptr<ActiveSetWorkspace> w = std::make_unique<ActiveSetWorkspace>();
  Vec x() const { return Vec(w->x, w->x + w->n); }
};

KernelRun run_kernel(const Qp& p, ActiveSetKernelSettings s = {}) {
  KernelRun r;
  ActiveSetWorkspace& w = *r.w;
  w.resize(p.n, p.m);
  w.settings = s;
  for (int i = 0; i < p.m; ++i) {
    w.upper[i] = p.upper[static_cast<std::size_t>(i)];
    w.lower[i] = p.lower[static_cast<std::size_t>(i)];
    w.sense[i] = 0;
  }
  r.code = prepare_workspace(w, p.P.data(), p.q.data(), p.A.data(), w.upper, w.lower);
  if (r.code < 0) return r;
  r.code = active_set_iterate(w);
  if (r.code > 0) recover_primal(w);
  return r;
}

// The optimum by trying every assignment of each row to inactive / at upper / at lower: solve the
// equality-constrained KKT system and keep the point that is feasible with multipliers of the right
// sign. P positive definite, so the first such point is the optimum.
Vec enumerate_optimum(const Qp& p) {
  const int n = p.n, m = p.m;
  std::vector<int> choice(static_cast<std::size_t>(m), 0);
  for (;;) {
    std::vector<int> rows;
    for (int i = 0; i < m; ++i) {
      const bool eq = p.upper[i] - p.lower[i] < 1e-11;
      if (eq && choice[i] == 0) goto next;
      if (choice[i] != 0) rows.push_back(i);
    }
    {
      const int k = static_cast<int>(rows.size());
      if (k > n) goto next;
      const int N = n + k;
      Vec K(static_cast<std::size_t>(N * N), 0.0), rhs(static_cast<std::size_t>(N), 0.0);
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) K[a * N + b] = p.P[a * n + b];
        rhs[a] = -p.q[a];
      }
      for (int j = 0; j < k; ++j) {
        const int i = rows[j];
        for (int b = 0; b < n; ++b) {
          K[(n + j) * N + b] = p.A[i * n + b];
          K[b * N + n + j] = p.A[i * n + b];
        }
        rhs[n + j] = choice[i] == 1 ? p.upper[i] : p.lower[i];
      }
      Vec sol;
      try {
        sol = testing::dense_lu_solve(K, rhs);
      } catch (const std::exception&) {
        goto next;  // dependent rows: another assignment describes the same point
      }
      bool ok = true;
      for (double v : sol) ok = ok && std::isfinite(v);
      for (int i = 0; ok && i < m; ++i) {
        double ax = 0;
        for (int b = 0; b < n; ++b) ax += p.A[i * n + b] * sol[b];
        ok = ax <= p.upper[i] + 1e-9 && ax >= p.lower[i] - 1e-9;
      }
      for (int j = 0; ok && j < k; ++j) {
        const int i = rows[j];
        if (p.upper[i] - p.lower[i] < 1e-11) continue;
        ok = choice[i] == 1 ? sol[n + j] >= -1e-9 : sol[n + j] <= 1e-9;
      }
      if (ok) return Vec(sol.begin(), sol.begin() + n);
    }
  next:
    int i = 0;
    while (i < m && ++choice[i] == 3) choice[i++] = 0;
    if (i == m) return {};
  }
}

Qp random_tiny(std::mt19937_64& gen, int n, int m, int n_eq) {
  std::normal_distribution<double> g;
  Qp p{n, m, Vec(n * n), Vec(n), Vec(m * n), Vec(m), Vec(m)};
  Vec B(n * n);
  for (double& v : B) v = g(gen);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double s = a == b ? 0.5 : 0.0;
      for (int t = 0; t < n; ++t) s += B[a * n + t] * B[b * n + t];
      p.P[a * n + b] = s;
    }
  for (double& v : p.q) v = 3.0 * g(gen);
  for (double& v : p.A) v = g(gen);
  for (int i = 0; i < m; ++i) {
    const double c = 0.3 * g(gen);
    if (i < n_eq) {
      p.lower[i] = p.upper[i] = c;
    } else if (i % 2 == 0) {
      p.upper[i] = c + 0.5;
      p.lower[i] = -1e30;
    } else {
      p.upper[i] = c + 1.0;
      p.lower[i] = c - 1.0;
    }
  }
  return p;
}

TEST(ActiveSetKernel, MatchesEnumerationOfActiveSets) {
  std::mt19937_64 gen(7);
  int compared = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + trial % 4, m = 1 + (trial / 4) % 6, n_eq = trial % 3 == 0 ? std::min(1, n - 1) : 0;
    Qp p = random_tiny(gen, n, m, n_eq);
    Vec ref = enumerate_optimum(p);
    KernelRun r = run_kernel(p);
    if (ref.empty()) {
      EXPECT_EQ(r.code, ActiveSetExit::Infeasible) << "trial " << trial;
      continue;
    }
    ASSERT_EQ(r.code, ActiveSetExit::Optimal) << "trial " << trial;
    Vec x = r.x();
    for (int k = 0; k < n; ++k) EXPECT_NEAR(x[k], ref[k], 1e-8 * (1 + std::fabs(ref[k]))) << "trial " << trial;
    ++compared;
  }
  EXPECT_GT(compared, 200);
}

Qp identity_qp(int n, Vec q) { return Qp{n, 0, [&] { Vec P(n * n); for (int k = 0; k < n; ++k) P[k * n + k] = 2.0; return P; }(), q, {}, {}, {}}; }

TEST(ActiveSetKernel, UnconstrainedMinimiserInFirstIteration) {
  Qp p = identity_qp(3, {2.0, -4.0, 1.0});
  p.m = 1;
  p.A = {1.0, 1.0, 1.0};
  p.upper = {10.0};
  p.lower = {-1e30};
  KernelRun r = run_kernel(p);
  EXPECT_EQ(r.code, ActiveSetExit::Optimal);
  EXPECT_EQ(r.w->iterations, 1);
  EXPECT_EQ(r.w->n_active, 0);
  const Vec expected{-1.0, 2.0, -0.5};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.x()[k], expected[k], 1e-15);
  EXPECT_NE(r.w->rinv_diag, nullptr);
}

TEST(ActiveSetKernel, ExitCodes) {
  // Crossed bounds are found before P is factorised (this P is indefinite).
  Qp crossed{1, 1, {-1.0}, {0.0}, {1.0}, {1.0}, {0.0}};
  EXPECT_EQ(run_kernel(crossed).code, ActiveSetExit::Infeasible);
  Qp indefinite{1, 0, {-1.0}, {0.0}, {}, {}, {}};
  EXPECT_EQ(run_kernel(indefinite).code, ActiveSetExit::NotConvex);
  // A vanishing row whose bounds exclude 0, and one that admits 0 (set aside as Immutable).
  Qp vanish{1, 1, {1.0}, {0.0}, {0.0}, {-1e30}, {-1.0}};
  EXPECT_EQ(run_kernel(vanish).code, ActiveSetExit::Infeasible);
  vanish.upper = {1.0};
  KernelRun ok = run_kernel(vanish);
  EXPECT_EQ(ok.code, ActiveSetExit::Optimal);
  EXPECT_EQ(ok.w->sense[0], ConstraintFlag::Immutable);
  // Dependent equality rows: a consistent repetition is satisfied (min ½|x|² s.t. x₁ + x₂ = 1 twice:
  // x = (½, ½); x = 1 and 2x = 2: x = 1), an inconsistent one (x = 1 and 2x = 1) is infeasible.
  Qp twice{2, 2, {1, 0, 0, 1}, {0, 0}, {1, 1, 1, 1}, {1, 1}, {1, 1}};
  KernelRun twice_run = run_kernel(twice);
  EXPECT_EQ(twice_run.code, ActiveSetExit::Optimal);
  EXPECT_NEAR(twice_run.x()[0], 0.5, 1e-12);
  EXPECT_NEAR(twice_run.x()[1], 0.5, 1e-12);
  Qp many{1, 2, {1}, {0}, {1, 2}, {1, 2}, {1, 2}};
  KernelRun many_run = run_kernel(many);
  EXPECT_EQ(many_run.code, ActiveSetExit::Optimal);
  EXPECT_NEAR(many_run.x()[0], 1.0, 1e-12);
  Qp clash{1, 2, {1}, {0}, {1, 2}, {1, 1}, {1, 1}};
  EXPECT_EQ(run_kernel(clash).code, ActiveSetExit::Infeasible);
  // x ≤ 0 and x ≥ 1: the second row is dependent on the first and nothing blocks.
  Qp infeasible{1, 2, {1}, {0}, {1, -1}, {-1e30, -1e30}, {0, -1}};
  EXPECT_EQ(run_kernel(infeasible).code, ActiveSetExit::Infeasible);
  // Iteration limit 1 stops at once.
  ActiveSetKernelSettings one;
  one.iter_limit = 1;
  KernelRun limited = run_kernel(identity_qp(2, {1, 1}), one);
  EXPECT_EQ(limited.code, ActiveSetExit::IterationLimit);
  EXPECT_EQ(limited.w->iterations, 1);
}

// n variables with x_k ≥ 1 and the unconstrained optimum at 0: one addition per iteration.
Qp lower_bounded(int n) {
  Qp p = identity_qp(n, Vec(static_cast<std::size_t>(n), 0.0));
  p.m = n;
  p.A.assign(static_cast<std::size_t>(n * n), 0.0);
  for (int k = 0; k < n; ++k) p.A[k * n + k] = -1.0;
  p.upper.assign(static_cast<std::size_t>(n), -1.0);
  p.lower.assign(static_cast<std::size_t>(n), -1e30);
  return p;
}

TEST(ActiveSetKernel, CyclingAndTimeLimit) {
  ActiveSetKernelSettings s;
  s.progress_tol = 1e30;  // no addition counts as progress
  s.cycle_tol = 0;
  EXPECT_EQ(run_kernel(lower_bounded(6), s).code, ActiveSetExit::Cycling);
  ActiveSetKernelSettings t;
  t.time_limit = 0.0;
  KernelRun timed = run_kernel(lower_bounded(100), t);
  EXPECT_EQ(timed.code, ActiveSetExit::TimeLimit);
  EXPECT_EQ(timed.w->iterations, 64);
  KernelRun quick = run_kernel(lower_bounded(10), t);  // ends before iteration 64
  EXPECT_EQ(quick.code, ActiveSetExit::Optimal);
  for (double v : quick.x()) EXPECT_DOUBLE_EQ(v, 1.0);
}

TEST(ActiveSetKernel, RegularisesZeroCurvatureAndTakesDiagonalPath) {
  Qp p{2, 2, {1, 1e-12, 1e-12, 0}, {0, -1}, {0, 1, 0, -1}, {-1e30, -1e30}, {3, 0}};
  KernelRun r = run_kernel(p);
  EXPECT_EQ(r.code, ActiveSetExit::Optimal);
  EXPECT_NE(r.w->rinv_diag, nullptr);  // off-diagonal entries within zero_tol are ignored
  EXPECT_EQ(r.w->reg_count, 1);
  EXPECT_EQ(r.w->reg_marks[1], 1);
  EXPECT_NEAR(r.x()[1], 3.0, 1e-9);
  ActiveSetKernelSettings s;
  s.zero_tol = 1e-6;  // the regularisation no longer lifts the pivot above the floor
  EXPECT_EQ(run_kernel(p, s).code, ActiveSetExit::NotConvex);
}

TEST(ActiveSetKernel, SolvesWithoutAllocating) {
  if (!testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counting is off in this build";
  std::mt19937_64 gen(3);
  Qp p = random_tiny(gen, 4, 6, 1);
  KernelRun warm = run_kernel(p);  // sizes the workspace
  ActiveSetWorkspace& w = *warm.w;
  const std::uint64_t before = testing::allocation_count();
  for (int i = 0; i < p.m; ++i) {
    w.upper[i] = p.upper[static_cast<std::size_t>(i)];
    w.lower[i] = p.lower[static_cast<std::size_t>(i)];
    w.sense[i] = 0;
  }
  w.n_active = 0;
  w.pending_pos = -1;
  w.reuse_pos = 0;
  ASSERT_EQ(prepare_workspace(w, p.P.data(), p.q.data(), p.A.data(), w.upper, w.lower), 0);
  ASSERT_EQ(active_set_iterate(w), ActiveSetExit::Optimal);
  recover_primal(w);
  EXPECT_EQ(testing::allocation_count(), before);
}

// The KKT test judges each row in its own units: min ½x² s.t. f·x = f with a second row x ≤ 1e20.
// x = 1 passes; x = 1 + 1e-3 fails however large the other row's bound is, and whatever the factor f
// the row was multiplied by (a row of size 1e-5 once passed while violated by 0.1 % of itself).
TEST(ResultChecks, EachRowIsJudgedInItsOwnUnits) {
  for (double f : {1.0, 1e-5, 1e-6, 1e6}) {
    const Vec P{1.0}, q{0.0}, A{f, 1.0}, b{f, 1e20};
    const ProblemView p{1, 2, 1, P.data(), q.data(), A.data(), b.data()};
    const std::pair<double, bool> cases[] = {{1.0, true}, {1.0 + 1e-3, false}};
    for (const auto& [x, holds] : cases) {
      const Vec z{-x / f, 0.0}, s{b[0] - f * x, b[1] - x};
      EXPECT_EQ(kkt_holds(p, &x, z.data(), s.data(), 1e-6), holds) << "f = " << f << ", x = " << x;
    }
  }
}

// Stationarity is judged against what balances it, not against Σ|P_jl·x_l|: min ½(x₁ + x₂)² + x₁ s.t.
// x₁ − x₂ ≤ 1 has no minimiser (along d = (−1, 1), P d = 0, A d < 0 and qᵀd < 0). At x = (−t, t), z = 0
// the residual stays q = (1, 0) however far out x lies, while the products |P||x| grow as 2t (they once
// let such a point pass from t ≈ 1e6 on). A true optimum far out passes: min ½|x|² − S·x₁ s.t. x₁ ≤ S/2
// at x = (S/2, 0) with z = S/2, for S up to 1e15.
TEST(ResultChecks, APointFarAlongARayIsNotStationary) {
  for (double t : {1e3, 1e8, 1e12, 1e16}) {
    const Vec P{1.0, 1.0, 1.0, 1.0}, q{1.0, 0.0}, A{1.0, -1.0}, b{1.0};
    const Vec x{-t, t}, z{0.0}, s{b[0] - (x[0] - x[1])};
    const ProblemView p{2, 1, 0, P.data(), q.data(), A.data(), b.data()};
    EXPECT_FALSE(kkt_holds(p, x.data(), z.data(), s.data(), 1e-6)) << "t = " << t;
  }
  for (double S : {1.0, 1e8, 1e12, 1e15}) {
    const Vec P{1.0, 0.0, 0.0, 1.0}, q{-S, 0.0}, A{1.0, 0.0}, b{S / 2};
    const Vec x{S / 2, 0.0}, z{S / 2}, s{0.0};
    const ProblemView p{2, 1, 0, P.data(), q.data(), A.data(), b.data()};
    EXPECT_TRUE(kkt_holds(p, x.data(), z.data(), s.data(), 1e-6)) << "S = " << S;
  }
}

// The saddle-point solve with P itself: unique systems are solved to rounding whatever the units of
// P and the rows, and a system whose solution is not unique (a flat direction of P that no row pins,
// or two equal rows) is refused rather than answered with noise.
TEST(SaddleSolve, SolvesUniqueSystemsAndRefusesTheOthers) {
  struct Case {
    const char* name;
    Vec P, A, rhs, expected;  // expected empty: refused
    std::size_t n, rows;
  };
  const Case cases[] = {
      // [1 0 0; 0 0 1; 0 1 0]·[v; y] = [1, 2, 3]: v = (1, 3), y = 2.
      {"flat direction pinned by a row", {1, 0, 0, 0}, {0, 1}, {1, 2, 3}, {1, 3, 2}, 2, 1},
      {"the same row in units of 1e-9", {1, 0, 0, 0}, {0, 1e-9}, {1, 2, 3e-9}, {1, 3, 2e9}, 2, 1},
      {"P = 1e-12·I alone", {1e-12, 0, 0, 1e-12}, {}, {1, -1}, {1e12, -1e12}, 2, 0},
      {"flat direction left free", {1, 0, 0, 0}, {}, {1, 2}, {}, 2, 0},
      {"two equal rows", {1, 0, 0, 0}, {0, 1, 0, 1}, {1, 2, 3, 3}, {}, 2, 2},
  };
  for (const Case& c : cases) {
    Vec sol = c.rhs;
    const bool solved = solve_saddle(c.P.data(), c.n, c.A.data(), nullptr, c.rows, nullptr, sol.data());
    EXPECT_EQ(solved, !c.expected.empty()) << c.name;
    if (!solved || c.expected.empty()) continue;
    for (std::size_t k = 0; k < sol.size(); ++k) {
      EXPECT_NEAR(sol[k], c.expected[k], 1e-12 * std::fabs(c.expected[k])) << c.name << ", entry " << k;
    }
  }
}

}  // namespace
}  // namespace quorix::activeset

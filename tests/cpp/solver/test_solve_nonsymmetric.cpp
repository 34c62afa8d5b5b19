// The main loop on exponential and power cones: the central start, the one-time switch to the
// dual scaling, and iterations that allocate nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solver/default_solver.hpp"
#include "support/alloc_counter.hpp"
#include "support/qp_fixtures.hpp"

namespace quorix::solver {
namespace {

using quorix::testing::dense_to_csc;

std::uint32_t code(SolverStatus s) { return static_cast<std::uint32_t>(s); }

// max x^0.3 y^0.7 + entropy-like term: min −w − t subject to x + y ≤ 2, (x, y, w) ∈ Power(0.3),
// (t, x, 1) ∈ Exp (t ≤ −x log x). Nonsymmetric through both kinds.
DefaultSolver make(double min_switch) {
  SolverSettings s = default_solver_settings();
  s.verbose = false;
  s.min_switch_step_length = min_switch;
  const linalg::CscMatrix A = dense_to_csc({{1, 1, 0, 0},
                                            {-1, 0, 0, 0},
                                            {0, -1, 0, 0},
                                            {0, 0, -1, 0},
                                            {0, 0, 0, -1},
                                            {-1, 0, 0, 0},
                                            {0, 0, 0, 0}});
  const std::vector<double> q = {0, 0, -1, -1}, b = {2, 0, 0, 0, 0, 0, 1};
  const std::vector<cones::SupportedConeT> kinds = {cones::NonnegativeConeT{1}, cones::PowerConeT{0.3},
                                                    cones::ExponentialConeT{}};
  auto made = new_default_solver(linalg::CscMatrix::spalloc(4, 4, 0), q, A, b, kinds, {}, s);
  if (!made) throw std::runtime_error(to_string(made.error()));
  return std::move(made).value();
}

TEST(SolveNonsymmetric, SwitchToDualScalingStillSolvesToTheSameOptimum) {
  DefaultSolver primal_dual = make(0.1);
  solve_ipm(primal_dual);
  // With a switch length of 1 the first combined step counts as too short: it is not taken, the
  // counter still advances, and the solve carries on from the start with the dual scaling.
  DefaultSolver dual = make(1.0);
  dual.settings.max_iter = 1;
  solve_ipm(dual);
  EXPECT_EQ(dual.info.iterations, 1u);
  EXPECT_EQ(dual.info.step_length, 0.0);
  EXPECT_EQ(dual.solution.x, std::vector<double>(4, 0.0));  // the start: x = 0
  dual.settings.max_iter = 200;
  solve_ipm(dual);
  ASSERT_EQ(primal_dual.solution.status, code(SolverStatus::Solved));
  ASSERT_EQ(dual.solution.status, code(SolverStatus::Solved));
  EXPECT_NEAR(dual.solution.obj_val, primal_dual.solution.obj_val, 1e-7);
}

TEST(SolveNonsymmetric, IterationsDoNotAllocate) {
  DefaultSolver s = make(0.1);
  solve_ipm(s);  // first use creates the timers
  auto allocations_for = [&](std::uint32_t iterations) {
    s.settings.max_iter = iterations;
    const auto before = quorix::testing::allocation_count();
    solve_ipm(s);
    return quorix::testing::allocation_count() - before;
  };
  EXPECT_EQ(allocations_for(2), allocations_for(6));
}

}  // namespace
}  // namespace quorix::solver

// Solves with second-order and direct-x cones: the iteration allocates nothing, whatever the
// cones (expansion columns, gathered direct-x slices).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "solver/default_solver.hpp"
#include "support/alloc_counter.hpp"
#include "support/qp_fixtures.hpp"

namespace {

namespace qc = quorix::cones;
using namespace quorix::solver;
using quorix::testing::dense_to_csc;
using quorix::testing::dense_to_csc_upper;

TEST(SolveSoc, IterationsDoNotAllocate) {
  if (!quorix::testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
  // min ½‖x‖² + qᵀx with (1, x₀..x₄) in a sparse second-order cone, x[4, 1, 3, 0, 2] in a direct-x
  // one and x₅, x₁ ≥ 0 directly.
  const std::size_t n = 6;
  std::vector<std::vector<double>> I(n, std::vector<double>(n, 0.0)), A(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) I[i][i] = 1.0;
  for (std::size_t i = 0; i + 1 < n; ++i) A[i + 1][i] = -1.0;
  const std::vector<double> q = {1.0, -2.0, 0.5, 0.3, -0.7, 1.5}, b = {1.0, 0, 0, 0, 0, 0};
  const std::vector<qc::SupportedConeT> cones = {qc::SecondOrderConeT{6}};
  const std::vector<qc::SupportedXConeT> xcones = {qc::SecondOrderXConeT{{4, 1, 3, 0, 2}},
                                                   qc::NonnegativeXConeT{{5, 1}}};
  SolverSettings settings = default_solver_settings();
  settings.verbose = false;
  auto made = new_default_solver(dense_to_csc_upper(I), q, dense_to_csc(A), b, cones, xcones, settings);
  ASSERT_TRUE(made.has_value());
  DefaultSolver s = std::move(made).value();
  solve_ipm(s);  // first use creates the timers
  ASSERT_EQ(s.solution.status, static_cast<std::uint32_t>(SolverStatus::Solved));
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

}  // namespace

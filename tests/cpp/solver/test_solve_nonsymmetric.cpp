// The main loop on exponential and power cones: the central start, the one-time switch to the
// dual scaling, iterations that allocate nothing, and where a factor may try a lowered
// regularisation.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "solver/default_solver.hpp"
#include "solver/kkt_solver.hpp"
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

// Forwards every operation to the solver's own KKT solver and records, at each update, whether
// the loop allowed a lowered regularisation and the length of the step taken before it.
class AllowanceRecorder final : public KktSolver {
 public:
  AllowanceRecorder(std::unique_ptr<KktSolver> inner, const DefaultInfo& info) : inner_(std::move(inner)), info_(info) {}
  std::vector<std::pair<bool, double>> updates;  // (allowed, previous step length)

  linalg::LinearSolverInfo linear_solver_info() const override { return inner_->linear_solver_info(); }
  bool update(const cones::ConeSet& cones, const KktSystem& system, const SolverSettings& settings) override {
    updates.emplace_back(lowering_allowed_, info_.step_length);
    inner_->allow_lowered_regularization(lowering_allowed_);
    return inner_->update(cones, system, settings);
  }
  void setrhs(std::span<const double> rhs_x, std::span<const double> rhs_z) override { inner_->setrhs(rhs_x, rhs_z); }
  bool solve(std::optional<std::span<double>> x_out, std::optional<std::span<double>> z_out,
             const SolverSettings& settings) override {
    return inner_->solve(x_out, z_out, settings);
  }
  void update_P(const linalg::CscMatrix& P) override { inner_->update_P(P); }
  void update_A(const linalg::CscMatrix& A) override { inner_->update_A(A); }
  std::vector<std::uint64_t> permutation() const override { return inner_->permutation(); }
  KktLayoutView layout() const override { return inner_->layout(); }

 private:
  std::unique_ptr<KktSolver> inner_;
  const DefaultInfo& info_;
};

// A lowered regularisation costs a second factorisation and serves only steps that collapse near an
// answer: after a long step the loop does not allow it.
TEST(SolveNonsymmetric, LoweredRegularisationOnlyAfterAShortStep) {
  DefaultSolver s = make(0.1);
  auto recorder = std::make_unique<AllowanceRecorder>(std::move(s.kktsystem.kkt_solver), s.info);
  AllowanceRecorder& rec = *recorder;
  s.kktsystem.kkt_solver = std::move(recorder);
  solve_ipm(s);
  ASSERT_EQ(s.solution.status, code(SolverStatus::Solved));
  ASSERT_GE(rec.updates.size(), s.info.iterations);
  std::size_t long_steps = 0;
  for (std::uint32_t k = 1; k < s.info.iterations; ++k) {
    const auto [allowed, step] = rec.updates[k];
    if (step >= 0.6) {
      ++long_steps;
      EXPECT_FALSE(allowed) << "iteration " << k << " after a step of " << step;
    }
  }
  EXPECT_GT(long_steps, 0u);
}

}  // namespace
}  // namespace quorix::solver

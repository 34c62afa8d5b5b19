// Right-hand sides of the predictor and corrector steps over zero and nonnegative cones, checked
// against the complementarity terms written out by hand: s∘z for the affine step and
// s∘z + m·(ds∘dz) − σμ for the combined one (a diagonal scaling cancels out of the product).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cones/cone_set.hpp"
#include "solver/default_solver.hpp"
#include "solver/residuals.hpp"
#include "solver/variables.hpp"

namespace {

namespace qc = quorix::cones;
using namespace quorix::solver;

// Cones [Zero(1), Nonnegative(2)] with n = 2, an interior iterate, residuals and an affine step.
struct RhsFixture {
  qc::ConeSet cones;
  Variables it, rhs, lhs;
  DefaultResiduals res;
  std::vector<double> dz0, ds0;

  RhsFixture() {
    const std::vector<qc::SupportedConeT> specs = {qc::ZeroConeT{1}, qc::NonnegativeConeT{2}};
    cones = qc::build_cone_set(specs);
    it = new_variables(2, 3, 0);
    rhs = new_variables(2, 3, 0);
    lhs = new_variables(2, 3, 0);
    res = new_residuals(2, 3);
    it.x = {0.3, -1.2};
    it.s = {0.0, 2.0, 0.5};
    it.z = {-4.0, 0.5, 3.0};
    it.tau = 1.5;
    it.kappa = 0.4;
    EXPECT_TRUE(qc::update_scalings(cones, it.s, it.z, 1.0, qc::ScalingStrategy::PrimalDual));
    res.rx = {0.7, -0.2};
    res.rz = {1.1, -0.6, 0.25};
    res.rtau = -0.9;
    dz0 = {2.0, -1.5, 0.8};
    ds0 = {5.0, 0.4, -2.5};
    lhs.z = dz0;
    lhs.s = ds0;
    lhs.tau = 0.6;
    lhs.kappa = -0.35;
  }
};

TEST(AffineStepRhs, ResidualsAndComplementarityTerms) {
  RhsFixture f;
  affine_step_rhs(f.rhs, f.res, f.it, f.cones, KktSystem{});
  EXPECT_EQ(f.rhs.x, f.res.rx);
  EXPECT_EQ(f.rhs.z, f.res.rz);
  EXPECT_EQ(f.rhs.s[0], 0.0);  // the Zero row has no complementarity term
  for (int i = 1; i < 3; ++i) EXPECT_NEAR(f.rhs.s[i], f.it.s[i] * f.it.z[i], 1e-15) << i;
  EXPECT_EQ(f.rhs.tau, f.res.rtau);
  EXPECT_EQ(f.rhs.kappa, f.it.tau * f.it.kappa);
}

class CombinedStepRhs : public ::testing::TestWithParam<double> {};

TEST_P(CombinedStepRhs, WeightsTheSecondOrderTermByM) {
  const double m = GetParam(), sigma = 0.3, mu = 0.8;
  RhsFixture f;
  affine_step_rhs(f.rhs, f.res, f.it, f.cones, KktSystem{});
  combined_step_rhs(f.rhs, f.res, f.cones, KktSystem{}, f.lhs, f.it.tau, f.it.kappa, sigma, mu, m);

  for (int j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(f.rhs.x[j], (1.0 - sigma) * f.res.rx[j]);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(f.rhs.z[i], (1.0 - sigma) * f.res.rz[i]);
  EXPECT_DOUBLE_EQ(f.rhs.tau, (1.0 - sigma) * f.res.rtau);
  EXPECT_DOUBLE_EQ(f.rhs.kappa, f.it.tau * f.it.kappa + m * f.lhs.tau * f.lhs.kappa - sigma * mu);

  // Zero row: 0 + 0. Nonnegative rows: s∘z + (W⁻¹ds)∘(W·m·dz) − σμ = s∘z + m·ds∘dz − σμ.
  EXPECT_EQ(f.rhs.s[0], 0.0);
  for (int i = 1; i < 3; ++i) {
    EXPECT_NEAR(f.rhs.s[i], f.it.s[i] * f.it.z[i] + m * f.ds0[i] * f.dz0[i] - sigma * mu, 1e-14) << i;
  }
  // dz is scaled by m before any correction is formed (the Zero cone leaves its row at that);
  // m = 1 leaves it bit for bit.
  EXPECT_EQ(f.lhs.z[0], m == 1.0 ? f.dz0[0] : m * f.dz0[0]);
  const auto& nn = std::get<qc::NonnegativeCone>(f.cones.cones[1].data);
  for (int i = 1; i < 3; ++i) EXPECT_NEAR(f.lhs.z[i], nn.w[i - 1] * (m * f.dz0[i]), 1e-15) << i;
}

INSTANTIATE_TEST_SUITE_P(Weights, CombinedStepRhs, ::testing::Values(1.0, 0.5, 0.0),
                         [](const auto& tp) -> std::string { return tp.param == 1.0 ? "one" : tp.param == 0.5 ? "half" : "zero"; });

}  // namespace

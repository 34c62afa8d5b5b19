// Kernels of the zero and nonnegative cones: scaling, blocks, offsets, step lengths, barrier.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cones/cone.hpp"
#include "core/panic.hpp"
#include "support/param_name.hpp"

namespace qc = quorix::cones;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

qc::Cone nonneg(std::size_t n) { return qc::make_cone(qc::NonnegativeConeT{n}); }
const qc::NonnegativeCone& state(const qc::Cone& c) { return std::get<qc::NonnegativeCone>(c.data); }

}  // namespace

// For s = 2 and z = 8 the assertions force w² = s/z, so w = 0.5, λ = w·z = 4 = s/w and the H entry
// is 0.25. The pair s = z = 0.5 gives w = 1, and s = 9, z = 1 gives w = 3 and H = 9. Each check is
// exact up to rounding.
TEST(NonnegativeScaling, ScalesZToTheScaledPointAndBlockIsSOverZ) {
  qc::Cone c = nonneg(3);
  const std::vector<double> s = {2.0, 0.5, 9.0}, z = {8.0, 0.5, 1.0};
  ASSERT_TRUE(qc::update_scaling(c, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  const auto& k = state(c);
  std::vector<double> h(3), hz(3), work(3);
  qc::fill_H_block(c, h);
  qc::mul_H(c, hz, z, work);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(k.w[i] * z[i], k.lambda[i]);      // λ = W z
    EXPECT_DOUBLE_EQ(s[i] / k.w[i], k.lambda[i]);      // λ = W^-1 s
    EXPECT_DOUBLE_EQ(h[i], s[i] / z[i]);               // H = W² = s/z
    EXPECT_DOUBLE_EQ(hz[i], s[i]);                     // H z = s
  }
  EXPECT_EQ(qc::h_block_shape(c), qc::HBlockShape::Diagonal);
}

// On the x side the roles of the pair are swapped. With x = 4 and zx = 1 the checks need w =
// √(zx/x) = 0.5 and λ = w·x = 2.
TEST(NonnegativeScaling, DirectXSwapsRoles) {
  qc::Cone c = nonneg(1);
  const std::vector<double> x = {4.0}, zx = {1.0};
  ASSERT_TRUE(qc::update_scaling_x(c, x, zx, 1.0, qc::ScalingStrategy::Dual));
  EXPECT_DOUBLE_EQ(state(c).w[0], 0.5);
  EXPECT_DOUBLE_EQ(state(c).lambda[0], 2.0);
}

// The ratio −1/1 is negative, so its square root is NaN. The call still returns true, so callers
// cannot use the return value to catch a pair outside the cone.
TEST(NonnegativeScaling, NonPositivePairGivesNaNButStillSucceeds) {
  qc::Cone c = nonneg(1);
  const std::vector<double> s = {-1.0}, z = {1.0};
  EXPECT_TRUE(qc::update_scaling(c, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  EXPECT_TRUE(std::isnan(state(c).w[0]));
}

// Identity scaling writes only the H entries. λ keeps the zeros it had when the cone was made.
TEST(NonnegativeScaling, IdentityScalingGivesUnitBlock) {
  qc::Cone c = nonneg(2);
  qc::set_identity_scaling(c);
  std::vector<double> h(2);
  qc::fill_H_block(c, h);
  EXPECT_EQ(h, std::vector<double>({1.0, 1.0}));
  EXPECT_EQ(state(c).lambda, std::vector<double>({0.0, 0.0}));  // untouched
}

// Every output buffer starts at 7 and so shows any entry left unwritten. The empty cone's margin
// is the largest finite double, not the infinity a zero-length nonnegative slice gives. The step
// length returns the cap, here 0.7, for both sides.
TEST(ZeroCone, EveryScalingQuantityIsZero) {
  qc::Cone c = qc::make_cone(qc::ZeroConeT{2});
  EXPECT_TRUE(qc::update_scaling(c, std::vector<double>{3.0, 4.0}, std::vector<double>{1.0, 1.0}, 1.0,
                                 qc::ScalingStrategy::PrimalDual));
  std::vector<double> h = {7, 7}, y = {7, 7}, work(2), off = {7, 7}, aff = {7, 7}, shift = {7, 7};
  std::vector<double> dz = {1, 2}, ds = {3, 4};
  qc::fill_H_block(c, h);
  qc::mul_H(c, y, std::vector<double>{5.0, 6.0}, work);
  qc::step_s_offset(c, off, ds, work, std::vector<double>{1.0, 1.0});
  qc::affine_ds(c, aff, std::vector<double>{5.0, 6.0});
  qc::combined_ds_shift(c, shift, dz, ds, 0.3);
  const std::vector<double> zeros(2, 0.0);
  EXPECT_EQ(h, zeros);
  EXPECT_EQ(y, zeros);
  EXPECT_EQ(off, zeros);
  EXPECT_EQ(aff, zeros);
  EXPECT_EQ(shift, zeros);
  EXPECT_EQ(qc::degree(c), 0u);
  const auto m = qc::cone_margins(c, std::vector<double>{-5.0});
  EXPECT_EQ(m.margin, 1.7976931348623157e308);
  EXPECT_EQ(m.positive_sum, 0.0);
  const auto st = qc::step_length(c, dz, ds, zeros, zeros, 0.7, {});
  EXPECT_EQ(st.alpha_z, 0.7);
  EXPECT_EQ(st.alpha_s, 0.7);
  EXPECT_EQ(qc::barrier_along_step(c, zeros, zeros, dz, ds, 1.0), 0.0);
}

TEST(ZeroCone, AddScaledUnitClearsPrimalAndKeepsDual) {
  const qc::Cone c = qc::make_cone(qc::ZeroConeT{2});
  std::vector<double> s = {3.0, -1.0}, z = {3.0, -1.0};
  // The primal side is cleared even at scale 0, and the dual side is left alone even at scale 5.
  qc::add_scaled_unit(c, s, 0.0, qc::ConeSide::Primal);
  qc::add_scaled_unit(c, z, 5.0, qc::ConeSide::Dual);
  EXPECT_EQ(s, std::vector<double>({0.0, 0.0}));
  EXPECT_EQ(z, std::vector<double>({3.0, -1.0}));
}

// Nonnegative cones start at all ones and zero cones at all zeros. Earlier contents are
// overwritten, and a slice shorter than the cone panics.
TEST(InitialPoint, CentralPointPerKind) {
  std::vector<double> s(3, 7.0), z(3, 7.0);
  qc::unit_initial_point(nonneg(3), s, z);
  EXPECT_EQ(s, std::vector<double>(3, 1.0));
  EXPECT_EQ(z, std::vector<double>(3, 1.0));
  qc::unit_initial_point(qc::make_cone(qc::ZeroConeT{3}), s, z);
  EXPECT_EQ(s, std::vector<double>(3, 0.0));
  EXPECT_EQ(z, std::vector<double>(3, 0.0));
  std::vector<double> short_s(2);
  EXPECT_THROW(qc::unit_initial_point(nonneg(3), short_s, z), quorix::Panic);
}

TEST(NonnegativeMargins, MinimumAndPositiveSum) {
  // The cone has dimension 0, yet the margins are taken over the whole slice passed in. The margin
  // is the minimum of the non-NaN entries and the sum counts only positive entries: 3 + 0.5 = 3.5.
  const qc::Cone c = nonneg(0);
  const auto empty = qc::cone_margins(c, std::vector<double>{});
  EXPECT_EQ(empty.margin, kInf);
  EXPECT_EQ(empty.positive_sum, 0.0);
  const auto m = qc::cone_margins(c, std::vector<double>{3.0, -2.0, kNaN, 0.5});
  EXPECT_EQ(m.margin, -2.0);  // NaN ignored
  EXPECT_EQ(m.positive_sum, 3.5);
}

// Closed-form step lengths against a brute-force scan of the feasible segment.
struct StepCase {
  // Fields hold the direction and the current point for each side, the cap alpha_max and the
  // expected step lengths.
  std::vector<double> dz, ds, z, s;
  double alpha_max, alpha_z, alpha_s;
};

// gtest calls this to print a failing case. Only the cap, z and dz are shown.
void PrintTo(const StepCase& c, std::ostream* os) {
  *os << "alpha_max=" << c.alpha_max << " z=";
  for (double v : c.z) *os << ' ' << v;
  *os << " dz=";
  for (double v : c.dz) *os << ' ' << v;
}

class NonnegStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(NonnegStep, MatchesTable) {
  const StepCase& c = GetParam();
  const auto r = qc::nonneg_step_length(c.dz, c.ds, c.z, c.s, c.alpha_max);
  EXPECT_DOUBLE_EQ(r.alpha_z, c.alpha_z);
  EXPECT_DOUBLE_EQ(r.alpha_s, c.alpha_s);
}

// In case one, z = (1, 2) and dz = (−2, −1) give the ratios 0.5 and 2, so alpha_z = 0.5, while ds
// = 0 leaves alpha_s at the cap of 1. In case three the ratios are 3/1 = 3 and 2/4 = 0.5, both
// under the cap of 10. In case four the NaN entries are skipped, leaving 2/1 and 4/1 under a cap
// of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonnegStep,
    ::testing::Values(StepCase{{-2, -1}, {0, 0}, {1, 2}, {1, 1}, 1.0, 0.5, 1.0},       // z bound only
                      StepCase{{1, 0}, {2, 3}, {1, 1}, {1, 1}, 1.0, 1.0, 1.0},         // no bound
                      StepCase{{-1}, {-4}, {3}, {2}, 10.0, 3.0, 0.5},                  // both bound
                      StepCase{{kNaN, -1}, {-1, kNaN}, {1, 2}, {4, 1}, 5.0, 2.0, 4.0},  // NaN ignored
                      StepCase{{}, {}, {}, {}, 0.9, 0.9, 0.9}),                        // empty slice
    quorix::testing::PrintedName{});

TEST(NonnegStepLength, AgreesWithBruteForce) {
  // The fixed seed makes every run draw the same points; n cycles through 1 to 7.
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> pos(0.1, 3.0), dir(-2.0, 2.0);
  for (int trial = 0; trial < 50; ++trial) {
    const std::size_t n = 1 + trial % 7;
    std::vector<double> z(n), s(n), dz(n), ds(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = pos(gen), s[i] = pos(gen), dz[i] = dir(gen), ds[i] = dir(gen);
    const auto r = qc::step_length(nonneg(n), dz, ds, z, s, 1.0, {});
    // A point counts as feasible down to −1e-12, which absorbs the rounding of v + a·dv at the
    // exact boundary.
    auto feasible = [&](const std::vector<double>& v, const std::vector<double>& dv, double a) {
      for (std::size_t i = 0; i < n; ++i)
        if (v[i] + a * dv[i] < -1e-12) return false;
      return true;
    };
    // Feasible at the returned step; infeasible just beyond it unless the cap was reached.
    EXPECT_TRUE(feasible(z, dz, r.alpha_z));
    EXPECT_TRUE(feasible(s, ds, r.alpha_s));
    // A step below the cap must be tight: growing it by a relative 1e-6 has to leave the cone.
    if (r.alpha_z < 1.0) {
      EXPECT_FALSE(feasible(z, dz, r.alpha_z * (1 + 1e-6)));
    }
    if (r.alpha_s < 1.0) {
      EXPECT_FALSE(feasible(s, ds, r.alpha_s * (1 + 1e-6)));
    }
    // Scan: the largest feasible grid point never exceeds the closed form.
    double scan = 0.0;
    // The scan stops at the first infeasible grid point. With a spacing of 1e-3 it must land
    // within one spacing below the closed-form step.
    for (int k = 0; k <= 1000 && feasible(z, dz, k / 1000.0); ++k) scan = k / 1000.0;
    EXPECT_LE(scan, r.alpha_z + 1e-12);
    EXPECT_GE(scan, r.alpha_z - 1e-3);
  }
}

// Slices of different lengths stop with a Panic instead of reading past the shorter one.
TEST(NonnegStepLength, LengthMismatchStops) {
  EXPECT_THROW(qc::nonneg_step_length(std::vector<double>{1.0}, std::vector<double>{1.0},
                                      std::vector<double>{1.0, 2.0}, std::vector<double>{1.0, 2.0}, 1.0),
               quorix::Panic);
}

TEST(NonnegBarrier, ValueAndBoundary) {
  const std::vector<double> z = {1.0, 2.0}, s = {3.0, 1.0}, dz = {1.0, 0.0}, ds = {0.0, -1.0};
  // At α = 0.5: (3)(1.5) and (0.5)(2).
  EXPECT_DOUBLE_EQ(qc::nonneg_barrier_along_step(z, s, dz, ds, 0.5), -std::log(4.5) - std::log(1.0));
  // At α = 1 the second primal entry is 1 − 1 = 0, so its logarithm is unbounded and the barrier
  // is infinite. At α = 2 that entry is negative, which also gives infinity.
  EXPECT_EQ(qc::nonneg_barrier_along_step(z, s, dz, ds, 1.0), kInf);  // s_1 reaches 0
  EXPECT_EQ(qc::nonneg_barrier_along_step(z, s, dz, ds, 2.0), kInf);
}

TEST(NonnegNewtonBlock, OffsetAndBlockLineariseComplementarity) {
  // With ds = −offset − H dz, the linearised complementarity z∘ds + s∘dz = −r must hold.
  qc::Cone c = nonneg(4);
  const std::vector<double> s = {0.5, 2.0, 1.0, 3.0}, z = {4.0, 0.25, 1.0, 0.5};
  const std::vector<double> r = {1.0, -2.0, 0.5, 3.0}, dz = {0.3, -0.7, 1.1, 2.0};
  ASSERT_TRUE(qc::update_scaling(c, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  std::vector<double> off(4), hdz(4), work(4);
  // The identity checked below holds when H = s/z and off_i = r_i/z_i. For i = 0 that is r = 1 and
  // z = 4, so off = 0.25 and H = 0.125.
  qc::step_s_offset(c, off, r, work, z);
  qc::mul_H(c, hdz, dz, work);
  for (int i = 0; i < 4; ++i) {
    const double ds = -off[i] - hdz[i];
    EXPECT_NEAR(z[i] * ds + s[i] * dz[i], -r[i], 1e-13);
  }
}

TEST(NonnegRhs, AffineAndCombinedTermsMatchTheMehrotraForm) {
  // λ∘λ + (W^-1 ds)∘(W dz) − σμ equals s∘z + ds∘dz − σμ for a diagonal scaling.
  qc::Cone c = nonneg(3);
  const std::vector<double> s = {0.5, 2.0, 1.5}, z = {4.0, 0.25, 2.0};
  std::vector<double> dz = {0.3, -0.7, 1.1}, ds = {-1.0, 0.2, 0.4};
  // combined_ds_shift rescales dz and ds in place, so the originals are copied first.
  const auto dz0 = dz, ds0 = ds;
  ASSERT_TRUE(qc::update_scaling(c, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  std::vector<double> aff(3), shift(3);
  // Passing s yields λ∘λ = s∘z; for i = 0 that is 0.5 · 4 = 2.
  qc::affine_ds(c, aff, s);
  // The argument 0.25 is σμ. Because dz becomes w·dz and ds becomes ds/w, their product is exactly
  // ds·dz.
  qc::combined_ds_shift(c, shift, dz, ds, 0.25);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(aff[i], s[i] * z[i], 1e-14);
    EXPECT_NEAR(aff[i] + shift[i], s[i] * z[i] + ds0[i] * dz0[i] - 0.25, 1e-14);
    EXPECT_NEAR(dz[i], state(c).w[i] * dz0[i], 1e-15);  // scaled in place
    EXPECT_NEAR(ds[i], ds0[i] / state(c).w[i], 1e-15);
  }
}

TEST(NonnegRhs, UnitScalingAndZeroStepGiveMinusSigmaMu) {
  qc::Cone c = nonneg(2);
  qc::set_identity_scaling(c);
  std::vector<double> out(2), dz(2, 0.0), ds(2, 0.0);
  // With zero steps the product term vanishes, leaving −σμ = −0.4 in every entry.
  qc::combined_ds_shift(c, out, dz, ds, 0.4);
  EXPECT_EQ(out, std::vector<double>({-0.4, -0.4}));
}

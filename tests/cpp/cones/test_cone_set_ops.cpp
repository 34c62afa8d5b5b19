// Whole-vector operations of the cone set: interior shift, initial point, blocks, offsets,
// right-hand sides, step length and barrier over several cones.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/panic_text.hpp"
#include "cones/cone_set.hpp"
#include "core/panic.hpp"
#include "support/param_name.hpp"

namespace qc = quorix::cones;

namespace {

using quorix::testing::panic_text;

qc::ConeSet zero_nonneg(std::size_t nz, std::size_t nn) {
  const std::vector<qc::SupportedConeT> specs = {qc::ZeroConeT{nz}, qc::NonnegativeConeT{nn}};
  return qc::build_cone_set(specs);
}

}  // namespace

struct ShiftCase {
  std::vector<double> in;
  qc::ConeSide side;
  std::vector<double> out;
};

void PrintTo(const ShiftCase& c, std::ostream* os) {
  *os << (c.side == qc::ConeSide::Primal ? "primal" : "dual");
  for (double v : c.in) *os << ' ' << v;
}

class ShiftIntoInterior : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftIntoInterior, ZeroAndNonnegative) {
  const qc::ConeSet set = zero_nonneg(1, 2);
  std::vector<double> x = GetParam().in;
  qc::shift_into_interior(x, set, GetParam().side);
  EXPECT_EQ(x, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShiftIntoInterior,
    ::testing::Values(
        // m = −1 ≤ 0, t = 3, degree 2, β = max(0.15, 1) = 1: add 1, then add 1.
        ShiftCase{{5, -1, 3}, qc::ConeSide::Primal, {0, 1, 5}},
        ShiftCase{{5, -1, 3}, qc::ConeSide::Dual, {5, 1, 5}},
        // m = 2 ≥ β = 1: nothing moves except the cleared Zero slice of s.
        ShiftCase{{5, 2, 3}, qc::ConeSide::Primal, {0, 2, 3}},
        ShiftCase{{5, 2, 3}, qc::ConeSide::Dual, {5, 2, 3}},
        // 0 < m = 0.5 < β = 1: add β − m.
        ShiftCase{{5, 0.5, 4}, qc::ConeSide::Primal, {0, 1, 4.5}},
        // β from the positive sum: t = 40, degree 2, β = 2 > m = 1.
        ShiftCase{{0, 1, 39}, qc::ConeSide::Dual, {0, 2, 40}}),
    quorix::testing::PrintedName{});

TEST(ShiftIntoInterior, OnlyZeroConesUseTheUnitFloor) {
  const std::vector<qc::SupportedConeT> specs = {qc::ZeroConeT{2}};
  const qc::ConeSet set = qc::build_cone_set(specs);  // degree 0: 0/0 gives β = 1
  std::vector<double> s = {3, 4};
  qc::shift_into_interior(s, set, qc::ConeSide::Primal);
  EXPECT_EQ(s, std::vector<double>({0, 0}));
}

TEST(ShiftConeIntoInterior, UsesTheConesOwnDegree) {
  const qc::Cone c = qc::make_cone(qc::NonnegativeConeT{2});
  std::vector<double> x = {-2.0, 30.0};  // m = −2, t = 30, β = max(1.5, 1)
  qc::shift_cone_into_interior(x, c, qc::ConeSide::Dual);
  EXPECT_DOUBLE_EQ(x[0], 1.5);
  EXPECT_DOUBLE_EQ(x[1], 33.5);
}

TEST(ShiftIntoInterior, RangeOutsideVectorStops) {
  const qc::ConeSet set = zero_nonneg(1, 2);
  std::vector<double> x(2);
  EXPECT_EQ(panic_text([&] { qc::shift_into_interior(x, set, qc::ConeSide::Primal); }),
            "cone range outside vector");
}

TEST(ConeSetOps, InitialPointIdentityScalingAndBlocks) {
  qc::ConeSet set = zero_nonneg(2, 3);
  std::vector<double> s(5, 9.0), z(5, 9.0);
  qc::unit_initial_point(set, s, z);
  EXPECT_EQ(s, std::vector<double>({0, 0, 1, 1, 1}));
  EXPECT_EQ(z, s);
  qc::set_identity_scaling(set);
  std::vector<double> h(set.block_values, 9.0);
  qc::fill_H_blocks(set, h);
  EXPECT_EQ(h, std::vector<double>({0, 0, 1, 1, 1}));
  std::vector<double> short_h(4);
  EXPECT_EQ(panic_text([&] { qc::fill_H_blocks(set, short_h); }), "cone range outside vector");
}

TEST(ConeSetOps, ScalingBlocksProductsAndOffsets) {
  qc::ConeSet set = zero_nonneg(1, 2);
  const std::vector<double> s = {0.0, 2.0, 0.5}, z = {7.0, 0.5, 2.0};
  ASSERT_TRUE(qc::update_scalings(set, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  std::vector<double> h(3), y(3), work(3), off(3);
  qc::fill_H_blocks(set, h);
  EXPECT_EQ(h, std::vector<double>({0.0, 4.0, 0.25}));  // 0 on the Zero row, s/z elsewhere
  qc::mul_H_blocks(set, y, std::vector<double>{1.0, 1.0, 4.0}, work);
  EXPECT_EQ(y, std::vector<double>({0.0, 4.0, 1.0}));
  qc::step_s_offset(set, off, std::vector<double>{3.0, 1.0, 1.0}, work, z);
  EXPECT_EQ(off, std::vector<double>({0.0, 2.0, 0.5}));
}

TEST(ConeSetOps, StepRightHandSides) {
  // affine: λ∘λ = s∘z on nonnegative rows, 0 on Zero rows; combined adds ds∘dz − σμ there.
  qc::ConeSet set = zero_nonneg(1, 2);
  const std::vector<double> s = {0.0, 2.0, 0.5}, z = {7.0, 0.5, 3.0};
  ASSERT_TRUE(qc::update_scalings(set, s, z, 1.0, qc::ScalingStrategy::PrimalDual));
  std::vector<double> rhs_s(3), shift(3), dz = {1.0, 2.0, -1.0}, ds = {5.0, 0.5, 2.0};
  qc::affine_ds(set, rhs_s, s);
  qc::combined_ds_shift(set, shift, dz, ds, 0.1);
  EXPECT_EQ(rhs_s[0], 0.0);
  EXPECT_EQ(shift[0], 0.0);
  EXPECT_NEAR(rhs_s[1] + shift[1], 1.0 + 1.0 - 0.1, 1e-14);
  EXPECT_NEAR(rhs_s[2] + shift[2], 1.5 - 2.0 - 0.1, 1e-14);
}

TEST(ConeSetOps, StepLengthOverSelectedCones) {
  const qc::ConeSet set = zero_nonneg(1, 2);
  const std::vector<double> z = {0.0, 1.0, 2.0}, s = {0.0, 1.0, 1.0};
  const std::vector<double> dz = {-100.0, -2.0, -1.0}, ds = {-100.0, 0.0, -4.0};
  EXPECT_DOUBLE_EQ(qc::cone_step_length(set, dz, ds, z, s, {}, true, 1.0), 0.25);
  EXPECT_DOUBLE_EQ(qc::cone_step_length(set, dz, ds, z, s, {}, true, 0.1), 0.1);
  // No nonsymmetric cones: the start comes back unchanged.
  EXPECT_EQ(qc::cone_step_length(set, dz, ds, z, s, {}, false, 0.77), 0.77);
}

TEST(ConeSetOps, BarrierSumsNonnegativeTermsOnly) {
  const qc::ConeSet set = zero_nonneg(1, 1);
  const std::vector<double> z = {-5.0, 2.0}, s = {0.0, 3.0}, d = {0.0, 0.0};
  EXPECT_DOUBLE_EQ(qc::barrier_along_step(set, z, s, d, d, 0.5), -std::log(6.0));
}

TEST(EqualizeConeScaling, ZeroAndNonnegativeRowsKeepUnitFactors) {
  const qc::ConeSet set = zero_nonneg(2, 3);
  std::vector<double> out(5, 7.0);
  const std::vector<double> e = {1, 2, 1, 2, 3};
  EXPECT_FALSE(qc::equalize_cone_scaling(set, out, e));
  EXPECT_EQ(out, std::vector<double>(5, 1.0));
}

TEST(EqualizeConeScaling, CommonMeanExceptWherePowerConesAllowTheirOwnRowFactors) {
  const std::vector<qc::SupportedConeT> specs = {qc::NonnegativeConeT{1}, qc::SecondOrderConeT{3},
                                                 qc::ExponentialConeT{}, qc::PowerConeT{0.25}};
  const qc::ConeSet set = qc::build_cone_set(specs);
  const std::vector<double> e = {5, 1, 2, 3, 1, 10, 1000, 4, 16, 3};
  std::vector<double> out(e.size(), 7.0);
  EXPECT_TRUE(qc::equalize_cone_scaling(set, out, e));
  // Second-order and exponential: every row ends at the arithmetic mean of the cone's factors.
  const std::vector<double> common = {5, 2, 2, 2, 337, 337, 337};
  for (std::size_t i = 0; i < common.size(); ++i) EXPECT_NEAR(e[i] * out[i], common[i], 1e-12 * common[i]) << i;
  // Power cone x^α·y^(1−α) ≥ |z|: x and y keep their factors, z gets 4^0.25·16^0.75 = 8√2.
  EXPECT_EQ(out[7], 1.0);
  EXPECT_EQ(out[8], 1.0);
  EXPECT_NEAR(e[9] * out[9], 8.0 * std::sqrt(2.0), 1e-12);
  // Such a scaling maps the cone onto itself: a boundary point stays on the boundary.
  const double a = 0.25, x = 0.7, y = 2.3, z = std::pow(x, a) * std::pow(y, 1.0 - a);
  const double sx = e[7] * out[7] * x, sy = e[8] * out[8] * y, sz = e[9] * out[9] * z;
  EXPECT_NEAR(std::pow(sx, a) * std::pow(sy, 1.0 - a), sz, 1e-12 * sz);
}

TEST(EqualizeConeScaling, GeometricMeanOnlyForExponentialConesWhenAskedFor) {
  const std::vector<qc::SupportedConeT> specs = {qc::SecondOrderConeT{3}, qc::ExponentialConeT{}};
  const qc::ConeSet set = qc::build_cone_set(specs);
  const std::vector<double> e = {1, 2, 3, 1, 100, 10000};
  std::vector<double> out(e.size(), 7.0);
  EXPECT_TRUE(qc::equalize_cone_scaling(set, out, e, qc::ExpRowMean::Geometric));
  // The second-order cone keeps the arithmetic mean; the exponential cone's rows end at (1·100·10000)^⅓.
  const std::vector<double> common = {2, 2, 2, 100, 100, 100};
  for (std::size_t i = 0; i < common.size(); ++i) EXPECT_NEAR(e[i] * out[i], common[i], 1e-12 * common[i]) << i;
}

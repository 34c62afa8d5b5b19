// The per-iteration cone operations must not allocate: the solver calls them every iteration
// with work vectors sized at set-up. The test binary's counting operator new watches them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cones/cone_set.hpp"
#include "support/alloc_counter.hpp"

namespace qc = quorix::cones;

TEST(ConeIteration, OperationsDoNotAllocate) {
  const std::vector<qc::SupportedConeT> specs = {qc::ZeroConeT{2}, qc::NonnegativeConeT{3}, qc::NonnegativeConeT{1}};
  qc::ConeSet set = qc::build_cone_set(specs);
  const std::size_t m = set.numel;
  std::vector<double> s(m, 1.5), z(m, 0.5), ds(m, -0.25), dz(m, 0.75), y(m), work(m), out(m), e(m, 2.0);
  std::vector<double> h(set.block_values);

  if (!quorix::testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
  const std::uint64_t before = quorix::testing::allocation_count();
  qc::unit_initial_point(set, s, z);
  qc::shift_into_interior(s, set, qc::ConeSide::Primal);
  qc::shift_into_interior(z, set, qc::ConeSide::Dual);
  qc::set_identity_scaling(set);
  const bool ok = qc::update_scalings(set, s, z, 1.0, qc::ScalingStrategy::PrimalDual);
  qc::fill_H_blocks(set, h);
  qc::mul_H_blocks(set, y, dz, work);
  qc::step_s_offset(set, out, ds, work, z);
  qc::affine_ds(set, out, s);
  qc::combined_ds_shift(set, out, dz, ds, 0.1);
  const double alpha = qc::cone_step_length(set, dz, ds, z, s, {}, true, 1.0);
  const double barrier = qc::barrier_along_step(set, z, s, dz, ds, 0.5 * alpha);
  const bool eq = qc::equalize_cone_scaling(set, out, e);
  const std::uint64_t after = quorix::testing::allocation_count();

  EXPECT_TRUE(ok);
  EXPECT_FALSE(eq);
  EXPECT_GT(alpha, 0.0);
  EXPECT_TRUE(std::isfinite(barrier));
  EXPECT_EQ(after - before, 0u);

  // The counter is live: an allocation made here is seen.
  std::vector<double> probe(m, 1.0);
  EXPECT_GT(quorix::testing::allocation_count(), after);
  EXPECT_EQ(probe.size(), m);
}

// Construction of cone sets: ranges, counts, degree, symmetry, and the kinds not built yet.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cones/cone_set.hpp"
#include "cones/direct_x.hpp"
#include "core/panic.hpp"

namespace qc = quorix::cones;

namespace {

// Builds a cone set from the given specs and returns the Panic message it stops with, or the text
// "<no panic>" when the build returns, so a test can compare the outcome as one string; exceptions
// other than quorix::Panic pass through.
std::string panic_text(const std::vector<qc::SupportedConeT>& specs) {
  try {
    (void)qc::build_cone_set(specs);
  } catch (const quorix::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

}  // namespace

TEST(ConeKind, NamesAndSymmetryFollowTheTagOrder) {
  using K = qc::ConeKind;
  // Rows are listed in the enum's tag order, since each row's index is checked against the kind's
  // numeric value; only Exponential, Power and GenPower are expected to be nonsymmetric.
  const struct { K kind; const char* name; bool nonsymmetric; } table[] = {
      {K::Zero, "ZeroCone", false},          {K::Nonnegative, "NonnegativeCone", false},
      {K::SecondOrder, "SecondOrderCone", false}, {K::Exponential, "ExponentialCone", true},
      {K::Power, "PowerCone", true},         {K::GenPower, "GenPowerCone", true},
      {K::PSDTriangle, "PSDTriangleCone", false}};
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].kind), i);
    EXPECT_EQ(qc::cone_kind_name(table[i].kind), table[i].name);
    EXPECT_EQ(qc::is_nonsymmetric(table[i].kind), table[i].nonsymmetric) << table[i].name;
  }
}

TEST(ConeSpec, NumelAndKindPerVariant) {
  // Expected row counts: Exponential and Power take 3; GenPower with weights {0.2, 0.3, 0.5} and 2
  // more rows takes 3 + 2 = 5; PSDTriangle of order 4 takes 4·5/2 = 10. The rows follow tag order
  // because the kind index is compared with i.
  const std::vector<std::pair<qc::SupportedConeT, std::size_t>> table = {
      {qc::ZeroConeT{3}, 3},         {qc::NonnegativeConeT{4}, 4},
      {qc::SecondOrderConeT{5}, 5},  {qc::ExponentialConeT{}, 3},
      {qc::PowerConeT{0.3}, 3},      {qc::GenPowerConeT{{0.2, 0.3, 0.5}, 2}, 5},
      {qc::PSDTriangleConeT{4}, 10}};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(qc::numel(table[i].first), table[i].second) << i;
    EXPECT_EQ(qc::checked_numel(table[i].first), table[i].second) << i;
    EXPECT_EQ(static_cast<std::size_t>(qc::kind(table[i].first)), i);
  }
}

TEST(ConeSpec, DirectXFormsBuildTheirOwnKind) {
  // Each direct-x form must convert to a spec of its own kind whose row count equals its number of
  // indices, for example PSDTriangle of order 2 with 2·3/2 = 3 indices, or GenPower with 2 weights
  // plus 1 row over 3 indices.
  const std::vector<qc::SupportedXConeT> table = {
      qc::NonnegativeXConeT{{0, 1}},          qc::SecondOrderXConeT{{0, 1, 2}}, qc::ExponentialXConeT{{0, 1, 2}},
      qc::PowerXConeT{{0, 1, 2}, 0.3},        qc::GenPowerXConeT{{0, 1, 2}, {0.5, 0.5}, 1},
      qc::PSDTriangleXConeT{{0, 1, 2}, 2}};
  for (const auto& x : table) {
    const qc::SupportedConeT spec = qc::cone_spec_of(x);
    EXPECT_EQ(qc::kind(x), qc::kind(spec));
    EXPECT_EQ(qc::numel(spec), qc::indices_of(x).size()) << qc::cone_kind_name(qc::kind(x));
    EXPECT_TRUE(qc::cone_kind_info(qc::kind(x)).has_direct_x());
  }
  // Zero is the one kind in this table's set without a direct-x form.
  EXPECT_FALSE(qc::cone_kind_info(qc::ConeKind::Zero).has_direct_x());
}

TEST(ConeSpec, CheckedNumelRejectsWrappedPsdCounts) {
  const std::size_t n32 = std::size_t{1} << 32;
  // 2^32 (2^32 + 1) / 2 = 2^63 + 2^31 still fits; twice the order does not.
  EXPECT_EQ(qc::checked_numel(qc::PSDTriangleConeT{n32}), (std::size_t{1} << 63) + (std::size_t{1} << 31));
  // Order 2^33 gives 2^33 (2^33 + 1) / 2 = 2^65 + 2^32, past 2^64, so no count is returned.
  EXPECT_FALSE(qc::checked_numel(qc::PSDTriangleConeT{2 * n32}).has_value());
  EXPECT_FALSE(qc::checked_numel(qc::PSDTriangleConeT{SIZE_MAX}).has_value());
  // One weight plus SIZE_MAX extra rows wraps past SIZE_MAX, so no count is returned.
  EXPECT_FALSE(qc::checked_numel(qc::GenPowerConeT{{1.0}, SIZE_MAX}).has_value());
}

TEST(ConeSpec, DirectXSpecsBuildTheirConeKind) {
  EXPECT_EQ(qc::kind(qc::SupportedXConeT{qc::NonnegativeXConeT{{4, 1}}}), qc::ConeKind::Nonnegative);
  EXPECT_EQ(qc::kind(qc::SupportedXConeT{qc::PSDTriangleXConeT{{0, 1, 2}, 2}}), qc::ConeKind::PSDTriangle);
  // The row count is the number of listed indices (2 here), not the largest index plus one.
  const qc::Cone c = qc::new_direct_x_cone(qc::NonnegativeXConeT{{4, 1}});
  EXPECT_EQ(c.kind(), qc::ConeKind::Nonnegative);
  EXPECT_EQ(qc::numel(c), 2u);
}

// A direct-x cone owns its entries of x when none of its indices repeats, within it or in another
// direct-x cone.
TEST(ConeSpec, DirectXConesKnowWhetherTheirEntriesAreTheirOwn) {
  const std::vector<qc::SupportedXConeT> specs = {qc::NonnegativeXConeT{{4, 1}}, qc::NonnegativeXConeT{{2, 3, 2}},
                                                  qc::NonnegativeXConeT{{0, 5}}, qc::NonnegativeXConeT{{6, 5}}};
  // One DirectXCone comes back per spec, in order; the flag is false for a cone when any of its
  // indices repeats inside it or appears in another direct-x cone.
  const std::vector<qc::DirectXCone> cones = qc::build_direct_x_cones(specs);
  ASSERT_EQ(cones.size(), 4u);
  EXPECT_TRUE(cones[0].exclusive_indices);
  EXPECT_FALSE(cones[1].exclusive_indices);  // 2 twice
  EXPECT_FALSE(cones[2].exclusive_indices);  // 5 shared with the last cone
  EXPECT_FALSE(cones[3].exclusive_indices);
}

TEST(ConeSet, RangesCountsAndDegree) {
  // The empty Zero cone still gets a range, empty at {5, 5}, and is counted by kind_count; numel
  // is 2 + 3 + 0 + 1 = 6, while degree is 4, only the nonnegative rows 3 + 1.
  const std::vector<qc::SupportedConeT> specs = {qc::ZeroConeT{2}, qc::NonnegativeConeT{3}, qc::ZeroConeT{0},
                                                 qc::NonnegativeConeT{1}};
  const qc::ConeSet set = qc::build_cone_set(specs);
  ASSERT_EQ(set.size(), 4u);
  const std::vector<qc::IndexRange> rows = {{0, 2}, {2, 5}, {5, 5}, {5, 6}};
  EXPECT_EQ(set.cone_ranges, rows);
  EXPECT_EQ(set.block_ranges, rows);  // diagonal blocks: one value per row, zeros for Zero rows
  EXPECT_EQ(set.numel, 6u);
  EXPECT_EQ(set.block_values, 6u);
  EXPECT_EQ(set.degree, 4u);
  EXPECT_TRUE(set.all_symmetric);
  EXPECT_EQ(set.kind_count(qc::ConeKind::Zero), 2u);
  EXPECT_EQ(set.kind_count(qc::ConeKind::Nonnegative), 2u);
  EXPECT_EQ(set.kind_count(qc::ConeKind::SecondOrder), 0u);
  EXPECT_EQ(set.cones[0].kind(), qc::ConeKind::Zero);
  EXPECT_EQ(set.cones[1].kind(), qc::ConeKind::Nonnegative);
  // Fresh nonnegative state is zero.
  const auto& nn = std::get<qc::NonnegativeCone>(set.cones[1].data);
  EXPECT_EQ(nn.w, std::vector<double>(3, 0.0));
  EXPECT_EQ(nn.lambda, std::vector<double>(3, 0.0));
}

TEST(ConeSet, EmptyListGivesEmptySet) {
  const qc::ConeSet set = qc::build_cone_set({});
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(set.cone_ranges.empty());
  EXPECT_EQ(set.numel, 0u);
  EXPECT_EQ(set.degree, 0u);
  // With no cones, all_symmetric holds with nothing to contradict it.
  EXPECT_TRUE(set.all_symmetric);
}

TEST(ConeSet, CallerListStaysUntouched) {
  const std::vector<qc::SupportedConeT> specs = {qc::NonnegativeConeT{2}};
  const auto copy = specs;
  (void)qc::build_cone_set(specs);
  ASSERT_EQ(specs.size(), copy.size());
  EXPECT_EQ(std::get<qc::NonnegativeConeT>(specs[0]).dim, 2u);
}

// Every kind is built; the stand-in that holds a kind's place before its kernels exist still stops
// every call with the kind's name.
TEST(UnbuiltKind, StandInStopsWithItsName) {
  const qc::UnbuiltCone<qc::ConeKind::GenPower> stand_in;
  std::string text;
  try {
    (void)qc::numel(stand_in);
  } catch (const quorix::Panic& p) {
    text = p.what();
  }
  EXPECT_EQ(text, "GenPowerCone is not supported yet");
}

TEST(ConeSet, RowCountOverflowStopsBeforeAllocating) {
  // Two huge Zero cones (no state to allocate) whose rows wrap around 2^64.
  const std::size_t half = (SIZE_MAX / 2) + 1;
  EXPECT_EQ(panic_text({qc::ZeroConeT{half}, qc::ZeroConeT{half}}), "cone dimensions overflow");
  // A huge nonnegative cone after a large Zero cone: the sum is rejected before w and λ are sized.
  EXPECT_EQ(panic_text({qc::ZeroConeT{SIZE_MAX}, qc::NonnegativeConeT{2}}), "cone dimensions overflow");
  // A single PSD cone of order SIZE_MAX overflows its own triangle count, so the build must also
  // stop when only one cone is given.
  EXPECT_EQ(panic_text({qc::PSDTriangleConeT{SIZE_MAX}}), "cone dimensions overflow");
}

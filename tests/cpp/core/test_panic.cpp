/*
 * Checks that check throws a Panic carrying its message, that check_eq compares mixed-signedness
 * values without wrap-around, and that Expected holds a value or an error and panics on value()
 * from an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/expected.hpp"
#include "core/panic.hpp"

namespace quorix {
namespace {

TEST(Panic, CheckCarriesMessage) {
  EXPECT_NO_THROW(check(true, "never"));
  try {
    check(false, "KKT matrix is not square");
    // Reached only if check(false, …) returns instead of throwing.
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "KKT matrix is not square");
  }
}

TEST(Panic, CheckEqComparesAcrossSignedness) {
  EXPECT_NO_THROW(check_eq(std::size_t{3}, 3));
  EXPECT_THROW(check_eq(std::size_t{3}, -1), Panic);  // no wrap-around: -1 is not SIZE_MAX
  EXPECT_THROW(check_eq(1.0, 2.0), Panic);
}

TEST(Expected, ValueAndError) {
  Expected<int, std::string> ok = 3;
  Expected<int, std::string> bad = Unexpected<std::string>("no");
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), 3);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no");
  // Reading value() from an error-holding Expected throws Panic.
  EXPECT_THROW(bad.value(), Panic);
}

}  // namespace
}  // namespace quorix

// tests/cpp/support/param_name.hpp — readable names for parameterised GoogleTest cases.
// GoogleTest accepts only letters, digits and '_' in a parameter name, and without a name
// generator CTest shows the parameter's bytes; every INSTANTIATE_TEST_SUITE_P names its cases
// with these helpers instead.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorix::testing {

// A parameter name from free text. A sign in front of a number reads "minus"/"plus", a decimal
// point between digits "p"; every other run of characters that are not letters or digits becomes
// one '_' (none at either end). "1.5e-7" -> "1p5eminus7", "-inf" -> "minusinf",
// "sldl-nt" -> "sldl_nt", "direct-x cones" -> "direct_x_cones". Empty text gives "empty", digits
// only get a prefix: "3" -> "value_3" (CTest would show the parameter's bytes instead).
std::string param_name(std::string_view text);

// The shortest decimal form of `v` that reads back exactly, as a parameter name.
std::string param_name(double v);

// Name generator for parameters that GoogleTest prints readably (strings, numbers, records with a
// PrintTo): the printed form through param_name.
struct PrintedName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return param_name(::testing::PrintToString(info.param));
  }
};

}  // namespace quorix::testing

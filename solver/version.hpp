// solver/version.hpp — the one home of the version: the banner and the module's __version__ print
// this constant, and the package metadata reads it from this file (pyproject.toml's version regex
// expects the line below as it stands).
#pragma once

#include <string_view>

namespace quorix::solver {

inline constexpr std::string_view kSolverVersion = "0.4.1";

}  // namespace quorix::solver

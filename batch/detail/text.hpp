// batch/detail/text.hpp — pieces of the batch engine's printed text shared by its files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "batch/detail/numbers.hpp"

namespace quorix::batch::detail {

// The rule that opens the batch summary and the backward lines: 93 × "─" and a line end.
inline std::string rule_line() {
  std::string line;
  for (int i = 0; i < 93; ++i) line += "─";
  return line + "\n";
}

// The first vector of `lists` whose length is not `want`, as "{name}[{i}] length {} != {dim} ({})".
inline std::optional<std::string> length_fault(const std::vector<std::vector<double>>& lists, std::size_t want,
                                               const char* name, const char* dim) {
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].size() != want) {
      return std::string(name) + "[" + decimal(i) + "] length " + decimal(lists[i].size()) + " != " + dim + " (" +
             decimal(want) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace quorix::batch::detail

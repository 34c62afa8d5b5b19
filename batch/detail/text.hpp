// batch/detail/text.hpp — pieces of the batch engine's printed text shared by its files.
#pragma once

#include <string>

namespace quorix::batch::detail {

// The rule that opens the batch summary and the backward lines: 93 × "─" and a line end.
inline std::string rule_line() {
  std::string line;
  for (int i = 0; i < 93; ++i) line += "─";
  return line + "\n";
}

}  // namespace quorix::batch::detail

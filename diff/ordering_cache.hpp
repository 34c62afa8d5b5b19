// diff/ordering_cache.hpp — the fill-reducing orderings of the derivative systems a backward pass
// factorised afresh, kept for the next pass of the same pattern. A layer that differentiates problem
// after problem of one structure builds derivative systems of one pattern each time, and their
// ordering (half the cost of a small problem's pass) depends on the pattern alone. Kept for the last
// few patterns, process-wide, behind a mutex; a pattern is matched entry by entry, and the ordering
// given back is the one the backend computed for it, so the factorisation is the same either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "linalg/csc_matrix.hpp"

namespace quorix::diff {

// The ordering kept for K's pattern factorised by `method`, or nothing.
std::optional<std::vector<std::uint64_t>> kept_ordering(const linalg::CscMatrix& K, std::string_view method);

// Keeps `perm`, the ordering `method` computed for K's pattern (the oldest of the kept ones goes).
void keep_ordering(const linalg::CscMatrix& K, std::string_view method, std::vector<std::uint64_t> perm);

}  // namespace quorix::diff

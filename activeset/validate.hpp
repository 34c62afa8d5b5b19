// activeset/validate.hpp — checks of the sizes, patterns and backward states that callers hand to
// the active-set solver, run before any memory is sized or indexed from them. The solver's
// constructor and backward_with_data throw std::invalid_argument with these texts; the Python
// classes run the same checks first and raise ValueError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorix::activeset {

// Largest n or m: rows and positions are 32-bit in the kernel, and the working set holds m + 1.
inline constexpr std::int64_t kMaxDimension = 2147483646;

// n, m in [0, kMaxDimension], batch_size and the nnz counts non-negative, and every per-batch array
// size (batch·n², batch·m·n, m², batch·nnz) addressable as doubles.
std::optional<std::string> check_sizes(std::int64_t n, std::int64_t m, std::int64_t batch_size, std::int64_t nnz_P,
                                       std::int64_t nnz_A);

// A CSR pattern `name` ("P" or "A") of rows × cols with nnz entries: offsets (rows + 1 entries)
// start at 0, never decrease and end at nnz; column indices (nnz entries) lie in [0, cols). Null
// arrays are refused unless they would be empty.
std::optional<std::string> check_pattern(const char* name, std::int64_t rows, std::int64_t cols,
                                         const std::int64_t* offsets, const std::int64_t* col_indices,
                                         std::int64_t nnz);

// Cone counts non-negative (their sum against m is the constructor's own check).
std::optional<std::string> check_cone_counts(std::int64_t num_zero, std::int64_t num_nonneg);

// Problem `index` of a caller-given backward state: 0 ≤ n_active ≤ min(m, n) and every one of the m
// working-set entries in [0, m).
std::optional<std::string> check_backward_state(std::int64_t index, std::int64_t n, std::int64_t m,
                                                std::int32_t n_active, const std::int32_t* ws);

}  // namespace quorix::activeset

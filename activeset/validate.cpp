#include "activeset/validate.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace quorix::activeset {

namespace {

using std::to_string;

// a·b·c without overflow beyond the doubles an array can hold; false when it would.
bool product_fits(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
  constexpr std::int64_t kMaxDoubles = std::numeric_limits<std::ptrdiff_t>::max() / 8;
  std::int64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return false;
  return abc <= kMaxDoubles;
}

}  // namespace

std::optional<std::string> check_sizes(std::int64_t n, std::int64_t m, std::int64_t batch_size, std::int64_t nnz_P,
                                       std::int64_t nnz_A) {
  for (auto [name, v] : {std::pair{"n", n}, std::pair{"m", m}}) {
    if (v < 0 || v > kMaxDimension) {
      return std::string(name) + " must lie in [0, " + to_string(kMaxDimension) + "], got " + to_string(v);
    }
  }
  for (auto [name, v] : {std::pair{"batch_size", batch_size}, std::pair{"nnz_P", nnz_P}, std::pair{"nnz_A", nnz_A}}) {
    if (v < 0) return std::string(name) + " must be non-negative, got " + to_string(v);
  }
  const std::int64_t batch = std::max<std::int64_t>(batch_size, 1);
  if (!product_fits(batch, n, n) || !product_fits(batch, m, n) || !product_fits(m + 1, m + 1) ||
      !product_fits(batch, nnz_P) || !product_fits(batch, nnz_A) || !product_fits(batch, m) ||
      !product_fits(batch, n)) {
    return "problem sizes too large: n = " + to_string(n) + ", m = " + to_string(m) +
           ", batch_size = " + to_string(batch_size) + ", nnz_P = " + to_string(nnz_P) +
           ", nnz_A = " + to_string(nnz_A);
  }
  return std::nullopt;
}

std::optional<std::string> check_pattern(const char* name, std::int64_t rows, std::int64_t cols,
                                         const std::int64_t* offsets, const std::int64_t* col_indices,
                                         std::int64_t nnz) {
  const std::string p(name);
  if (offsets == nullptr) return p + "_row_offsets is NULL";
  if (col_indices == nullptr && nnz > 0) return p + "_col_indices is NULL";
  if (offsets[0] != 0) return p + "_row_offsets must start at 0, got " + to_string(offsets[0]);
  for (std::int64_t r = 0; r < rows; ++r) {
    if (offsets[r + 1] < offsets[r]) {
      return p + "_row_offsets must be non-decreasing: entry " + to_string(r + 1) + " is " +
             to_string(offsets[r + 1]) + " after " + to_string(offsets[r]);
    }
  }
  if (offsets[rows] != nnz) {
    return p + "_row_offsets must end at nnz_" + p + " = " + to_string(nnz) + ", got " + to_string(offsets[rows]);
  }
  for (std::int64_t k = 0; k < nnz; ++k) {
    if (col_indices[k] < 0 || col_indices[k] >= cols) {
      return p + "_col_indices[" + to_string(k) + "] = " + to_string(col_indices[k]) + " is outside [0, " +
             to_string(cols) + ")";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_cone_counts(std::int64_t num_zero, std::int64_t num_nonneg) {
  if (num_zero < 0) return "num_zero_cones must be non-negative, got " + to_string(num_zero);
  if (num_nonneg < 0) return "num_nonneg_cones must be non-negative, got " + to_string(num_nonneg);
  return std::nullopt;
}

std::optional<std::string> check_backward_state(std::int64_t index, std::int64_t n, std::int64_t m,
                                                std::int32_t n_active, const std::int32_t* ws) {
  const std::string where = "backward state " + to_string(index) + ": ";
  if (n_active < 0 || n_active > std::min(m, n)) {
    return where + "n_active = " + to_string(n_active) + " is outside [0, min(m, n) = " +
           to_string(std::min(m, n)) + "]";
  }
  for (std::int64_t k = 0; k < m; ++k) {
    if (ws[k] < 0 || ws[k] >= m) {
      return where + "ws[" + to_string(k) + "] = " + to_string(ws[k]) + " is outside [0, m = " + to_string(m) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace quorix::activeset

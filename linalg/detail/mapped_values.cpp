// linalg/detail/mapped_values.cpp — see mapped_values.hpp.
#include "linalg/detail/mapped_values.hpp"

#include "core/panic.hpp"
#include "linalg/permute.hpp"

namespace quorix::linalg::detail {

// Example: with map = [2, 0, 1], index 0 yields position 2, which passes only when at least 3
// values are stored.
std::uint64_t mapped_position(const PositionMap& map, std::uint64_t index, std::size_t stored) {
  check(index < map.size(), "LDL value update: index beyond the entry map");
  const std::uint64_t p = map[index];
  check(p < stored, "LDL value update: map entry beyond the stored values");
  return p;
}

void update_mapped_values(std::span<double> stored, const PositionMap& map, std::span<const std::uint64_t> index,
                          std::span<const double> values) {
  // Checked once before any write; each index is checked later, as the loop reaches it.
  check(values.size() >= index.size(), "update_values: values shorter than index");
  for_each_mapped(stored, map, index, [&](double& v, std::size_t k) { v = values[k]; });
}

void scale_mapped_values(std::span<double> stored, const PositionMap& map, std::span<const std::uint64_t> index,
                         double c) {
  for_each_mapped(stored, map, index, [&](double& v, std::size_t) { v *= c; });
}

void update_stored_signs(std::span<std::int8_t> stored, std::span<const std::int8_t> signs,
                         std::span<const std::uint64_t> perm) {
  check_eq(signs.size(), stored.size(), "update_signs: len(signs) == n");
  // permute writes stored[i] = signs[perm[i]] and also stops on a perm entry at or beyond the
  // length.
  permute(stored, signs, perm);
}

std::uint64_t count_wrong_signs(std::span<const double> pivots, std::span<const std::int8_t> signs) {
  check_eq(pivots.size(), signs.size(), "pivot signs: one expected sign per pivot");
  std::uint64_t wrong = 0;
  // A negative expected sign counts the pivot as wrong unless it is < 0; any other expected sign
  // counts it as wrong unless it is > 0. A NaN or zero pivot fails both tests. Example: pivots
  // [−1, 0, 2] with signs [−1, 1, 0] give 0 + 1 + 0 = 1.
  for (std::size_t i = 0; i < pivots.size(); ++i) wrong += signs[i] < 0 ? !(pivots[i] < 0.0) : !(pivots[i] > 0.0);
  return wrong;
}

}  // namespace quorix::linalg::detail

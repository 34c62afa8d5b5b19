// linalg/detail/mapped_values.hpp — the value and sign updates both LDL backends share. Each keeps a
// permuted copy of the caller's upper triangle and an entry map from the caller's storage positions
// into that copy's values, so callers never see the permutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "linalg/csc_matrix.hpp"

namespace quorix::linalg::detail {

// Where the caller's entry `index` lives among `stored` values; stops when the index lies beyond the
// map or the map entry beyond the stored values.
std::uint64_t mapped_position(const PositionMap& map, std::uint64_t index, std::size_t stored);

// f(stored value of index[k], k) for every k, in order.
template <class F>
void for_each_mapped(std::span<double> stored, const PositionMap& map, std::span<const std::uint64_t> index, F&& f) {
  for (std::size_t k = 0; k < index.size(); ++k) f(stored[mapped_position(map, index[k], stored.size())], k);
}

// stored[map[index[k]]] = values[k]; stops when values is shorter than index (extra values are ignored).
void update_mapped_values(std::span<double> stored, const PositionMap& map, std::span<const std::uint64_t> index,
                          std::span<const double> values);

// stored[map[index[k]]] *= c.
void scale_mapped_values(std::span<double> stored, const PositionMap& map, std::span<const std::uint64_t> index,
                         double c);

// Expected pivot signs in factor order: stored[i] = signs[perm[i]]; stops unless
// len(signs) = len(stored) = n.
void update_stored_signs(std::span<std::int8_t> stored, std::span<const std::int8_t> signs,
                         std::span<const std::uint64_t> perm);

// Pivots whose sign differs from the stored expected sign (0 counts as +1); a NaN pivot counts.
// Stops unless len(pivots) = len(signs).
std::uint64_t count_wrong_signs(std::span<const double> pivots, std::span<const std::int8_t> signs);

}  // namespace quorix::linalg::detail

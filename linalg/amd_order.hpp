// linalg/amd_order.hpp — the one fill-reducing ordering of the project: approximate minimum degree
// (SuiteSparse AMD) of a symmetric pattern, used by both LDL backends and the KKT assembly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linalg/csc_matrix.hpp"

namespace quorix::linalg {

struct AmdOrdering {
  std::vector<std::uint64_t> perm;   // perm[new] = old
  std::vector<std::uint64_t> iperm;  // iperm[old] = new
  std::uint64_t dense_rows = 0;      // rows AMD treated as dense (ordered last)
};

// Ordering of the pattern of K + Kᵀ (K square; an upper triangle, a full matrix and unsorted or
// duplicated rows are all fine; the diagonal is ignored). AMD's dense-row control is
// 10·dense_row_scale: with a = ⌊10·dense_row_scale·√n⌋ (a = n − 2 for a negative control) a row
// with more than min(n, max(16, a)) entries counts as dense and goes last.
// Stops when K is not square, its structure is malformed or AMD runs out of memory.
AmdOrdering amd_order(const CscMatrix& K, double dense_row_scale);

// Entries of the strictly lower factor L of P·K·Pᵀ (perm[new] = old, a permutation of K's n
// columns; K's pattern read as K + Kᵀ, no cancellation): the elimination tree's row counts, in
// time proportional to that count. Used to compare orderings before any factor is built.
std::uint64_t factor_entry_count(const CscMatrix& K, std::span<const std::uint64_t> perm);

// The entry count above which amd_order counts a row of an n×n pattern as dense, for a
// non-negative dense_row_scale: min(n, max(16, ⌊10·dense_row_scale·√n⌋)).
double amd_dense_row_threshold(std::uint64_t n, double dense_row_scale);

}  // namespace quorix::linalg

// linalg/amd_order.cpp — approximate minimum degree ordering through SuiteSparse AMD.
#include "linalg/amd_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <amd.h>

#include "core/panic.hpp"
#include "linalg/permute.hpp"

namespace quorix::linalg {

AmdOrdering amd_order(const CscMatrix& K, double dense_row_scale) {
  const std::uint64_t n = K.n;
  check_eq(K.m, n, "amd_order: matrix must be square");
  check_eq(K.colptr.size(), n + 1, "amd_order: len(colptr) = n+1");
  const std::uint64_t nnz = K.colptr[n];
  check(nnz <= K.rowval.size(), "amd_order: colptr[n] beyond the stored entries");

  // AMD checks the structure itself (colptr monotone, rows below n) and reports AMD_INVALID.
  std::vector<SuiteSparse_long> Ap(K.colptr.begin(), K.colptr.end());
  // AMD refuses null arrays, so an empty pattern still gets one (unused) slot.
  std::vector<SuiteSparse_long> Ai(K.rowval.begin(), K.rowval.begin() + static_cast<std::ptrdiff_t>(nnz));
  if (Ai.empty()) Ai.push_back(0);
  std::vector<SuiteSparse_long> P(n > 0 ? n : 1);
  double control[AMD_CONTROL];
  double info[AMD_INFO];
  amd_l_defaults(control);
  control[AMD_DENSE] = 10.0 * dense_row_scale;

  const auto status = amd_l_order(static_cast<SuiteSparse_long>(n), Ap.data(), Ai.data(),
                                  P.data(), control, info);
  check(status != AMD_OUT_OF_MEMORY, "amd_order: out of memory");
  check(status == AMD_OK || status == AMD_OK_BUT_JUMBLED, "amd_order: invalid matrix structure");

  AmdOrdering out;
  out.perm.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) out.perm[i] = static_cast<std::uint64_t>(P[i]);
  out.iperm = invert_permutation(out.perm);
  out.dense_rows = n > 0 ? static_cast<std::uint64_t>(info[AMD_NDENSE]) : 0;
  return out;
}

std::uint64_t factor_entry_count(const CscMatrix& K, std::span<const std::uint64_t> perm) {
  const std::uint64_t n = K.n;
  check_eq(K.m, n, "factor_entry_count: matrix must be square");
  check_eq(perm.size(), n, "factor_entry_count: len(perm) = n");
  const std::vector<std::uint64_t> iperm = invert_permutation(perm);
  // The permuted pattern by columns, each entry once in its upper triangle.
  std::vector<std::uint64_t> count(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = K.colptr[j]; p < K.colptr[j + 1]; ++p) {
      const std::uint64_t i = K.rowval[p];
      check(i < n, "factor_entry_count: row index outside the matrix");
      if (i != j) ++count[std::max(iperm[i], iperm[j]) + 1];
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) count[j + 1] += count[j];
  std::vector<std::uint64_t> rows(count[n]);
  std::vector<std::uint64_t> next(count.begin(), count.end() - 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = K.colptr[j]; p < K.colptr[j + 1]; ++p) {
      const std::uint64_t i = K.rowval[p];
      if (i != j) rows[next[std::max(iperm[i], iperm[j])]++] = std::min(iperm[i], iperm[j]);
    }
  }
  // Column k of L's transpose holds every node on the tree paths from k's rows up to k; each path
  // stops at a node already counted for k.
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> parent(n, kNone), mark(n, kNone);
  std::uint64_t total = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    mark[k] = k;
    for (std::uint64_t p = count[k]; p < count[k + 1]; ++p) {
      for (std::uint64_t i = rows[p]; mark[i] != k; i = parent[i]) {
        if (parent[i] == kNone) parent[i] = k;
        ++total;
        mark[i] = k;
      }
    }
  }
  return total;
}

double amd_dense_row_threshold(std::uint64_t n, double dense_row_scale) {
  const double scaled = std::floor(10.0 * dense_row_scale * std::sqrt(static_cast<double>(n)));
  return std::min(static_cast<double>(n), std::max(16.0, scaled));
}

}  // namespace quorix::linalg

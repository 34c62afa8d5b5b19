// linalg/permute.cpp — permutation helpers; see permute.hpp.
#include "linalg/permute.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/panic.hpp"

namespace quorix::linalg {
namespace {

// The two length checks shared by the gathers and scatters, with the caller's name as prefix.
template <class T>
void check_permutation_lengths(std::string_view who, std::span<T> out, std::span<const T> in,
                               std::span<const std::uint64_t> p) {
  // Each length is compared only with p's length, so out and in may be longer than p, and their
  // entries beyond len(p) are neither read by the index or written.
  if (out.size() < p.size()) {
    panic(std::string(who) + ": output array length " + std::to_string(out.size()) +
          " too short for permutation of length " + std::to_string(p.size()));
  }
  if (in.size() < p.size()) {
    panic(std::string(who) + ": input array length " + std::to_string(in.size()) +
          " too short for permutation of length " + std::to_string(p.size()));
  }
}

// The length checks and the index check shared by permute and ipermute.
template <class T>
void check_permutation_args(std::string_view who, std::span<T> out, std::span<const T> in,
                            std::span<const std::uint64_t> p) {
  check_permutation_lengths(who, out, in, p);
  // Only the largest entry needs to be compared with len(in). An empty p skips this check, and
  // both arrays are then left alone.
  std::uint64_t largest = 0;
  for (std::uint64_t v : p) largest = v > largest ? v : largest;
  if (!p.empty() && largest >= in.size()) {
    panic(std::string(who) + ": permutation index " + std::to_string(largest) +
          " out of bounds for array of length " + std::to_string(in.size()));
  }
}

template <class T>
void permute_impl(std::span<T> out, std::span<const T> in, std::span<const std::uint64_t> p) {
  check_permutation_args<T>("permute", out, in, p);
  // Gather: with p = [2, 0, 1] and in = [a, b, c], the result is out = [c, a, b].
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = in[p[i]];
}

template <class T>
void ipermute_impl(std::span<T> out, std::span<const T> in, std::span<const std::uint64_t> p) {
  check_permutation_args<T>("ipermute", out, in, p);
  // The largest entry of p is below len(in) and len(in) >= len(p); it must also fit out.
  for (std::uint64_t v : p) check(v < out.size(), "ipermute: permutation index out of bounds for output array");
  // Scatter, which undoes the gather: with p = [2, 0, 1] and in = [c, a, b], this writes out[2] =
  // c, out[0] = a and out[1] = b, giving [a, b, c].
  for (std::size_t i = 0; i < p.size(); ++i) out[p[i]] = in[i];
}

template <class Index>
Expected<std::vector<std::uint64_t>, PermutationFault> try_invert_impl(std::span<const Index> perm) {
  const std::size_t n = perm.size();
  // The all-ones value marks an inverse slot not yet filled, so a second occurrence of v finds its
  // slot already set.
  constexpr std::uint64_t kUnset = ~std::uint64_t{0};
  std::vector<std::uint64_t> iperm(n, kUnset);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = perm[i];
    // The fault records the position, the value and whether the value was in range, which here can
    // only mean it was repeated. Example: [1, 1, 0] fails at i = 1 with {1, 1, true}, and [0, 3]
    // fails at i = 1 with {1, 3, false}.
    if (v >= n || iperm[v] != kUnset) return Unexpected(PermutationFault{i, v, v < n});
    iperm[v] = i;
  }
  return iperm;
}

// Turns the fault into a stop whose message tells a repeat apart from an out-of-range entry.
std::vector<std::uint64_t> invert_or_stop(Expected<std::vector<std::uint64_t>, PermutationFault> inverted) {
  if (!inverted) {
    panic(inverted.error().repeated ? "invalid permutation: repeated entry" : "invalid permutation: entry out of range");
  }
  return std::move(inverted).value();
}

}  // namespace

void permute(std::span<std::int8_t> out, std::span<const std::int8_t> in, std::span<const std::uint64_t> p) {
  permute_impl(out, in, p);
}
void permute(std::span<double> out, std::span<const double> in, std::span<const std::uint64_t> p) {
  permute_impl(out, in, p);
}
void permute(std::span<std::uint64_t> out, std::span<const std::uint64_t> in, std::span<const std::uint64_t> p) {
  permute_impl(out, in, p);
}
void permute_trusted(std::span<double> out, std::span<const double> in, std::span<const std::uint64_t> p) {
  check_permutation_lengths<double>("permute", out, in, p);
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = in[p[i]];
}
void ipermute(std::span<std::int8_t> out, std::span<const std::int8_t> in, std::span<const std::uint64_t> p) {
  ipermute_impl(out, in, p);
}
void ipermute(std::span<double> out, std::span<const double> in, std::span<const std::uint64_t> p) {
  ipermute_impl(out, in, p);
}
void ipermute(std::span<std::uint64_t> out, std::span<const std::uint64_t> in, std::span<const std::uint64_t> p) {
  ipermute_impl(out, in, p);
}

Expected<std::vector<std::uint64_t>, PermutationFault> try_invert_permutation(std::span<const std::uint64_t> perm) {
  return try_invert_impl(perm);
}
// The 32-bit overload shares the same template; its result is still 64-bit.
Expected<std::vector<std::uint64_t>, PermutationFault> try_invert_permutation(std::span<const std::uint32_t> perm) {
  return try_invert_impl(perm);
}
std::vector<std::uint64_t> invert_permutation(std::span<const std::uint64_t> perm) {
  return invert_or_stop(try_invert_impl(perm));
}
std::vector<std::uint64_t> invert_permutation(std::span<const std::uint32_t> perm) {
  return invert_or_stop(try_invert_impl(perm));
}

namespace {

// The checks of a symmetric permutation's arguments that come before its entries; K's entries read.
std::uint64_t checked_permutation_input(const CscMatrix& K, std::span<const std::uint64_t> iperm) {
  // All shape and range checks on the arguments run here, before any entry is read; each row index
  // and each column range is checked later, as the entries are visited.
  const std::uint64_t n = K.n;
  check_eq(K.m, n, "permute_symmetric: matrix must be square");
  check_eq(iperm.size(), n, "permute_symmetric: len(iperm) = n");
  check_eq(K.colptr.size(), n + 1, "permute_symmetric: len(colptr) = n+1");
  const std::uint64_t nnz = K.colptr[n];
  check(nnz <= K.rowval.size() && nnz <= K.nzval.size(), "permute_symmetric: colptr[n] beyond the stored entries");
  for (std::uint64_t v : iperm) check(v < n, "permute_symmetric: iperm entry out of range");
  return nnz;
}

// Calls f(k, row, col) for every stored entry k of K's upper triangle, (row, col) its place in the
// permuted upper triangle, column by column of K; checks each column's range and each row.
template <class F>
void for_each_permuted_entry(const CscMatrix& K, std::span<const std::uint64_t> iperm, std::uint64_t nnz, F&& f) {
  for (std::uint64_t j = 0; j < K.n; ++j) {
    // Checked as each column is reached: its start must not exceed its end, and its end must not
    // pass colptr[n].
    check(K.colptr[j] <= K.colptr[j + 1] && K.colptr[j + 1] <= nnz, "permute_symmetric: malformed colptr");
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      check(i < K.n, "permute_symmetric: row index out of range");
      // Only the upper triangle (row ≤ column) of K is carried over.
      if (i > j) continue;
      const std::uint64_t a = iperm[i], b = iperm[j];
      // Entry (i, j) moves to (iperm[i], iperm[j]), swapped when necessary so that row ≤ column
      // and the result stays upper triangular. Example: iperm = [2, 0, 1] sends (0, 1) to a = 2, b
      // = 0, that is row 0, column 2.
      f(k, a < b ? a : b, a > b ? a : b);
    }
  }
}

}  // namespace

std::pair<CscMatrix, PositionMap> permute_symmetric(const CscMatrix& K, std::span<const std::uint64_t> iperm) {
  const std::uint64_t n = K.n;
  const std::uint64_t nnz = checked_permutation_input(K, iperm);
  CscMatrix R = CscMatrix::spalloc(n, n, nnz);
  PositionMap map(nnz, 0);
  std::vector<std::uint64_t> count(n + 1, 0);
  // First pass: counts the entries that land in each result column.
  for_each_permuted_entry(K, iperm, nnz, [&](std::uint64_t, std::uint64_t, std::uint64_t col) { ++count[col]; });
  // colptr becomes the start of each column, then a fill cursor; restore afterwards.
  R.colptr.assign(n + 1, 0);
  // Prefix sums give each column's start: counts [2, 1, 3] give colptr [0, 2, 3, 6].
  for (std::uint64_t c = 0; c < n; ++c) R.colptr[c + 1] = R.colptr[c] + count[c];
  const std::uint64_t placed = R.colptr[n];
  // One cursor per column, starting at that column's start. Entries are placed in the order K is
  // visited, so rows within a column are not sorted, and map[k] records where K's entry k ends up.
  std::vector<std::uint64_t> cursor(R.colptr.begin(), R.colptr.end() - 1);
  for_each_permuted_entry(K, iperm, nnz, [&](std::uint64_t k, std::uint64_t row, std::uint64_t col) {
    const std::uint64_t pos = cursor[col]++;
    R.rowval[pos] = row;
    R.nzval[pos] = K.nzval[k];
    map[k] = pos;
  });
  // Skipped lower entries leave the result shorter than K.
  R.rowval.resize(placed);
  // placed counts only the upper entries, so the result is trimmed to that size.
  R.nzval.resize(placed);
  return {std::move(R), std::move(map)};
}

std::pair<CscMatrix, PositionMap> permute_symmetric_sorted(const CscMatrix& K, std::span<const std::uint64_t> iperm) {
  const std::uint64_t n = K.n;
  const std::uint64_t nnz = checked_permutation_input(K, iperm);
  // Entries counted per row and per column of the result, then listed by row (in K's order).
  std::vector<std::uint64_t> row_start(n + 1, 0), col_start(n + 1, 0);
  for_each_permuted_entry(K, iperm, nnz, [&](std::uint64_t, std::uint64_t row, std::uint64_t col) {
    // Counted one slot to the right, so after the prefix sums row_start[r] and col_start[c] are
    // the start offsets.
    ++row_start[row + 1];
    ++col_start[col + 1];
  });
  for (std::uint64_t c = 0; c < n; ++c) {
    row_start[c + 1] += row_start[c];
    col_start[c + 1] += col_start[c];
  }
  const std::uint64_t placed = col_start[n];
  // by_row groups K's entry indices by their result row, keeping K's order within a row;
  // by_row_col holds each one's result column.
  std::vector<std::uint64_t> by_row(placed), by_row_col(placed), next(row_start.begin(), row_start.end() - 1);
  for_each_permuted_entry(K, iperm, nnz, [&](std::uint64_t k, std::uint64_t row, std::uint64_t col) {
    const std::uint64_t t = next[row]++;
    by_row[t] = k;
    by_row_col[t] = col;
  });
  // Row by row into the columns: each column's rows ascending, equal rows in K's order.
  CscMatrix R;
  R.m = R.n = n;
  R.colptr = col_start;
  R.rowval.resize(placed);
  R.nzval.resize(placed);
  PositionMap map(nnz, 0);
  next.assign(col_start.begin(), col_start.end() - 1);
  // Rows are taken in ascending order and each entry is appended to its column, so every column's
  // rows come out ascending. Entries with equal rows keep the order in which K was visited.
  for (std::uint64_t row = 0; row < n; ++row) {
    for (std::uint64_t t = row_start[row]; t < row_start[row + 1]; ++t) {
      const std::uint64_t pos = next[by_row_col[t]]++;
      R.rowval[pos] = row;
      R.nzval[pos] = K.nzval[by_row[t]];
      map[by_row[t]] = pos;
    }
  }
  // This version builds colptr, rowval and nzval at exactly the placed size, so no trimming is
  // needed.
  return {std::move(R), std::move(map)};
}

}  // namespace quorix::linalg

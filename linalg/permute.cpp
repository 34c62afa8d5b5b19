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
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = in[p[i]];
}

template <class T>
void ipermute_impl(std::span<T> out, std::span<const T> in, std::span<const std::uint64_t> p) {
  check_permutation_args<T>("ipermute", out, in, p);
  // The largest entry of p is below len(in) and len(in) >= len(p); it must also fit out.
  for (std::uint64_t v : p) check(v < out.size(), "ipermute: permutation index out of bounds for output array");
  for (std::size_t i = 0; i < p.size(); ++i) out[p[i]] = in[i];
}

template <class Index>
Expected<std::vector<std::uint64_t>, PermutationFault> try_invert_impl(std::span<const Index> perm) {
  const std::size_t n = perm.size();
  constexpr std::uint64_t kUnset = ~std::uint64_t{0};
  std::vector<std::uint64_t> iperm(n, kUnset);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = perm[i];
    if (v >= n || iperm[v] != kUnset) return Unexpected(PermutationFault{i, v, v < n});
    iperm[v] = i;
  }
  return iperm;
}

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
Expected<std::vector<std::uint64_t>, PermutationFault> try_invert_permutation(std::span<const std::uint32_t> perm) {
  return try_invert_impl(perm);
}
std::vector<std::uint64_t> invert_permutation(std::span<const std::uint64_t> perm) {
  return invert_or_stop(try_invert_impl(perm));
}
std::vector<std::uint64_t> invert_permutation(std::span<const std::uint32_t> perm) {
  return invert_or_stop(try_invert_impl(perm));
}

std::pair<CscMatrix, PositionMap> permute_symmetric(const CscMatrix& K, std::span<const std::uint64_t> iperm) {
  const std::uint64_t n = K.n;
  check_eq(K.m, n, "permute_symmetric: matrix must be square");
  check_eq(iperm.size(), n, "permute_symmetric: len(iperm) = n");
  check_eq(K.colptr.size(), n + 1, "permute_symmetric: len(colptr) = n+1");
  const std::uint64_t nnz = K.colptr[n];
  check(nnz <= K.rowval.size() && nnz <= K.nzval.size(), "permute_symmetric: colptr[n] beyond the stored entries");
  for (std::uint64_t v : iperm) check(v < n, "permute_symmetric: iperm entry out of range");

  CscMatrix R = CscMatrix::spalloc(n, n, nnz);
  PositionMap map(nnz, 0);
  std::vector<std::uint64_t> count(n + 1, 0);
  auto new_column = [&](std::uint64_t i, std::uint64_t j) {
    const std::uint64_t a = iperm[i], b = iperm[j];
    return a > b ? a : b;
  };
  for (std::uint64_t j = 0; j < n; ++j) {
    check(K.colptr[j] <= K.colptr[j + 1] && K.colptr[j + 1] <= nnz, "permute_symmetric: malformed colptr");
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      check(i < n, "permute_symmetric: row index out of range");
      if (i > j) continue;
      ++count[new_column(i, j)];
    }
  }
  // colptr becomes the start of each column, then a fill cursor; restore afterwards.
  R.colptr.assign(n + 1, 0);
  for (std::uint64_t c = 0; c < n; ++c) R.colptr[c + 1] = R.colptr[c] + count[c];
  const std::uint64_t placed = R.colptr[n];
  std::vector<std::uint64_t> cursor(R.colptr.begin(), R.colptr.end() - 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      if (i > j) continue;
      const std::uint64_t a = iperm[i], b = iperm[j];
      const std::uint64_t col = a > b ? a : b;
      const std::uint64_t pos = cursor[col]++;
      R.rowval[pos] = a < b ? a : b;
      R.nzval[pos] = K.nzval[k];
      map[k] = pos;
    }
  }
  // Skipped lower entries leave the result shorter than K.
  R.rowval.resize(placed);
  R.nzval.resize(placed);
  return {std::move(R), std::move(map)};
}

}  // namespace quorix::linalg

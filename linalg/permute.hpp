// linalg/permute.hpp — gather/scatter of vectors by a permutation and the symmetric permutation
// of an upper-triangular matrix; shared by both LDL backends and the chordal decomposition.
// Every length and index is checked (permute_trusted takes the indices as given): a mismatch stops
// the call with a message naming the numbers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::linalg {

// out[i] = in[p[i]] for i < len(p); out beyond len(p) is untouched.
// Stops when out or in is shorter than p, or when an entry of p is not below len(in).
void permute(std::span<std::int8_t> out, std::span<const std::int8_t> in, std::span<const std::uint64_t> p);
void permute(std::span<double> out, std::span<const double> in, std::span<const std::uint64_t> p);
void permute(std::span<std::uint64_t> out, std::span<const std::uint64_t> in, std::span<const std::uint64_t> p);

// permute for a p known to hold only entries below len(in) (a permutation a solver made or checked
// when it was built): the same length checks and messages, without a scan of p's entries per call.
void permute_trusted(std::span<double> out, std::span<const double> in, std::span<const std::uint64_t> p);

// out[p[i]] = in[i] for i < len(p); the same checks, with an entry of p required below len(in).
void ipermute(std::span<std::int8_t> out, std::span<const std::int8_t> in, std::span<const std::uint64_t> p);
void ipermute(std::span<double> out, std::span<const double> in, std::span<const std::uint64_t> p);
void ipermute(std::span<std::uint64_t> out, std::span<const std::uint64_t> in, std::span<const std::uint64_t> p);

// Upper triangle of P·K·Pᵀ, where K is square and given by its upper triangle and iperm[old] = new
// (len(iperm) = n, every entry below n). Also returns the entry map: map[k] = position in the result
// of K's stored entry k. Entries of K below the diagonal are skipped (their map slot stays 0).
// Rows within a column of the result follow K's visiting order and are NOT sorted.
std::pair<CscMatrix, PositionMap> permute_symmetric(const CscMatrix& K, std::span<const std::uint64_t> iperm);

// The same with the rows of every column ascending (equal rows in K's visiting order): what
// permute_symmetric followed by a stable sort of each column by row gives, in counting passes.
std::pair<CscMatrix, PositionMap> permute_symmetric_sorted(const CscMatrix& K, std::span<const std::uint64_t> iperm);

// Why a vector of length n is not a permutation of 0..n−1: the first position whose entry is not
// below n or repeats an earlier entry.
struct PermutationFault {
  std::uint64_t position = 0;
  std::uint64_t entry = 0;
  bool repeated = false;  // false: entry ≥ n
};

// The one inverse-permutation builder of linalg (both LDL backends, the sparse LDLᵀ library, the
// ordering): iperm with iperm[perm[i]] = i, or the first fault. Callers word their own failure.
Expected<std::vector<std::uint64_t>, PermutationFault> try_invert_permutation(std::span<const std::uint64_t> perm);
Expected<std::vector<std::uint64_t>, PermutationFault> try_invert_permutation(std::span<const std::uint32_t> perm);

// The same, stopping the call on a fault ("invalid permutation: entry out of range" or
// "invalid permutation: repeated entry").
std::vector<std::uint64_t> invert_permutation(std::span<const std::uint64_t> perm);
std::vector<std::uint64_t> invert_permutation(std::span<const std::uint32_t> perm);

}  // namespace quorix::linalg

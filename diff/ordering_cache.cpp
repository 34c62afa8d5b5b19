// diff/ordering_cache.cpp — the kept orderings of derivative-system patterns.
#include "diff/ordering_cache.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace quorix::diff {

namespace {

// Patterns kept at once, and the largest kept (stored entries): a pattern costs its colptr and rowval.
constexpr std::size_t kKeptPatterns = 8;
// Patterns with more stored entries than this are never looked up or kept (keepable), so the
// copies each one holds stay bounded.
constexpr std::uint64_t kMaxKeptEntries = std::uint64_t{1} << 22;

// One kept entry: the hash rejects most mismatches cheaply, and the copied pattern confirms a
// match exactly.
struct KeptOrdering {
  std::string method;
  std::uint64_t hash = 0;
  std::vector<std::uint64_t> colptr, rowval;
  std::vector<std::uint64_t> perm;
};

struct Kept {
  std::mutex mutex;
  std::vector<KeptOrdering> orderings;  // most recent last
};

// A function-local static: one store shared by the whole process, built on first use.
Kept& kept() {
  static Kept instance;
  return instance;
}

// Mixes n, every colptr entry and only the first colptr.back() row indices, one xor then multiply
// per value. Equal hashes do not prove equal patterns, so same_pattern still compares them.
std::uint64_t pattern_hash(const linalg::CscMatrix& K) {
  std::uint64_t h = 1469598103934665603ull ^ K.n;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (std::uint64_t v : K.colptr) mix(v);
  for (std::uint64_t k = 0; k < K.colptr.back(); ++k) mix(K.rowval[k]);
  return h;
}

bool same_pattern(const KeptOrdering& o, const linalg::CscMatrix& K) {
  const std::uint64_t nnz = K.colptr.back();
  return o.colptr.size() == K.colptr.size() && o.rowval.size() == nnz &&
         std::memcmp(o.colptr.data(), K.colptr.data(), K.colptr.size() * sizeof(std::uint64_t)) == 0 &&
         (nnz == 0 || std::memcmp(o.rowval.data(), K.rowval.data(), nnz * sizeof(std::uint64_t)) == 0);
}

// Requires a square matrix, colptr of n+1 entries and enough rowval for colptr.back(), so the
// hash, the comparison and the copy read only within range.
bool keepable(const linalg::CscMatrix& K) {
  return K.m == K.n && K.colptr.size() == K.n + 1 && K.colptr.back() <= K.rowval.size() &&
         K.colptr.back() <= kMaxKeptEntries;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> kept_ordering(const linalg::CscMatrix& K, std::string_view method) {
  if (!keepable(K)) return std::nullopt;
  const std::uint64_t hash = pattern_hash(K);
  Kept& k = kept();
  const std::lock_guard<std::mutex> lock(k.mutex);
  // Searches newest first; a hit is rotated to the end, so the front always holds the least
  // recently used ordering.
  for (std::size_t i = k.orderings.size(); i-- > 0;) {
    KeptOrdering& o = k.orderings[i];
    if (o.hash != hash || o.method != method || !same_pattern(o, K)) continue;
    std::rotate(k.orderings.begin() + static_cast<std::ptrdiff_t>(i),
                k.orderings.begin() + static_cast<std::ptrdiff_t>(i) + 1, k.orderings.end());
    return k.orderings.back().perm;
  }
  return std::nullopt;
}

void keep_ordering(const linalg::CscMatrix& K, std::string_view method, std::vector<std::uint64_t> perm) {
  // An ordering whose length is not K.n is silently not kept.
  if (!keepable(K) || perm.size() != K.n) return;
  KeptOrdering o{std::string(method), pattern_hash(K), K.colptr,
                 std::vector<std::uint64_t>(K.rowval.begin(), K.rowval.begin() + static_cast<std::ptrdiff_t>(K.colptr.back())),
                 std::move(perm)};
  Kept& k = kept();
  const std::lock_guard<std::mutex> lock(k.mutex);
  // At kKeptPatterns entries, the front (least recently used) is evicted before the new one is
  // appended.
  if (k.orderings.size() == kKeptPatterns) k.orderings.erase(k.orderings.begin());
  k.orderings.push_back(std::move(o));
}

}  // namespace quorix::diff

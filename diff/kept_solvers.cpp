// diff/kept_solvers.cpp — the kept solvers and orderings of derivative-system patterns.
#include "diff/kept_solvers.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorix::diff {

namespace {

// Patterns kept at once, and the largest kept (stored entries): a pattern costs its colptr and rowval.
constexpr std::size_t kKeptPatterns = 8;
constexpr std::uint64_t kMaxKeptEntries = std::uint64_t{1} << 18;
// The largest solver kept whole past its backward pass, in entries of its matrix and factor: a kept
// solver holds both. A larger one is kept only while a pass is open (LargeSolversKept).
constexpr std::uint64_t kMaxKeptSolverEntries = std::uint64_t{1} << 17;

struct KeptPattern {
  std::string method;
  std::uint64_t hash = 0;
  std::vector<std::uint64_t> colptr, rowval;
  std::vector<std::uint64_t> perm;
  std::unique_ptr<linalg::LdlSolver> solver;  // none while taken, or for a large pattern
  bool repeated = false;                      // asked for again since it was first kept
  bool large = false;                         // its solver is above kMaxKeptSolverEntries
};

struct Kept {
  std::mutex mutex;
  std::vector<KeptPattern> patterns;  // most recently used last
  std::size_t open_passes = 0;        // LargeSolversKept scopes alive
};

Kept& kept() {
  static Kept instance;
  return instance;
}

std::uint64_t pattern_hash(const linalg::CscMatrix& K) {
  std::uint64_t h = 1469598103934665603ull ^ K.n;
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (std::uint64_t v : K.colptr) mix(v);
  for (std::uint64_t k = 0; k < K.colptr.back(); ++k) mix(K.rowval[k]);
  return h;
}

bool keepable(const linalg::CscMatrix& K) {
  return K.m == K.n && K.colptr.size() == K.n + 1 && K.colptr.back() <= K.rowval.size() &&
         K.colptr.back() <= K.nzval.size() && K.colptr.back() <= kMaxKeptEntries;
}

// The kept pattern of K for `method`, moved to the most recent place, or nullptr (lock held).
KeptPattern* find(Kept& k, const linalg::CscMatrix& K, std::string_view method, std::uint64_t hash) {
  const std::uint64_t nnz = K.colptr.back();
  for (std::size_t i = k.patterns.size(); i-- > 0;) {
    const KeptPattern& o = k.patterns[i];
    if (o.hash != hash || o.method != method || o.colptr.size() != K.colptr.size() || o.rowval.size() != nnz ||
        std::memcmp(o.colptr.data(), K.colptr.data(), K.colptr.size() * sizeof(std::uint64_t)) != 0 ||
        (nnz > 0 && std::memcmp(o.rowval.data(), K.rowval.data(), nnz * sizeof(std::uint64_t)) != 0))
      continue;
    std::rotate(k.patterns.begin() + static_cast<std::ptrdiff_t>(i),
                k.patterns.begin() + static_cast<std::ptrdiff_t>(i) + 1, k.patterns.end());
    return &k.patterns.back();
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<linalg::LdlSolver> analysed_solver(const linalg::CscMatrix& K, std::string_view method,
                                                   std::span<const std::int8_t> signs,
                                                   const linalg::LdlSettings& settings) {
  const linalg::LdlSolverConstructor construct = linalg::ldl_solver_constructor(method);
  if (!keepable(K)) return construct(K, signs, settings, std::nullopt);
  const std::uint64_t hash = pattern_hash(K);
  std::optional<std::vector<std::uint64_t>> ordering;
  {
    Kept& k = kept();
    const std::lock_guard<std::mutex> lock(k.mutex);
    if (KeptPattern* o = find(k, K, method, hash)) {
      o->repeated = true;
      if (o->solver) {
        std::unique_ptr<linalg::LdlSolver> ldl = std::move(o->solver);
        std::vector<std::uint64_t> all(K.colptr.back());
        std::iota(all.begin(), all.end(), std::uint64_t{0});
        ldl->update_values(all, std::span<const double>(K.nzval).first(all.size()));
        return ldl;
      }
      ordering = o->perm;
    }
  }
  if (ordering) return construct(K, signs, settings, std::move(ordering));
  std::unique_ptr<linalg::LdlSolver> ldl = construct(K, signs, settings, std::nullopt);
  const auto nnz = static_cast<std::ptrdiff_t>(K.colptr.back());
  KeptPattern o{std::string(method), hash, K.colptr,
                std::vector<std::uint64_t>(K.rowval.begin(), K.rowval.begin() + nnz), ldl->permutation(), nullptr};
  Kept& k = kept();
  const std::lock_guard<std::mutex> lock(k.mutex);
  if (find(k, K, method, hash) == nullptr) {
    if (k.patterns.size() == kKeptPatterns) k.patterns.erase(k.patterns.begin());
    k.patterns.push_back(std::move(o));
  }
  return ldl;
}

void keep_solver(const linalg::CscMatrix& K, std::string_view method, std::unique_ptr<linalg::LdlSolver> ldl) {
  // A solver of "sldl-nt" runs on the worker pool of the context that made it: only its ordering is kept.
  if (ldl == nullptr || !keepable(K) || method == "sldl-nt") return;
  const linalg::LinearSolverInfo info = ldl->linear_solver_info();
  const bool large = info.nnzA + info.nnzL > kMaxKeptSolverEntries;
  // A pattern seen once keeps its ordering alone: a solver kept for a pattern that does not come
  // again would only hold its memory from the next pass. Where no kept pattern of K's size waits for
  // a solver (every pass of a stream of new patterns), K is not hashed.
  Kept& k = kept();
  {
    const std::lock_guard<std::mutex> lock(k.mutex);
    if (large && k.open_passes == 0) return;
    if (std::none_of(k.patterns.begin(), k.patterns.end(), [&](const KeptPattern& o) {
          return o.repeated && !o.solver && o.colptr.size() == K.colptr.size() && o.rowval.size() == K.colptr.back();
        }))
      return;
  }
  const std::uint64_t hash = pattern_hash(K);
  const std::lock_guard<std::mutex> lock(k.mutex);
  KeptPattern* o = find(k, K, method, hash);
  if (o == nullptr || !o->repeated || o->solver || (large && k.open_passes == 0)) return;
  o->solver = std::move(ldl);
  o->large = large;
}

LargeSolversKept::LargeSolversKept() {
  Kept& k = kept();
  const std::lock_guard<std::mutex> lock(k.mutex);
  ++k.open_passes;
}

LargeSolversKept::~LargeSolversKept() {
  std::vector<std::unique_ptr<linalg::LdlSolver>> dropped;  // freed outside the lock
  Kept& k = kept();
  const std::lock_guard<std::mutex> lock(k.mutex);
  if (--k.open_passes > 0) return;
  for (KeptPattern& o : k.patterns) {
    if (o.large && o.solver) dropped.push_back(std::move(o.solver));
    o.large = false;
  }
}

}  // namespace quorix::diff

// linalg/sldl_solver.cpp — the default LDLᵀ backend on our sparse LDLᵀ library.
#include "linalg/sldl_solver.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include <tbb/task_arena.h>

#include "core/panic.hpp"
#include "linalg/amd_order.hpp"
#include "linalg/detail/mapped_values.hpp"
#include "linalg/permute.hpp"

namespace quorix::linalg {

namespace {

// Passed to amd_order as the dense-row scale, and used only when the caller supplies no ordering.
constexpr double kDenseRowScale = 1.5;

// Only "sldl-nt" reads max_threads; 0 there means the size of the calling context's pool.
std::size_t thread_count_from(const LdlSettings& settings) {
  // Every other method gets 0, which the class treats as sequential work.
  if (settings.direct_solve_method != "sldl-nt") return 0;
  std::size_t k = settings.max_threads;
  if (k == 0) {
    const int pool = tbb::this_task_arena::max_concurrency();
    check(pool > 0, "sldl: the worker pool of the calling context reports no threads");
    k = static_cast<std::size_t>(pool);
  }
  // Counts below 2 become 0. For example, max_threads 1 gives 0 (sequential), max_threads 4 gives
  // 4, and max_threads 0 on a pool of 8 gives 8.
  return k >= 2 ? k : 0;
}

// Never returns: it turns the library's error code into a panic that carries the error's name.
[[noreturn]] void structure_fault(sldl::SldlError e) {
  panic("sldl: invalid matrix structure: " + std::string(sldl::error_name(e)));
}

}  // namespace

SldlSolver SldlSolver::make(const CscMatrix& K, std::span<const std::int8_t> signs, const LdlSettings& settings,
                            std::optional<std::vector<std::uint64_t>> perm) {
  check(K.m == K.n, "KKT matrix is not square");
  SldlSolver s;
  s.n_ = K.n;
  s.threads_ = thread_count_from(settings);

  // A supplied ordering is inverted by the library. Otherwise AMD supplies both directions, and
  // they are moved in.
  if (perm) {
    s.perm_ = std::move(*perm);
    s.iperm_ = sldl::invert_permutation(s.perm_);
  } else {
    AmdOrdering ordering = amd_order(K, kDenseRowScale);
    s.perm_ = std::move(ordering.perm);
    s.iperm_ = std::move(ordering.iperm);
  }

  // An entry below the diagonal would be dropped by the symmetric permutation while its caller
  // position still mapped somewhere: refuse it as a bad row.
  check(K.colptr.size() == K.n + 1 && K.colptr[K.n] <= K.rowval.size(),
        "sldl: invalid matrix structure: IncompatibleDimension");
  // Every stored entry must satisfy row ≤ column. For example, row 3 in column 2 stops the call.
  // The inner bound at colptr[n], which was just checked against rowval's length, keeps each read
  // inside rowval.
  for (std::uint64_t j = 0; j < K.n; ++j) {
    for (std::uint64_t p = K.colptr[j]; p < K.colptr[j + 1] && p < K.colptr[K.n]; ++p) {
      if (K.rowval[p] > j) structure_fault(sldl::SldlError::BadRowval);
    }
  }
  // Builds the permuted upper triangle from iperm_, together with the map from each of the
  // caller's entry positions to its slot in the permuted values.
  auto [R, map] = permute_symmetric_sorted(K, s.iperm_);
  s.kkt_ = std::move(R);
  s.map_ = std::move(map);

  // Preset to 1, then reordered by perm_, so signs_[i] belongs to the caller's row perm_[i],
  // matching the factor order.
  s.signs_.assign(s.n_, 1);
  permute(std::span<std::int8_t>(s.signs_), signs, s.perm_);

  // The analysis validates the pattern; the values only need to match it in length.
  if (s.kkt_.nzval.size() != s.kkt_.rowval.size()) structure_fault(sldl::SldlError::IncompatibleDimension);
  // Symbolic analysis only: the engine is chosen by the library, and the thread count is the one
  // decided above.
  auto analysed = sldl::analyse(s.n_, s.kkt_.colptr, s.kkt_.rowval, sldl::Engine::Auto,
                                 sldl::Parallelism{s.threads_});
  if (!analysed) structure_fault(analysed.error());
  s.symbolic_ = std::move(analysed).value();
  // Zero-filled to the analysed size. It holds no factor until refactor runs.
  s.factor_.assign(s.symbolic_.factor_values, 0.0);
  s.work_.assign(s.n_, 0.0);
  // Sized once from the combined need, then lent by span() to both refactor and solve.
  s.scratch_ = sldl::ScratchBuffer(sldl::combined_scratch(s.symbolic_));

  // Stored as given. refactor passes zeros for both values while regularisation is disabled.
  s.reg_threshold_ = settings.dynamic_regularization_eps;
  s.reg_value_ = settings.dynamic_regularization_delta;
  s.reg_enable_ = settings.dynamic_regularization_enable;
  return s;
}

LinearSolverInfo SldlSolver::linear_solver_info() const {
  LinearSolverInfo info;
  info.name = "sldl";
  // Reports at least 1 thread, because a stored 0 means sequential work.
  info.threads = std::max<std::uint64_t>(1, threads_);
  info.direct = true;
  info.nnzA = kkt_.colptr[n_];
  // D's n pivots follow L in the factor values, so L's count is the total minus n.
  info.nnzL = symbolic_.factor_values - n_;
  return info;
}

void SldlSolver::update_values(std::span<const std::uint64_t> index, std::span<const double> values) {
  // map_ translates each caller entry index into its slot in the permuted values.
  detail::update_mapped_values(kkt_.nzval, map_, index, values);
}

void SldlSolver::scale_values(std::span<const std::uint64_t> index, double c) {
  detail::scale_mapped_values(kkt_.nzval, map_, index, c);
}

// c·sign as a float over the shorter of the two: a sign of 0 adds 0·c (NaN for a non-finite c).
void SldlSolver::offset_values(std::span<const std::uint64_t> index, double c, std::span<const std::int8_t> signs) {
  // For example, with 5 indices and 3 signs, only the first 3 entries change.
  const std::size_t count = std::min(index.size(), signs.size());
  detail::for_each_mapped(kkt_.nzval, map_, index.first(count),
                          [&](double& v, std::size_t k) { v += c * static_cast<double>(signs[k]); });
}

void SldlSolver::update_signs(std::span<const std::int8_t> signs) { detail::update_stored_signs(signs_, signs, perm_); }

// Gathers b into factor order, solves in place in work_, then scatters back with iperm_ into the
// caller's order.
void SldlSolver::solve(std::span<double> x, std::span<const double> b) {
  // perm_ and iperm_ are inverse permutations of 0..n−1, made or checked when the solver was built.
  permute_trusted(std::span<double>(work_), b, perm_);
  sldl::check_rhs_length(n_, b.size());
  sldl::solve(symbolic_, factor_, work_, sldl::Parallelism{threads_}, scratch_.span());
  permute_trusted(x, std::span<const double>(work_), iperm_);
}

void SldlSolver::solve_many(std::span<double> x, std::span<const double> b, std::size_t count) {
  // A single right-hand side, or an engine without interleaved support, goes to the base class's
  // one-by-one path.
  if (count < 2 || !sldl::supports_interleaved(symbolic_)) {
    LdlSolver::solve_many(x, b, count);
    return;
  }
  check_eq(x.size(), b.size(), "solve_many: solution and right-hand side lengths");
  check_eq(b.size(), n_ * count, "solve_many: right-hand side length");
  // Interleaved layout: factor row i of right-hand side q sits at work[i·count+q]. For example,
  // with n=3 and count=2, b[q·3+perm_[1]] lands in work[2+q].
  std::vector<double> work(n_ * count);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t q = 0; q < count; ++q) work[i * count + q] = b[q * n_ + perm_[i]];
  }
  sldl::solve_interleaved(symbolic_, factor_, work, count);
  for (std::size_t i = 0; i < n_; ++i) {
    // Scattering through perm_ undoes the gather, giving the same result as permuting with iperm_.
    for (std::size_t q = 0; q < count; ++q) x[q * n_ + perm_[i]] = work[i * count + q];
  }
}

bool SldlSolver::refactor() {
  // Disabled regularisation passes a threshold and value of 0.
  const sldl::Regularisation reg{reg_enable_ ? reg_threshold_ : 0.0, reg_enable_ ? reg_value_ : 0.0};
  return sldl::factorise(symbolic_, kkt_.nzval, factor_, reg, sldl::Parallelism{threads_}, scratch_.span());
}

std::uint64_t SldlSolver::wrong_sign_pivots() const {
  // D follows L in the factor values.
  return detail::count_wrong_signs(std::span<const double>(factor_).last(n_), signs_);
}

// Overwrites any earlier kept copy.
void SldlSolver::keep_factor() { kept_factor_.assign(factor_.begin(), factor_.end()); }

void SldlSolver::restore_factor() {
  // Stops the call if nothing has been kept, since kept_factor_ is then empty, unless factor_ is
  // empty too.
  check_eq(kept_factor_.size(), factor_.size(), "restore_factor: no factor kept");
  std::copy(kept_factor_.begin(), kept_factor_.end(), factor_.begin());
}

// Returns a copy, so later changes by the caller do not reach the solver.
std::vector<std::uint64_t> SldlSolver::permutation() const { return perm_; }

std::unique_ptr<LdlSolver> new_sldl_solver(const CscMatrix& K, std::span<const std::int8_t> signs,
                                           const LdlSettings& settings,
                                           std::optional<std::vector<std::uint64_t>> perm) {
  return std::make_unique<SldlSolver>(SldlSolver::make(K, signs, settings, std::move(perm)));
}

}  // namespace quorix::linalg

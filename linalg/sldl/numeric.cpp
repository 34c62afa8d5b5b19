// linalg/sldl/numeric.cpp — factorise and solve: the simplicial numeric engine (up-looking LDLᵀ row
// by row over the precomputed pattern, and the triangular solves; sequential or over subtrees in
// parallel) and the dispatch to the supernodal engine (supernodal.cpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/panic.hpp"
#include "linalg/sldl/parallel.hpp"
#include "linalg/sldl/sldl.hpp"
#include "linalg/sldl/supernodal.hpp"

namespace quorix::linalg::sldl {

namespace {

// The parallel forward substitution gathers the ancestor rows term by term, which is slower than the
// sequential scatter by columns; it pays only when most of the work lies in the independent subtrees.
constexpr double kMinParallelSolveShare = 0.8;  // of the work inside the subtrees

bool run_parallel_solve(const SymbolicFactor& s, Parallelism par) {
  return detail::subtrees_pay(s, par.threads) && s.subtree_work >= kMinParallelSolveShare * s.work;
}

using detail::regularise;

// Row k of L and the pivot d_k. Row k needs only columns j < k in its pattern (descendants of k in
// the elimination tree), each complete up to row k; `y` is zero on entry and on exit on every
// position of the subtree of k, and the row touches no other position.
bool factor_row(const SymbolicFactor& s, std::size_t k, const double* ax, double* lx, double* d, double* y,
                Regularisation reg) {
  const std::uint32_t* li = s.Li.data();
  double dk = 0.0;
  for (std::uint64_t p = s.Ap[k]; p < s.Ap[k + 1]; ++p) {
    const std::uint32_t i = s.Ai[p];
    if (i == k) {
      dk = ax[p];
    } else {
      y[i] = ax[p];
    }
  }
  for (std::uint64_t r = s.row_ptr[k]; r < s.row_ptr[k + 1]; ++r) {
    const std::uint32_t j = s.row_col[r];
    const std::uint64_t q = s.row_pos[r];  // where L(k,j) goes; entries before it have rows < k
    const double yj = y[j];
    y[j] = 0.0;
    for (std::uint64_t p = s.Lp[j]; p < q; ++p) y[li[p]] -= lx[p] * yj;
    const double l = yj / d[j];
    dk -= l * yj;
    lx[q] = l;
  }
  dk = regularise(dk, reg);
  d[k] = dk;
  return detail::pivot_ok(dk);
}

// Runs body(g) for every subtree group g on at most `threads` tasks.
template <class Body>
void for_each_group(const SymbolicFactor& s, std::size_t threads, Body&& body) {
  detail::for_each_item(s.num_groups(), threads, body);
}

double* scratch_doubles(std::span<std::byte> scratch, std::size_t count, const ScratchSize& need) {
  check(scratch.size() >= need.bytes, "sldl: scratch buffer too small");
  check(reinterpret_cast<std::uintptr_t>(scratch.data()) % need.alignment == 0, "sldl: scratch buffer misaligned");
  check(count * sizeof(double) <= scratch.size(), "sldl: scratch buffer too small");
  return reinterpret_cast<double*>(scratch.data());
}

// Forward substitution L·y = x. The sequential sweep scatters column by column; the parallel one
// scatters inside each subtree and gathers by rows for the ancestors. Both subtract the terms of
// each x[k] in ascending column order, so they round identically.
void forward_sequential(const SymbolicFactor& s, const double* lx, double* x) {
  const std::uint32_t* li = s.Li.data();
  for (std::size_t j = 0; j < s.n; ++j) {
    const double xj = x[j];
    for (std::uint64_t p = s.Lp[j]; p < s.Lp[j + 1]; ++p) x[li[p]] -= lx[p] * xj;
  }
}

void forward_row(const SymbolicFactor& s, std::size_t k, const double* lx, double* x) {
  double xk = x[k];
  for (std::uint64_t r = s.row_ptr[k]; r < s.row_ptr[k + 1]; ++r) xk -= lx[s.row_pos[r]] * x[s.row_col[r]];
  x[k] = xk;
}

// Backward substitution Lᵀ·x = y for column j: needs x of the ancestors of j only.
void backward_column(const SymbolicFactor& s, std::size_t j, const double* lx, double* x) {
  const std::uint32_t* li = s.Li.data();
  double xj = x[j];
  for (std::uint64_t p = s.Lp[j]; p < s.Lp[j + 1]; ++p) xj -= lx[p] * x[li[p]];
  x[j] = xj;
}

}  // namespace

bool factorise(const SymbolicFactor& s, std::span<const double> values, std::span<double> factor, Regularisation reg,
               Parallelism par, std::span<std::byte> scratch) {
  check_eq(values.size(), s.nnz_a(), "sldl factorise: values length must equal the pattern's entries");
  check_eq(factor.size(), s.factor_values, "sldl factorise: factor length must equal the factor values");
  const std::size_t n = s.n;
  if (s.engine == Engine::Supernodal) {
    check(scratch.size() >= s.factor_scratch.bytes, "sldl: scratch buffer too small");
    check(reinterpret_cast<std::uintptr_t>(scratch.data()) % s.factor_scratch.alignment == 0,
          "sldl: scratch buffer misaligned");
    return detail::factorise_supernodal(s, values.data(), factor.data(), factor.data() + s.nnz_l(), reg,
                                        par.threads, scratch);
  }
  double* y = scratch_doubles(scratch, n, s.factor_scratch);
  std::fill(y, y + n, 0.0);
  const double* ax = values.data();
  double* lx = factor.data();
  double* d = factor.data() + s.nnz_l();

  if (!detail::subtrees_pay(s, par.threads)) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!factor_row(s, k, ax, lx, d, y, reg)) return false;
    }
    return true;
  }

  // Subtrees touch disjoint rows, columns and positions of y, so groups need no locking.
  std::atomic<bool> ok{true};
  for_each_group(s, par.threads, [&](std::size_t g) {
    if (!ok.load(std::memory_order_relaxed)) return;
    for (std::uint64_t t = s.sched_ptr[g]; t < s.sched_ptr[g + 1]; ++t) {
      if (!factor_row(s, s.sched_nodes[t], ax, lx, d, y, reg)) {
        ok.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (!ok.load()) return false;
  for (std::uint64_t t = s.sched_ptr.back(); t < n; ++t) {
    if (!factor_row(s, s.sched_nodes[t], ax, lx, d, y, reg)) return false;
  }
  return true;
}

bool supports_interleaved(const SymbolicFactor& s) { return s.engine == Engine::Supernodal; }

void solve_interleaved(const SymbolicFactor& s, std::span<const double> factor, std::span<double> x,
                       std::size_t count) {
  check(supports_interleaved(s), "sldl solve_interleaved: supernodal factors only");
  check(count > 0, "sldl solve_interleaved: no right-hand side");
  check_rhs_length(s.n * count, x.size());
  check_eq(factor.size(), s.factor_values, "sldl solve: factor length must equal the factor values");
  detail::solve_supernodal_many(s, factor.data(), factor.data() + s.nnz_l(), x.data(), count);
}

void solve(const SymbolicFactor& s, std::span<const double> factor, std::span<double> x, Parallelism par,
           std::span<std::byte> scratch) {
  check_rhs_length(s.n, x.size());
  check_eq(factor.size(), s.factor_values, "sldl solve: factor length must equal the factor values");
  check(scratch.size() >= s.solve_scratch.bytes, "sldl: scratch buffer too small");
  const std::size_t n = s.n;
  const double* lx = factor.data();
  const double* d = factor.data() + s.nnz_l();
  double* xv = x.data();

  if (s.engine == Engine::Supernodal) {
    check(reinterpret_cast<std::uintptr_t>(scratch.data()) % s.solve_scratch.alignment == 0,
          "sldl: scratch buffer misaligned");
    detail::solve_supernodal(s, lx, d, xv, par.threads, scratch);
    return;
  }
  if (!run_parallel_solve(s, par)) {
    forward_sequential(s, lx, xv);
    for (std::size_t j = 0; j < n; ++j) xv[j] /= d[j];
    for (std::size_t j = n; j-- > 0;) backward_column(s, j, lx, xv);
    return;
  }

  // Forward: each group scatters its columns into its own rows, in ascending order; then every
  // ancestor row gathers all its terms, ascending.
  const std::uint32_t* li = s.Li.data();
  for_each_group(s, par.threads, [&](std::size_t g) {
    for (std::uint64_t t = s.sched_ptr[g]; t < s.sched_ptr[g + 1]; ++t) {
      const std::uint32_t j = s.sched_nodes[t];
      const double xj = xv[j];
      for (std::uint64_t p = s.Lp[j]; p < s.local_end[j]; ++p) xv[li[p]] -= lx[p] * xj;
    }
  });
  for (std::uint64_t t = s.sched_ptr.back(); t < n; ++t) forward_row(s, s.sched_nodes[t], lx, xv);
  for (std::size_t j = 0; j < n; ++j) xv[j] /= d[j];
  // Backward: the ancestors first, then each group, both in descending order.
  for (std::uint64_t t = n; t-- > s.sched_ptr.back();) backward_column(s, s.sched_nodes[t], lx, xv);
  for_each_group(s, par.threads, [&](std::size_t g) {
    for (std::uint64_t t = s.sched_ptr[g + 1]; t-- > s.sched_ptr[g];) backward_column(s, s.sched_nodes[t], lx, xv);
  });
}

ScratchBuffer::ScratchBuffer(ScratchSize size) : size_(size) {
  // Aligned operator new is undefined for an alignment that is not a power of two.
  check(size_.alignment == 0 || (size_.alignment & (size_.alignment - 1)) == 0,
        "sldl: scratch alignment must be a power of two");
  if (size_.alignment < alignof(std::max_align_t)) size_.alignment = alignof(std::max_align_t);
  if (size_.bytes == 0) return;
  data_ = static_cast<std::byte*>(::operator new(size_.bytes, std::align_val_t{size_.alignment}));
  std::memset(data_, 0, size_.bytes);
}

ScratchBuffer::ScratchBuffer(const ScratchBuffer& other) : ScratchBuffer(other.size_) {}

ScratchBuffer& ScratchBuffer::operator=(const ScratchBuffer& other) {
  if (this != &other) *this = ScratchBuffer(other.size_);
  return *this;
}

ScratchBuffer::ScratchBuffer(ScratchBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = {};
}

ScratchBuffer& ScratchBuffer::operator=(ScratchBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{size_.alignment});
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = {};
  }
  return *this;
}

ScratchBuffer::~ScratchBuffer() {
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t{size_.alignment});
}

}  // namespace quorix::linalg::sldl

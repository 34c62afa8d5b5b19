// linalg/sldl/supernodal.cpp — the supernodal engine: relaxed supernode partition, the static
// update lists, the dense layout and the parallel schedule (analysis), the left-looking numeric
// factorisation with its blocked panel factorisation, and the supernodal triangular solves.
#include "linalg/sldl/supernodal.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "core/panic.hpp"
#include "linalg/sldl/dense_kernels.hpp"
#include "linalg/sldl/parallel.hpp"

namespace quorix::linalg::sldl::detail {

namespace {

// Columns of a panel factorised together before the rest of the panel is updated with one product.
constexpr std::size_t kPanelBlock = 64;
// Rows of a panel solved together below a diagonal block: a block of 64 columns stays in cache.
constexpr std::size_t kRowBlock = 64;
// Column chunks of a product split over threads are multiples of this.
constexpr std::size_t kNr = 8;
// Products of fewer multiply-adds run on one thread.
constexpr double kMinParallelProduct = 2.0e6;
// Panel columns per block task of a large supernode's assembly.
constexpr std::uint64_t kAsmCols = 32;
// Panels with fewer multiply-adds are not factorised as a task graph.
constexpr double kMinTiledPanel = 8.0e6;

// The triangular solves below a diagonal block are compiled for the x86-64 levels v4 (AVX-512)
// and v3 (AVX2) and the baseline, picked by the loader from the processor. Their updates are
// explicit fused multiply-adds: the compiler may contract a product and a difference in vector
// code and not in the scalar rest of a loop, so only an explicit fused operation rounds the same
// way in every version and at every position of a row range. Both levels include FMA, so that
// std::fma is one vector instruction there; a version for AVX2 alone calls the library's fma for
// every entry (a fifth of a factorisation's time), with the same result.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define QX_SLDL_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
#endif
#ifndef QX_SLDL_CLONES
#define QX_SLDL_CLONES
#endif
// Rows of one column held in registers by those solves.
constexpr std::size_t kSolveRows = 32;

constexpr std::uint64_t round8(std::uint64_t x) { return (x + 7) / 8 * 8; }

// Relaxed amalgamation: a fundamental supernode [m, e) is merged into the supernode [a, m) just
// below it when column m is the parent of column m−1 (so [a, e) is a chain of the tree and its
// rows below e are those of column e−1) and the stored zeros z of the merged supernode stay small
// against its stored entries t: always up to 4 columns, z ≤ t/2 up to 16 columns, z ≤ t/10 up to
// 48 columns, z ≤ t/20 beyond.
bool merge_ok(const SymbolicFactor& s, std::uint64_t a, std::uint64_t e) {
  const std::uint64_t c = e - a;
  const std::uint64_t stored = c * (c - 1) / 2 + c * s.col_counts[e - 1];
  const std::uint64_t actual = s.Lp[e] - s.Lp[a];
  check(stored >= actual, "sldl: merged supernode holds fewer entries than its columns");
  const double z = static_cast<double>(stored - actual), t = static_cast<double>(stored);
  if (c <= 4) return true;
  if (c <= 16) return z <= 0.5 * t;
  if (c <= 48) return z <= 0.1 * t;
  return z <= 0.05 * t;
}

// Runs body(j0, nc) for the column chunks [j0, j0 + nc) of an m×n×k product: one chunk on the
// calling thread for a small product, else chunks of about n/(4·threads) columns taken in turn from
// a shared counter by up to `threads` tasks of the current arena. Bodies that compute every entry
// by the same operations whatever the chunk give results that do not depend on the thread count.
template <class Body>
void for_column_chunks(std::size_t m, std::size_t n, std::size_t k, std::size_t threads, Body&& body) {
  const double madds = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (threads < 2 || madds < kMinParallelProduct || n < 2 * kNr) {
    body(std::size_t{0}, n);
    return;
  }
  // n / 4 / threads = ⌊n / (4·threads)⌋ without forming 4·threads, which wraps for huge counts.
  const std::size_t chunk = std::max<std::size_t>(kNr, (n / 4 / threads + kNr - 1) / kNr * kNr);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  for_each_item(chunks, threads, [&](std::size_t q) { body(q * chunk, std::min(chunk, n - q * chunk)); });
}

// gemm_nt_sub over column chunks; with `lower`, a chunk needs no rows above its first column and
// is a lower product of its own.
void gemm_nt_sub_par(std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda, const double* B,
                     std::size_t ldb, double* C, std::size_t ldc, bool lower, std::size_t threads) {
  for_column_chunks(m, n, k, threads, [&](std::size_t j0, std::size_t nc) {
    if (!lower) {
      gemm_nt_sub(m, nc, k, A, lda, B + j0, ldb, C + j0 * ldc, ldc, false);
    } else if (j0 < m) {
      gemm_nt_sub(m - j0, nc, k, A + j0, lda, B + j0, ldb, C + j0 + j0 * ldc, ldc, true);
    }
  });
}

// Rows [r0, r1) of the panel below the diagonal block [k0, k1) (r0 ≥ k1): L(i, j) = (W(i, j) −
// Σ_t L(i, t)·U(j, t)) / d_j, the terms subtracted by fused multiply-adds over t = k0 .. j−1
// ascending, where U(j, t) = U[(j − k0) + (t − k0)·ldu]
// holds the diagonal block's values before their division by the pivots. Rows of the panel's own
// columns (i < c) also leave W(i, j) before the division in bd[(i − bd_row0) + (j − k0)·ldbd], the
// right operand of the trailing products. Each entry gets the same operations in the same order whatever
// the row range; the row ranges are independent of each other.
QX_SLDL_CLONES void solve_below(double* W, std::size_t m, std::size_t c, std::size_t k0, std::size_t k1,
                                std::size_t r0, std::size_t r1, const double* dJ, const double* U, std::size_t ldu,
                                double* bd, std::size_t bd_row0, std::size_t ldbd) {
  for (std::size_t j = k0; j < k1; ++j) {
    double* wj = W + j * m;
    const double dj = dJ[j];
    for (std::size_t i0 = r0; i0 < r1; i0 += kSolveRows) {
      // A few vectors of rows stay in registers while the columns before j are subtracted.
      const std::size_t len = std::min(kSolveRows, r1 - i0);
      double w[kSolveRows];
      for (std::size_t ii = 0; ii < kSolveRows; ++ii) w[ii] = ii < len ? wj[i0 + ii] : 0.0;
      for (std::size_t t = k0; t < j; ++t) {
        const double ut = U[(j - k0) + (t - k0) * ldu];
        const double* wt = W + t * m + i0;
        if (len == kSolveRows) {
          for (std::size_t ii = 0; ii < kSolveRows; ++ii) w[ii] = std::fma(-wt[ii], ut, w[ii]);
        } else {
          for (std::size_t ii = 0; ii < len; ++ii) w[ii] = std::fma(-wt[ii], ut, w[ii]);
        }
      }
      for (std::size_t ii = 0; ii < len && i0 + ii < c; ++ii) bd[(i0 + ii - bd_row0) + (j - k0) * ldbd] = w[ii];
      for (std::size_t ii = 0; ii < len; ++ii) wj[i0 + ii] = w[ii] / dj;
    }
  }
}

// The diagonal block [k0, k1) of the panel W (leading dimension m), column by column: each pivot
// regularised into dJ, the values below it kept before division in U[(t − k0) + (j − k0)·ldu] and
// divided in place, then the rest of the block updated. False at the first pivot that is zero or
// not finite.
bool factor_diag(double* W, std::size_t m, std::size_t k0, std::size_t k1, double* dJ, double* U, std::size_t ldu,
                 Regularisation reg) {
  for (std::size_t j = k0; j < k1; ++j) {
    double* wj = W + j * m;
    const double dj = regularise(wj[j], reg);
    dJ[j] = dj;
    if (!pivot_ok(dj)) return false;
    double* uj = U + (j - k0) * ldu;
    for (std::size_t t = j + 1; t < k1; ++t) uj[t - k0] = wj[t];
    for (std::size_t i = j + 1; i < k1; ++i) wj[i] /= dj;
    for (std::size_t t = j + 1; t < k1; ++t) {
      const double ut = uj[t - k0];
      double* wt = W + t * m;
      for (std::size_t i = t; i < k1; ++i) wt[i] -= wj[i] * ut;
    }
  }
  return true;
}

// Dense LDLᵀ without pivoting of the m×c panel W (column-major, leading dimension m; the c×c top
// is the diagonal block, only its lower triangle is read), kPanelBlock columns at a time: a column
// loop over the block's diagonal part, the rows below it solved in row blocks (spread over the
// threads when large), then one product updates the rest of the panel. Pivots go to dJ in column
// order, each regularised before use; false at the first pivot that is zero or not finite. On
// success W holds L below the diagonal. `U` holds min(c, kPanelBlock)² doubles, `bd`
// c·min(c, kPanelBlock).
bool factor_panel(double* W, std::size_t m, std::size_t c, double* dJ, double* U, double* bd, Regularisation reg,
                  std::size_t threads) {
  for (std::size_t k0 = 0; k0 < c; k0 += kPanelBlock) {
    const std::size_t k1 = std::min(c, k0 + kPanelBlock);
    const std::size_t kb = k1 - k0, nt = c - k1;
    if (!factor_diag(W, m, k0, k1, dJ, U, kb, reg)) return false;
    const std::size_t below = m - k1, blocks = (below + kRowBlock - 1) / kRowBlock;
    auto solve_block = [&](std::size_t q) {
      const std::size_t r0 = k1 + q * kRowBlock;
      solve_below(W, m, c, k0, k1, r0, std::min(m, r0 + kRowBlock), dJ, U, kb, bd, k1, nt);
    };
    const double madds = static_cast<double>(below) * static_cast<double>(kb) * static_cast<double>(kb) / 2.0;
    if (threads >= 2 && blocks >= 2 && madds >= kMinParallelProduct) {
      for_each_item(blocks, threads, solve_block);
    } else {
      for (std::size_t q = 0; q < blocks; ++q) solve_block(q);
    }
    // The rest of the panel: W[k1.., k1..c) −= L[k1.., k0..k1) · (L·D)[k1..c, k0..k1)ᵀ, lower part
    // (entries written above the diagonal are never read).
    if (nt > 0) {
      gemm_nt_sub_par(m - k1, nt, kb, W + k1 + k0 * m, m, bd, nt, W + k1 + k1 * m, m, true, threads);
    }
  }
  return true;
}

// Copies the columns [a, b) ∩ rows [r0, r1) of a factorised panel (m = c + R rows) into the
// supernode's factor values `tri` (layout in SymbolicFactor): rows below the diagonal inside the
// diagonal block, and the R rows below it.
void copy_out(const double* W, std::size_t m, std::size_t c, std::size_t a, std::size_t b, std::size_t r0,
              std::size_t r1, double* tri) {
  const std::size_t R = m - c;
  double* rect = tri + c * (c - 1) / 2;
  for (std::size_t k = a; k < b; ++k) {
    const double* wk = W + k * m;
    const std::size_t t0 = std::max(r0, k + 1), t1 = std::min(r1, c);
    if (t0 < t1) std::memcpy(tri + k * (2 * c - k - 1) / 2 + (t0 - k - 1), wk + t0, (t1 - t0) * sizeof(double));
    const std::size_t b0 = std::max(r0, c);
    if (b0 < r1) std::memcpy(rect + k * R + (b0 - c), wk + b0, (r1 - b0) * sizeof(double));
  }
}

// The panel as a task graph over tiles, for the largest supernodes: column blocks j of kPanelBlock
// columns and row tiles i (the column blocks' rows, then blocks of kPanelBlock rows below the
// diagonal block). Operation k of tile (i, j), i ≥ j, is the product of step k for k < j
// (W(i, j) −= L(i, k)·BD(j, k)ᵀ, lower part when i = j) and for k = j its diagonal factorisation
// (i = j) or its solve below the diagonal block (i > j): exactly the operations of factor_panel on
// each entry, in the same order. BD keeps the values before division by the pivots, by tiles. An
// operation runs once all it needs is done: the previous operation on its tile and the final
// operations of the tiles it reads; each final tile is copied into the factor values `tri`.
class PanelTiles {
 public:
  PanelTiles(double* W, std::size_t m, std::size_t c, double* dJ, double* tri, Regularisation reg, double* area)
      : W_(W), m_(m), c_(c), nb_((c + kPanelBlock - 1) / kPanelBlock),
        mt_(nb_ + (m - c + kPanelBlock - 1) / kPanelBlock), dJ_(dJ), tri_(tri), reg_(reg), BD_(area),
        pending_(reinterpret_cast<std::uint32_t*>(area + nb_ * nb_ * kPanelBlock * kPanelBlock)),
        ready_(pending_ + ops_bound(nb_, mt_)) {}

  // Scratch doubles for a panel of c columns and m rows: BD, a counter per operation, the ready list.
  static std::uint64_t area_doubles(std::uint64_t c, std::uint64_t m) {
    const std::uint64_t nb = (c + kPanelBlock - 1) / kPanelBlock, mt = nb + (m - c + kPanelBlock - 1) / kPanelBlock;
    return nb * nb * kPanelBlock * kPanelBlock + round8(ops_bound(nb, mt));
  }

  // Runs the graph on `tasks` workers; false at a pivot that is zero or not finite.
  bool run(std::size_t tasks) {
    std::size_t total = 0;
    for (std::size_t j = 0; j < nb_; ++j) {
      for (std::size_t i = j; i < mt_; ++i) {
        for (std::size_t k = 0; k <= j; ++k) {
          const std::uint32_t prev = k > 0 ? 1 : 0;
          std::uint32_t needs = prev;
          if (k < j) needs += i == j ? 1 : 2;  // the solves of tiles (i, k) and (j, k)
          if (k == j && i > j) needs += 1;      // the diagonal factorisation of column block j
          pending_[index(i, j, k)] = needs;
          ++total;
        }
      }
    }
    high_ = 0;
    low_ = ops_bound(nb_, mt_);
    ready_[high_++] = static_cast<std::uint32_t>(index(0, 0, 0));
    waiting_.store(1);
    finished_.store(0);
    failed_.store(false);
    for_each_item(tasks, tasks, [&](std::size_t) { work(total); });
    return !failed_.load();
  }

 private:
  static std::uint64_t ops_bound(std::uint64_t nb, std::uint64_t mt) { return mt * nb * nb; }
  std::size_t index(std::size_t i, std::size_t j, std::size_t k) const { return (i * nb_ + j) * nb_ + k; }
  std::size_t row0(std::size_t i) const { return i < nb_ ? i * kPanelBlock : c_ + (i - nb_) * kPanelBlock; }
  std::size_t row1(std::size_t i) const {
    return i < nb_ ? std::min(c_, (i + 1) * kPanelBlock) : std::min(m_, c_ + (i - nb_ + 1) * kPanelBlock);
  }
  std::size_t col0(std::size_t j) const { return j * kPanelBlock; }
  std::size_t col1(std::size_t j) const { return std::min(c_, (j + 1) * kPanelBlock); }
  // BD(i, k) for the rows of row tile i < nb and the columns of block k, kPanelBlock×kPanelBlock
  // column-major: packed, so that a product reads its right operand from one contiguous block.
  double* bd(std::size_t i, std::size_t k) const { return BD_ + (i * nb_ + k) * kPanelBlock * kPanelBlock; }

  // Final operations and the products on the next column block are on the critical path: they go
  // to the front list, taken first; the other products to the back one.
  void push(std::size_t i, std::size_t j, std::size_t k) {
    if (std::atomic_ref(pending_[index(i, j, k)]).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const auto op = static_cast<std::uint32_t>(index(i, j, k));
    lock();
    if (k == j || j == k + 1) {
      ready_[high_++] = op;
    } else {
      ready_[--low_] = op;
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
    unlock();
  }
  // Idle workers look at the count before taking the lock, so they do not slow down the others.
  bool pop(std::size_t& op) {
    if (waiting_.load(std::memory_order_relaxed) == 0) return false;
    lock();
    bool got = true;
    if (high_ > 0) {
      op = ready_[--high_];
    } else if (low_ < ops_bound(nb_, mt_)) {
      op = ready_[low_++];
    } else {
      got = false;
    }
    if (got) waiting_.fetch_sub(1, std::memory_order_relaxed);
    unlock();
    return got;
  }
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

  void work(std::size_t total) {
    for (unsigned idle = 0;
         finished_.load(std::memory_order_acquire) < total && !failed_.load(std::memory_order_relaxed);) {
      std::size_t op = 0;
      if (!pop(op)) {
        if (++idle > 64) std::this_thread::yield();
        continue;
      }
      idle = 0;
      const std::size_t k = op % nb_, j = op / nb_ % nb_, i = op / nb_ / nb_;
      if (!execute(i, j, k)) {
        failed_.store(true, std::memory_order_relaxed);
        return;
      }
      finished_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  bool execute(std::size_t i, std::size_t j, std::size_t k) {
    const std::size_t k0 = col0(k), k1 = col1(k), r0 = row0(i), r1 = row1(i);
    if (k < j) {
      gemm_nt_sub(r1 - r0, col1(j) - col0(j), k1 - k0, W_ + r0 + k0 * m_, m_, bd(j, k), kPanelBlock,
                  W_ + r0 + col0(j) * m_, m_, i == j);
      push(i, j, k + 1);
      return true;
    }
    if (i == j) {
      if (!factor_diag(W_, m_, k0, k1, dJ_, bd(k, k), kPanelBlock, reg_)) return false;
      copy_out(W_, m_, c_, k0, k1, r0, r1, tri_);
      for (std::size_t below = j + 1; below < mt_; ++below) push(below, j, j);
      return true;
    }
    // Rows below the diagonal block (i ≥ nb) leave nothing in BD.
    solve_below(W_, m_, c_, k0, k1, r0, r1, dJ_, bd(k, k), kPanelBlock, bd(std::min(i, nb_ - 1), k), r0, kPanelBlock);
    copy_out(W_, m_, c_, k0, k1, r0, r1, tri_);
    // Tile (i, j) is the left operand of the products of step j on row tile i, and for i < nb the
    // right operand of those on column block i.
    for (std::size_t col = j + 1; col <= std::min(i, nb_ - 1); ++col) push(i, col, j);
    if (i < nb_) {
      for (std::size_t row = i + 1; row < mt_; ++row) push(row, i, j);
    }
    return true;
  }

  double* W_;
  std::size_t m_, c_, nb_, mt_;
  double* dJ_;
  double* tri_;
  Regularisation reg_;
  double* BD_;
  std::uint32_t* pending_;  // per operation: what it still waits for
  std::uint32_t* ready_;    // operations ready to run: front list from the start, back list from the end
  std::size_t high_ = 0, low_ = 0;
  std::mutex lock_;
  std::atomic<std::size_t> waiting_{0};  // operations in the lists
  std::atomic<std::size_t> finished_{0};
  std::atomic<bool> failed_{false};
};

// Whether a panel of c columns and m rows is factorised as a task graph when threads are given.
bool panel_in_tiles(std::uint64_t c, std::uint64_t m) {
  const double cd = static_cast<double>(c), md = static_cast<double>(m);
  return c >= 2 * kPanelBlock && cd * cd * (3.0 * md - 2.0 * cd) / 6.0 >= kMinTiledPanel;
}

// Σ a[i]·b[i] in four interleaved partial sums, added in a fixed order at the end.
double dot4(const double* a, const double* b, std::uint64_t len) {
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  const std::uint64_t len4 = len / 4 * 4;
  for (std::uint64_t i = 0; i < len4; i += 4) {
    for (std::uint64_t q = 0; q < 4; ++q) part[q] += a[i + q] * b[i + q];
  }
  for (std::uint64_t i = len4; i < len; ++i) part[i - len4] += a[i] * b[i];
  return (part[0] + part[1]) + (part[2] + part[3]);
}

// dot4(a, b[rows[·]], len), the same sums without gathering b first.
double dot4_gather(const double* a, const double* b, const std::uint32_t* rows, std::uint64_t len) {
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  const std::uint64_t len4 = len / 4 * 4;
  for (std::uint64_t i = 0; i < len4; i += 4) {
    for (std::uint64_t q = 0; q < 4; ++q) part[q] += a[i + q] * b[rows[i + q]];
  }
  for (std::uint64_t i = len4; i < len; ++i) part[i - len4] += a[i] * b[rows[i]];
  return (part[0] + part[1]) + (part[2] + part[3]);
}

}  // namespace

void build_supernodal(SymbolicFactor& s) {
  const std::size_t n = s.n;
  const std::uint32_t* li = s.Li.data();
  // Partition.
  s.sn_ptr.assign(1, 0);
  if (n > 0) {
    const std::size_t nf = s.super_ptr.size() - 1;
    std::uint64_t a = s.super_ptr[0], b = s.super_ptr[1];
    for (std::size_t t = 1; t < nf; ++t) {
      const std::uint64_t m = s.super_ptr[t], e = s.super_ptr[t + 1];
      if (s.parent[m - 1] == static_cast<std::int64_t>(m) && merge_ok(s, a, e)) {
        b = e;
        continue;
      }
      s.sn_ptr.push_back(b);
      a = m;
      b = e;
    }
    s.sn_ptr.push_back(b);
  }
  const std::size_t nsn = s.sn_ptr.size() - 1;
  std::vector<std::uint32_t> sn_of(n);
  s.sn_val.assign(nsn + 1, 0);
  s.max_panel = s.max_update = s.max_scaled = s.max_cols = s.max_rows = 0;
  for (std::size_t J = 0; J < nsn; ++J) {
    const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f, R = s.col_counts[l - 1];
    for (std::uint64_t j = f; j < l; ++j) sn_of[j] = static_cast<std::uint32_t>(J);
    s.sn_val[J + 1] = s.sn_val[J] + c * (c - 1) / 2 + c * R;
    s.max_panel = std::max(s.max_panel, (c + R) * c);
    s.max_scaled = std::max(s.max_scaled, c * std::min<std::uint64_t>(c, kPanelBlock));
    s.max_cols = std::max(s.max_cols, c);
    s.max_rows = std::max(s.max_rows, R);
  }

  // Update lists: each supernode K updates the supernodes its rows below the diagonal block meet,
  // one update per run of rows inside one supernode. Filled with K ascending.
  s.upd_ptr.assign(nsn + 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::uint64_t> fill;
    if (pass == 1) {
      for (std::size_t J = 0; J < nsn; ++J) s.upd_ptr[J + 1] += s.upd_ptr[J];
      s.upd.resize(s.upd_ptr[nsn]);
      fill.assign(s.upd_ptr.begin(), s.upd_ptr.end() - 1);
    }
    for (std::size_t K = 0; K < nsn; ++K) {
      const std::uint64_t fK = s.sn_ptr[K], lK = s.sn_ptr[K + 1], cK = lK - fK;
      const std::uint32_t* rows = li + s.Lp[lK - 1];
      const std::uint64_t R = s.col_counts[lK - 1];
      for (std::uint64_t p = 0; p < R;) {
        const std::uint32_t J = sn_of[rows[p]];
        std::uint64_t q = p;
        while (q < R && rows[q] < s.sn_ptr[J + 1]) ++q;
        if (pass == 0) {
          ++s.upd_ptr[J + 1];
          s.max_update = std::max(s.max_update, (R - p) * (q - p));
          s.max_scaled = std::max(s.max_scaled, (q - p) * cK);
        } else {
          s.upd[fill[J]++] = {static_cast<std::uint32_t>(K), static_cast<std::uint32_t>(p),
                              static_cast<std::uint32_t>(q)};
        }
        p = q;
      }
    }
  }

  // Entries of A by supernode and their place in the panel: the upper entry (i, r) is the lower
  // entry (r, i) of the panel of i's supernode.
  const std::uint64_t nnz = s.nnz_a();
  s.a_ptr.assign(nsn + 1, 0);
  for (std::uint64_t p = 0; p < nnz; ++p) ++s.a_ptr[sn_of[s.Ai[p]] + 1];
  for (std::size_t J = 0; J < nsn; ++J) s.a_ptr[J + 1] += s.a_ptr[J];
  s.a_idx.resize(nnz);
  s.a_dst.resize(nnz);
  std::vector<std::uint64_t> fill(s.a_ptr.begin(), s.a_ptr.end() - 1);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::uint64_t p = s.Ap[r]; p < s.Ap[r + 1]; ++p) {
      const std::uint32_t i = s.Ai[p];
      const std::uint32_t J = sn_of[i];
      const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f, R = s.col_counts[l - 1];
      std::uint64_t row = 0;
      if (r < l) {
        row = r - f;
      } else {
        const std::uint32_t* rows = li + s.Lp[l - 1];
        const std::uint32_t* at = std::lower_bound(rows, rows + R, static_cast<std::uint32_t>(r));
        check(at != rows + R && *at == r, "sldl: an entry of A lies outside the structure of L");
        row = c + static_cast<std::uint64_t>(at - rows);
      }
      const std::uint64_t q = fill[J]++;
      s.a_idx[q] = p;
      s.a_dst[q] = row + (i - f) * (c + R);
    }
  }

  s.factor_values = s.sn_val[nsn] + n;
}

namespace {

// The factorisation's scratch of one task: the panel, a descendant's update block, a block of
// L·D, the diagonal block before division, and the map from rows to panel rows. Bytes per task
// are a multiple of 64, so every task's part stays aligned.
struct FactorSlot {
  double* W;
  double* C;
  double* bd;
  double* U;
  std::uint32_t* map;
};

std::uint64_t diag_block(const SymbolicFactor& s) { return std::min<std::uint64_t>(s.max_cols, kPanelBlock); }

std::size_t factor_slot_bytes(const SymbolicFactor& s) {
  const std::uint64_t kb = diag_block(s);
  const std::uint64_t doubles = round8(s.max_panel) + round8(s.max_update) + round8(s.max_scaled) + round8(kb * kb);
  return (doubles + round8((s.n + 1) / 2)) * sizeof(double);
}

FactorSlot factor_slot(const SymbolicFactor& s, std::span<std::byte> scratch, std::size_t slot) {
  auto* W = reinterpret_cast<double*>(scratch.data() + slot * factor_slot_bytes(s));
  double* C = W + round8(s.max_panel);
  double* bd = C + round8(s.max_update);
  double* U = bd + round8(s.max_scaled);
  auto* map = reinterpret_cast<std::uint32_t*>(U + round8(diag_block(s) * diag_block(s)));
  return {W, C, bd, U, map};
}

// The scratch of one block task of the largest supernodes, after all slots: an update block and
// a block of L·D restricted to kAsmCols panel columns.
struct TileSlot {
  double* C;
  double* bd;
};

std::size_t tile_slot_doubles(const SymbolicFactor& s) {
  return round8(s.max_rows * kAsmCols) + round8(kAsmCols * s.max_cols);
}

TileSlot tile_slot(const SymbolicFactor& s, std::span<std::byte> scratch, std::size_t task) {
  auto* C = reinterpret_cast<double*>(scratch.data() + s.slots * factor_slot_bytes(s)) + task * tile_slot_doubles(s);
  return {C, C + round8(s.max_rows * kAsmCols)};
}

// The task graph's scratch, after the block tasks' parts.
double* tile_graph(const SymbolicFactor& s, std::span<std::byte> scratch) {
  auto* after_slots = reinterpret_cast<double*>(scratch.data() + s.slots * factor_slot_bytes(s));
  return after_slots + s.tile_slots * tile_slot_doubles(s);
}

// Multiply-adds of the updates of supernode J.
double update_work(const SymbolicFactor& s, std::size_t J) {
  double work = 0.0;
  for (std::uint64_t x = s.upd_ptr[J]; x < s.upd_ptr[J + 1]; ++x) {
    const SupernodeUpdate up = s.upd[x];
    const std::uint64_t lK = s.sn_ptr[up.src + 1], cK = lK - s.sn_ptr[up.src];
    work += static_cast<double>(s.col_counts[lK - 1] - up.begin) * static_cast<double>(up.end - up.begin) *
            static_cast<double>(cK);
  }
  return work;
}

// Adds every descendant's update to the columns [a, b) of the panel W of supernode J (m rows),
// sources ascending. An update's block −L_K·(L_K·D_K)ᵀ (rows i ≥ t of each column t) is formed in
// C from the rows of L_K·D_K that land in these columns (in bd) and added through the row map.
// Every entry gets the same operations whatever the range, so ranges may run side by side on
// distinct columns. C holds (rows of the update) × (its columns in the range) doubles, bd (its
// columns in the range) × c_K.
void add_updates(const SymbolicFactor& s, std::size_t J, std::uint64_t a, std::uint64_t b, const double* lx,
                 const double* d, double* W, const std::uint32_t* map, double* C, double* bd) {
  const std::uint32_t* li = s.Li.data();
  const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f, m = c + s.col_counts[l - 1];
  for (std::uint64_t x = s.upd_ptr[J]; x < s.upd_ptr[J + 1]; ++x) {
    const SupernodeUpdate up = s.upd[x];
    const std::uint64_t fK = s.sn_ptr[up.src], lK = s.sn_ptr[up.src + 1], cK = lK - fK;
    const std::uint32_t* r = li + s.Lp[lK - 1] + up.begin;  // the update's rows
    const std::uint64_t RK = s.col_counts[lK - 1];
    const std::uint64_t nn = up.end - up.begin;
    // Its columns in the range: r[t0 .. t1) lie in [f + a, f + b).
    const std::uint64_t t0 = a == 0 ? 0 : static_cast<std::uint64_t>(std::lower_bound(r, r + nn, f + a) - r);
    const std::uint64_t t1 = b == c ? nn : static_cast<std::uint64_t>(std::lower_bound(r + t0, r + nn, f + b) - r);
    if (t0 == t1) continue;
    const std::uint64_t nc = t1 - t0, mm = RK - up.begin - t0;
    // Row r[t0] of L_K below its diagonal block.
    const double* LK = lx + s.sn_val[up.src] + cK * (cK - 1) / 2 + up.begin + t0;
    for (std::uint64_t p = 0; p < cK; ++p) {
      const double dp = d[fK + p];
      const double* src = LK + p * RK;
      double* out = bd + p * nc;
      for (std::uint64_t t = 0; t < nc; ++t) out[t] = src[t] * dp;
    }
    for (std::uint64_t t = 0; t < nc; ++t) std::fill(C + t * mm + t, C + (t + 1) * mm, 0.0);
    gemm_nt_sub(mm, nc, cK, LK, RK, bd, nc, C, mm, true);
    const std::uint32_t* rt = r + t0;
    for (std::uint64_t t = 0; t < nc; ++t) {
      double* wcol = W + (rt[t] - f) * m;
      const double* ccol = C + t * mm;
      for (std::uint64_t i = t; i < mm; ++i) wcol[map[rt[i]]] += ccol[i];
    }
  }
}

// Supernode J: its panel assembled from A and from every descendant's update, then factorised and
// copied into the factor values. With `threads` ≥ 2 and block-task scratch, a panel with enough
// update work is assembled in column blocks side by side; `threads` also spreads the panel
// factorisation's large products.
bool factor_supernode(const SymbolicFactor& s, std::size_t J, const double* ax, double* lx, double* d,
                      Regularisation reg, std::size_t threads, const FactorSlot& slot, std::span<std::byte> scratch) {
  const std::uint32_t* li = s.Li.data();
  double* W = slot.W;
  std::uint32_t* map = slot.map;
  const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f;
  const std::uint32_t* rows = li + s.Lp[l - 1];
  const std::uint64_t R = s.col_counts[l - 1], m = c + R;
  if (s.upd_ptr[J] != s.upd_ptr[J + 1]) {
    for (std::uint64_t k = 0; k < c; ++k) map[f + k] = static_cast<std::uint32_t>(k);
    for (std::uint64_t i = 0; i < R; ++i) map[rows[i]] = static_cast<std::uint32_t>(c + i);
  }
  // The panel zeroed, the entries of A written (each at its own position), then the updates added.
  const std::size_t tasks = std::min<std::size_t>(threads, s.tile_slots);
  const std::uint64_t a0 = s.a_ptr[J], na = s.a_ptr[J + 1] - a0;
  if (tasks >= 2 && c >= 2 * kAsmCols && static_cast<double>(m * c) + update_work(s, J) >= kMinParallelProduct) {
    const std::size_t blocks = (c + kAsmCols - 1) / kAsmCols;
    const std::size_t per = (na + blocks - 1) / blocks;
    for_each_item(blocks, tasks, [&](std::size_t q) {
      std::fill(W + q * kAsmCols * m, W + std::min<std::uint64_t>(c, (q + 1) * kAsmCols) * m, 0.0);
    });
    for_each_item(blocks, tasks, [&](std::size_t q) {
      for (std::uint64_t e = a0 + q * per; e < a0 + std::min<std::uint64_t>(na, (q + 1) * per); ++e) {
        W[s.a_dst[e]] = ax[s.a_idx[e]];
      }
    });
    for_each_item(blocks, tasks, [&](std::size_t q, std::size_t task) {
      const TileSlot ts = tile_slot(s, scratch, task);
      add_updates(s, J, q * kAsmCols, std::min<std::uint64_t>(c, (q + 1) * kAsmCols), lx, d, W, map, ts.C, ts.bd);
    });
  } else {
    std::fill(W, W + m * c, 0.0);
    for (std::uint64_t e = a0; e < a0 + na; ++e) W[s.a_dst[e]] = ax[s.a_idx[e]];
    add_updates(s, J, 0, c, lx, d, W, map, slot.C, slot.bd);
  }

  double* tri = lx + s.sn_val[J];
  if (tasks >= 2 && panel_in_tiles(c, m)) {
    return PanelTiles(W, m, c, d + f, tri, reg, tile_graph(s, scratch)).run(tasks);
  }
  if (!factor_panel(W, m, c, d + f, slot.U, slot.bd, reg, threads)) return false;
  copy_out(W, m, c, 0, c, 0, m, tri);
  return true;
}

// The solve's scratch: one row buffer per task, then the deferred terms of the subtree supernodes.
std::size_t solve_rows(const SymbolicFactor& s) {
  std::uint64_t rows = 0;
  for (std::size_t J = 0; J < s.num_supernodes(); ++J) rows = std::max(rows, s.col_counts[s.sn_ptr[J + 1] - 1]);
  return round8(rows);
}

// L·y = x for supernode J: the unit triangle, then g = L_below·x_J (each g[i] summed over the
// columns in order). Rows i < `direct` take their term now; the terms of the others go to
// `deferred` (to be subtracted later, in the same order as a sequential sweep would).
void forward_supernode(const SymbolicFactor& s, std::size_t J, const double* lx, double* x, double* g,
                       std::uint64_t direct, double* deferred) {
  const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f, R = s.col_counts[l - 1];
  const std::uint32_t* rows = s.Li.data() + s.Lp[l - 1];
  const double* tri = lx + s.sn_val[J];
  double* xJ = x + f;
  for (std::uint64_t k = 0; k < c; ++k) {
    const double xk = xJ[k];
    for (std::uint64_t i = k + 1; i < c; ++i) xJ[i] -= *tri++ * xk;
  }
  if (R == 0) return;
  if (c == 1) {  // the same roundings as below, without the buffer
    const double xk = xJ[0];
    for (std::uint64_t i = 0; i < direct; ++i) x[rows[i]] -= tri[i] * xk;
    for (std::uint64_t i = direct; i < R; ++i) deferred[i - direct] = tri[i] * xk;
    return;
  }
  std::fill(g, g + R, 0.0);
  for (std::uint64_t k = 0; k < c; ++k) {
    const double xk = xJ[k];
    const double* col = tri + k * R;
    for (std::uint64_t i = 0; i < R; ++i) g[i] += col[i] * xk;
  }
  for (std::uint64_t i = 0; i < direct; ++i) x[rows[i]] -= g[i];
  std::copy(g + direct, g + R, deferred);
}

// Lᵀ·x = y for supernode J (needs x of its ancestors only): the rows below gathered once into g,
// each column's dot product with them, then the transposed unit triangle (dot products by dot4).
void backward_supernode(const SymbolicFactor& s, std::size_t J, const double* lx, double* x, double* g) {
  const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f, R = s.col_counts[l - 1];
  const std::uint32_t* rows = s.Li.data() + s.Lp[l - 1];
  const double* tri = lx + s.sn_val[J];
  const double* rect = tri + c * (c - 1) / 2;
  double* xJ = x + f;
  if (c == 1) {  // the same roundings as below, without the buffer
    xJ[0] -= dot4_gather(rect, x, rows, R);
    return;
  }
  if (R > 0) {
    for (std::uint64_t i = 0; i < R; ++i) g[i] = x[rows[i]];
    for (std::uint64_t k = 0; k < c; ++k) xJ[k] -= dot4(rect + k * R, g, R);
  }
  for (std::uint64_t k = c; k-- > 0;) {
    const double* col = tri + k * (2 * c - k - 1) / 2;  // column k: rows k+1 .. c−1
    xJ[k] -= dot4(col, xJ + k + 1, c - k - 1);
  }
}

// The kernels of the solves of several right-hand sides interleaved (x[j·count + q]), compiled like
// solve_below for each processor level, with explicit fused multiply-adds so that every version
// rounds alike. Each reads an entry of L once for all the right-hand sides, W of them held in
// registers at a time (W = 8, then 4, 2 and 1 for the rest: each step's body is inlined into the
// level's own version).
#define QX_SLDL_INLINE inline __attribute__((always_inline))

// x[rows[i]·count + q0 + ·] −= Σ_k L(i, k)·xJ[k·count + q0 + ·], L(i, k) = rect[k·R + i]: each row's
// terms summed, then subtracted once.
template <std::size_t W>
QX_SLDL_INLINE void rect_rows_step(const double* rect, std::uint64_t R, std::uint64_t c, const std::uint32_t* rows,
                                   const double* xJ, double* x, std::size_t count, std::size_t q0) {
  for (std::uint64_t i = 0; i < R; ++i) {
    double acc[W] = {};
    for (std::uint64_t k = 0; k < c; ++k) {
      const double t = rect[k * R + i];
      const double* xk = xJ + k * count + q0;
      for (std::size_t q = 0; q < W; ++q) acc[q] = std::fma(t, xk[q], acc[q]);
    }
    double* xr = x + std::size_t{rows[i]} * count + q0;
    for (std::size_t q = 0; q < W; ++q) xr[q] -= acc[q];
  }
}

// xJ[k·count + q0 + ·] −= Σ_i L(i, k)·x[rows[i]·count + q0 + ·], likewise.
template <std::size_t W>
QX_SLDL_INLINE void rect_columns_step(const double* rect, std::uint64_t R, std::uint64_t c,
                                      const std::uint32_t* rows, double* xJ, const double* x, std::size_t count,
                                      std::size_t q0) {
  for (std::uint64_t k = 0; k < c; ++k) {
    const double* col = rect + k * R;
    double acc[W] = {};
    for (std::uint64_t i = 0; i < R; ++i) {
      const double t = col[i];
      const double* xr = x + std::size_t{rows[i]} * count + q0;
      for (std::size_t q = 0; q < W; ++q) acc[q] = std::fma(t, xr[q], acc[q]);
    }
    double* xk = xJ + k * count + q0;
    for (std::size_t q = 0; q < W; ++q) xk[q] -= acc[q];
  }
}

// The unit triangle of a supernode of c columns, column k's rows k+1 .. c−1 stored from
// tri + k·(2c − k − 1)/2, read column by column: forward, xJ[i] −= L(i, k)·xJ[k] with xJ[k] held in
// registers (below); backward, from the last column, xJ[k] −= Σ_{i>k} L(i, k)·xJ[i] summed in registers.
// Forward, two columns at a time (the rows below both take column k's term, then column k+1's, as one
// column after the other would): each row is loaded and stored once for both.
template <std::size_t W>
QX_SLDL_INLINE void triangle_forward_step(const double* tri, std::uint64_t c, double* xJ, std::size_t count,
                                          std::size_t q0) {
  std::uint64_t k = 0;
  for (; k + 1 < c; k += 2) {
    const double* col0 = tri + k * (2 * c - k - 1) / 2;
    const double* col1 = tri + (k + 1) * (2 * c - k - 2) / 2;
    double v0[W], v1[W];
    double* x1 = xJ + (k + 1) * count + q0;
    for (std::size_t q = 0; q < W; ++q) {
      v0[q] = -xJ[k * count + q0 + q];
      x1[q] = std::fma(col0[0], v0[q], x1[q]);
      v1[q] = -x1[q];
    }
    for (std::uint64_t i = k + 2; i < c; ++i) {
      const double t0 = col0[i - k - 1], t1 = col1[i - k - 2];
      double* xi = xJ + i * count + q0;
      for (std::size_t q = 0; q < W; ++q) xi[q] = std::fma(t1, v1[q], std::fma(t0, v0[q], xi[q]));
    }
  }
}

template <std::size_t W>
QX_SLDL_INLINE void triangle_backward_step(const double* tri, std::uint64_t c, double* xJ, std::size_t count,
                                           std::size_t q0) {
  for (std::uint64_t k = c; k-- > 0;) {
    const double* col = tri + k * (2 * c - k - 1) / 2;
    double acc[W] = {};
    for (std::uint64_t i = k + 1; i < c; ++i) {
      const double t = col[i - k - 1];
      const double* xi = xJ + i * count + q0;
      for (std::size_t q = 0; q < W; ++q) acc[q] = std::fma(t, xi[q], acc[q]);
    }
    double* xk = xJ + k * count + q0;
    for (std::size_t q = 0; q < W; ++q) xk[q] -= acc[q];
  }
}

// Runs STEP<W>(args..., q0) over the right-hand sides, eight at a time, then four, two and one.
#define QX_SLDL_OVER_CHUNKS(STEP, count, ...)                                          \
  do {                                                                                  \
    std::size_t q0 = 0;                                                                 \
    for (; q0 + 8 <= (count); q0 += 8) STEP<8>(__VA_ARGS__, q0);                         \
    if (q0 + 4 <= (count)) STEP<4>(__VA_ARGS__, q0), q0 += 4;                            \
    if (q0 + 2 <= (count)) STEP<2>(__VA_ARGS__, q0), q0 += 2;                            \
    if (q0 < (count)) STEP<1>(__VA_ARGS__, q0);                                          \
  } while (false)

QX_SLDL_CLONES void many_rect_rows(const double* rect, std::uint64_t R, std::uint64_t c, const std::uint32_t* rows,
                                   const double* xJ, double* x, std::size_t count) {
  QX_SLDL_OVER_CHUNKS(rect_rows_step, count, rect, R, c, rows, xJ, x, count);
}

QX_SLDL_CLONES void many_rect_columns(const double* rect, std::uint64_t R, std::uint64_t c,
                                      const std::uint32_t* rows, double* xJ, const double* x, std::size_t count) {
  QX_SLDL_OVER_CHUNKS(rect_columns_step, count, rect, R, c, rows, xJ, x, count);
}

QX_SLDL_CLONES void many_triangle_forward(const double* tri, std::uint64_t c, double* xJ, std::size_t count) {
  QX_SLDL_OVER_CHUNKS(triangle_forward_step, count, tri, c, xJ, count);
}

QX_SLDL_CLONES void many_triangle_backward(const double* tri, std::uint64_t c, double* xJ, std::size_t count) {
  QX_SLDL_OVER_CHUNKS(triangle_backward_step, count, tri, c, xJ, count);
}

// forward_supernode for `count` right-hand sides interleaved.
void forward_supernode_many(const SymbolicFactor& s, std::size_t J, const double* lx, double* x, std::size_t count) {
  const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f, R = s.col_counts[l - 1];
  const double* tri = lx + s.sn_val[J];
  many_triangle_forward(tri, c, x + f * count, count);
  if (R > 0) many_rect_rows(tri + c * (c - 1) / 2, R, c, s.Li.data() + s.Lp[l - 1], x + f * count, x, count);
}

// backward_supernode for `count` right-hand sides interleaved.
void backward_supernode_many(const SymbolicFactor& s, std::size_t J, const double* lx, double* x, std::size_t count) {
  const std::uint64_t f = s.sn_ptr[J], l = s.sn_ptr[J + 1], c = l - f, R = s.col_counts[l - 1];
  const double* tri = lx + s.sn_val[J];
  if (R > 0) many_rect_columns(tri + c * (c - 1) / 2, R, c, s.Li.data() + s.Lp[l - 1], x + f * count, x, count);
  many_triangle_backward(tri, c, x + f * count, count);
}

}  // namespace

void build_supernodal_schedule(SymbolicFactor& s, std::size_t threads) {
  const std::size_t nsn = s.num_supernodes();
  std::vector<std::uint32_t> sn_of(s.n);
  std::vector<std::int64_t> parent(nsn, -1);
  std::vector<double> own(nsn, 0.0);
  for (std::size_t J = 0; J < nsn; ++J) {
    for (std::uint64_t j = s.sn_ptr[J]; j < s.sn_ptr[J + 1]; ++j) {
      sn_of[j] = static_cast<std::uint32_t>(J);
      const auto c = static_cast<double>(s.col_counts[j]);
      own[J] += c * c + c + 1.0;
    }
  }
  for (std::size_t J = 0; J < nsn; ++J) {
    const std::int64_t p = s.parent[s.sn_ptr[J + 1] - 1];
    if (p >= 0) parent[J] = sn_of[static_cast<std::size_t>(p)];
  }
  const std::vector<std::uint8_t> ancestor = cut_tree(s, parent, std::move(own));
  // A subtree supernode's rows below its diagonal block that lie in subtree supernodes come first
  // (the ancestors of a node in the ancestor part are all there too); the others are deferred.
  s.local_end.assign(nsn, 0);
  s.defer_ptr.assign(nsn + 1, 0);
  for (std::size_t J = 0; J < nsn; ++J) {
    const std::uint64_t l = s.sn_ptr[J + 1];
    std::uint64_t p = s.Lp[l - 1];
    while (p < s.Lp[l] && !ancestor[sn_of[s.Li[p]]]) ++p;
    if (ancestor[J]) p = s.Lp[l];
    s.local_end[J] = p;
    s.defer_ptr[J + 1] = s.defer_ptr[J] + (s.Lp[l] - p);
  }
  s.slots = std::max<std::size_t>(1, std::min(threads, s.num_groups()));
  s.tile_slots = std::min<std::uint64_t>(threads, (s.max_cols + kAsmCols - 1) / kAsmCols);
  s.max_tile_graph = 0;
  for (std::size_t J = 0; J < nsn; ++J) {
    const std::uint64_t c = s.sn_ptr[J + 1] - s.sn_ptr[J], m = c + s.col_counts[s.sn_ptr[J + 1] - 1];
    if (panel_in_tiles(c, m)) s.max_tile_graph = std::max(s.max_tile_graph, PanelTiles::area_doubles(c, m));
  }
}

std::size_t supernodal_scratch_bytes(const SymbolicFactor& s) {
  return s.slots * factor_slot_bytes(s) + (s.tile_slots * tile_slot_doubles(s) + s.max_tile_graph) * sizeof(double);
}

std::size_t supernodal_solve_scratch_bytes(const SymbolicFactor& s) {
  const std::uint64_t deferred = s.defer_ptr.empty() ? 0 : s.defer_ptr.back();
  return (s.slots * solve_rows(s) + deferred) * sizeof(double);
}

bool factorise_supernodal(const SymbolicFactor& s, const double* ax, double* lx, double* d, Regularisation reg,
                          std::size_t threads, std::span<std::byte> scratch) {
  check(scratch.size() >= supernodal_scratch_bytes(s), "sldl: scratch buffer too small");
  const std::size_t nsn = s.num_supernodes();
  const FactorSlot first = factor_slot(s, scratch, 0);
  if (!subtrees_pay(s, threads)) {
    for (std::size_t J = 0; J < nsn; ++J) {
      if (!factor_supernode(s, J, ax, lx, d, reg, threads, first, scratch)) return false;
    }
    return true;
  }
  // Subtrees write disjoint panels and read only their own descendants, so the groups need no
  // locking; each task works in its own slot of the scratch.
  std::atomic<bool> ok{true};
  for_each_item(s.num_groups(), std::min(threads, s.slots), [&](std::size_t g, std::size_t task) {
    const FactorSlot slot = factor_slot(s, scratch, task);
    for (std::uint64_t t = s.sched_ptr[g]; t < s.sched_ptr[g + 1] && ok.load(std::memory_order_relaxed); ++t) {
      if (!factor_supernode(s, s.sched_nodes[t], ax, lx, d, reg, 1, slot, scratch)) {
        ok.store(false, std::memory_order_relaxed);
      }
    }
  });
  if (!ok.load()) return false;
  for (std::uint64_t t = s.sched_ptr.back(); t < nsn; ++t) {
    if (!factor_supernode(s, s.sched_nodes[t], ax, lx, d, reg, threads, first, scratch)) return false;
  }
  return true;
}

void solve_supernodal(const SymbolicFactor& s, const double* lx, const double* d, double* x, std::size_t threads,
                      std::span<std::byte> scratch) {
  check(scratch.size() >= supernodal_solve_scratch_bytes(s), "sldl: scratch buffer too small");
  auto* g = reinterpret_cast<double*>(scratch.data());  // one value per row below a diagonal block
  const std::size_t nsn = s.num_supernodes();
  if (!subtrees_pay(s, threads)) {
    for (std::size_t J = 0; J < nsn; ++J) {
      forward_supernode(s, J, lx, x, g, s.col_counts[s.sn_ptr[J + 1] - 1], nullptr);
    }
    for (std::size_t j = 0; j < s.n; ++j) x[j] /= d[j];
    for (std::size_t J = nsn; J-- > 0;) backward_supernode(s, J, lx, x, g);
    return;
  }
  // Forward: each group on its own rows, the terms for ancestor rows deferred; then every
  // supernode in ascending order either subtracts its deferred terms or (an ancestor) runs whole,
  // so every x[i] receives its terms in the sequential order.
  double* deferred = g + s.slots * solve_rows(s);
  const std::size_t tasks = std::min(threads, s.slots);
  for_each_item(s.num_groups(), tasks, [&](std::size_t grp, std::size_t task) {
    double* gt = g + task * solve_rows(s);
    for (std::uint64_t t = s.sched_ptr[grp]; t < s.sched_ptr[grp + 1]; ++t) {
      const std::uint32_t J = s.sched_nodes[t];
      forward_supernode(s, J, lx, x, gt, s.local_end[J] - s.Lp[s.sn_ptr[J + 1] - 1], deferred + s.defer_ptr[J]);
    }
  });
  std::uint64_t next_ancestor = s.sched_ptr.back();
  for (std::size_t J = 0; J < nsn; ++J) {
    if (next_ancestor < nsn && s.sched_nodes[next_ancestor] == J) {
      forward_supernode(s, J, lx, x, g, s.col_counts[s.sn_ptr[J + 1] - 1], nullptr);
      ++next_ancestor;
      continue;
    }
    const std::uint32_t* rows = s.Li.data() + s.local_end[J];
    const double* terms = deferred + s.defer_ptr[J];
    for (std::uint64_t i = 0; i < s.defer_ptr[J + 1] - s.defer_ptr[J]; ++i) x[rows[i]] -= terms[i];
  }
  for (std::size_t j = 0; j < s.n; ++j) x[j] /= d[j];
  // Backward: the ancestors first, descending, then each group, descending.
  for (std::uint64_t t = nsn; t-- > s.sched_ptr.back();) backward_supernode(s, s.sched_nodes[t], lx, x, g);
  for_each_item(s.num_groups(), tasks, [&](std::size_t grp, std::size_t task) {
    double* gt = g + task * solve_rows(s);
    for (std::uint64_t t = s.sched_ptr[grp + 1]; t-- > s.sched_ptr[grp];) backward_supernode(s, s.sched_nodes[t], lx, x, gt);
  });
}

void solve_supernodal_many(const SymbolicFactor& s, const double* lx, const double* d, double* x, std::size_t count) {
  const std::size_t nsn = s.num_supernodes();
  for (std::size_t J = 0; J < nsn; ++J) forward_supernode_many(s, J, lx, x, count);
  for (std::size_t j = 0; j < s.n; ++j) {
    for (std::size_t q = 0; q < count; ++q) x[j * count + q] /= d[j];
  }
  for (std::size_t J = nsn; J-- > 0;) backward_supernode_many(s, J, lx, x, count);
}

}  // namespace quorix::linalg::sldl::detail

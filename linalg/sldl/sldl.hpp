// linalg/sldl/sldl.hpp — our sparse LDLᵀ library for quasi-definite matrices given by their upper
// triangle, in three steps: `analyse` (pattern only, once), `factorise` (values, many times) and
// `solve` (one right-hand side in place). Factorise and solve allocate nothing: their temporaries
// live in a caller-owned scratch buffer whose size and alignment the analysis reports.
// Two numeric engines, chosen once by the analysis from the structure (see `Engine`):
// - simplicial: up-looking, row by row, over a precomputed pattern of L; with k ≥ 2 threads,
//   independent subtrees of the elimination tree run on the calling context's oneTBB pool;
// - supernodal: left-looking over supernodes (contiguous columns sharing one row structure), each
//   a dense panel updated by its descendants through a fused multiply-add product kernel (chosen
//   at run time by the processor) and factorised in column blocks; with k ≥ 2 threads independent
//   subtrees of supernodes run as tasks, then each remaining supernode is split over the pool: a
//   large one is assembled in column blocks side by side and factorised as a graph of tile tasks
//   (diagonal blocks, solves below them, the products of each step), the others have their large
//   products and panel solves split; the solve runs the subtrees as tasks too.
// Every entry is computed by the same operations in the same order whatever the thread count (and
// the processor's vector width), so results are bit-identical for 1 and k threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quorix::linalg::sldl {

// Faults of a pattern handed to the library. `BadRowOrdering` and `SparsityMismatch` belong to the
// library's vocabulary but are not produced by the checks of this version.
enum class SldlError : std::uint8_t { IncompatibleDimension, BadColptr, BadRowval, BadRowOrdering, SparsityMismatch };

// The bare name of the fault, e.g. "BadRowval".
std::string_view error_name(SldlError e);

// Checks an n×n upper-triangle pattern with `nvalues` values: IncompatibleDimension when
// len(colptr) ≠ n+1, colptr[n] ≠ len(rowval), len(rowval) ≠ nvalues or n does not fit 32 bits;
// BadColptr when colptr[0] ≠ 0 or a column pointer decreases; BadRowval when a row is ≥ n, lies below
// the diagonal (row > column) or rows are not strictly ascending within a column. First fault wins.
std::optional<SldlError> validate_upper(std::size_t n, std::span<const std::uint64_t> colptr,
                                        std::span<const std::uint64_t> rowval, std::size_t nvalues);

// iperm[perm[i]] = i (built by linalg's one inverter). Stops the call with the library's own text,
// naming entry and position, when an entry is ≥ len(perm) or repeats an earlier entry.
std::vector<std::uint64_t> invert_permutation(std::span<const std::uint64_t> perm);

// The library's length assertion for right-hand sides: stops unless len = n.
void check_rhs_length(std::size_t n, std::size_t len);

// Bytes and alignment of a scratch buffer.
struct ScratchSize {
  std::size_t bytes = 0;
  std::size_t alignment = 64;
};

// Sequential when threads ≤ 1; otherwise at most `threads` tasks on the worker pool of the calling
// context (the current oneTBB arena). Any count is accepted; the results do not depend on it.
struct Parallelism {
  std::size_t threads = 0;
};

// A pivot d with |d| ≤ |threshold| becomes ±|value| by the sign of d (+ for ±0), unless value is 0 or
// NaN. A NaN pivot is never regularised.
struct Regularisation {
  double threshold = 0.0;
  double value = 0.0;
};

// The numeric engine. `Auto` (only as a request to `analyse`) picks the supernodal engine when the
// pattern of L has at least kSupernodalMinL entries and the factorisation's work, Σ_j (c_j² + c_j + 1)
// multiply-adds over the column counts c_j, is at least kSupernodalMinDensity per entry of L (dense
// blocks large enough for the blocked kernels to pay); the simplicial engine otherwise. The choice
// depends on the pattern only.
enum class Engine : std::uint8_t { Auto, Simplicial, Supernodal };
inline constexpr std::uint64_t kSupernodalMinL = 40000;
inline constexpr double kSupernodalMinDensity = 40.0;

// An allocator that leaves the elements of a resized vector uninitialised (value-initialises
// nothing): for the large pattern arrays that the analysis writes in full, so they are not
// zero-filled first, and are first touched by the pass (or the tasks) that fill them.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  explicit UninitAllocator(const UninitAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using PatternArray = std::vector<T, UninitAllocator<T>>;

// One update of a supernodal panel by a descendant supernode `src`: the rows
// rows(src)[begin .. end) lie among the panel's own columns; rows(src)[begin ..) all update it.
struct SupernodeUpdate {
  std::uint32_t src = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// The symbolic factor: everything that depends on the pattern only. Produced by `analyse`; read by
// `factorise` and `solve`. Indices of rows and columns are 32-bit, positions 64-bit.
struct SymbolicFactor {
  std::size_t n = 0;

  // The analysed pattern of A (upper triangle, rows strictly ascending per column).
  std::vector<std::uint64_t> Ap;  // n+1
  PatternArray<std::uint32_t> Ai;  // Ap[n]

  // Elimination tree and its derived data.
  PatternArray<std::int64_t> parent;       // parent of each column, −1 for a root; parent > child
  PatternArray<std::uint64_t> col_counts;  // entries of L per column, diagonal excluded

  // Pattern of the strictly lower factor L, by columns (rows ascending) and, for the simplicial
  // engine only, by rows (columns ascending; empty for the supernodal engine).
  PatternArray<std::uint64_t> Lp;       // n+1
  PatternArray<std::uint32_t> Li;       // Lp[n]
  PatternArray<std::uint64_t> row_ptr;  // n+1
  PatternArray<std::uint32_t> row_col;  // column of each entry of row k
  PatternArray<std::uint64_t> row_pos;  // its position in Li / the factor values

  // Fundamental supernodes: columns [super_ptr[s], super_ptr[s+1]) share one column structure.
  // The supernodal engine starts from them (see sn_ptr); empty for the simplicial engine.
  std::vector<std::uint64_t> super_ptr;

  // Parallel schedule, built only when analysed for 2 or more threads (empty otherwise): the nodes
  // (columns for the simplicial engine, supernodes for the supernodal one) in groups of whole
  // subtrees of the tree, independent of each other, then the remaining ancestor nodes, which run
  // after all groups. Group g holds sched_nodes[sched_ptr[g] .. sched_ptr[g+1]) and the ancestors
  // sched_nodes[sched_ptr.back() ..), each range ascending. Simplicial: for a subtree column j,
  // Li[Lp[j] .. local_end[j]) are the rows inside its subtree; for an ancestor column local_end[j] =
  // Lp[j+1]. Supernodal: for supernode J with last column l−1, Li[Lp[l−1] .. local_end[J]) are the
  // rows below its diagonal block that lie in subtree supernodes (all of them for an ancestor); a
  // parallel solve defers the terms of the other rows, defer_ptr[J+1] − defer_ptr[J] of them.
  std::vector<std::uint32_t> sched_nodes;
  std::vector<std::uint64_t> sched_ptr;
  PatternArray<std::uint64_t> local_end;
  std::vector<std::uint64_t> defer_ptr;
  std::uint64_t slots = 1;    // scratch slots of the supernodal engine: one per concurrent task
  std::uint64_t tile_slots = 0;      // scratch parts of the block tasks inside the largest supernodes
  std::uint64_t max_tile_graph = 0;  // doubles of scratch of the largest panel factorised as a task graph
  double work = 0.0;          // estimated multiply-adds of one factorisation
  double subtree_work = 0.0;  // the part of `work` inside the groups (the rest is sequential)

  // The engine `factorise` and `solve` run.
  Engine engine = Engine::Simplicial;

  // Supernodal layout (empty for the simplicial engine). Supernode J holds the columns
  // [sn_ptr[J], sn_ptr[J+1]) = [f, l): fundamental supernodes merged along chains of the tree
  // (relaxed amalgamation, rule in supernodal.cpp). Its rows below the diagonal block are those of
  // column l−1: Li[Lp[l−1] .. Lp[l]) (R rows). Its values start at sn_val[J]: the strictly lower
  // triangle of the c×c diagonal block (c = l − f) packed column by column, then the R×c block
  // below it, column-major. Stored zeros of amalgamation count as entries of L.
  std::vector<std::uint64_t> sn_ptr;
  std::vector<std::uint64_t> sn_val;  // nsn+1
  // Updates of each supernode J: upd[upd_ptr[J] .. upd_ptr[J+1]), sources ascending.
  std::vector<std::uint64_t> upd_ptr;
  std::vector<SupernodeUpdate> upd;
  // Entries of A by supernode: a_idx[a_ptr[J] .. a_ptr[J+1]) are positions in A's values whose
  // entry lies in the panel of J, at offset a_dst of that panel (column-major, c+R rows).
  std::vector<std::uint64_t> a_ptr;
  std::vector<std::uint64_t> a_idx;
  std::vector<std::uint64_t> a_dst;
  // Sizes (in doubles) of the supernodal factorisation's scratch parts.
  std::uint64_t max_panel = 0;   // (c+R)·c
  std::uint64_t max_update = 0;  // a descendant's update block
  std::uint64_t max_scaled = 0;  // a block of L·D
  std::uint64_t max_cols = 0;    // c
  std::uint64_t max_rows = 0;    // R

  // Factor values: L followed by D (n pivots). Simplicial: Lp[n] values in Li's order;
  // supernodal: the layout above.
  std::uint64_t factor_values = 0;
  ScratchSize factor_scratch;
  ScratchSize solve_scratch;

  std::uint64_t nnz_a() const { return Ap.empty() ? 0 : Ap.back(); }
  // Stored entries of L in the factor values (the pattern's entries plus stored zeros).
  std::uint64_t nnz_l() const { return factor_values - n; }
  // Entries of the pattern of L.
  std::uint64_t nnz_pattern() const { return Lp.empty() ? 0 : Lp.back(); }
  std::size_t num_supernodes() const { return sn_ptr.empty() ? 0 : sn_ptr.size() - 1; }
  std::size_t num_groups() const { return sched_ptr.empty() ? 0 : sched_ptr.size() - 1; }
};

// Symbolic analysis of an n×n upper-triangle pattern (validated as by `validate_upper`), with the
// engine chosen from the structure (Auto) or forced. `par` is the parallelism the numeric phase will
// be given: the parallel schedule is built only for 2 or more threads (and enough work to use it),
// and a factor analysed for
// sequential work factorises and solves sequentially whatever parallelism those calls are given.
// With 2 or more threads the analysis itself spreads the checks of a large pattern and, when it
// builds the simplicial schedule, the row pattern over the calling context's pool (at most as many
// tasks as the pool has threads); the result is the same for every thread count but the schedule.
Expected<SymbolicFactor, SldlError> analyse(std::size_t n, std::span<const std::uint64_t> colptr,
                                            std::span<const std::uint64_t> rowval, Engine engine = Engine::Auto,
                                            Parallelism par = {});

// Scratch large enough for both a factorisation and a solve.
ScratchSize combined_scratch(const SymbolicFactor& s);

// Numeric LDLᵀ of the values of the analysed pattern (len(values) = nnz of A) into `factor`
// (len = factor_values). Returns false when a pivot is zero or not finite after regularisation;
// the factor is then partly overwritten and must not be used. Length, size and alignment
// mismatches stop the call.
bool factorise(const SymbolicFactor& s, std::span<const double> values, std::span<double> factor, Regularisation reg,
               Parallelism par, std::span<std::byte> scratch);

// x ← (L·D·Lᵀ)⁻¹·x in place, len(x) = n (the length assertion otherwise).
void solve(const SymbolicFactor& s, std::span<const double> factor, std::span<double> x, Parallelism par,
           std::span<std::byte> scratch);

// x ← (L·D·Lᵀ)⁻¹·x for `count` right-hand sides interleaved (x[j·count + q] is row j of the q-th),
// sequentially in one sweep of the factor: each entry of L is read once for all of them. The
// supernodal engine only (supports_interleaved); len(x) = n·count (the call stops otherwise).
bool supports_interleaved(const SymbolicFactor& s);
void solve_interleaved(const SymbolicFactor& s, std::span<const double> factor, std::span<double> x,
                       std::size_t count);

// An owned, zero-initialised buffer with the requested alignment (0 or a power of two, raised to at
// least that of std::max_align_t; any other stops the call), for the scratch of factorise/solve.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  explicit ScratchBuffer(ScratchSize size);
  ScratchBuffer(const ScratchBuffer& other);
  ScratchBuffer& operator=(const ScratchBuffer& other);
  ScratchBuffer(ScratchBuffer&& other) noexcept;
  ScratchBuffer& operator=(ScratchBuffer&& other) noexcept;
  ~ScratchBuffer();

  std::span<std::byte> span() { return {data_, size_.bytes}; }

 private:
  std::byte* data_ = nullptr;
  ScratchSize size_{};
};

}  // namespace quorix::linalg::sldl

// linalg/sldl/supernodal.hpp — internals shared by the files of the sparse LDLᵀ library: the pivot
// regularisation rule and the supernodal engine (layout in sldl.hpp's SymbolicFactor).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "linalg/sldl/sldl.hpp"

namespace quorix::linalg::sldl::detail {

// A pivot d with |d| ≤ |threshold| becomes ±|value| by the sign of d (+ for ±0) when value is
// neither 0 nor NaN. NaN compares false everywhere, so a NaN pivot or threshold leaves d as it is.
inline double regularise(double d, Regularisation reg) {
  if (std::fabs(d) <= std::fabs(reg.threshold) && reg.value != 0.0 && !std::isnan(reg.value)) {
    return d < 0.0 ? -std::fabs(reg.value) : std::fabs(reg.value);
  }
  return d;
}

// A pivot that ends the factorisation.
inline bool pivot_ok(double d) { return d != 0.0 && std::isfinite(d); }

// Below this many estimated multiply-adds inside the subtrees the task overhead outweighs any gain.
inline constexpr double kMinParallelWork = 2.5e5;
// Below this share of the work inside the subtrees, running them as tasks saves too little against
// the cost of visiting the nodes in schedule order rather than in natural order.
inline constexpr double kMinSubtreeShare = 0.2;

// Whether a factorisation or solve with `threads` runs the subtree groups as tasks. The choice
// never changes a result: both paths compute every entry by the same operations.
inline bool subtrees_pay(const SymbolicFactor& s, std::size_t threads) {
  return threads >= 2 && s.num_groups() >= 2 && s.subtree_work >= kMinParallelWork &&
         s.subtree_work >= kMinSubtreeShare * s.work;
}

// Cuts a forest (parent > child, −1 for a root; `own` the work of each node, taken as scratch) into groups of
// whole subtrees, independent of each other, and the remaining ancestor nodes: fills sched_nodes,
// sched_ptr, work and subtree_work of `s` (layout in SymbolicFactor) and returns which nodes are
// ancestors (1) or not (0). Any cut gives the same numbers: a node's arithmetic does not depend on it.
std::vector<std::uint8_t> cut_tree(SymbolicFactor& s, std::span<const std::int64_t> parent,
                                   std::vector<double> own);
// The same for 32-bit parents (all ones for a root) and whole-number work, summed as integers
// while the total stays below 2^53 (where the sums are those of the doubles).
std::vector<std::uint8_t> cut_tree(SymbolicFactor& s, std::span<const std::uint32_t> parent,
                                   PatternArray<std::uint64_t> own);

// Fills the supernodal members of `s` (sn_ptr, sn_val, upd*, a_*, the sizes), factor_values and
// the scratch sizes, from the pattern of L and the fundamental supernodes.
void build_supernodal(SymbolicFactor& s);

// The parallel schedule of the supernodal engine over the tree of supernodes (cut_tree), the
// rows each subtree supernode defers in a parallel solve, and the scratch slots for `threads`
// (those of the subtree tasks and of the block tasks inside the largest supernodes).
void build_supernodal_schedule(SymbolicFactor& s, std::size_t threads);

// Scratch bytes of a supernodal factorisation.
std::size_t supernodal_scratch_bytes(const SymbolicFactor& s);

// With threads ≥ 2 and a schedule, the subtree groups run as tasks of the current oneTBB arena
// (one scratch slot each), then the ancestor supernodes in order, each spread over up to `threads`
// tasks (block tasks for the largest ones). Results do not depend on `threads`.
bool factorise_supernodal(const SymbolicFactor& s, const double* ax, double* lx, double* d, Regularisation reg,
                          std::size_t threads, std::span<std::byte> scratch);
// Scratch bytes of a supernodal solve.
std::size_t supernodal_solve_scratch_bytes(const SymbolicFactor& s);
// With threads ≥ 2 and a schedule, the subtree groups' substitutions run as tasks.
void solve_supernodal(const SymbolicFactor& s, const double* lx, const double* d, double* x, std::size_t threads,
                      std::span<std::byte> scratch);
// The same for `count` right-hand sides interleaved (x[j·count + q]), sequentially, in one sweep of the
// factor (no scratch: each row's terms are summed in registers, eight right-hand sides at a time).
void solve_supernodal_many(const SymbolicFactor& s, const double* lx, const double* d, double* x, std::size_t count);

}  // namespace quorix::linalg::sldl::detail

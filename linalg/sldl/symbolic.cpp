// linalg/sldl/symbolic.cpp — pattern checks, elimination tree, the engine choice, the pattern of L
// by columns, for the supernodal engine the fundamental supernodes (its layout is built in
// supernodal.cpp), and for the simplicial engine the pattern of L by rows, gathered together with
// the columns (by tasks on the pool when a schedule is built for 2 or more threads), and the subtree
// schedule of its parallel path.
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include <tbb/task_group.h>

#include "core/panic.hpp"
#include "linalg/permute.hpp"
#include "linalg/sldl/parallel.hpp"
#include "linalg/sldl/sldl.hpp"
#include "linalg/sldl/supernodal.hpp"

namespace quorix::linalg::sldl {

namespace {

constexpr std::int64_t kNoParent = -1;

// Splitting stops once the heaviest subtree holds at most this share of the work; groups of small
// subtrees are packed up to about the same share, so a factorisation has at most a few hundred tasks.
constexpr double kSubtreeShare = 1.0 / 64.0;

// Whole numbers below 2^53 are exact as doubles, and so is every sum of them that stays below it:
// summed in any order, or as integers, they give the same double. Below kExactCount entries in a
// column, the term c² + c + 1 of its work is such a number.
constexpr std::uint64_t kExactSum = std::uint64_t{1} << 53;
constexpr std::uint64_t kExactCount = std::uint64_t{1} << 26;

// Calls visit(i) once for every column i < k of row k of L: the tree paths from each i with
// A(i,k) ≠ 0 up to k, each stopped at a column already met for k (flag[i] == k).
template <class Parent, class Visit>
void for_each_in_row_of_L(const SymbolicFactor& s, std::span<const Parent> parent, std::span<std::uint32_t> flag,
                          std::size_t k, Visit&& visit) {
  flag[k] = static_cast<std::uint32_t>(k);
  for (std::uint64_t p = s.Ap[k]; p < s.Ap[k + 1]; ++p) {
    std::size_t i = s.Ai[p];
    if (i == k) continue;
    for (; flag[i] != k; i = static_cast<std::size_t>(parent[i])) {
      visit(i);
      flag[i] = static_cast<std::uint32_t>(k);
    }
  }
}

void fundamental_supernodes(SymbolicFactor& s) {
  const std::size_t n = s.n;
  std::vector<std::uint32_t> nchildren(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (s.parent[j] != kNoParent) ++nchildren[static_cast<std::size_t>(s.parent[j])];
  }
  s.super_ptr.clear();
  if (n == 0) {
    s.super_ptr.push_back(0);
    return;
  }
  s.super_ptr.push_back(0);
  for (std::size_t j = 1; j < n; ++j) {
    const bool joins = s.parent[j - 1] == static_cast<std::int64_t>(j) && nchildren[j] == 1 &&
                       s.col_counts[j - 1] == s.col_counts[j] + 1;
    if (!joins) s.super_ptr.push_back(j);
  }
  s.super_ptr.push_back(n);
}

// The simplicial schedule: the elimination tree cut by `cut_tree`, each column k weighted by the
// cost `own[k]` of its row in the up-looking sweep (for every entry L(k, j) of row k, the entries of
// column j above it), and where each subtree column's rows inside its subtree end. Weighting by the
// column counts instead would credit a column with the work done for it by the rows below it,
// which for a few dense last rows lies entirely outside its subtree.
void build_schedule(SymbolicFactor& s, std::span<const std::uint32_t> parent, PatternArray<std::uint64_t> own,
                    std::size_t threads) {
  const std::size_t n = s.n;
  const std::vector<std::uint8_t> ancestor = detail::cut_tree(s, parent, std::move(own));
  // The rows of a subtree column inside its subtree come first (they are at most the subtree's
  // root, the ancestor rows are above it). Columns in chunks over the threads.
  s.local_end.resize(n);
  const std::size_t chunks = 4 * threads, per = (n + chunks - 1) / chunks;
  detail::for_each_item(chunks, threads, [&](std::size_t q) {
    for (std::size_t j = q * per; j < std::min(n, (q + 1) * per); ++j) {
      std::uint64_t p = s.Lp[j];
      if (ancestor[j] == 0) {
        while (p < s.Lp[j + 1] && ancestor[s.Li[p]] == 0) ++p;
      } else {
        p = s.Lp[j + 1];
      }
      s.local_end[j] = p;
    }
  });
}

// The cost of row k in the up-looking sweep, the schedule's weight of column k: for every entry
// L(k, j), the entries of column j above it, plus 2; plus 1. At most nnz(L) + 2n + 1: a whole
// number far below 2^53.
std::uint64_t row_cost(const SymbolicFactor& s, std::size_t k) {
  std::uint64_t cost = 1;
  for (std::uint64_t r = s.row_ptr[k]; r < s.row_ptr[k + 1]; ++r) cost += s.row_pos[r] - s.Lp[s.row_col[r]] + 2;
  return cost;
}

// Rows of L longer than this are gathered through a bit set of their columns.
constexpr std::uint64_t kLongRow = 16;

// Writes row k of L (columns ascending) to col[row_ptr[k] .. row_ptr[k+1]). A short row is
// gathered by its tree paths (for_each_in_row_of_L) and sorted by insertion. A long one (a dense
// row may hold a large share of all columns) marks its columns in the bit set `bits`, zero on entry
// and on exit, whose bits also stop its paths in place of the flags, and reads them out in order:
// time linear in its length and in its span of columns. Its columns' flags are left as they were;
// they only ever stop paths of their own row.
template <class Parent>
void gather_row(const SymbolicFactor& s, std::span<const Parent> parent, std::span<std::uint32_t> flag,
                std::span<std::uint64_t> bits, std::size_t k, std::uint32_t* col) {
  const std::uint64_t r0 = s.row_ptr[k], r1 = s.row_ptr[k + 1];
  if (r1 - r0 <= kLongRow) {
    std::uint64_t r = r0;
    for_each_in_row_of_L<Parent>(s, parent, flag, k, [&](std::size_t i) { col[r++] = static_cast<std::uint32_t>(i); });
    for (r = r0; r < r1; ++r) {
      const std::uint32_t c = col[r];
      std::uint64_t t = r;
      for (; t > r0 && col[t - 1] > c; --t) col[t] = col[t - 1];
      col[t] = c;
    }
    return;
  }
  auto marked = [&](std::size_t i) { return ((bits[i / 64] >> (i % 64)) & 1) != 0; };
  auto mark = [&](std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); };
  std::size_t lo = k;
  mark(k);
  for (std::uint64_t p = s.Ap[k]; p < s.Ap[k + 1]; ++p) {
    std::size_t i = s.Ai[p];
    lo = std::min(lo, i);
    for (; !marked(i); i = static_cast<std::size_t>(parent[i])) mark(i);
  }
  bits[k / 64] &= ~(std::uint64_t{1} << (k % 64));
  std::uint64_t r = r0;
  for (std::size_t w = lo / 64; w <= k / 64; ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      col[r++] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }
    bits[w] = 0;
  }
}

// The row pattern of L (row_ptr given), its positions in Li, and Li, in one sweep: each row is
// gathered by the column sweep, sorted, and its entries appended to their columns. `own` (empty
// or n long) receives each row's cost for the schedule.
void rows_and_columns_sequential(SymbolicFactor& s, std::span<std::uint32_t> flag, std::span<std::uint64_t> own) {
  const std::size_t n = s.n;
  std::vector<std::uint64_t> fill(s.Lp.begin(), s.Lp.end() - 1);
  std::vector<std::uint64_t> bits((n + 63) / 64, 0);
  std::uint32_t* col = s.row_col.data();
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t r0 = s.row_ptr[k], r1 = s.row_ptr[k + 1];
    gather_row<std::int64_t>(s, s.parent, flag, bits, k, col);
    for (std::uint64_t r = r0; r < r1; ++r) {
      const std::uint64_t q = fill[col[r]]++;
      s.Li[q] = static_cast<std::uint32_t>(k);
      s.row_pos[r] = q;
    }
    if (!own.empty()) own[k] = row_cost(s, k);
  }
}

// The same on up to `threads` tasks. Rows in chunks (each row needs only the tree and A), each chunk
// counting its entries per range of columns; then each chunk drops its entries (row and place in
// the row pattern) into the bucket of their column range, chunk after chunk, so every bucket lists
// its entries by ascending row; then each column range fills its columns of Li and the positions
// from its bucket; then the row costs. Row chunks are handed out last first: a row is never split,
// and the last rows are where the dense ones sit (a row of L holds the columns of its row of A and
// all their tree ancestors), so the longest chunks start first instead of ending the pass alone.
void rows_and_columns_parallel(SymbolicFactor& s, std::span<const std::uint32_t> parent, std::size_t threads,
                               std::span<std::uint64_t> own) {
  const std::size_t n = s.n;
  const std::uint64_t nnz = s.Lp[n];
  std::uint32_t* col = s.row_col.data();
  // Part q of `parts` begins at the first row (column) whose entries start at or after q·nnz/parts.
  auto split = [&](const PatternArray<std::uint64_t>& ptr, std::size_t parts, std::size_t q) {
    if (q == parts) return n;
    const std::uint64_t target = nnz / parts * q + nnz % parts * q / parts;
    return static_cast<std::size_t>(std::lower_bound(ptr.begin(), ptr.end() - 1, target) - ptr.begin());
  };
  const std::size_t chunks = 4 * threads, ranges = std::min<std::size_t>(threads, 64);
  std::vector<std::uint32_t> range_begin(ranges + 1);
  for (std::size_t b = 0; b <= ranges; ++b) range_begin[b] = static_cast<std::uint32_t>(split(s.Lp, ranges, b));
  std::vector<std::uint8_t> range_of(n);
  for (std::size_t b = 0; b < ranges; ++b) {
    std::fill(range_of.begin() + range_begin[b], range_of.begin() + range_begin[b + 1], static_cast<std::uint8_t>(b));
  }
  // Calls f(b, a, e) for the entries [a, e) of the sorted row entries [r0, r1) in each range b:
  // found by bisection, for long rows.
  auto for_each_range_of_row = [&](std::uint64_t r0, std::uint64_t r1, auto&& f) {
    std::uint64_t a = r0;
    for (std::size_t b = 0; b < ranges && a < r1; ++b) {
      const auto e = static_cast<std::uint64_t>(std::lower_bound(col + a, col + r1, range_begin[b + 1]) - col);
      if (e > a) f(b, a, e);
      a = e;
    }
  };
  std::vector<std::uint64_t> count(chunks * ranges, 0);  // entries of chunk q in range b: [q·ranges + b]
  std::vector<std::vector<std::uint32_t>> flags(threads);
  std::vector<std::vector<std::uint64_t>> bits(threads);
  detail::for_each_item(chunks, threads, [&](std::size_t item, std::size_t t) {
    const std::size_t q = chunks - 1 - item;
    if (flags[t].empty()) {
      flags[t].assign(n, std::numeric_limits<std::uint32_t>::max());
      bits[t].assign((n + 63) / 64, 0);
    }
    for (std::size_t k = split(s.row_ptr, chunks, q), k1 = split(s.row_ptr, chunks, q + 1); k < k1; ++k) {
      gather_row<std::uint32_t>(s, parent, flags[t], bits[t], k, col);
      const std::uint64_t r0 = s.row_ptr[k], r1 = s.row_ptr[k + 1];
      if (r1 - r0 <= kLongRow) {
        for (std::uint64_t r = r0; r < r1; ++r) ++count[q * ranges + range_of[col[r]]];
      } else {
        for_each_range_of_row(r0, r1, [&](std::size_t b, std::uint64_t a, std::uint64_t e) {
          count[q * ranges + b] += e - a;
        });
      }
    }
  });
  // Bucket b holds chunk 0's entries of range b, then chunk 1's, ...
  std::vector<std::uint64_t> bucket_begin(ranges + 1, 0);
  std::uint64_t at = 0;
  for (std::size_t b = 0; b < ranges; ++b) {
    bucket_begin[b] = at;
    for (std::size_t q = 0; q < chunks; ++q) {
      const std::uint64_t c = count[q * ranges + b];
      count[q * ranges + b] = at;
      at += c;
    }
  }
  bucket_begin[ranges] = at;
  PatternArray<std::uint32_t> bucket_row(nnz);
  PatternArray<std::uint64_t> bucket_entry(nnz);
  detail::for_each_item(chunks, threads, [&](std::size_t item) {
    const std::size_t q = chunks - 1 - item;
    std::uint64_t* next = count.data() + q * ranges;
    for (std::size_t k = split(s.row_ptr, chunks, q), k1 = split(s.row_ptr, chunks, q + 1); k < k1; ++k) {
      const std::uint64_t r0 = s.row_ptr[k], r1 = s.row_ptr[k + 1];
      if (r1 - r0 <= kLongRow) {
        for (std::uint64_t r = r0; r < r1; ++r) {
          const std::uint64_t e = next[range_of[col[r]]]++;
          bucket_row[e] = static_cast<std::uint32_t>(k);
          bucket_entry[e] = r;
        }
      } else {
        for_each_range_of_row(r0, r1, [&](std::size_t b, std::uint64_t a, std::uint64_t e) {
          const std::uint64_t to = next[b] - a;
          for (std::uint64_t r = a; r < e; ++r) {
            bucket_row[to + r] = static_cast<std::uint32_t>(k);
            bucket_entry[to + r] = r;
          }
          next[b] += e - a;
        });
      }
    }
  });
  detail::for_each_item(ranges, threads, [&](std::size_t b) {
    const std::size_t c0 = range_begin[b];
    std::vector<std::uint64_t> fill(s.Lp.begin() + static_cast<std::ptrdiff_t>(c0),
                                    s.Lp.begin() + static_cast<std::ptrdiff_t>(range_begin[b + 1]));
    for (std::uint64_t e = bucket_begin[b]; e < bucket_begin[b + 1]; ++e) {
      const std::uint64_t r = bucket_entry[e];
      const std::uint64_t p = fill[col[r] - c0]++;
      s.Li[p] = bucket_row[e];
      s.row_pos[r] = p;
    }
  });
  if (own.empty()) return;
  detail::for_each_item(chunks, threads, [&](std::size_t item) {
    const std::size_t q = chunks - 1 - item;
    for (std::size_t k = split(s.row_ptr, chunks, q), k1 = split(s.row_ptr, chunks, q + 1); k < k1; ++k) {
      own[k] = row_cost(s, k);
    }
  });
}

}  // namespace

namespace detail {

namespace {

// cut_tree for node work of type W: double, or whole numbers (std::uint64_t) whose total is below
// 2^53, so that every sum of them is exact and the same double in any order. `total` is the sum of
// `own` in node order.
template <class W, class P>
std::vector<std::uint8_t> cut_tree_with(SymbolicFactor& s, std::span<const P> parent, std::span<W> own, double total) {
  const std::size_t n = parent.size();
  constexpr std::uint8_t kHasChild = 1, kAncestor = 2, kRoot = 4;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  constexpr auto kTop = static_cast<P>(-1);  // the parent of a root of the forest
  std::span<W> subtree = own;  // each node's own work, summed up the tree in place
  // The nodes of each subtree; for a node that is not an ancestor, later the group that holds it.
  std::vector<std::uint32_t> nodes(n, 1);
  std::vector<std::uint8_t> kind(n, 0);
  {
    // Parent > child, so ascending order completes each sum in time. Children of one parent often
    // follow each other (many leaves below one dense column): their sums are added in a register,
    // in the same order, and stored when the parent changes or its own turn comes.
    std::size_t run = kNone;
    W run_work{};
    std::uint32_t run_nodes = 0;
    auto store = [&] {
      if (run == kNone) return;
      subtree[run] = run_work;
      nodes[run] = run_nodes;
    };
    for (std::size_t j = 0; j < n; ++j) {
      if (run == j) {
        store();
        run = kNone;
      }
      if (parent[j] == kTop) continue;
      const auto p = static_cast<std::size_t>(parent[j]);
      if (p != run) {
        store();
        run = p;
        run_work = subtree[p];
        run_nodes = nodes[p];
        kind[p] = kHasChild;
      }
      run_work += subtree[j];
      run_nodes += nodes[j];
    }
    store();
  }
  // A node is split (an ancestor) when it is heavy and has children; at the top when it is a root
  // of the forest or its parent was split. A node's sum is at least each child's (no work is
  // negative), so the nodes above a heavy one are heavy too: every heavy node with children is
  // reached from the top and split, and a node is at the top exactly when its parent is heavy (or
  // it has none). The tops that are not split are the roots of the groups' subtrees, packed in
  // the same ascending pass. A group's nodes are those of its roots' subtrees, so the group bounds
  // follow from the roots.
  const double limit = total * kSubtreeShare;
  auto heavy = [&](std::size_t j) { return static_cast<double>(subtree[j]) > limit; };
  std::vector<std::uint32_t>& group = nodes;
  s.sched_ptr.assign(1, 0);
  std::uint64_t grouped = 0;
  W group_work{}, subtree_work{};
  // Roots and other nodes interleave without pattern, so the pass selects instead of branching:
  // a node that is not a root adds zero (which leaves every sum as it was).
  for (std::size_t j = 0; j < n; ++j) {
    const bool split = heavy(j) && (kind[j] & kHasChild) != 0;
    const bool root = !split && (parent[j] == kTop || heavy(static_cast<std::size_t>(parent[j])));
    kind[j] = split ? kAncestor : root ? kRoot : std::uint8_t{0};
    const W work = root ? subtree[j] : W{};
    subtree_work += work;
    group_work += work;
    grouped += root ? nodes[j] : 0;
    group[j] = root ? static_cast<std::uint32_t>(s.sched_ptr.size() - 1) : group[j];
    if (root && static_cast<double>(group_work) >= limit) {
      s.sched_ptr.push_back(grouped);
      group_work = W{};
    }
  }
  if (group_work > W{}) s.sched_ptr.push_back(grouped);
  s.subtree_work = static_cast<double>(subtree_work);
  // Each group ascending: a topological order, and the order of the sequential sweep. Filled from
  // the end of each range down, in the same descending pass that hands each node its root's group.
  // The ends of the groups, then of the ancestor part. Again by selection rather than branches:
  // a node below the top reads its parent's group, others their own entry (an ancestor's is not a
  // group and is not used).
  s.sched_nodes.resize(n);
  const std::size_t groups = s.sched_ptr.size() - 1;
  std::vector<std::uint64_t> end(s.sched_ptr.begin() + 1, s.sched_ptr.end());
  end.push_back(n);
  for (std::size_t j = n; j-- > 0;) {
    const bool below = kind[j] == 0;
    const bool split = kind[j] == kAncestor;
    const std::uint32_t g = group[below ? static_cast<std::size_t>(parent[j]) : j];
    group[j] = g;
    s.sched_nodes[--end[split ? groups : g]] = static_cast<std::uint32_t>(j);
  }
  s.work = total;
  for (auto& k : kind) k = k == kAncestor ? 1 : 0;
  return kind;
}

}  // namespace

// Every subtree holding more than a small share of the work is split (its root moves to the
// ancestor part, its children become subtrees) until none does; the subtrees are then packed, by
// root ascending, into groups of about that share: a node is at the top when it is a root of the
// forest or its parent was split, and a node at the top is split when it is heavy and has
// children. Nodes below the top take the group of their subtree's root, from the top down (parents
// come after their children). Linear in the number of nodes.
std::vector<std::uint8_t> cut_tree(SymbolicFactor& s, std::span<const std::int64_t> parent,
                                   std::vector<double> own) {
  double total = 0.0;
  for (const double w : own) total += w;
  return cut_tree_with<double>(s, parent, own, total);
}

std::vector<std::uint8_t> cut_tree(SymbolicFactor& s, std::span<const std::uint32_t> parent,
                                   PatternArray<std::uint64_t> own) {
  // Without wrapping when every term is below 2^32 (there are fewer than 2^32 of them).
  std::uint64_t total = 0, any = 0;
  for (const std::uint64_t w : own) {
    total += w;
    any |= w;
  }
  if ((any >> 32) == 0 && total < kExactSum) {
    return cut_tree_with<std::uint64_t>(s, parent, own, static_cast<double>(total));
  }
  std::vector<double> work(own.begin(), own.end());
  double sum = 0.0;
  for (const double w : work) sum += w;
  return cut_tree_with<double>(s, parent, work, sum);
}

}  // namespace detail

std::string_view error_name(SldlError e) {
  switch (e) {
    case SldlError::IncompatibleDimension: return "IncompatibleDimension";
    case SldlError::BadColptr: return "BadColptr";
    case SldlError::BadRowval: return "BadRowval";
    case SldlError::BadRowOrdering: return "BadRowOrdering";
    case SldlError::SparsityMismatch: return "SparsityMismatch";
  }
  return "Unknown";
}

namespace {

// The checks of validate_upper that come before the rows: dimensions and column pointers.
std::optional<SldlError> validate_colptr(std::size_t n, std::span<const std::uint64_t> colptr,
                                         std::span<const std::uint64_t> rowval, std::size_t nvalues) {
  if (n >= std::numeric_limits<std::uint32_t>::max()) return SldlError::IncompatibleDimension;
  if (rowval.size() != nvalues || colptr.size() != n + 1 || colptr[n] != rowval.size()) {
    return SldlError::IncompatibleDimension;
  }
  if (colptr[0] != 0) return SldlError::BadColptr;
  bool decreases = false;  // without an early exit, so the loop vectorises
  for (std::size_t j = 0; j < n; ++j) decreases |= colptr[j + 1] < colptr[j];
  if (decreases) return SldlError::BadColptr;
  return std::nullopt;
}

// Whether the rows of columns [j0, j1) lie in range, on or above the diagonal, strictly ascending.
bool column_rows_ok(std::size_t n, std::span<const std::uint64_t> colptr, std::span<const std::uint64_t> rowval,
                    std::size_t j0, std::size_t j1) {
  for (std::size_t j = j0; j < j1; ++j) {
    for (std::uint64_t p = colptr[j]; p < colptr[j + 1]; ++p) {
      const std::uint64_t i = rowval[p];
      if (i >= n || i > j) return false;
      if (p > colptr[j] && rowval[p - 1] >= i) return false;
    }
  }
  return true;
}

// Patterns with fewer entries are checked and copied on one thread.
constexpr std::size_t kMinParallelCheck = std::size_t{1} << 16;

// Column ranges of the pass after the tree sweep, per task when there are 2 or more and the tree
// is this large.
constexpr std::size_t kMinParallelColumns = std::size_t{1} << 16;

// The sweep over the rows that builds the elimination tree, the column counts and the row
// pointers of `s`: row k of L holds the columns met on the tree paths from each i with A(i,k) ≠ 0
// up to k, a path stopped at columns already met for k (flag[i] == k). Reads the pattern from
// `colptr` (sound) and `rows`, which may still be unchecked: returns false, and stops, at a row
// below the diagonal (or out of range).
template <class Index>
bool sweep_tree(SymbolicFactor& s, std::span<const std::uint64_t> colptr, std::span<const Index> rows) {
  const std::size_t n = s.n;
  s.parent.assign(n, kNoParent);
  s.col_counts.assign(n, 0);
  s.row_ptr.resize(n + 1);
  s.row_ptr[0] = 0;
  std::vector<std::uint32_t> flag(n);
  std::uint64_t row = 0;
  for (std::size_t k = 0; k < n; ++k) {
    flag[k] = static_cast<std::uint32_t>(k);
    for (std::uint64_t p = colptr[k]; p < colptr[k + 1]; ++p) {
      if (rows[p] > k) return false;
      for (auto i = static_cast<std::size_t>(rows[p]); flag[i] != k; i = static_cast<std::size_t>(s.parent[i])) {
        if (s.parent[i] == kNoParent) s.parent[i] = static_cast<std::int64_t>(k);
        ++s.col_counts[i];
        ++row;
        flag[i] = static_cast<std::uint32_t>(k);
      }
    }
    s.row_ptr[k + 1] = row;
  }
  return true;
}

// From the column counts: the column pointers and work of `s`, and when `tree_parent` is not empty
// (n long) the parents as 32-bit indices (all ones for a root), by column ranges on up to `tasks`
// tasks (one range when fewer than 2 or a small tree).
void finish_tree(SymbolicFactor& s, std::size_t tasks, std::span<std::uint32_t> tree_parent) {
  const std::size_t n = s.n;
  // The work is a sum of whole numbers. Summed as integers, with no chain of dependent
  // floating-point additions, it is the same double as the sum in order while every term and
  // partial sum stays below 2^53 (each range checks its own sums; the sums of the ranges are
  // checked in order, and all terms are positive); otherwise it is summed again in order.
  const std::size_t ranges = tasks >= 2 && n >= kMinParallelColumns ? 4 * tasks : 1;
  const std::size_t per = (n + ranges - 1) / ranges;
  std::vector<std::uint64_t> range_entries(ranges, 0), range_work(ranges, 0);
  std::vector<std::uint8_t> range_exact(ranges, 1);
  s.Lp.resize(n + 1);
  auto each_range = [&](auto&& body) {
    if (ranges == 1) {
      body(0);
    } else {
      detail::for_each_item(ranges, tasks, body);
    }
  };
  // Each range writes the column pointers as if it began at 0, and adds its offset once the
  // entries of the ranges before it are known (so one range needs no second pass).
  s.Lp[0] = 0;
  each_range([&](std::size_t q) {
    const std::size_t j0 = q * per, j1 = std::min(n, (q + 1) * per);
    const std::uint64_t* counts = s.col_counts.data();
    std::uint64_t* ptr = s.Lp.data() + 1;
    std::uint64_t entries = 0, work = 0;
    bool exact = true;
    for (std::size_t j = j0; j < j1; ++j) {
      const std::uint64_t c = counts[j];
      entries += c;
      ptr[j] = entries;
      work += c * c + c + 1;
      exact &= (c < kExactCount) & (work < kExactSum);
    }
    if (!tree_parent.empty()) {
      for (std::size_t j = j0; j < j1; ++j) tree_parent[j] = static_cast<std::uint32_t>(s.parent[j]);
    }
    range_entries[q] = entries;
    range_work[q] = work;
    range_exact[q] = exact ? 1 : 0;
  });
  std::uint64_t work = 0, at = 0;
  bool exact = true;
  for (std::size_t q = 0; q < ranges; ++q) {
    work += range_work[q];
    exact &= (range_exact[q] != 0) & (work < kExactSum);
    const std::uint64_t entries = range_entries[q];
    range_entries[q] = at;
    at += entries;
  }
  if (ranges > 1) {
    detail::for_each_item(ranges - 1, tasks, [&](std::size_t q1) {
      const std::size_t q = q1 + 1;
      for (std::size_t j = q * per; j < std::min(n, (q + 1) * per); ++j) s.Lp[j + 1] += range_entries[q];
    });
  }
  s.work = static_cast<double>(work);
  if (!exact) {
    s.work = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const auto c = static_cast<double>(s.col_counts[j]);
      s.work += c * c + c + 1.0;
    }
  }
}

}  // namespace

std::optional<SldlError> validate_upper(std::size_t n, std::span<const std::uint64_t> colptr,
                                        std::span<const std::uint64_t> rowval, std::size_t nvalues) {
  if (auto fault = validate_colptr(n, colptr, rowval, nvalues)) return fault;
  if (!column_rows_ok(n, colptr, rowval, 0, n)) return SldlError::BadRowval;
  return std::nullopt;
}

std::vector<std::uint64_t> invert_permutation(std::span<const std::uint64_t> perm) {
  auto inverted = linalg::try_invert_permutation(perm);
  if (inverted) return std::move(inverted).value();
  const PermutationFault& fault = inverted.error();
  const std::string where =
      "sldl: invalid permutation: entry " + std::to_string(fault.entry) + " at position " + std::to_string(fault.position);
  if (fault.repeated) panic(where + " repeats an earlier entry");
  panic(where + " is out of range for length " + std::to_string(perm.size()));
}

void check_rhs_length(std::size_t n, std::size_t len) {
  check_eq(len, n, "sldl: right-hand side length must equal the matrix dimension");
}

ScratchSize combined_scratch(const SymbolicFactor& s) {
  return {std::max(s.factor_scratch.bytes, s.solve_scratch.bytes),
          std::max(s.factor_scratch.alignment, s.solve_scratch.alignment)};
}

Expected<SymbolicFactor, SldlError> analyse(std::size_t n, std::span<const std::uint64_t> colptr,
                                            std::span<const std::uint64_t> rowval, Engine engine, Parallelism par) {
  // The analysis itself uses no more tasks than the pool has threads; what it builds is the same
  // either way.
  const std::size_t tasks =
      std::min(par.threads, static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  SymbolicFactor s;
  s.n = n;
  if (tasks < 2 || rowval.size() < kMinParallelCheck) {
    if (auto fault = validate_upper(n, colptr, rowval, rowval.size())) return Unexpected(*fault);
    s.Ai.resize(rowval.size());
    for (std::size_t p = 0; p < rowval.size(); ++p) s.Ai[p] = static_cast<std::uint32_t>(rowval[p]);
    s.Ap.assign(colptr.begin(), colptr.end());
    sweep_tree<std::uint32_t>(s, s.Ap, s.Ai);
  } else {
    // Once the column pointers are sound, the sweep that builds the tree runs on one task while
    // the others check and copy the rows by column chunks. Any fault left is BadRowval, whichever
    // chunk finds it; the sweep stops at a row it cannot follow, which the checks find too.
    if (auto fault = validate_colptr(n, colptr, rowval, rowval.size())) return Unexpected(*fault);
    s.Ai.resize(rowval.size());
    const std::size_t chunks = 4 * tasks;
    std::atomic<bool> ok{true};
    bool swept = true;
    auto check_and_copy = [&] {
      s.Ap.assign(colptr.begin(), colptr.end());
      detail::for_each_item(chunks, tasks - 1, [&](std::size_t q) {
        auto first_column = [&](std::size_t c) {
          if (c == chunks) return n;
          const std::uint64_t target = rowval.size() / chunks * c + rowval.size() % chunks * c / chunks;
          return static_cast<std::size_t>(std::lower_bound(colptr.begin(), colptr.end() - 1, target) -
                                          colptr.begin());
        };
        const std::size_t j0 = first_column(q), j1 = first_column(q + 1);
        if (!column_rows_ok(n, colptr, rowval, j0, j1)) {
          ok.store(false, std::memory_order_relaxed);
          return;
        }
        for (std::uint64_t p = colptr[j0]; p < colptr[j1]; ++p) s.Ai[p] = static_cast<std::uint32_t>(rowval[p]);
      });
    };
    tbb::this_task_arena::isolate([&] {
      // The sweep on the calling thread, whose caches the passes after it start from.
      tbb::task_group checks;
      checks.run(check_and_copy);
      swept = sweep_tree<std::uint64_t>(s, colptr, rowval);
      checks.wait();
    });
    if (!ok.load() || !swept) return Unexpected(SldlError::BadRowval);
  }
  // For a schedule, the parents also as 32-bit indices (a root's is all ones), for the parallel
  // passes below that walk the tree and the cut: half the bytes to read.
  PatternArray<std::uint32_t> tree_parent(par.threads >= 2 ? n : 0);
  finish_tree(s, tasks, tree_parent);
  if (engine == Engine::Auto) {
    const bool dense_enough =
        s.Lp[n] >= kSupernodalMinL && s.work >= kSupernodalMinDensity * static_cast<double>(s.Lp[n]);
    engine = dense_enough ? Engine::Supernodal : Engine::Simplicial;
  }
  s.engine = engine;
  // Below that much work in all, no subtree share can reach it: a schedule would never be used.
  const bool schedule = par.threads >= 2 && s.work >= detail::kMinParallelWork;

  s.Li.resize(s.Lp[n]);
  std::vector<std::uint32_t> flag(n, std::numeric_limits<std::uint32_t>::max());
  if (engine == Engine::Supernodal) {
    s.row_ptr = {};
    // Column pattern by a second sweep: rows arrive in ascending order because k ascends.
    std::vector<std::uint64_t> fill(s.Lp.begin(), s.Lp.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
      for_each_in_row_of_L<std::int64_t>(s, s.parent, flag, k,
                                         [&](std::size_t i) { s.Li[fill[i]++] = static_cast<std::uint32_t>(k); });
    }
    fundamental_supernodes(s);
    detail::build_supernodal(s);
    if (schedule) detail::build_supernodal_schedule(s, par.threads);
    s.factor_scratch = {detail::supernodal_scratch_bytes(s), 64};
    s.solve_scratch = {detail::supernodal_solve_scratch_bytes(s), 64};
    return s;
  }
  // The simplicial engine also reads L by rows (columns ascending, with their positions in Li). Row
  // k is the set of columns the second sweep visits for k, so rows are gathered there and sorted
  // and Li is filled from them, rather than transposed from Li afterwards.
  s.row_col.resize(s.Lp[n]);
  s.row_pos.resize(s.Lp[n]);
  PatternArray<std::uint64_t> own(schedule ? n : 0);
  if (schedule && tasks >= 2) {
    rows_and_columns_parallel(s, tree_parent, tasks, own);
  } else {
    rows_and_columns_sequential(s, flag, own);
  }
  if (schedule) build_schedule(s, tree_parent, std::move(own), tasks);

  s.factor_values = s.Lp[n] + n;
  s.factor_scratch = {n * sizeof(double), 64};  // the dense work row of the up-looking sweep
  s.solve_scratch = {0, 64};                    // solves work in place
  return s;
}

}  // namespace quorix::linalg::sldl

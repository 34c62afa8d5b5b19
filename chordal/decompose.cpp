/*
 * Rewrites a conic problem so that each PSD triangle cone with a supernode tree in info is
 * replaced by one PSD cone per clique, in two forms. decompose_problem builds the compact form:
 * each clique gets a row range, root first; every data row of A and b goes to the one clique where
 * its entry is no overlap; one variable per overlap entry links a clique's copy (+1) to its
 * parent's copy (−1), and the cone map is stored in info. decompose_problem_standard instead adds
 * one variable per clique entry, tied to the given rows through H behind a leading zero cone, and
 * stores H. count_clique_entries and compact_row_origins must follow the same cone, clique and
 * entry order as the compact builder.
 */
#include "chordal/decompose.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/panic.hpp"
#include "linalg/dense_matrix.hpp"

namespace quorix::chordal {
namespace {

using cones::PSDTriangleConeT;
using cones::SupportedConeT;
using linalg::CscMatrix;
using linalg::triangle_numel;

// Marks a given row that has not been assigned a decomposed row yet; the maximum value cannot be a
// real row index.
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

// Column-major packed upper-triangle index, valid for i <= j: column j starts after 1+2+…+j =
// j(j+1)/2 entries, e.g. (1, 2) → 1 + 3 = 4.
std::uint64_t packed_index(std::uint64_t i, std::uint64_t j) { return i + j * (j + 1) / 2; }

// Maps each vertex through the ordering, panicking on a vertex past its end, then sorts; e.g. set
// {0, 2} with ordering [3, 1, 0] gives [0, 3].
std::vector<std::uint64_t> sorted_through_ordering(const VertexSet& set, std::span<const std::uint64_t> ordering) {
  std::vector<std::uint64_t> out;
  out.reserve(set.size());
  for (std::uint64_t v : set) {
    check(v < ordering.size(), "chordal decomposition: vertex beyond the ordering");
    out.push_back(ordering[v]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Position of v in the sorted list (it must be there).
std::uint64_t position_in(std::span<const std::uint64_t> sorted, std::uint64_t v) {
  // lower_bound needs sorted ascending input; a missing vertex panics instead of yielding a wrong
  // position.
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
  check(it != sorted.end() && *it == v, "chordal decomposition: overlap vertex missing from the parent clique");
  return static_cast<std::uint64_t>(it - sorted.begin());
}

// The tree of cone k, if it is decomposed; trees are in cone order.
const SuperNodeTree* tree_of_cone(const ChordalInfo& info, std::uint64_t k, std::uint64_t& next_tree) {
  // next_tree is a cursor shared across calls and advances only on a match, so callers must visit
  // k = 0, 1, 2, … in order with one counter; a cone without a tree returns null and consumes
  // nothing.
  if (next_tree < info.trees.size() && info.trees[next_tree].cone_index == k) return &info.trees[next_tree++];
  return nullptr;
}

}  // namespace

// A kept cone adds its own numel to the rows; each clique adds the triangle of its size to the
// rows and the triangle of its separator size to the overlaps. For example, a clique of size 3
// with a separator of size 2 adds 6 rows and 3 overlaps. decompose_problem checks its totals
// against these.
std::pair<std::uint64_t, std::uint64_t> count_clique_entries(const ChordalInfo& info) {
  std::uint64_t rows = 0;
  std::uint64_t overlaps = 0;
  std::uint64_t next_tree = 0;
  for (std::uint64_t k = 0; k < info.init_cones.size(); ++k) {
    const SuperNodeTree* tree = tree_of_cone(info, k, next_tree);
    if (!tree) {
      rows += cones::numel(info.init_cones[k]);
      continue;
    }
    const auto& sizes = tree->sizes();
    for (std::uint64_t pos = 0; pos < tree->num_cliques; ++pos) {
      rows += triangle_numel(sizes[pos]);
      // sizes is indexed by post-order position but separators by supernode, hence the translation
      // through supernode_post.
      overlaps += triangle_numel(tree->separators[tree->supernode_post[pos]].size());
    }
  }
  return {rows, overlaps};
}

VertexSet build_clique_index_map(const SuperNodeTree& tree, std::uint64_t k) {
  check(k < tree.supernode_post.size(), "clique index map: position out of bounds");
  const std::uint64_t c = tree.supernode_post[k];
  check(c < tree.supernodes.size() && c < tree.separators.size(), "clique index map: supernode out of bounds");
  VertexSet out;
  // The clique is the union of the supernode and its separator.
  for (std::uint64_t v : tree.supernodes[c]) out.insert(v);
  for (std::uint64_t v : tree.separators[c]) out.insert(v);
  return out;
}

std::vector<std::uint64_t> clique_vertices(const SuperNodeTree& tree, std::uint64_t k) {
  return sorted_through_ordering(build_clique_index_map(tree, k), tree.ordering);
}

// Emits every pair with row <= col: within T (overlap), within S, and across S×T. It then sorts by
// row + n·col, which is column-major order. Because the clique's local indices follow the sorted
// global ones, entry t is row t of the clique's packed cone. Example: S = [1], T = [0, 2], n = 3
// gives keys 0, 6, 8 (overlaps), 4, 3, 7, so the order is (0,0) (0,1) (1,1) (0,2) (1,2) (2,2).
std::vector<CliqueEntry> clique_entries(std::span<const std::uint64_t> S, std::span<const std::uint64_t> T,
                                        std::uint64_t n) {
  std::vector<CliqueEntry> out;
  out.reserve(triangle_numel(S.size() + T.size()));
  for (std::size_t a = 0; a < T.size(); ++a) {
    for (std::size_t b = a; b < T.size(); ++b) out.push_back({std::min(T[a], T[b]), std::max(T[a], T[b]), true});
  }
  for (std::size_t a = 0; a < S.size(); ++a) {
    for (std::size_t b = a; b < S.size(); ++b) out.push_back({std::min(S[a], S[b]), std::max(S[a], S[b]), false});
  }
  for (std::uint64_t s : S) {
    for (std::uint64_t t : T) out.push_back({std::min(s, t), std::max(s, t), false});
  }
  std::sort(out.begin(), out.end(),
            [n](const CliqueEntry& x, const CliqueEntry& y) { return x.row + n * x.col < y.row + n * y.col; });
  return out;
}

// Ranges are consecutive, e.g. cones of 3 and 6 rows from start 0 give [0,3) and [3,9).
std::vector<std::pair<std::uint64_t, std::uint64_t>> cone_row_ranges(std::span<const SupportedConeT> cone_list,
                                                                     std::uint64_t start) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(cone_list.size());
  for (const SupportedConeT& c : cone_list) {
    const std::uint64_t end = start + cones::numel(c);
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

std::vector<RowOrigin> compact_row_origins(const ChordalInfo& info, std::span<const SupportedConeT> dec_cones) {
  check(info.cone_maps.has_value(), "compact_row_origins: the compact form needs cone maps");
  const auto ranges = cone_row_ranges(info.init_cones, 0);
  const auto& maps = *info.cone_maps;
  std::vector<RowOrigin> out;
  // Only the first min(maps, dec_cones) decomposed cones are mapped; extra entries in either list
  // are ignored.
  const std::size_t count = std::min(maps.size(), dec_cones.size());
  for (std::size_t t = 0; t < count; ++t) {
    const ConeMapEntry& e = maps[t];
    check(e.orig_cone < ranges.size(), "compact_row_origins: cone index out of bounds");
    const auto [start, end] = ranges[e.orig_cone];
    const std::uint64_t len = cones::numel(dec_cones[t]);
    if (!e.clique) {
      check_eq(len, end - start, "compact_row_origins: kept cone rows");
      for (std::uint64_t r = start; r < end; ++r) out.push_back({r, false});
      continue;
    }
    const auto* psd = std::get_if<PSDTriangleConeT>(&info.init_cones[e.orig_cone]);
    check(psd != nullptr && std::holds_alternative<PSDTriangleConeT>(dec_cones[t]),
          "compact_row_origins: a clique cone must be a PSD triangle cone");
    const auto [tree_index, k] = *e.clique;
    check(tree_index < info.trees.size(), "compact_row_origins: tree index out of bounds");
    const SuperNodeTree& tree = info.trees[tree_index];
    check(k < tree.supernode_post.size(), "compact_row_origins: clique position out of bounds");
    const std::uint64_t c = tree.supernode_post[k];
    // Rebuilds S, T and the entry order exactly as decompose_problem does, so the d-th row of this
    // clique cone lines up with entry d.
    const auto S = sorted_through_ordering(tree.supernodes.at(c), tree.ordering);
    const auto T = sorted_through_ordering(tree.separators.at(c), tree.ordering);
    const auto entries = clique_entries(S, T, psd->n);
    check_eq(entries.size(), len, "compact_row_origins: clique cone rows");
    for (const CliqueEntry& ce : entries) out.push_back({start + packed_index(ce.row, ce.col), ce.overlap});
  }
  return out;
}

// Copies A1's columns, then A2's with rows shifted by A1.m; colptr[j + 1] is set after each
// column, so the output stays in column order.
CscMatrix csc_block_diag(const CscMatrix& A1, const CscMatrix& A2) {
  CscMatrix out;
  out.m = A1.m + A2.m;
  out.n = A1.n + A2.n;
  out.colptr.assign(out.n + 1, 0);
  out.rowval.reserve(A1.nnz() + A2.nnz());
  out.nzval.reserve(A1.nnz() + A2.nnz());
  for (std::uint64_t j = 0; j < A1.n; ++j) {
    for (std::uint64_t k = A1.colptr[j]; k < A1.colptr[j + 1]; ++k) {
      out.rowval.push_back(A1.rowval[k]);
      out.nzval.push_back(A1.nzval[k]);
    }
    out.colptr[j + 1] = out.rowval.size();
  }
  for (std::uint64_t j = 0; j < A2.n; ++j) {
    for (std::uint64_t k = A2.colptr[j]; k < A2.colptr[j + 1]; ++k) {
      out.rowval.push_back(A1.m + A2.rowval[k]);
      out.nzval.push_back(A2.nzval[k]);
    }
    out.colptr[A1.n + j + 1] = out.rowval.size();
  }
  return out;
}

DecomposedProblem decompose_problem(ChordalInfo& info, const CscMatrix& P, std::span<const double> q,
                                    const CscMatrix& A, std::span<const double> b) {
  const std::uint64_t n = A.n;
  const std::uint64_t m = A.m;
  check_eq(b.size(), m, "decompose_problem: len(b) = rows of A");
  check_eq(q.size(), n, "decompose_problem: len(q) = columns of A");
  // m_new sizes the new A and b; W is the number of overlap variables, appended as columns n …
  // n+W−1.
  const auto [m_new, W] = count_clique_entries(info);

  // Where each given row lands. Rows of kept cones move as a block (the shift may be negative when an
  // earlier cone shrank); a data row of a decomposed cone lands in the one clique where its entry is
  // no overlap. Pattern-free rows of a decomposed cone carry no data and land nowhere.
  std::vector<std::uint64_t> new_row(m, kUnset);
  // Overlap variables: +1 in the clique's row of the entry, −1 in the parent clique's row.
  std::vector<std::uint64_t> overlap_rows;
  overlap_rows.reserve(2 * W);

  std::vector<ConeMapEntry> maps;
  DecomposedProblem out;
  std::uint64_t offset = 0;
  std::uint64_t next_tree = 0;
  const auto ranges = cone_row_ranges(info.init_cones, 0);
  // The cones must cover exactly the rows of A, or the ranges would not line up with A's row
  // indices.
  check_eq(ranges.empty() ? 0 : ranges.back().second, m, "decompose_problem: cone rows = rows of A");
  for (std::uint64_t k = 0; k < info.init_cones.size(); ++k) {
    const auto [r0, r1] = ranges[k];
    // Taken before tree_of_cone advances the cursor, so it is this cone's index in info.trees,
    // which the cone map records.
    const std::uint64_t tree_index = next_tree;
    const SuperNodeTree* tree = tree_of_cone(info, k, next_tree);
    if (!tree) {
      // The block keeps its internal order, shifted to the current offset.
      for (std::uint64_t r = r0; r < r1; ++r) new_row[r] = offset + (r - r0);
      out.cones.push_back(info.init_cones[k]);
      maps.push_back({std::nullopt, k});
      offset += r1 - r0;
      continue;
    }
    const auto* psd = std::get_if<PSDTriangleConeT>(&info.init_cones[k]);
    check(psd != nullptr, "decompose_problem: a decomposed cone must be a PSD triangle cone");
    const auto& sizes = tree->sizes();
    // Row range start of every clique, root first.
    std::unordered_map<std::uint64_t, std::uint64_t> start_of;
    std::unordered_map<std::uint64_t, std::uint64_t> position_of;
    std::uint64_t off = offset;
    // Walks positions downward so the last post-order position, the root, gets the first range.
    // Example: sizes 2, 2, 3 at positions 0, 1, 2 start at offset, offset+6 and offset+9.
    // position_of inverts supernode_post for parent lookups.
    for (std::uint64_t pos = tree->num_cliques; pos-- > 0;) {
      start_of[tree->supernode_post[pos]] = off;
      position_of[tree->supernode_post[pos]] = pos;
      off += triangle_numel(sizes[pos]);
    }
    // Second pass in the same order, so the cones are pushed root first to match the ranges, and
    // every parent's start exists before any child reads it.
    for (std::uint64_t pos = tree->num_cliques; pos-- > 0;) {
      const std::uint64_t c = tree->supernode_post[pos];
      const std::uint64_t start = start_of.at(c);
      const auto S = sorted_through_ordering(tree->supernodes[c], tree->ordering);
      const auto T = sorted_through_ordering(tree->separators[c], tree->ordering);
      const auto entries = clique_entries(S, T, psd->n);
      std::uint64_t pstart = 0;
      std::vector<std::uint64_t> Pv;
      // The root, at the last position, has no parent. Any overlap entry of the root would panic
      // in position_in on the empty Pv.
      if (pos + 1 != tree->num_cliques) {
        const std::uint64_t p = tree->supernode_parent[c];
        const auto it = start_of.find(p);
        check(it != start_of.end(), "decompose_problem: parent clique without a row range");
        pstart = it->second;
        Pv = clique_vertices(*tree, position_of.at(p));
      }
      for (std::uint64_t t = 0; t < entries.size(); ++t) {
        const CliqueEntry& e = entries[t];
        const std::uint64_t r = start + t;
        if (!e.overlap) {
          // The data entry's row in the given cone. The check rejects an entry claimed as
          // non-overlap by two cliques or falling outside the cone.
          const std::uint64_t given = r0 + packed_index(e.row, e.col);
          check(given < r1 && new_row[given] == kUnset, "decompose_problem: an entry carries its data twice");
          new_row[given] = r;
        } else {
          // The overlap entry's local indices in the parent clique, which must hold both vertices.
          // min/max keeps the parent's row in its upper triangle.
          const std::uint64_t pi = position_in(Pv, e.row);
          const std::uint64_t pj = position_in(Pv, e.col);
          // Pairs are pushed in sequence: 2w is the child's row and 2w+1 the parent's row of
          // overlap variable w.
          overlap_rows.push_back(r);
          overlap_rows.push_back(pstart + packed_index(std::min(pi, pj), std::max(pi, pj)));
        }
      }
      out.cones.emplace_back(PSDTriangleConeT{sizes[pos]});
      maps.push_back({std::make_pair(tree_index, pos), k});
    }
    // off now points past the last clique's range of this cone.
    offset = off;
  }
  check_eq(offset, m_new, "decompose_problem: rows = counted clique entries");
  check_eq(overlap_rows.size(), 2 * W, "decompose_problem: overlap entries = counted");

  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  rows.reserve(A.nnz() + 2 * W);
  cols.reserve(A.nnz() + 2 * W);
  vals.reserve(A.nnz() + 2 * W);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = A.colptr[j]; p < A.colptr[j + 1]; ++p) {
      const std::uint64_t r = new_row[A.rowval[p]];
      // Every nonzero of A must have a destination; a nonzero in a decomposed cone's row that no
      // clique covers panics here.
      check(r != kUnset, "decompose_problem: an entry of A lost its row");
      rows.push_back(r);
      cols.push_back(j);
      vals.push_back(A.nzval[p]);
    }
  }
  // Overlap variable w becomes column n+w, with +1 in the child's copy and −1 in the parent's, so
  // the two copies differ by that variable.
  for (std::uint64_t w = 0; w < W; ++w) {
    rows.push_back(overlap_rows[2 * w]);
    cols.push_back(n + w);
    vals.push_back(1.0);
    rows.push_back(overlap_rows[2 * w + 1]);
    cols.push_back(n + w);
    vals.push_back(-1.0);
  }
  out.A = CscMatrix::from_triplets(m_new, n + W, std::move(rows), std::move(cols), std::move(vals));
  out.b.assign(m_new, 0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    // Zero entries are skipped, so rows with no destination may carry b = 0 without panicking.
    if (b[i] == 0.0) continue;
    check(new_row[i] != kUnset, "decompose_problem: an entry of b lost its row");
    out.b[new_row[i]] = b[i];
  }
  // The overlap variables get zero cost: an empty block in P and zeros appended to q.
  out.P = csc_block_diag(P, CscMatrix::spalloc(W, W, 0));
  out.q.assign(q.begin(), q.end());
  out.q.resize(n + W, 0.0);
  // Replaces any previous cone map; reversal of the compact form reads it.
  info.cone_maps = std::move(maps);
  return out;
}

DecomposedProblem decompose_problem_standard(ChordalInfo& info, const CscMatrix& P, std::span<const double> q,
                                             const CscMatrix& A, std::span<const double> b) {
  const std::uint64_t n = A.n;
  const std::uint64_t m = A.m;
  check_eq(b.size(), m, "decompose_problem_standard: len(b) = rows of A");
  DecomposedProblem out;
  // Over the first m rows this zero cone enforces A·x + H·y = b.
  out.cones.emplace_back(cones::ZeroConeT{m});
  // sel[l]: the given row that new slack entry l copies; clique entries shared by several cliques
  // map to the same row, so that the copies add up to the given slack.
  std::vector<std::uint64_t> sel;
  std::uint64_t next_tree = 0;
  const auto ranges = cone_row_ranges(info.init_cones, 0);
  for (std::uint64_t k = 0; k < info.init_cones.size(); ++k) {
    const auto [r0, r1] = ranges[k];
    const SuperNodeTree* tree = tree_of_cone(info, k, next_tree);
    if (!tree) {
      // Kept cones copy their given rows one to one.
      for (std::uint64_t r = r0; r < r1; ++r) sel.push_back(r);
      out.cones.push_back(info.init_cones[k]);
      continue;
    }
    for (std::uint64_t pos = 0; pos < tree->num_cliques; ++pos) {
      const auto u = clique_vertices(*tree, pos);
      for (std::size_t c = 0; c < u.size(); ++c) {
        // Column c outer, r ≤ c inner is packed column-major order, so the sel entries line up
        // with this clique cone's rows. An entry held by several cliques repeats the same given
        // row, and their y copies add up in H·y.
        for (std::size_t r = 0; r <= c; ++r) sel.push_back(r0 + packed_index(u[r], u[c]));
      }
      out.cones.emplace_back(PSDTriangleConeT{u.size()});
    }
  }
  const std::uint64_t L = sel.size();
  std::vector<std::uint64_t> cols(L);
  for (std::uint64_t l = 0; l < L; ++l) cols[l] = l;
  // Each column l of H holds a single 1 at row sel[l].
  CscMatrix H = CscMatrix::from_triplets(m, L, sel, cols, std::vector<double>(L, 1.0));

  // A' = [A H; 0 −I]: the first m rows say A·x + H·y = b, the last L put y in the cones.
  std::vector<std::uint64_t> rows, cs;
  std::vector<double> vals;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = A.colptr[j]; p < A.colptr[j + 1]; ++p) {
      rows.push_back(A.rowval[p]);
      cs.push_back(j);
      vals.push_back(A.nzval[p]);
    }
  }
  for (std::uint64_t l = 0; l < L; ++l) {
    rows.push_back(sel[l]);
    cs.push_back(n + l);
    vals.push_back(1.0);
    // Row m+l carries −1 on y_l, and the matching entry of b is 0.
    rows.push_back(m + l);
    cs.push_back(n + l);
    vals.push_back(-1.0);
  }
  out.A = CscMatrix::from_triplets(m + L, n + L, std::move(rows), std::move(cs), std::move(vals));
  out.P = csc_block_diag(P, CscMatrix::spalloc(L, L, 0));
  out.q.assign(q.begin(), q.end());
  out.q.resize(n + L, 0.0);
  out.b.assign(b.begin(), b.end());
  out.b.resize(m + L, 0.0);
  // Kept for reversal, which maps the decomposed slack and dual back through H.
  info.H = std::move(H);
  return out;
}

}  // namespace quorix::chordal

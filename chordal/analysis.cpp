#include "chordal/chordal_info.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/panic.hpp"
#include "linalg/dense_matrix.hpp"
#include "linalg/qdldl_solver.hpp"

namespace quorix::chordal {
namespace {

using linalg::CscMatrix;

// Largest u with u(u+1)/2 <= k: the column of packed index k.
std::uint64_t packed_column(std::uint64_t k) {
  auto j = static_cast<std::uint64_t>((std::sqrt(8.0 * static_cast<double>(k) + 1.0) - 1.0) / 2.0);
  // The floating-point root may be off by one for large k; settle it exactly.
  while (j * (j + 1) / 2 > k) --j;
  while ((j + 1) * (j + 2) / 2 <= k) ++j;
  return j;
}

// The strictly lower factor's pattern, sorted by column, for the AMD-ordered pattern.
struct SymbolicFactor {
  std::vector<std::uint64_t> ordering;  // label → row/column of the pattern
  std::vector<std::vector<std::uint64_t>> cols;  // per column of L: rows ascending (all > column)
};

SymbolicFactor symbolic_factor(const CscMatrix& pattern) {
  linalg::QdldlSettings settings;
  settings.symbolic_only = true;
  auto solver = linalg::QdldlSolver::make(pattern, settings);
  check(solver.has_value(), "chordal analysis: symbolic factorisation failed");
  const auto Lp = solver.value().Lp();
  const auto Li = solver.value().Li();
  SymbolicFactor f;
  f.ordering = solver.value().permutation();
  const std::uint64_t n = pattern.n;
  f.cols.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    f.cols[j].assign(Li.begin() + static_cast<std::ptrdiff_t>(Lp[j]), Li.begin() + static_cast<std::ptrdiff_t>(Lp[j + 1]));
    std::sort(f.cols[j].begin(), f.cols[j].end());
  }
  return f;
}

// Links every column without entries to the next vertex, so that the elimination forest becomes
// one tree (a single root keeps the clique tree connected).
void connect_graph(SymbolicFactor& f) {
  const std::uint64_t n = f.cols.size();
  for (std::uint64_t j = 0; j + 1 < n; ++j) {
    if (f.cols[j].empty()) f.cols[j].push_back(j + 1);
  }
}

void find_supernodes(SuperNodeTree& t, const SymbolicFactor& f, std::span<const std::uint64_t> parent) {
  const std::uint64_t n = parent.size();
  std::vector<std::uint64_t> degree(n, 0);
  for (std::uint64_t j = 0; j + 1 < n; ++j) degree[j] = f.cols[j].size();

  // snode_index[v] < 0: v represents a supernode of −snode_index[v] vertices; otherwise it names
  // the representative of v's supernode.
  std::vector<std::int64_t> snode_index(n, -1);
  std::vector<std::uint64_t> spar(n, kNoParent);
  std::vector<VertexSet> kids = new_node_sets(n);
  auto rep = [&](std::uint64_t v) {
    return snode_index[v] >= 0 ? static_cast<std::uint64_t>(snode_index[v]) : v;
  };
  for (std::uint64_t v : t.vertex_post) {
    const std::uint64_t p = parent[v];
    std::uint64_t r;
    if (p == kNoParent) {
      r = rep(v);
    } else {
      kids[p].insert(v);
      // A parent whose column is the child's without the parent itself holds the same clique
      // less one vertex: it joins the child's supernode.
      if (degree[v] - 1 == degree[p] && snode_index[p] == -1) {
        if (snode_index[v] < 0) {
          snode_index[p] = static_cast<std::int64_t>(v);
          --snode_index[v];
        } else {
          snode_index[p] = snode_index[v];
          --snode_index[static_cast<std::uint64_t>(snode_index[v])];
        }
      }
      r = rep(v);
    }
    for (std::uint64_t c : kids[v]) {
      if (rep(c) != r) spar[rep(c)] = r;
    }
  }

  std::vector<std::uint64_t> number(n, kNoParent);  // representative vertex → supernode number
  std::vector<std::uint64_t> reps;
  for (std::uint64_t v = 0; v < n; ++v) {
    if (snode_index[v] < 0) {
      number[v] = reps.size();
      reps.push_back(v);
    }
  }
  const std::uint64_t nsn = reps.size();
  t.supernode_parent.assign(nsn, kNoParent);
  for (std::uint64_t k = 0; k < nsn; ++k) {
    const std::uint64_t sp = spar[reps[k]];
    t.supernode_parent[k] = (sp != kNoParent && snode_index[sp] < 0) ? number[sp] : kNoParent;
  }
  t.supernodes = new_node_sets(nsn);
  for (std::uint64_t j = 0; j < n; ++j) t.supernodes[number[rep(j)]].insert(j);
  t.supernode_children = new_node_sets(nsn);
  for (std::uint64_t k = 0; k < nsn; ++k) {
    if (t.supernode_parent[k] != kNoParent) t.supernode_children[t.supernode_parent[k]].insert(k);
  }
  build_tree_index_arrays(t.supernode_post, t.supernode_parent, t.supernode_children, nsn);

  // The separator of a supernode: the rows of its first column's L that lie outside it, i.e. the
  // neighbours it shares with the cliques above.
  t.separators = new_node_sets(nsn);
  for (std::uint64_t k = 0; k < nsn; ++k) {
    check(!t.supernodes[k].empty(), "chordal analysis: empty supernode");
    const std::uint64_t u = *std::min_element(t.supernodes[k].begin(), t.supernodes[k].end());
    for (std::uint64_t r : f.cols[u]) {
      if (!t.supernodes[k].contains(r)) t.separators[k].insert(r);
    }
  }
  t.num_cliques = nsn;
  t.num_cliques_before_merge = nsn;
}

// Merges a child clique into its parent when both are small or when the merge adds little:
// fewer, larger blocks cost less than many tiny ones with heavy overlap.
void merge_parent_child(SuperNodeTree& t) {
  const std::vector<std::uint64_t> post = t.supernode_post;  // the walk does not see its own changes
  const std::uint64_t nsn = t.supernodes.size();
  for (std::uint64_t pos = nsn - 1; pos-- > 0;) {
    if (t.num_cliques == 1) break;
    const std::uint64_t c = post[pos];
    const std::uint64_t p = t.supernode_parent[c];
    const std::uint64_t nc = t.supernodes[c].size();
    const std::uint64_t np = t.supernodes[p].size();
    const bool keep_apart =
        std::max(nc, np) > 8 && nc * (np + t.separators[p].size() - t.separators[c].size()) > 8;
    if (keep_apart) continue;
    merge_node_sets(t.supernodes, p, c);
    t.supernodes[c].clear();
    t.separators[c].clear();
    for (std::uint64_t g : t.supernode_children[c]) t.supernode_parent[g] = p;
    t.supernode_parent[c] = kNotInTree;
    t.supernode_children[p].remove(c);
    merge_node_sets(t.supernode_children, p, c);
    t.supernode_children[c].clear();
    --t.num_cliques;
  }
  build_tree_index_arrays(t.supernode_post, t.supernode_parent, t.supernode_children, t.num_cliques);
}

// Gives every clique's supernode consecutive labels in post-order, so that the decomposition can
// address a clique's vertices as one range.
void relabel(SuperNodeTree& t, std::uint64_t n) {
  std::vector<std::uint64_t> new_order(n, 0);
  std::uint64_t off = 0;
  for (std::uint64_t s : t.supernode_post) {
    VertexSet& set = t.supernodes[s];
    check(off + set.size() <= n, "chordal analysis: relabelling exceeds the cone order");
    std::copy(set.begin(), set.end(), new_order.begin() + static_cast<std::ptrdiff_t>(off));
    std::sort(new_order.begin() + static_cast<std::ptrdiff_t>(off),
              new_order.begin() + static_cast<std::ptrdiff_t>(off + set.size()));
    const std::uint64_t len = set.size();
    set.clear();
    for (std::uint64_t i = 0; i < len; ++i) set.insert(off + i);
    off += len;
  }
  check_eq(off, n, "chordal analysis: relabelled vertices = cone order");
  std::vector<std::uint64_t> iperm(n, kNoParent);
  for (std::uint64_t i = 0; i < n; ++i) {
    check(new_order[i] < n && iperm[new_order[i]] == kNoParent, "chordal analysis: relabelling is no permutation");
    iperm[new_order[i]] = i;
  }
  for (VertexSet& sep : t.separators) {
    check(sep.size() <= n, "chordal analysis: separator longer than the cone");
    VertexSet mapped;
    for (std::uint64_t v : sep) mapped.insert(iperm[v]);
    sep = std::move(mapped);
  }
  std::vector<std::uint64_t> ordering(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) ordering[iperm[i]] = t.ordering[i];
  t.ordering = std::move(ordering);
  std::vector<std::uint64_t> sizes(t.num_cliques, 0);
  for (std::uint64_t k = 0; k < t.num_cliques; ++k) {
    const std::uint64_t c = t.supernode_post[k];
    sizes[k] = t.supernodes[c].size() + t.separators[c].size();
  }
  t.clique_sizes = std::move(sizes);
}

}  // namespace

const std::vector<std::uint64_t>& SuperNodeTree::sizes() const {
  check(clique_sizes.has_value(), "clique tree: clique sizes read before the tree is finished");
  return *clique_sizes;
}

void merge_node_sets(std::vector<VertexSet>& sets, std::size_t dst, std::size_t src) {
  if (dst == src) return;
  check(dst < sets.size() && src < sets.size(), "merge_node_sets: index out of bounds");
  for (std::uint64_t v : sets[src]) sets[dst].insert(v);
}

void build_tree_index_arrays(std::vector<std::uint64_t>& post, std::span<const std::uint64_t> parent,
                             std::vector<VertexSet>& children, std::uint64_t keep) {
  const std::uint64_t n = parent.size();
  std::vector<std::uint64_t> mark(n, keep + 1);
  const auto root_it = std::find(parent.begin(), parent.end(), kNoParent);
  check(root_it != parent.end(), "clique tree: no root");
  post.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) post[i] = i;
  // Pre-order with the larger children first, numbered downwards: read upwards it is a post-order
  // that visits the subtree of the smaller child first.
  std::vector<std::uint64_t> stack{static_cast<std::uint64_t>(root_it - parent.begin())};
  std::uint64_t counter = keep;
  while (!stack.empty()) {
    const std::uint64_t v = stack.back();
    stack.pop_back();
    mark[v] = counter;
    children[v].sort();
    for (std::uint64_t c : children[v]) stack.push_back(c);
    --counter;
  }
  std::stable_sort(post.begin(), post.end(), [&](std::uint64_t a, std::uint64_t b) { return mark[a] < mark[b]; });
  if (keep != n && keep <= post.size()) post.resize(keep);
}

void analyse_psd_cone(ChordalInfo& info, std::span<std::uint8_t> row_mask, std::uint64_t n, std::uint64_t cone_index,
                      std::string_view merge_method) {
  for (std::uint64_t j = 0; j < n; ++j) row_mask[linalg::svec_diag_index(j)] = 1;
  if (std::all_of(row_mask.begin(), row_mask.end(), [](std::uint8_t b) { return b == 1; })) return;
  check_eq(row_mask.size(), linalg::triangle_numel(n), "chordal analysis: mask length = packed triangle");

  std::vector<std::uint64_t> rows, cols;
  for (std::uint64_t k = 0; k < row_mask.size(); ++k) {
    if (row_mask[k] == 0) continue;
    const std::uint64_t j = packed_column(k);
    rows.push_back(k - j * (j + 1) / 2);
    cols.push_back(j);
  }
  std::vector<double> ones(rows.size(), 1.0);
  const CscMatrix pattern = CscMatrix::from_triplets(n, n, std::move(rows), std::move(cols), std::move(ones));

  SymbolicFactor f = symbolic_factor(pattern);
  connect_graph(f);

  SuperNodeTree t;
  t.ordering = f.ordering;
  std::vector<std::uint64_t> parent(n, kNoParent);
  for (std::uint64_t j = 0; j + 1 < n; ++j) parent[j] = f.cols[j].front();
  std::vector<VertexSet> children = new_node_sets(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (parent[j] != kNoParent) children[parent[j]].insert(j);
  }
  build_tree_index_arrays(t.vertex_post, parent, children, n);
  find_supernodes(t, f, parent);

  if (t.supernodes.size() >= 2) {
    if (merge_method == "none") {
    } else if (merge_method == "parent_child") {
      merge_parent_child(t);
    } else if (merge_method == "clique_graph") {
      merge_clique_graph(t);
    } else {
      panic("Unrecognized merge strategy");
    }
  }
  relabel(t, n);
  if (t.num_cliques == 1) return;
  t.cone_index = cone_index;
  info.trees.push_back(std::move(t));
}

ChordalInfo ChordalInfo::make(const CscMatrix& A, std::span<const double> b,
                              std::span<const cones::SupportedConeT> cone_list, std::string_view merge_method) {
  const std::uint64_t m = A.m;
  check_eq(b.size(), m, "chordal analysis: len(b) = rows of A");
  std::vector<std::uint8_t> row_mask(m, 0);
  for (std::uint64_t r : A.rowval) {
    check(r < m, "chordal analysis: row index of A out of bounds");
    row_mask[r] = 1;
  }
  for (std::uint64_t i = 0; i < m; ++i) {
    if (b[i] != 0.0) row_mask[i] = 1;  // NaN compares unequal: it counts as data
  }
  ChordalInfo info;
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0; k < cone_list.size(); ++k) {
    const std::uint64_t len = cones::numel(cone_list[k]);
    check(offset + len <= m, "chordal analysis: cone rows beyond m");
    if (const auto* psd = std::get_if<cones::PSDTriangleConeT>(&cone_list[k])) {
      analyse_psd_cone(info, std::span<std::uint8_t>(row_mask).subspan(offset, len), psd->n, k, merge_method);
    }
    offset += len;
  }
  if (!info.trees.empty()) info.init_cones.assign(cone_list.begin(), cone_list.end());
  info.n = A.n;
  info.m = m;
  return info;
}

}  // namespace quorix::chordal

// The clique-graph merge: cliques joined in the reduced clique graph are merged greedily by the
// weight |C_i|³ + |C_j|³ − |C_i ∪ C_j|³ (a merge pays when the union costs less than the two blocks
// it replaces), and the tree is then rebuilt as a maximum-weight spanning tree of the graph.
#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "chordal/chordal_info.hpp"
#include "core/panic.hpp"

namespace quorix::chordal {
namespace {

using Key = std::pair<std::uint64_t, std::uint64_t>;  // (column, row): iteration follows storage order

// Shared by the three phases of the merge: the build fills both maps, the merge loop rewrites them
// after every merge, and the rebuild reads only the edges. edges holds each pair once, while
// adjacency lists every clique's neighbours in both directions.
struct CliqueGraph {
  std::map<Key, std::int64_t> edges;  // row > column; the weight while merging, then the intersection size
  std::unordered_map<std::uint64_t, VertexSet> adjacency;
  // Set once the best permissible pair has a negative weight, which ends the merging for good.
  bool stop = false;
};

// Counts shared elements by probing the larger set for each element of the smaller one, so the
// cost follows the smaller size; {1,2,3} against {2,3,5,7} takes three probes and gives 2.
std::uint64_t intersection_size(const VertexSet& a, const VertexSet& b) {
  const VertexSet& small = a.size() <= b.size() ? a : b;
  const VertexSet& large = a.size() <= b.size() ? b : a;
  std::uint64_t k = 0;
  for (std::uint64_t v : small) k += large.contains(v) ? 1 : 0;
  return k;
}

// Example: cliques of 2 and 3 vertices meeting in 2 have a union of 3, so the weight is 8 + 27 −
// 27 = 8 and the merge pays; two cliques of 3 meeting in 2 have a union of 4, giving 27 + 27 − 64
// = −10.
std::int64_t weight(const VertexSet& a, const VertexSet& b) {
  // Wrapping arithmetic on purpose: the weight is defined modulo 2^64 for absurd sizes.
  const auto ca = static_cast<std::uint64_t>(a.size());
  const auto cb = static_cast<std::uint64_t>(b.size());
  // The union size comes from inclusion–exclusion, so no union set is ever built.
  const std::uint64_t u = ca + cb - intersection_size(a, b);
  return static_cast<std::int64_t>(ca * ca * ca + cb * cb * cb - u * u * u);
}

// Takes row then column, but the key stores the column first. An existing pair is overwritten even
// with zero and left for the merge loop's sweep; a missing pair is created only for a nonzero
// value.
void set_entry(CliqueGraph& g, std::uint64_t row, std::uint64_t col, std::int64_t value) {
  auto it = g.edges.find({col, row});
  if (it != g.edges.end()) {
    it->second = value;
  } else if (value != 0) {
    g.edges.emplace(Key{col, row}, value);
  }
}

// A depth-first walk that marks v and everything reachable from it. Both maps must already hold
// every clique it can reach, because they are read with at().
void collect_component(VertexSet& component, std::uint64_t v, std::unordered_map<std::uint64_t, bool>& visited,
                       const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& sep_graph) {
  visited.at(v) = true;
  component.insert(v);
  for (std::uint64_t w : sep_graph.at(v)) {
    if (!visited.at(w)) collect_component(component, w, visited, sep_graph);
  }
}

// Turns each supernode into its full clique (supernode plus separator) and wipes the tree links,
// so the merge works on cliques alone and the tree is rebuilt at the end.
void build_clique_graph(CliqueGraph& g, SuperNodeTree& t) {
  const std::size_t count = std::min(t.supernodes.size(), t.separators.size());
  for (std::size_t i = 0; i < count; ++i) {
    for (std::uint64_t v : t.separators[i]) t.supernodes[i].insert(v);
  }
  for (std::size_t i = 0; i < t.supernodes.size(); ++i) {
    t.supernode_parent[i] = kNotInTree;
    t.supernode_children[i] = VertexSet();
  }
  // Largest separators first; the sort is stable, so equal sizes keep their supernode order.
  std::stable_sort(t.separators.begin(), t.separators.end(),
                   [](const VertexSet& a, const VertexSet& b) { return a.size() > b.size(); });

  const std::vector<VertexSet>& C = t.supernodes;
  std::vector<std::uint64_t> rows, cols;
  // Two cliques are joined when some separator lies in both and splits them: they meet in
  // exactly that separator and no chain of larger overlaps links them.
  for (const VertexSet& S : t.separators) {
    // The cliques that hold all of S; the size test skips cliques too small to contain it.
    std::vector<std::uint64_t> clique_ind;
    for (std::uint64_t i = 0; i < C.size(); ++i) {
      if (S.size() <= C[i].size() && std::all_of(S.begin(), S.end(), [&](std::uint64_t v) { return C[i].contains(v); }))
        clique_ind.push_back(i);
    }
    // Each listed clique contains S, so any two meet in at least |S| elements. A different
    // intersection size means they share more than S, and such pairs are linked here.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> sep_graph;
    for (std::size_t a = 0; a < clique_ind.size(); ++a) {
      for (std::size_t b = a + 1; b < clique_ind.size(); ++b) {
        const std::uint64_t i = clique_ind[a], j = clique_ind[b];
        if (intersection_size(C[i], C[j]) != S.size()) {
          sep_graph[i].push_back(j);
          sep_graph[j].push_back(i);
        }
      }
    }
    // Every listed clique gets an entry in both maps, including cliques without links, because
    // collect_component reads them with at().
    std::unordered_map<std::uint64_t, bool> visited;
    for (std::uint64_t i : clique_ind) {
      sep_graph.try_emplace(i);
      visited[i] = false;
    }
    std::vector<VertexSet> components;
    for (std::uint64_t v : clique_ind) {
      if (visited.at(v)) continue;
      components.emplace_back();
      collect_component(components.back(), v, visited, sep_graph);
    }
    // Pairs that fall in different components are joined in the clique graph, with the larger
    // index stored as the row.
    for (std::size_t a = 0; a < clique_ind.size(); ++a) {
      const std::uint64_t i = clique_ind[a];
      const auto comp = std::find_if(components.begin(), components.end(),
                                     [&](const VertexSet& c) { return c.contains(i); });
      for (std::size_t b = a + 1; b < clique_ind.size(); ++b) {
        const std::uint64_t j = clique_ind[b];
        if (!comp->contains(j)) {
          rows.push_back(std::max(i, j));
          cols.push_back(std::min(i, j));
        }
      }
    }
  }
  g.edges.clear();
  for (std::size_t k = 0; k < rows.size(); ++k) g.edges[{cols[k], rows[k]}] += weight(C[rows[k]], C[cols[k]]);
  g.adjacency.clear();
  // Creates an empty neighbour set for each index below num_cliques. Cliques without edges can
  // then still be looked up with at().
  for (std::uint64_t i = 0; i < t.num_cliques; ++i) g.adjacency[i];
  for (const auto& [key, value] : g.edges) {
    const auto [c, r] = key;
    g.adjacency[r].insert(c);
    g.adjacency[c].insert(r);
  }
}

// A merge keeps the clique graph a valid clique graph only when both cliques meet every common
// neighbour in the same elements, in the same order.
bool is_merge_permissible(const CliqueGraph& g, std::uint64_t i, std::uint64_t j, const std::vector<VertexSet>& C) {
  // i is the pair's row and j its column, as find_candidate passes them.
  const VertexSet& ni = g.adjacency.at(i);
  const VertexSet& nj = g.adjacency.at(j);
  // A column clique with no neighbours has no common neighbour to test.
  if (nj.empty()) return true;
  for (std::uint64_t a : ni) {
    if (!nj.contains(a)) continue;
    check(a < C.size(), "clique graph: clique index out of bounds");
    std::vector<std::uint64_t> si, sj;
    for (std::uint64_t v : C[i]) if (C[a].contains(v)) si.push_back(v);
    for (std::uint64_t v : C[j]) if (C[a].contains(v)) sj.push_back(v);
    // The shared elements are compared as sequences in each set's iteration order, so the same
    // elements in a different order also refuse the merge.
    if (si != sj) return false;
  }
  return true;
}

// The next pair to merge, or nothing when no stored pair is permissible.
std::optional<std::pair<Key, std::int64_t>> find_candidate(const CliqueGraph& g, const std::vector<VertexSet>& C) {
  check(!g.edges.empty(), "clique graph: no edge left to merge");
  // Copies the pairs in key order (column, then row), so ties in both scans below follow that
  // order.
  std::vector<std::pair<Key, std::int64_t>> stored(g.edges.begin(), g.edges.end());
  std::size_t best = 0;
  for (std::size_t k = 1; k < stored.size(); ++k) {
    if (stored[k].second >= stored[best].second) best = k;  // the last of equal values wins
  }
  const auto permissible = [&](const Key& key) { return is_merge_permissible(g, key.second, key.first, C); };
  // In the usual case the heaviest pair is allowed and no sort is needed.
  if (permissible(stored[best].first)) return stored[best];
  std::vector<std::size_t> order(stored.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return stored[a].second > stored[b].second; });
  // Otherwise it tries pairs by descending weight, starting at the second position of the stable
  // order, and returns the first one allowed.
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (permissible(stored[order[k]].first)) return stored[order[k]];
  }
  return std::nullopt;
}

// Merges one pair per round and recomputes the weights of every pair that touches the surviving
// clique. The loop ends at one clique, when no pair is allowed, or at the first negative best
// weight.
void merge_loop(CliqueGraph& g, SuperNodeTree& t) {
  std::vector<VertexSet>& C = t.supernodes;
  while (!g.stop && t.num_cliques > 1) {
    const auto candidate = find_candidate(g, C);
    if (!candidate) return;
    if (candidate->second < 0) {
      g.stop = true;
      return;
    }
    const std::uint64_t c = candidate->first.first;   // column: the smaller index goes
    const std::uint64_t r = candidate->first.second;  // row: the larger index survives
    // C[c] is emptied so that the rebuild leaves it out of the tree.
    merge_node_sets(C, r, c);
    C[c].clear();
    --t.num_cliques;

    // Neighbours of c that r does not have yet become neighbours of r. They must be collected
    // before c's adjacency is erased.
    VertexSet fresh;
    for (std::uint64_t v : g.adjacency.at(c)) {
      if (v != r && !g.adjacency.at(r).contains(v)) fresh.insert(v);
    }
    // r's clique has grown, so the weights of all its existing pairs are stale. Its pair with c is
    // skipped here and left for the sweep below.
    for (std::uint64_t v : g.adjacency.at(r)) {
      if (v != c) set_entry(g, std::max(r, v), std::min(r, v), weight(C[r], C[v]));
    }
    for (std::uint64_t v : fresh) set_entry(g, std::max(r, v), std::min(r, v), weight(C[r], C[v]));
    // Zeroes every pair that touches c. The sweep then drops these together with any pair whose
    // recomputed weight is exactly zero.
    for (auto& [key, value] : g.edges) {
      if (key.first == c || key.second == c) value = 0;
    }
    std::erase_if(g.edges, [](const auto& e) { return e.second == 0; });
    for (std::uint64_t v : fresh) {
      g.adjacency.at(r).insert(v);
      g.adjacency.at(v).insert(r);
    }
    // Removes c everywhere, so later permissibility tests never see it.
    g.adjacency.erase(c);
    for (auto& [key, set] : g.adjacency) set.remove(c);
  }
}

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];  // path halving
    v = parent[v];
  }
  return v;
}

// Builds a spanning tree over the merged cliques and roots it at the clique holding the
// elimination tree's root vertex. It then splits each clique back into a supernode and a
// separator.
void rebuild_tree(CliqueGraph& g, SuperNodeTree& t) {
  std::vector<VertexSet>& C = t.supernodes;
  const std::uint64_t N = C.size();
  // The live cliques in index order; this is the final list when only one clique is left.
  t.supernode_post.clear();
  for (std::uint64_t i = 0; i < N; ++i) {
    if (!C[i].empty()) t.supernode_post.push_back(i);
  }
  t.supernode_parent.assign(N, kNotInTree);
  if (t.num_cliques > 1) {
    // Edge values change from merge weights to intersection sizes, so the tree maximises the
    // elements its joined cliques share.
    for (auto& [key, value] : g.edges) value = static_cast<std::int64_t>(intersection_size(C[key.second], C[key.first]));
    // Kruskal: the heaviest intersections first.
    std::vector<std::pair<Key, std::int64_t>> stored(g.edges.begin(), g.edges.end());
    std::vector<std::size_t> order(stored.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return stored[a].second > stored[b].second; });
    // Union by rank over all N indices. Merged-away cliques have no stored pair left, so they stay
    // singletons.
    std::vector<std::uint64_t> dsu(N), rank(N, 0);
    std::iota(dsu.begin(), dsu.end(), 0);
    std::uint64_t tree_edges = 0;
    for (std::size_t k : order) {
      // A spanning tree over num_cliques cliques needs num_cliques − 1 edges; with 4 cliques the
      // loop stops after 3.
      if (tree_edges + 1 >= t.num_cliques) break;
      const auto [col, row] = stored[k].first;
      const std::uint64_t a = find_root(dsu, row);
      const std::uint64_t b = find_root(dsu, col);
      if (a == b) continue;
      if (rank[a] < rank[b]) {
        dsu[a] = b;
      } else if (rank[a] > rank[b]) {
        dsu[b] = a;
      } else {
        dsu[a] = b;
        ++rank[b];
      }
      // -1 marks a tree edge. Intersection sizes are never negative, so the mark cannot collide
      // with a real value.
      g.edges.at({col, row}) = -1;
      ++tree_edges;
    }

    check(!t.vertex_post.empty(), "clique graph: empty vertex post-order");
    // vertex_post ends with the elimination tree's root, and the first clique that holds it
    // becomes the root clique.
    const std::uint64_t top = t.vertex_post.back();
    std::uint64_t root = N;
    for (std::uint64_t i = 0; i < N && root == N; ++i) {
      if (C[i].contains(top)) root = i;
    }
    check(root < N, "clique graph: no clique holds the top vertex");
    t.supernode_parent[root] = kNoParent;
    for (VertexSet& ch : t.supernode_children) ch.clear();
    std::vector<std::uint64_t> stack{root};
    while (!stack.empty()) {
      const std::uint64_t q = stack.back();
      stack.pop_back();
      std::vector<std::uint64_t> neighbours;
      // Neighbours with smaller indices need a full scan here, because the map is ordered by
      // column first.
      for (const auto& [key, value] : g.edges) {
        if (key.second == q && value != 0) neighbours.push_back(key.first);
      }
      // Neighbours with larger indices sit in one contiguous range starting at (q, 0).
      for (auto it = g.edges.lower_bound({q, 0}); it != g.edges.end() && it->first.first == q; ++it) {
        neighbours.push_back(it->first.second);
      }
      for (std::uint64_t nb : neighbours) {
        // Follows tree edges only and never goes back to q's parent.
        if (g.edges.at({std::min(q, nb), std::max(q, nb)}) != -1 || nb == t.supernode_parent[q]) continue;
        t.supernode_parent[nb] = q;
        t.supernode_children[q].insert(nb);
        stack.push_back(nb);
      }
    }
    // keep = num_cliques cuts the post-order down to the cliques reached from the root.
    build_tree_index_arrays(t.supernode_post, t.supernode_parent, t.supernode_children, t.num_cliques);
    for (VertexSet& s : t.separators) s.clear();
    // Every position except the last (the root) has a parent. Post-order handles a child before
    // its parent, so C[p] is still the full clique when the child is split: a child {1,2,3} under
    // a parent {2,3,4} gets separator {2,3} and supernode {1}.
    for (std::uint64_t k = 0; k + 1 < t.num_cliques; ++k) {
      const std::uint64_t c = t.supernode_post[k];
      const std::uint64_t p = t.supernode_parent[c];
      VertexSet sep, rest;
      for (std::uint64_t v : C[c]) (C[p].contains(v) ? sep : rest).insert(v);
      t.separators[c] = std::move(sep);
      C[c] = std::move(rest);
    }
  }
  for (VertexSet& s : C) s.sort();
  for (VertexSet& s : t.separators) s.sort();
}

}  // namespace

// The order is required: the build turns supernodes into full cliques, the loop merges those
// cliques, and the rebuild splits them back into supernodes and separators.
void merge_clique_graph(SuperNodeTree& tree) {
  CliqueGraph g;
  build_clique_graph(g, tree);
  merge_loop(g, tree);
  rebuild_tree(g, tree);
}

}  // namespace quorix::chordal

// chordal/chordal_info.hpp — the chordal analysis of a problem's PSD triangle cones: for every
// cone whose slack pattern is sparse, a clique tree of a chordal extension of that pattern (from a
// symbolic LDLᵀ factorisation), merged by the chosen strategy and relabelled so that every clique
// holds consecutive labels. The decomposition (decompose.hpp) and its reversal (reverse.hpp) read it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "chordal/vertex_set.hpp"
#include "cones/cone_spec.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::chordal {

inline constexpr std::uint64_t kNoParent = std::numeric_limits<std::uint64_t>::max();       // the root
inline constexpr std::uint64_t kNotInTree = std::numeric_limits<std::uint64_t>::max() - 1;  // merged away

// The clique tree of one decomposed PSD cone. The clique at post-order position k is the union of
// supernodes[c] and separators[c] with c = supernode_post[k]; the root clique is at the last position.
struct SuperNodeTree {
  std::vector<VertexSet> supernodes;                  // per supernode; consecutive labels once finished
  std::vector<std::uint64_t> supernode_post;          // live supernodes in post-order (num_cliques entries when finished)
  std::vector<std::uint64_t> supernode_parent;        // kNoParent at the root, kNotInTree when merged away
  std::vector<VertexSet> supernode_children;          // per supernode
  std::vector<std::uint64_t> vertex_post;             // post-order of the elimination tree (labels before relabelling)
  std::vector<VertexSet> separators;                  // per supernode: the labels shared with the parent clique
  std::optional<std::vector<std::uint64_t>> clique_sizes;  // per post-order position; set when the tree is finished
  std::uint64_t num_cliques = 0;                      // live cliques
  std::uint64_t num_cliques_before_merge = 0;         // the fundamental supernodes, before any merge
  std::vector<std::uint64_t> ordering;                // label v stands for row/column ordering[v] of the cone
  std::uint64_t cone_index = 0;                       // index of the cone in the problem's cone list

  // Stops when the tree is not finished.
  const std::vector<std::uint64_t>& sizes() const;
};

// Where a cone of the compact decomposed problem comes from.
struct ConeMapEntry {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> clique;  // (index into trees, post-order position); absent: kept whole
  std::uint64_t orig_cone = 0;                                     // index into init_cones
};

struct ChordalInfo {
  std::vector<cones::SupportedConeT> init_cones;    // the cone list before decomposition; empty when trees is
  std::vector<SuperNodeTree> trees;                 // one per decomposed cone, in cone order
  std::optional<linalg::CscMatrix> H;               // standard form: m × (decomposed slack after its first m rows)
  std::optional<std::vector<ConeMapEntry>> cone_maps;  // compact form: one per decomposed cone
  std::uint64_t n = 0;                              // columns of A
  std::uint64_t m = 0;                              // rows of A

  // Analyses every PSD triangle cone of the problem (A: m × n, b: m, cone rows add up to m). A row
  // carries data when A has an entry in it or b is nonzero there (NaN included). merge_method must
  // be "none", "parent_child" or "clique_graph" (else "Unrecognized merge strategy" stops the call
  // once a cone has two supernodes or more).
  static ChordalInfo make(const linalg::CscMatrix& A, std::span<const double> b,
                          std::span<const cones::SupportedConeT> cones, std::string_view merge_method);
};

// Appends at most one tree for the PSD cone of order n whose data rows are flagged in row_mask
// (one byte per packed-triangle row; the diagonal is forced in).
void analyse_psd_cone(ChordalInfo& info, std::span<std::uint8_t> row_mask, std::uint64_t n, std::uint64_t cone_index,
                      std::string_view merge_method);

// The post-order of the tree given by parent (kNoParent at the root) into post: every reached node
// after its descendants, the subtree of the smaller child first, the root last; the list is cut to
// keep entries when keep differs from the node count. Sorts every visited children set.
void build_tree_index_arrays(std::vector<std::uint64_t>& post, std::span<const std::uint64_t> parent,
                             std::vector<VertexSet>& children, std::uint64_t keep);

// The clique-graph merge: merges pairs of cliques of the tree (at least two) while the best
// permissible pair has a non-negative weight, then rebuilds the tree as a maximum-weight spanning
// tree of the clique graph. Leaves the tree as the parent-child merge does.
void merge_clique_graph(SuperNodeTree& tree);

}  // namespace quorix::chordal

// Chordal analysis, decomposition and reversal, checked against facts that do not share the code:
// the cliques of every strategy must cover the pattern, satisfy the running-intersection property
// and span a chordal graph (a perfect elimination ordering from maximum cardinality search); the
// decomposed constraints must sum back to the given ones for any x; the completed dual must be
// PSD and keep every clique entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "chordal/chordal_info.hpp"
#include "chordal/decompose.hpp"
#include "chordal/reverse.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"
#include "support/panic_text.hpp"
#include "support/system_blas_lapack.hpp"

namespace quorix::chordal {
namespace {

using cones::PSDTriangleConeT;
using cones::SupportedConeT;
using linalg::CscMatrix;
using linalg::DenseMatrix;
using linalg::triangle_numel;
using Edge = std::pair<std::uint64_t, std::uint64_t>;  // (row, column), row <= column

// A PSD cone of order n whose off-diagonal pattern is the given edges, as one row of A per
// pattern entry (A's column k touches row k of the pattern), so every pattern row carries data.
struct PatternProblem {
  CscMatrix A;
  std::vector<double> b;
  std::vector<SupportedConeT> cones;
};

PatternProblem pattern_problem(std::uint64_t n, const std::vector<Edge>& edges, std::uint64_t lead_rows = 0,
                               std::uint64_t tail_rows = 0) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  std::uint64_t col = 0;
  auto add = [&](std::uint64_t row) {
    rows.push_back(row);
    cols.push_back(col++);
    vals.push_back(1.0 + 0.1 * static_cast<double>(col));
  };
  for (std::uint64_t r = 0; r < lead_rows; ++r) add(r);
  for (const auto& [i, j] : edges) add(lead_rows + i + j * (j + 1) / 2);
  for (std::uint64_t j = 0; j < n; ++j) add(lead_rows + j * (j + 3) / 2);
  const std::uint64_t m = lead_rows + triangle_numel(n) + tail_rows;
  for (std::uint64_t r = 0; r < tail_rows; ++r) add(m - tail_rows + r);
  PatternProblem p;
  p.A = CscMatrix::from_triplets(m, col, rows, cols, vals);
  p.b.assign(m, 0.0);
  if (lead_rows > 0) p.cones.emplace_back(cones::NonnegativeConeT{lead_rows});
  p.cones.emplace_back(PSDTriangleConeT{n});
  if (tail_rows > 0) p.cones.emplace_back(cones::ZeroConeT{tail_rows});
  return p;
}

std::vector<Edge> chain(std::uint64_t n) {
  std::vector<Edge> e;
  for (std::uint64_t i = 0; i + 1 < n; ++i) e.push_back({i, i + 1});
  return e;
}
std::vector<Edge> arrow(std::uint64_t n) {
  std::vector<Edge> e;
  for (std::uint64_t i = 0; i + 1 < n; ++i) e.push_back({i, n - 1});
  return e;
}
std::vector<Edge> band(std::uint64_t n, std::uint64_t w) {
  std::vector<Edge> e;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = j >= w ? j - w : 0; i < j; ++i) e.push_back({i, j});
  }
  return e;
}
std::vector<Edge> blocks(std::uint64_t n, std::uint64_t size) {
  std::vector<Edge> e;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = (j / size) * size; i < j; ++i) e.push_back({i, j});
  }
  return e;
}
// A dense hub of h vertices that every other vertex joins, the others mutually unconnected.
std::vector<Edge> hub(std::uint64_t n, std::uint64_t h) {
  std::vector<Edge> e;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < std::min(j, h); ++i) e.push_back({i, j});
  }
  return e;
}
std::vector<Edge> cycle_with_chords(std::uint64_t n) {
  std::vector<Edge> e = chain(n);
  e.push_back({0, n - 1});
  for (std::uint64_t i = 0; i + 5 < n; i += 4) e.push_back({i, i + 5});
  return e;
}

// The cliques of a tree as sorted sets of cone rows/columns, in post-order.
std::vector<std::vector<std::uint64_t>> cliques_of(const SuperNodeTree& t) {
  std::vector<std::vector<std::uint64_t>> out;
  for (std::uint64_t k = 0; k < t.num_cliques; ++k) out.push_back(clique_vertices(t, k));
  return out;
}

// True when the graph whose edges are all pairs inside some clique is chordal: maximum
// cardinality search yields an order whose reverse is a perfect elimination ordering.
bool cliques_span_chordal_graph(std::uint64_t n, const std::vector<std::vector<std::uint64_t>>& cliques) {
  std::vector<std::set<std::uint64_t>> adj(n);
  for (const auto& c : cliques) {
    for (std::uint64_t a : c) {
      for (std::uint64_t b : c) {
        if (a != b) adj[a].insert(b);
      }
    }
  }
  std::vector<std::uint64_t> weight(n, 0), order;
  std::vector<bool> done(n, false);
  for (std::uint64_t step = 0; step < n; ++step) {
    std::uint64_t best = n;
    for (std::uint64_t v = 0; v < n; ++v) {
      if (!done[v] && (best == n || weight[v] > weight[best])) best = v;
    }
    done[best] = true;
    order.push_back(best);
    for (std::uint64_t w : adj[best]) {
      if (!done[w]) ++weight[w];
    }
  }
  // order visited first = eliminated last. For each v, its earlier-visited neighbours must form a clique.
  std::vector<std::uint64_t> pos(n);
  for (std::uint64_t k = 0; k < n; ++k) pos[order[k]] = k;
  for (std::uint64_t v = 0; v < n; ++v) {
    std::vector<std::uint64_t> earlier;
    for (std::uint64_t w : adj[v]) {
      if (pos[w] < pos[v]) earlier.push_back(w);
    }
    for (std::uint64_t a : earlier) {
      for (std::uint64_t b : earlier) {
        if (a != b && !adj[a].count(b)) return false;
      }
    }
  }
  return true;
}

void expect_valid_tree(const SuperNodeTree& t, std::uint64_t n, const std::vector<Edge>& edges) {
  const auto cliques = cliques_of(t);
  ASSERT_EQ(cliques.size(), t.num_cliques);
  ASSERT_EQ(t.sizes().size(), t.num_cliques);
  for (std::uint64_t k = 0; k < t.num_cliques; ++k) EXPECT_EQ(cliques[k].size(), t.sizes()[k]);
  // Every pattern entry and every vertex lies in a clique.
  auto covered = [&](std::uint64_t i, std::uint64_t j) {
    return std::any_of(cliques.begin(), cliques.end(), [&](const auto& c) {
      return std::binary_search(c.begin(), c.end(), i) && std::binary_search(c.begin(), c.end(), j);
    });
  };
  for (const auto& [i, j] : edges) EXPECT_TRUE(covered(i, j)) << i << "," << j;
  for (std::uint64_t v = 0; v < n; ++v) EXPECT_TRUE(covered(v, v)) << v;
  // Supernodes partition the labels into consecutive ranges in post-order.
  std::uint64_t next = 0;
  for (std::uint64_t c : t.supernode_post) {
    for (std::uint64_t v : t.supernodes[c]) EXPECT_EQ(v, next++);
  }
  EXPECT_EQ(next, n);
  // Running intersection: a separator lies in the parent's clique and is the whole overlap with it.
  for (std::uint64_t k = 0; k + 1 < t.num_cliques; ++k) {
    const std::uint64_t c = t.supernode_post[k];
    const std::uint64_t p = t.supernode_parent[c];
    ASSERT_LT(p, t.supernodes.size());
    for (std::uint64_t v : t.separators[c]) {
      EXPECT_TRUE(t.supernodes[p].contains(v) || t.separators[p].contains(v));
    }
  }
  EXPECT_EQ(t.supernode_parent[t.supernode_post.back()], kNoParent);
  EXPECT_TRUE(cliques_span_chordal_graph(n, cliques));
}

struct PatternCase {
  std::string name;
  std::uint64_t n;
  std::vector<Edge> edges;
};

std::vector<PatternCase> pattern_cases() {
  return {{"chain", 12, chain(12)},
          {"arrow", 11, arrow(11)},
          {"band", 30, band(30, 2)},
          {"blocks", 24, blocks(24, 4)},
          {"cycle_chords", 20, cycle_with_chords(20)},
          {"hub", 10, hub(10, 5)},
          {"diagonal", 7, {}}};
}

class ChordalStrategies : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { testing::publish_system_blas_lapack(); }
};

TEST_P(ChordalStrategies, CliqueTreesAreValidChordalExtensions) {
  for (const PatternCase& pc : pattern_cases()) {
    SCOPED_TRACE(pc.name);
    const PatternProblem p = pattern_problem(pc.n, pc.edges);
    const ChordalInfo info = ChordalInfo::make(p.A, p.b, p.cones, GetParam());
    // Without merging every one of these sparse patterns splits; the band keeps its small
    // overlapping cliques under every strategy.
    if (GetParam() == "none" || pc.name == "band") {
      EXPECT_FALSE(info.trees.empty());
    }
    if (info.trees.empty()) {
      EXPECT_TRUE(info.init_cones.empty());
      continue;
    }
    ASSERT_EQ(info.trees.size(), 1u);
    EXPECT_GE(info.trees[0].num_cliques_before_merge, info.trees[0].num_cliques);
    expect_valid_tree(info.trees[0], pc.n, pc.edges);
  }
}

// For any x and overlap variables w, the clique copies of the decomposed slack b' − A'(x, w) add up
// to the given slack b − A·x: the overlap variables cancel. Both forms, with kept cones around the
// decomposed one (their rows move up or down with the decomposed cone's size).
TEST_P(ChordalStrategies, DecomposedSlackSumsToGivenSlack) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const PatternCase& pc : pattern_cases()) {
    for (bool compact : {true, false}) {
      SCOPED_TRACE(pc.name + (compact ? " compact" : " standard"));
      PatternProblem p = pattern_problem(pc.n, pc.edges, 3, 2);
      // Right-hand sides only where A has data, so that the cone stays sparse.
      for (std::uint64_t r : p.A.rowval) p.b[r] = u(rng);
      ChordalInfo info = ChordalInfo::make(p.A, p.b, p.cones, GetParam());
      if (GetParam() == "none") {
        ASSERT_FALSE(info.trees.empty());
      }
      if (info.trees.empty()) continue;
      const std::uint64_t n = p.A.n;
      CscMatrix P = CscMatrix::spalloc(n, n, 0);
      std::vector<double> q(n, 1.0);
      const DecomposedProblem d =
          compact ? decompose_problem(info, P, q, p.A, p.b) : decompose_problem_standard(info, P, q, p.A, p.b);
      ASSERT_EQ(d.A.m, d.b.size());
      std::uint64_t rows = 0;
      for (const auto& c : d.cones) rows += cones::numel(c);
      ASSERT_EQ(rows, d.A.m);
      std::vector<double> x(d.A.n);
      for (double& v : x) v = u(rng);
      std::vector<double> s_dec(d.b);
      linalg::csc_mul_vec(d.A, s_dec, x, 0.0);
      for (std::size_t i = 0; i < s_dec.size(); ++i) s_dec[i] = d.b[i] - s_dec[i];
      std::vector<double> s(p.b);
      linalg::csc_mul_vec(p.A, s, std::span<const double>(x).first(n), 0.0);
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = p.b[i] - s[i];
      if (!compact) {
        // The standard form's first m rows are equalities; only its cone part maps back.
        std::vector<double> y(x.begin() + static_cast<std::ptrdiff_t>(n), x.end());
        for (std::size_t i = 0; i < p.b.size(); ++i) s_dec[i] = 0.0;
        std::vector<double> Hy(p.b.size());
        linalg::csc_mul_vec(*info.H, Hy, y, 0.0);
        // The cone part of s' is y itself.
        for (std::size_t l = 0; l < y.size(); ++l) ASSERT_NEAR(s_dec[p.b.size() + l], y[l], 1e-12);
        const ReversedIterate r = reverse_decomposition(info, x, s_dec, s_dec, {}, d.cones, false, false);
        for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(r.s[i], Hy[i], 1e-12);
        continue;
      }
      const ReversedIterate r = reverse_decomposition(info, x, s_dec, s_dec, {}, d.cones, true, false);
      ASSERT_EQ(r.s.size(), s.size());
      for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(r.s[i], s[i], 1e-12) << i;
      EXPECT_EQ(r.x, std::vector<double>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)));
      // Kept cones keep their values: the leading nonnegative and the trailing zero rows.
      EXPECT_EQ(d.cones.front().index(), p.cones.front().index());
      EXPECT_EQ(d.cones.back().index(), p.cones.back().index());
    }
  }
}

// The dual gathered from a PSD matrix on the cliques is completed to a PSD matrix that keeps
// every clique entry.
TEST_P(ChordalStrategies, DualCompletionIsPsdAndKeepsCliqueEntries) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> g;
  for (const PatternCase& pc : pattern_cases()) {
    SCOPED_TRACE(pc.name);
    PatternProblem p = pattern_problem(pc.n, pc.edges);
    ChordalInfo info = ChordalInfo::make(p.A, p.b, p.cones, GetParam());
    if (info.trees.empty()) continue;
    const std::uint64_t N = pc.n;
    DenseMatrix G = DenseMatrix::zeros(N, N), Z0 = DenseMatrix::zeros(N, N);
    for (double& v : G.data()) v = g(rng);
    linalg::matmul_nt(Z0, G, G);
    std::vector<double> z0(triangle_numel(N));
    linalg::mat_to_svec(z0, Z0);
    // Clique-wise copies of z0 in the compact layout, then the reversal with completion.
    CscMatrix P = CscMatrix::spalloc(p.A.n, p.A.n, 0);
    std::vector<double> q(p.A.n, 0.0);
    const DecomposedProblem d = decompose_problem(info, P, q, p.A, p.b);
    std::vector<double> z_dec;
    for (const ConeMapEntry& e : *info.cone_maps) {
      const auto v = clique_vertices(info.trees[e.clique->first], e.clique->second);
      for (std::size_t a = 0; a < v.size(); ++a) {
        for (std::size_t b = 0; b <= a; ++b) z_dec.push_back(z0[v[b] + v[a] * (v[a] + 1) / 2]);
      }
    }
    std::vector<double> x(d.A.n, 0.0);
    const ReversedIterate r = reverse_decomposition(info, x, z_dec, z_dec, {}, d.cones, true, true);
    std::set<std::uint64_t> clique_entries_set;
    for (const auto& c : cliques_of(info.trees[0])) {
      for (std::size_t a = 0; a < c.size(); ++a) {
        for (std::size_t b = 0; b <= a; ++b) clique_entries_set.insert(c[b] + c[a] * (c[a] + 1) / 2);
      }
    }
    for (std::uint64_t idx : clique_entries_set) EXPECT_NEAR(r.z[idx], z0[idx], 1e-10 * (1.0 + std::abs(z0[idx])));
    DenseMatrix Z = DenseMatrix::zeros(N, N);
    linalg::svec_to_mat(Z, r.z);
    linalg::SymEigWorkspace ws = linalg::SymEigWorkspace::make(N);
    ASSERT_TRUE(linalg::eigenvalues_sym(ws, Z).has_value());
    EXPECT_GE(ws.w.front(), -1e-9);
  }
}

// A non-finite dual (a failed solve) is mapped back but not completed: the entries outside the
// cliques stay zero and nothing stops.
TEST(DualCompletion, SkipsConesWithNonFiniteEntries) {
  testing::publish_system_blas_lapack();
  PatternProblem p = pattern_problem(6, chain(6));
  ChordalInfo info = ChordalInfo::make(p.A, p.b, p.cones, "none");
  ASSERT_EQ(info.trees.size(), 1u);
  CscMatrix P = CscMatrix::spalloc(p.A.n, p.A.n, 0);
  std::vector<double> q(p.A.n, 0.0);
  const DecomposedProblem d = decompose_problem(info, P, q, p.A, p.b);
  std::vector<double> z_dec(d.A.m, 1.0), x(d.A.n, 0.0);
  z_dec.back() = std::numeric_limits<double>::quiet_NaN();  // the last clique sets its entries
  const ReversedIterate r = reverse_decomposition(info, x, z_dec, z_dec, {}, d.cones, true, true);
  EXPECT_EQ(std::count_if(r.z.begin(), r.z.end(), [](double v) { return std::isnan(v); }), 1);
  EXPECT_EQ(r.z[0 + 5 * 6 / 2], 0.0);  // entry (0, 5) lies in no clique of a chain
}

INSTANTIATE_TEST_SUITE_P(Merge, ChordalStrategies, ::testing::Values("none", "parent_child", "clique_graph"));

// A diagonal pattern: the elimination tree is linked into a chain, giving n − 1 cliques of two
// consecutive vertices with "none"; "parent_child" merges them all, so nothing is decomposed.
TEST(ChordalAnalysis, DiagonalPatternByStrategy) {
  const PatternProblem p = pattern_problem(6, {});
  const ChordalInfo none = ChordalInfo::make(p.A, p.b, p.cones, "none");
  ASSERT_EQ(none.trees.size(), 1u);
  EXPECT_EQ(none.trees[0].num_cliques, 5u);
  for (std::uint64_t s : none.trees[0].sizes()) EXPECT_EQ(s, 2u);
  const ChordalInfo pc = ChordalInfo::make(p.A, p.b, p.cones, "parent_child");
  EXPECT_TRUE(pc.trees.empty());
  EXPECT_TRUE(pc.init_cones.empty());
}

TEST(ChordalAnalysis, DenseOrTinyConesAreKept) {
  std::vector<Edge> all;
  for (std::uint64_t j = 0; j < 5; ++j) {
    for (std::uint64_t i = 0; i < j; ++i) all.push_back({i, j});
  }
  for (const PatternProblem& p : {pattern_problem(5, all), pattern_problem(1, {})}) {
    EXPECT_TRUE(ChordalInfo::make(p.A, p.b, p.cones, "none").trees.empty());
  }
  // A nonzero b counts as data just like an entry of A: a dense b makes the cone dense.
  PatternProblem p = pattern_problem(5, chain(5));
  for (double& v : p.b) v = 1.0;
  EXPECT_TRUE(ChordalInfo::make(p.A, p.b, p.cones, "none").trees.empty());
}

TEST(ChordalAnalysis, MergeNamesAreExact) {
  const PatternProblem p = pattern_problem(6, chain(6));
  EXPECT_EQ(testing::panic_text([&] { (void)ChordalInfo::make(p.A, p.b, p.cones, "None"); }),
            "Unrecognized merge strategy");
}

// Hand-built two-clique trees for the clique-graph weights: w = |a|³ + |b|³ − |a ∪ b|³.
SuperNodeTree two_cliques(std::vector<std::uint64_t> sn0, std::vector<std::uint64_t> sep0,
                          std::vector<std::uint64_t> sn1, std::uint64_t n) {
  SuperNodeTree t;
  t.supernodes.resize(2);
  t.separators.resize(2);
  t.supernode_children.resize(2);
  for (auto v : sn0) t.supernodes[0].insert(v);
  for (auto v : sep0) t.separators[0].insert(v);
  for (auto v : sn1) t.supernodes[1].insert(v);
  t.supernode_parent = {1, kNoParent};
  t.supernode_children[1].insert(0);
  t.supernode_post = {0, 1};
  for (std::uint64_t v = 0; v < n; ++v) t.vertex_post.push_back(v);
  t.num_cliques = 2;
  return t;
}

TEST(CliqueGraph, NegativeWeightKeepsCliquesApart) {
  SuperNodeTree t = two_cliques({0, 1}, {2}, {2, 3}, 4);  // {0,1,2} and {2,3}: 27 + 8 − 64 < 0
  merge_clique_graph(t);
  EXPECT_EQ(t.num_cliques, 2u);
  EXPECT_EQ(t.supernode_post.back(), 1u);  // the clique holding the top vertex 3 is the root
  EXPECT_EQ(std::vector<std::uint64_t>(t.supernodes[0].begin(), t.supernodes[0].end()), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(std::vector<std::uint64_t>(t.separators[0].begin(), t.separators[0].end()), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(t.separators[1].empty());
}

TEST(CliqueGraph, PositiveWeightMerges) {
  SuperNodeTree t = two_cliques({0}, {1, 2, 3}, {1, 2, 3, 4}, 5);  // 64 + 64 − 125 = 3
  merge_clique_graph(t);
  EXPECT_EQ(t.num_cliques, 1u);
  EXPECT_EQ(t.supernode_post, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t.supernodes[1].size(), 5u);
}

}  // namespace
}  // namespace quorix::chordal

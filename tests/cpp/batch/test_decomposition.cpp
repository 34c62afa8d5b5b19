// The batch engine's decomposition maps: values placed through the position map of A and the b row
// map give a decomposed problem whose slack copies add back to the given slack for any x (A's
// entries move between rows of different cliques, so they need not stay first in their columns),
// and the maps of upstream gradients and of q, b gradients are the adjoints of the reversal and of
// the value maps.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "batch/compiled_solver.hpp"
#include "batch/detail/decomposition.hpp"
#include "chordal/reverse.hpp"

namespace quorix::batch {
namespace {

using cones::SupportedConeT;
using linalg::CscMatrix;

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

struct Case {
  std::string name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // (i, j), i < j, of a PSD cone of order 10
};

// A kept nonnegative cone (2 rows), the PSD cone of order 10 on the pattern, a kept zero cone (3
// rows). Every column of A touches several rows of the cone, spread over the pattern, and a row of
// each kept cone; b is flagged on the pattern rows and the kept rows.
struct Pattern {
  CscMatrix A;
  std::vector<bool> b_flags;
  std::vector<SupportedConeT> cones;
};

constexpr std::uint64_t kOrder = 10;

Pattern make_pattern(const Case& c, std::mt19937_64& rng) {
  const std::uint64_t lead = 2, tail = 3, n = 6;
  const std::uint64_t m = lead + kOrder * (kOrder + 1) / 2 + tail;
  std::vector<std::uint64_t> data_rows;
  for (std::uint64_t j = 0; j < kOrder; ++j) data_rows.push_back(lead + j * (j + 3) / 2);
  for (const auto& [i, j] : c.edges) data_rows.push_back(lead + i + j * (j + 1) / 2);
  std::vector<std::uint64_t> rows, cols;
  for (std::uint64_t col = 0; col < n; ++col) {
    for (std::uint64_t t = 0; t < data_rows.size(); ++t) {
      if (rng() % 3 == 0 || t % n == col) {  // every data row in some column
        rows.push_back(data_rows[t]);
        cols.push_back(col);
      }
    }
    rows.push_back(col % lead);
    cols.push_back(col);
    rows.push_back(m - tail + col % tail);
    cols.push_back(col);
  }
  Pattern p;
  p.A = CscMatrix::from_triplets(m, n, rows, cols, std::vector<double>(rows.size(), 0.0));
  p.b_flags.assign(m, false);
  for (std::uint64_t r : data_rows) p.b_flags[r] = true;
  for (std::uint64_t r = 0; r < lead; ++r) p.b_flags[r] = true;
  for (std::uint64_t r = m - tail; r < m; ++r) p.b_flags[r] = true;
  p.cones = {cones::NonnegativeConeT{lead}, cones::PSDTriangleConeT{kOrder}, cones::ZeroConeT{tail}};
  return p;
}

std::vector<Case> cases() {
  std::vector<Case> out{{"chain", {}}, {"arrow", {}}, {"cycle_chords", {}}};
  for (std::uint64_t i = 0; i + 1 < kOrder; ++i) out[0].edges.emplace_back(i, i + 1);
  for (std::uint64_t i = 0; i + 1 < kOrder; ++i) out[1].edges.emplace_back(i, kOrder - 1);
  out[2].edges = out[0].edges;
  out[2].edges.emplace_back(0, kOrder - 1);
  out[2].edges.emplace_back(1, 6);
  out[2].edges.emplace_back(3, 8);
  return out;
}

TEST(BatchDecomposition, MappedValuesKeepTheSlackAndGradientMapsAreAdjoint) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  bool moved = false;  // some entry of A left its place among the leading values
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Pattern p = make_pattern(c, rng);
    const std::uint64_t n = p.A.n, m = p.A.m;
    const CscMatrix P = CscMatrix::spalloc(n, n, 0);
    auto built = detail::decompose_pattern(P, p.A, p.cones, p.b_flags, "clique_graph", true);
    ASSERT_TRUE(built.has_value());
    const detail::Decomposition& d = built->decomposition;
    const CscMatrix& A_dec = built->problem.A;
    ASSERT_GT(built->problem.cones.size(), p.cones.size());

    // The caller's values: A (CSC order of the given pattern), b on the flagged rows, x.
    std::vector<double> A_vals(p.A.nzval.size()), b(m, 0.0), x(A_dec.n);
    for (double& v : A_vals) v = u(rng);
    for (std::uint64_t r = 0; r < m; ++r) b[r] = p.b_flags[r] ? u(rng) : 0.0;
    for (double& v : x) v = u(rng);
    for (std::size_t k = 0; k < A_vals.size(); ++k) moved |= d.map.A_positions[k] != k;
    CscMatrix A_int = A_dec;
    A_int.nzval = scatter_by_map(A_vals, d.map.A_positions, A_dec.nzval);
    const solver::MappedProblemValues mapped = solver::map_problem_values(d.problem_value_maps, {}, {}, {}, b);

    std::vector<double> s_int(A_dec.m), s(m);
    linalg::csc_mul_vec(A_int, s_int, x, 0.0);
    for (std::size_t i = 0; i < s_int.size(); ++i) s_int[i] = mapped.b[i] - s_int[i];
    CscMatrix A_given = p.A;
    A_given.nzval = A_vals;
    linalg::csc_mul_vec(A_given, s, std::span<const double>(x).first(n), 0.0);
    for (std::size_t i = 0; i < m; ++i) s[i] = b[i] - s[i];
    const chordal::ReversedIterate r =
        chordal::reverse_decomposition(d.chordal_info, x, s_int, s_int, {}, built->problem.cones, true, false);
    for (std::size_t i = 0; i < m; ++i) EXPECT_NEAR(r.s[i], s[i], 1e-12) << i;

    // <ds, s(s_int)> + <dz, z(z_int)> = <ds_int, s_int> + <dz_int, z_int>, and <dx, x(x_int)> = <dx_int, x_int>.
    std::vector<double> dx(n), ds(m), dz(m), z_int(A_dec.m);
    for (double& v : dx) v = u(rng);
    for (double& v : ds) v = u(rng);
    for (double& v : dz) v = u(rng);
    for (double& v : z_int) v = u(rng);
    const chordal::ReversedIterate rz =
        chordal::reverse_decomposition(d.chordal_info, x, s_int, z_int, {}, built->problem.cones, true, false);
    std::vector<double> dx_int, ds_int, dz_int;
    diff::upstream_to_internal(d.map, dx, ds, dz, dx_int, ds_int, dz_int);
    // Every given row's dual is read from exactly one copy, or filled by the completion.
    std::vector<int> copies(m, 0);
    for (std::size_t k = 0; k < d.map.origin.size(); ++k) copies[d.map.origin[k].row] += d.map.gives_dual[k];
    std::vector<double> dz_on_data(dz);
    std::size_t completed = 0;
    for (std::uint64_t row = 0; row < m; ++row) {
      EXPECT_EQ(copies[row] + d.map.completed[row], 1) << row;
      if (d.map.completed[row] != 0) {
        dz_on_data[row] = 0.0;
        ++completed;
      }
    }
    EXPECT_FALSE(diff::reaches_completed_rows(d.map, dz_on_data));
    EXPECT_EQ(diff::reaches_completed_rows(d.map, dz), completed > 0);
    EXPECT_NEAR(dot(dx, rz.x) + dot(ds, rz.s) + dot(dz, rz.z),
                dot(dx_int, x) + dot(ds_int, s_int) + dot(dz_int, z_int), 1e-11);

    // <db_int, b_int(b)> = <db(db_int), b> and <dq_int, q_int(q)> = <dq(dq_int), q>.
    std::vector<double> db_int(A_dec.m), dq_int(A_dec.n), q(n);
    for (double& v : db_int) v = u(rng);
    for (double& v : dq_int) v = u(rng);
    for (double& v : q) v = u(rng);
    const solver::MappedProblemValues mq = solver::map_problem_values(d.problem_value_maps, {}, q, {}, b);
    const double forward = dot(db_int, mq.b) + dot(dq_int, mq.q);
    diff::gradients_to_given(d.map, dq_int, db_int);
    ASSERT_EQ(db_int.size(), m);
    ASSERT_EQ(dq_int.size(), n);
    EXPECT_NEAR(forward, dot(db_int, b) + dot(dq_int, q), 1e-11);
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace quorix::batch

// The solver's problem data with a chordally decomposed PSD cone: the builder keeps PSD cones
// whole, the explicit decomposition replaces the data and keeps its record, and the setup summary
// reports the clique counts before and after merging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linalg/csc_matrix.hpp"
#include "solver/print.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {
namespace {

using linalg::CscMatrix;

// s = b − A·x in a PSD cone of order 8 whose pattern is a chain (x_j on the diagonal, one coupling
// variable per chain entry), followed by one nonnegative row.
struct ChainProblem {
  CscMatrix P, A;
  std::vector<double> q, b;
  std::vector<cones::SupportedConeT> cones;
};

ChainProblem chain_problem(std::uint64_t n) {
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  std::uint64_t col = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    rows.push_back(j * (j + 3) / 2);
    cols.push_back(col++);
    vals.push_back(-1.0);
  }
  for (std::uint64_t j = 1; j < n; ++j) {
    rows.push_back(j - 1 + j * (j + 1) / 2);
    cols.push_back(col++);
    vals.push_back(1.0);
  }
  const std::uint64_t m = n * (n + 1) / 2 + 1;
  rows.push_back(m - 1);
  cols.push_back(0);
  vals.push_back(1.0);
  ChainProblem p;
  p.A = CscMatrix::from_triplets(m, col, rows, cols, vals);
  p.P = CscMatrix::spalloc(col, col, 0);
  p.q.assign(col, 1.0);
  p.b.assign(m, 0.0);
  p.b[m - 1] = 10.0;
  p.cones = {cones::PSDTriangleConeT{n}, cones::NonnegativeConeT{1}};
  return p;
}

TEST(ChordalProblemData, BuilderKeepsPsdConesWhole) {
  const ChainProblem p = chain_problem(8);
  const ProblemData data = new_problem_data(p.P, p.q, p.A, p.b, p.cones, {}, SolverSettings{});
  EXPECT_FALSE(data.chordal.has_value());
  EXPECT_EQ(data.cone_specs.size(), 2u);
  EXPECT_FALSE(problem_summary(data, SolverSettings{}).chordal.has_value());
}

TEST(ChordalProblemData, DecompositionReplacesDataAndFeedsTheSummary) {
  const ChainProblem p = chain_problem(8);
  for (bool compact : {true, false}) {
    SolverSettings settings;
    settings.chordal_decomposition_compact = compact;
    settings.chordal_decomposition_merge_method = "none";
    ProblemData data = new_problem_data(p.P, p.q, p.A, p.b, p.cones, {}, settings);
    apply_chordal_decomposition(data, settings);
    ASSERT_TRUE(data.chordal.has_value());
    // A chain of order 8 without merging: 7 cliques of two consecutive vertices.
    EXPECT_EQ(data.chordal->trees.at(0).num_cliques, 7u);
    EXPECT_EQ(data.m, data.A.m);
    EXPECT_EQ(data.n, data.A.n);
    EXPECT_EQ(data.q.size(), data.n);
    EXPECT_GT(data.n, p.q.size());  // overlap (compact) or copy (standard) variables
    const auto summary = problem_summary(data, settings);
    ASSERT_TRUE(summary.chordal.has_value());
    EXPECT_EQ(summary.chordal->psd_initial, 1u);
    EXPECT_EQ(summary.chordal->psd_decomposed, 1u);
    EXPECT_EQ(summary.chordal->cliques_before_merge, 7u);
    EXPECT_EQ(summary.chordal->cliques_after_merge, 7u);
    EXPECT_EQ(summary.chordal->compact, compact);
  }
  // With parent_child every clique of a chain is small enough to merge, so nothing is split.
  SolverSettings settings;
  settings.chordal_decomposition_merge_method = "parent_child";
  ProblemData data = new_problem_data(p.P, p.q, p.A, p.b, p.cones, {}, settings);
  apply_chordal_decomposition(data, settings);
  EXPECT_FALSE(data.chordal.has_value());
}

}  // namespace
}  // namespace quorix::solver

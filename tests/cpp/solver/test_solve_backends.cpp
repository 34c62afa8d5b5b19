// The sparse LDLᵀ backends inside the interior-point loop on a problem large enough for the library
// to pick its supernodal engine: a QP whose P holds a dense 300×300 block, with box, random sparse
// inequality and one equality constraint. The small problems of test_solve_ipm never leave the
// simplicial engine; here "sldl" and "sldl-nt" (on a four-thread pool) must follow QDLDL through
// the same iterations to the same solution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "linalg/sldl/sldl.hpp"
#include "solver/default_solver.hpp"
#include "solver/kkt_solver.hpp"
#include "support/param_name.hpp"
#include "support/qp_fixtures.hpp"

namespace quorix::solver {
namespace {

using linalg::CscMatrix;

constexpr std::size_t kDense = 300;   // variables coupled by the dense block of P
constexpr std::size_t kN = 360;       // variables
constexpr std::size_t kRandomRows = 100;

struct Qp {
  CscMatrix P;  // upper triangle
  std::vector<double> q;
  CscMatrix A;
  std::vector<double> b;
  std::vector<cones::SupportedConeT> cones;
};

// minimise ½xᵀPx + qᵀx  s.t.  Σx = 1,  −1 ≤ x ≤ 1,  Rx ≤ r,  with P = GGᵀ + I on the first kDense
// variables (G: kDense × 4) and P = I on the rest; R is sparse with r ≥ 0.5, so x = 1/kN is
// strictly feasible.
Qp dense_block_qp() {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<std::vector<double>> G(kDense, std::vector<double>(4));
  for (auto& row : G)
    for (double& g : row) g = unit(rng);
  std::vector<std::vector<double>> P(kN, std::vector<double>(kN, 0.0));
  for (std::size_t i = 0; i < kN; ++i) P[i][i] = 1.0;
  for (std::size_t i = 0; i < kDense; ++i)
    for (std::size_t j = 0; j < kDense; ++j)
      for (std::size_t k = 0; k < 4; ++k) P[i][j] += G[i][k] * G[j][k];

  std::vector<double> q(kN);
  for (double& v : q) v = unit(rng);

  std::vector<std::vector<double>> A;
  std::vector<double> b;
  A.emplace_back(kN, 1.0);
  b.push_back(1.0);
  for (const double sign : {1.0, -1.0})
    for (std::size_t i = 0; i < kN; ++i) {
      A.emplace_back(kN, 0.0);
      A.back()[i] = sign;
      b.push_back(1.0);
    }
  std::uniform_int_distribution<std::size_t> column(0, kN - 1);
  for (std::size_t r = 0; r < kRandomRows; ++r) {
    A.emplace_back(kN, 0.0);
    for (int k = 0; k < 8; ++k) A.back()[column(rng)] = unit(rng);
    b.push_back(0.5 + std::fabs(unit(rng)));
  }
  return {testing::dense_to_csc_upper(P), q, testing::dense_to_csc(A), b,
          {cones::ZeroConeT{1}, cones::NonnegativeConeT{2 * kN + kRandomRows}}};
}

SolverSettings quiet_settings(const std::string& method) {
  SolverSettings s = default_solver_settings();
  s.verbose = false;
  s.direct_solve_method = method;
  return s;
}

DefaultSolver solved(const Qp& p, const std::string& method) {
  auto made = new_default_solver(p.P, p.q, p.A, p.b, p.cones, {}, quiet_settings(method));
  if (!made) throw std::runtime_error("the test QP did not build: " + to_string(made.error()));
  DefaultSolver s = std::move(made).value();
  solve_ipm(s);
  return s;
}

// The library's own analysis of the KKT pattern the backend factorises: the stored (permuted) upper
// triangle with its rows sorted.
linalg::sldl::SymbolicFactor analysed_kkt(const DefaultSolver& s, linalg::sldl::Engine engine) {
  const CscMatrix& K = s.kktsystem.kkt_solver->layout().K;
  std::vector<std::uint64_t> rowval(K.rowval.begin(), K.rowval.end());
  for (std::uint64_t j = 0; j < K.n; ++j)
    std::sort(rowval.begin() + static_cast<std::ptrdiff_t>(K.colptr[j]),
              rowval.begin() + static_cast<std::ptrdiff_t>(K.colptr[j + 1]));
  auto analysed = linalg::sldl::analyse(K.n, K.colptr, rowval, engine);
  if (!analysed) throw std::runtime_error("the KKT pattern did not analyse");
  return std::move(analysed).value();
}

class SupernodalSolve : public ::testing::TestWithParam<std::string> {};

TEST_P(SupernodalSolve, FollowsQdldlToTheSameSolution) {
  const Qp p = dense_block_qp();
  const DefaultSolver ref = solved(p, "qdldl");
  ASSERT_EQ(ref.solution.status, static_cast<std::uint32_t>(SolverStatus::Solved));

  tbb::task_arena arena(4);
  std::optional<DefaultSolver> s;
  arena.execute([&] { s.emplace(solved(p, GetParam())); });
  ASSERT_EQ(s->solution.status, static_cast<std::uint32_t>(SolverStatus::Solved));
  EXPECT_EQ(s->info.linsolver.name, "sldl");
  EXPECT_EQ(s->info.linsolver.threads, GetParam() == "sldl-nt" ? 4u : 1u);

  // The structure selects the supernodal engine, and the backend factorised with it: its factor
  // size is the supernodal one (stored zeros included), not the simplicial one.
  const auto chosen = analysed_kkt(*s, linalg::sldl::Engine::Auto);
  ASSERT_EQ(chosen.engine, linalg::sldl::Engine::Supernodal);
  EXPECT_EQ(s->info.linsolver.nnzL, chosen.nnz_l());
  EXPECT_NE(s->info.linsolver.nnzL, analysed_kkt(*s, linalg::sldl::Engine::Simplicial).nnz_l());

  EXPECT_EQ(s->solution.iterations, ref.solution.iterations);
  EXPECT_NEAR(s->solution.obj_val, ref.solution.obj_val, 1e-8 * (1.0 + std::fabs(ref.solution.obj_val)));
  for (std::size_t i = 0; i < ref.solution.x.size(); ++i)
    EXPECT_NEAR(s->solution.x[i], ref.solution.x[i], 1e-6 * (1.0 + std::fabs(ref.solution.x[i]))) << i;
  for (std::size_t i = 0; i < ref.solution.z.size(); ++i)
    EXPECT_NEAR(s->solution.z[i], ref.solution.z[i], 1e-6 * (1.0 + std::fabs(ref.solution.z[i]))) << i;
}

INSTANTIATE_TEST_SUITE_P(Methods, SupernodalSolve, ::testing::Values("sldl", "sldl-nt"),
                         quorix::testing::PrintedName{});

}  // namespace
}  // namespace quorix::solver

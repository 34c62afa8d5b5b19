// CompiledSolver from C++: batch answers equal DefaultSolver's bit for bit on every thread count,
// several callers may solve on one solver at once, and the batch text goes to the given sink.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch/compiled_solver.hpp"
#include "solver/default_solver.hpp"
#include "support/qp_fixtures.hpp"

namespace quorix::batch {
namespace {

using linalg::CscMatrix;

// CSR arrays of a CSC matrix (rows ascending, columns ascending within a row).
struct Csr {
  std::vector<std::uint64_t> offsets, indices;
  std::vector<double> values;
};
Csr to_csr(const CscMatrix& M) {
  Csr out;
  out.offsets.assign(M.m + 1, 0);
  for (std::uint64_t r : M.rowval) ++out.offsets[r + 1];
  for (std::uint64_t r = 0; r < M.m; ++r) out.offsets[r + 1] += out.offsets[r];
  std::vector<std::uint64_t> next(out.offsets.begin(), out.offsets.end() - 1);
  out.indices.resize(M.rowval.size());
  out.values.resize(M.rowval.size());
  for (std::uint64_t c = 0; c < M.n; ++c) {
    for (std::uint64_t k = M.colptr[c]; k < M.colptr[c + 1]; ++k) {
      const std::uint64_t at = next[M.rowval[k]]++;
      out.indices[at] = c;
      out.values[at] = M.nzval[k];
    }
  }
  return out;
}

solver::SolverSettings quiet() {
  solver::SolverSettings s;
  s.verbose = false;
  return s;
}

struct Family {
  testing::ConicQp qp;
  Csr P, A;
  std::vector<BatchProblem> problems;  // q scaled, b shifted per problem
};

Family family(const std::string& name, std::size_t count) {
  Family f{testing::to_conic(testing::load_maros_meszaros(name)), {}, {}, {}};
  f.P = to_csr(f.qp.P);
  f.A = to_csr(f.qp.A);
  for (std::size_t k = 0; k < count; ++k) {
    BatchProblem p{f.P.values, f.qp.q, f.A.values, f.qp.b};
    for (double& v : p.q) v *= 1.0 + 0.05 * static_cast<double>(k);
    for (double& v : p.b) v += 0.01 * static_cast<double>(k);
    f.problems.push_back(std::move(p));
  }
  return f;
}

std::unique_ptr<CompiledSolver> compile(const Family& f, std::uint64_t threads,
                                        std::shared_ptr<solver::TextSink> sink = nullptr,
                                        solver::SolverSettings settings = quiet()) {
  CompileArgs args{f.qp.A.n, f.qp.A.m, f.P.offsets, f.P.indices, f.A.offsets, f.A.indices, f.qp.cones, {},
                   std::move(settings), threads, false, std::nullopt};
  auto built = CompiledSolver::compile(std::move(args), std::move(sink));
  EXPECT_TRUE(built.has_value());
  return std::move(built).value();
}

void expect_identical(const solver::DefaultSolution& a, const solver::DefaultSolution& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.s, b.s);
  EXPECT_EQ(a.z, b.z);
}

class CompiledSolverFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(CompiledSolverFixture, EqualsDefaultSolverOnEveryThreadCount) {
  const Family f = family(GetParam(), 9);
  std::vector<solver::DefaultSolution> want;
  for (const BatchProblem& p : f.problems) {
    CscMatrix P = f.qp.P;
    CscMatrix A = f.qp.A;
    solver::SolverSettings s = quiet();
    s.presolve_enable = false;
    s.direct_solve_method = "sldl-1t";
    auto built = solver::new_default_solver(P, p.q, A, p.b, f.qp.cones, {}, s);
    ASSERT_TRUE(built.has_value());
    solver::solve_ipm(built.value());
    want.push_back(built.value().solution);
  }
  std::vector<std::vector<double>> qs, bs;
  std::vector<double> P_flat, A_flat;
  for (const BatchProblem& p : f.problems) {
    qs.push_back(p.q);
    bs.push_back(p.b);
    P_flat.insert(P_flat.end(), p.P_values.begin(), p.P_values.end());
    A_flat.insert(A_flat.end(), p.A_values.begin(), p.A_values.end());
  }
  // The same settings on both sides, presolve off: with it on, rows whose b is at the infinity
  // bound (1e20 in these problems) are removed by the DefaultSolver and relaxed by the batch, the
  // same answer but not the same bits.
  solver::SolverSettings same = quiet();
  same.presolve_enable = false;
  for (std::uint64_t threads : {1u, 2u, 8u}) {
    auto cs = compile(f, threads, nullptr, same);
    auto parallel = cs->solve_batch_parallel(f.problems);
    ASSERT_TRUE(cs->setup(P_flat, A_flat, f.problems.size()).has_value());
    auto prepared = cs->solve(qs, bs);
    ASSERT_TRUE(parallel.has_value() && prepared.has_value());
    for (std::size_t k = 0; k < want.size(); ++k) {
      expect_identical(parallel.value()[k], want[k]);
      expect_identical(prepared.value()[k], want[k]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MarosMeszaros, CompiledSolverFixture, ::testing::Values("HS21", "HS35", "HS76", "QAFIRO"));

TEST(CompiledSolver, CallersOnSeveralThreadsShareOneSolver) {
  const Family f = family("HS76", 12);
  auto cs = compile(f, 3);
  const auto want = cs->solve_batch_parallel(f.problems).value();
  std::vector<std::thread> callers;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        const auto got = cs->solve_batch_parallel(f.problems).value();
        for (std::size_t k = 0; k < got.size(); ++k) mismatches[t] += got[k].x != want[k].x;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(CompiledSolver, BatchTextGoesToTheGivenSink) {
  const Family f = family("HS21", 2);
  auto sink = std::make_shared<solver::StringSink>();
  solver::SolverSettings s = quiet();
  s.verbose = true;
  auto cs = compile(f, 2, sink, s);
  ASSERT_TRUE(cs->solve_batch_parallel(f.problems).has_value());
  const std::string text = sink->text();
  EXPECT_NE(text.find("batch:\n  ├ problems = 2\n  ├ threads  = 2\n"), std::string::npos);
  EXPECT_NE(text.find("✓ Batch complete: 2 solved, 0 almost, 0 failed\n"), std::string::npos);
  // Per-problem solves of a parallel batch never print: the batch banner is the only banner.
  EXPECT_EQ(text.find("Conic Solver"), text.rfind("Conic Solver"));
}

}  // namespace
}  // namespace quorix::batch

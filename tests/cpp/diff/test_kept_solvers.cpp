// The kept solvers of derivative-system patterns: a solver taken for a pattern seen before (whole or
// by its ordering) factorises and solves new values of that pattern exactly as a fresh solver does,
// for every backend; a solver is kept from a pattern's second pass on, and one in use is never handed
// out twice; a large one only while a backward call is open.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diff/kept_solvers.hpp"
#include "linalg/ldl_solver.hpp"

namespace qd = quorix::diff;
namespace ql = quorix::linalg;

namespace {

// [I, B; Bᵀ, −δI] (upper triangle, stored entries only) for a tridiagonal B of order N with values
// from `seed`.
ql::CscMatrix augmented(std::size_t N, double seed) {
  ql::CscMatrix K;
  K.m = K.n = 2 * N;
  K.colptr.assign(1, 0);
  auto put = [&](std::size_t i, double v) {
    K.rowval.push_back(i);
    K.nzval.push_back(v);
  };
  for (std::size_t j = 0; j < N; ++j) {
    put(j, 1.0);
    K.colptr.push_back(K.rowval.size());
  }
  for (std::size_t c = 0; c < N; ++c) {
    for (std::size_t i = c > 0 ? c - 1 : 0; i <= c + 1 && i < N; ++i) put(i, 1.0 + seed * double(3 * i + c) / 7.0);
    put(N + c, -1e-8);
    K.colptr.push_back(K.rowval.size());
  }
  return K;
}

std::vector<std::int8_t> signs(std::size_t N) {
  std::vector<std::int8_t> out(2 * N, 1);
  for (std::size_t i = N; i < 2 * N; ++i) out[i] = -1;
  return out;
}

// The solution of K·x = (1, 2, …) by a factorised solver.
std::vector<double> solution(ql::LdlSolver& ldl, std::size_t n) {
  EXPECT_TRUE(ldl.refactor());
  std::vector<double> b(n), x(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<double>(i + 1);
  ldl.solve(x, b);
  return x;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A pattern of order 2N seen twice keeps its solver: taken back for new values, it solves them as a
// fresh solver does; while it is taken, the pattern's ordering serves a second solver.
void check_reuse(const std::string& method, std::size_t N) {
  ql::LdlSettings settings;
  settings.direct_solve_method = method;
  const ql::CscMatrix first = augmented(N, 0.25), second = augmented(N, 0.75);
  auto fresh = ql::ldl_solver_constructor(method)(second, signs(N), settings, std::nullopt);
  const std::vector<double> want = solution(*fresh, 2 * N);

  // Seen once, a pattern keeps its ordering; asked for again, the solver made from that ordering is kept.
  auto ldl = qd::analysed_solver(first, method, signs(N), settings);
  solution(*ldl, 2 * N);
  qd::keep_solver(first, method, std::move(ldl));
  auto again = qd::analysed_solver(first, method, signs(N), settings);
  solution(*again, 2 * N);
  const ql::LdlSolver* kept = again.get();
  qd::keep_solver(first, method, std::move(again));
  // Kept whole: taken back with the second values loaded.
  auto reused = qd::analysed_solver(second, method, signs(N), settings);
  EXPECT_EQ(reused.get(), kept);
  EXPECT_TRUE(same_bits(solution(*reused, 2 * N), want));
  // While it is taken, the pattern's ordering serves a second solver.
  auto ordered = qd::analysed_solver(second, method, signs(N), settings);
  EXPECT_NE(ordered.get(), reused.get());
  EXPECT_EQ(ordered->permutation(), reused->permutation());
  EXPECT_TRUE(same_bits(solution(*ordered, 2 * N), want));
  qd::keep_solver(second, method, std::move(reused));
  qd::keep_solver(second, method, std::move(ordered));  // the pattern keeps one
}

class KeptSolvers : public ::testing::TestWithParam<std::string> {};

TEST_P(KeptSolvers, ReusedSolverSolvesNewValuesAsAFreshOne) {
  check_reuse(GetParam(), 9 + GetParam().size());  // a pattern of this test's own per backend
}

// A pattern too large to keep past its backward call (matrix and factor well above what is kept
// for good) is kept alike while one is open.
TEST_P(KeptSolvers, LargeSolverKeptWhileACallIsOpen) {
  const qd::LargeSolversKept open;
  check_reuse(GetParam(), 30000 + GetParam().size());
}

INSTANTIATE_TEST_SUITE_P(Backends, KeptSolvers, ::testing::Values("auto", "sldl", "qdldl"));

}  // namespace

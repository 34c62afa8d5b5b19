// Derivative systems solved through the factor of another of their pattern: a system whose B differs
// from the factorised one in a row and an entry (a doubtful row read on its other side) is solved, and refined, as a fresh factorisation of it solves it; the same
// values need no correction; a change beyond the limit, or another pattern, is left to a fresh
// factorisation; the columns readings share are solved once.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "diff/derivative_solve.hpp"
#include "diff/low_rank_solve.hpp"
#include "linalg/ldl_solver.hpp"
#include "support/augmented_system.hpp"

namespace qd = quorix::diff;
namespace ql = quorix::linalg;
using Dense = std::vector<std::vector<double>>;
using Vec = std::vector<double>;

namespace {

qd::DerivativeSystem augmented(const Dense& B, const Dense& pattern, const Vec& g) {
  return quorix::testing::augmented_system(B, g, &pattern);
}

std::unique_ptr<ql::LdlSolver> factorised(const ql::CscMatrix& K) {
  std::vector<std::int8_t> signs(K.n, 1);
  for (std::size_t i = K.n / 2; i < K.n; ++i) signs[i] = -1;
  ql::LdlSettings settings;
  settings.direct_solve_method = "auto";
  auto ldl = ql::ldl_solver_constructor("auto")(K, signs, settings, std::nullopt);
  EXPECT_TRUE(ldl->refactor());
  return ldl;
}

// A sparse B of order N with a unit-ish diagonal, seeded; its pattern.
struct Seeded {
  Dense B, pattern;
  Vec g;
};

Seeded seeded(std::size_t N, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  Seeded s{Dense(N, Vec(N, 0.0)), Dense(N, Vec(N, 0.0)), Vec(N)};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t c = 0; c < N; ++c) {
      if (i == c || unit(rng) < 0.15) {
        s.B[i][c] = (i == c ? 2.0 : 0.0) + normal(rng);
        s.pattern[i][c] = 1.0;
      }
    }
    s.g[i] = normal(rng);
  }
  return s;
}

double max_relative_difference(const Vec& a, const Vec& b) {
  double diff = 0.0, size = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = std::fmax(diff, std::fabs(a[i] - b[i]));
    size = std::fmax(size, std::fabs(b[i]));
  }
  return diff / size;
}

// A seeded B of order N and a base factorised from its system, held with `limit`.
struct HeldBase {
  HeldBase(std::size_t N, unsigned seed, std::size_t limit) : s(seeded(N, seed)) {
    qd::DerivativeSystem first = augmented(s.B, s.pattern, s.g);
    qd::scale_derivative_system(first);
    base.hold(first.K, "auto", factorised(first.K), limit);
  }
  Seeded s;
  qd::FactoredBase base;
};

}  // namespace

// Row 3 of B zeroed but its diagonal (the row's other reading), and one diagonal entry ×8:
// the system solved through the base's factor and refined agrees with a fresh factorisation's to
// rounding, in its solution and its accuracy's measures, and its forward step too.
TEST(LowRankSolve, ChangedRowAndColumnSolveAsAFreshFactorisation) {
  constexpr std::size_t N = 40;
  HeldBase h(N, 7, 8);
  const Seeded& s = h.s;
  qd::FactoredBase& base = h.base;
  Dense B2 = s.B;
  for (std::size_t c = 0; c < N; ++c) B2[3][c] = c == 3 ? 0.5 : 0.0;
  B2[5][5] *= 8.0;
  qd::DerivativeSystem second = augmented(B2, s.pattern, s.g);
  const qd::DerivativeScaling scaling = qd::scale_derivative_system(second);
  std::optional<qd::LowRankSolve> low = qd::LowRankSolve::of(base, second.K);
  ASSERT_TRUE(low.has_value());
  EXPECT_GE(low->rank(), 2u);
  EXPECT_LE(low->rank(), 4u);
  auto fresh = factorised(second.K);
  const qd::DerivativeSolution a = qd::solve_scaled_derivative_system(second, scaling, *low);
  const qd::DerivativeSolution b = qd::solve_scaled_derivative_system(second, scaling, *fresh);
  ASSERT_TRUE(a.accurate);
  ASSERT_TRUE(b.accurate);
  EXPECT_LE(max_relative_difference(a.w, b.w), 1e-12);
  EXPECT_LE(a.residual, 1e-14);
  // The growth's reference, the regularised solve, is met only to its own conditioning by either.
  EXPECT_NEAR(a.growth, b.growth, 1e-6 * b.growth);
  Vec f(N), terms(N, 1.0);
  for (std::size_t i = 0; i < N; ++i) f[i] = std::sin(1.0 + static_cast<double>(i));
  const auto step_a = qd::solve_forward_step(second, scaling, *low, f, terms);
  const auto step_b = qd::solve_forward_step(second, scaling, *fresh, f, terms);
  ASSERT_TRUE(step_a && step_b);
  EXPECT_LE(max_relative_difference(step_a->t, step_b->t), 1e-12);
}

// The base's own values need no correction (its factor's solve as it is); another pattern, or more
// changed rows and columns than the limit, none at all.
TEST(LowRankSolve, SameValuesOnlyTheBaseOtherPatternsAndWideChangesNothing) {
  constexpr std::size_t N = 30;
  HeldBase h(N, 11, 3);
  const Seeded& s = h.s;
  qd::FactoredBase& base = h.base;
  std::optional<qd::LowRankSolve> same = qd::LowRankSolve::of(base, base.matrix());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->rank(), 0u);
  Vec b(2 * N), x(2 * N), y(2 * N);
  for (std::size_t i = 0; i < 2 * N; ++i) b[i] = std::cos(static_cast<double>(i));
  same->solve(x, b);
  base.solver().solve(y, b);
  EXPECT_EQ(x, y);

  Dense wide = s.B;
  for (std::size_t r : {1u, 4u, 9u, 16u, 25u}) {
    for (std::size_t c = 0; c < N; ++c) wide[r][c] = c == r ? 1.0 : 0.0;
  }
  qd::DerivativeSystem many = augmented(wide, s.pattern, s.g);
  qd::scale_derivative_system(many);
  EXPECT_FALSE(qd::LowRankSolve::of(base, many.K).has_value());

  Dense other_pattern = s.pattern;
  other_pattern[0][N - 1] = other_pattern[0][N - 1] == 0.0 ? 1.0 : 0.0;
  qd::DerivativeSystem other = augmented(s.B, other_pattern, s.g);
  qd::scale_derivative_system(other);
  EXPECT_FALSE(qd::LowRankSolve::of(base, other.K).has_value());
}

// Two readings changing the same row build their corrections from the same solved columns, once.
TEST(LowRankSolve, ColumnsSharedByReadingsAreSolvedOnce) {
  constexpr std::size_t N = 20;
  HeldBase h(N, 5, 6);
  qd::FactoredBase& base = h.base;
  const qd::FactoredBase::SparseColumn u{{2, 7}, {1.0, -0.5}}, v{{4}, {1.0}};
  const std::vector<qd::FactoredBase::SparseColumn> both{u, v}, again{v, u};
  const auto a = base.solved_columns(both);
  const auto b = base.solved_columns(again);
  EXPECT_EQ(a[0], b[1]);
  EXPECT_EQ(a[1], b[0]);
  Vec rhs(2 * N, 0.0), x(2 * N, 0.0);
  rhs[2] = 1.0;
  rhs[7] = -0.5;
  base.solver().solve(x, rhs);
  EXPECT_LE(max_relative_difference(*a[0], x), 1e-13);
}

// The derivative system's scaled, refined and checked solve on hand-made systems [I, B; Bᵀ, −1e-8·I]
// with right-hand side [0; g]: rows and columns of B in units a million apart, a B whose smallest
// singular value lies far below the regularisation's square root, and singular B with a right-hand
// side inside and outside its range.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "diff/derivative_solve.hpp"
#include "linalg/ldl_solver.hpp"
#include "support/augmented_system.hpp"

namespace qd = quorix::diff;
namespace ql = quorix::linalg;
using Dense = std::vector<std::vector<double>>;
using Vec = std::vector<double>;

namespace {

// K (upper triangle) and rhs for B (N × N, dense rows) and g.
qd::DerivativeSystem augmented(const Dense& B, const Vec& g) { return quorix::testing::augmented_system(B, g); }

// The factorisation of a scaled system's K̃.
std::unique_ptr<ql::LdlSolver> factorised(const qd::DerivativeSystem& sys) {
  std::vector<std::int8_t> signs(sys.K.n, 1);
  for (std::size_t i = sys.K.n / 2; i < sys.K.n; ++i) signs[i] = -1;
  ql::LdlSettings settings;
  settings.direct_solve_method = "qdldl";
  auto ldl = ql::ldl_solver_constructor("qdldl")(sys.K, signs, settings, std::nullopt);
  EXPECT_TRUE(ldl->refactor());
  return ldl;
}

qd::DerivativeSolution solve(const Dense& B, const Vec& g) {
  qd::DerivativeSystem sys = augmented(B, g);
  const qd::DerivativeScaling scaling = qd::scale_derivative_system(sys);
  return qd::solve_scaled_derivative_system(sys, scaling, *factorised(sys));
}

// Bᵀr − g (or, `transpose` false, B·r − g), largest entry over the largest of g.
double relative_residual(const Dense& B, const Vec& r, const Vec& g, bool transpose = true) {
  double res = 0.0, size = 0.0;
  for (std::size_t c = 0; c < B.size(); ++c) {
    double t = -g[c];
    for (std::size_t i = 0; i < B.size(); ++i) t += (transpose ? B[i][c] : B[c][i]) * r[i];
    res = std::fmax(res, std::fabs(t));
    size = std::fmax(size, std::fabs(g[c]));
  }
  return res / size;
}

// Q·diag(σ)·Rᵀ for two fixed rotations of order 3.
Dense rotated(const Vec& sigma) {
  const double c = std::cos(0.7), s = std::sin(0.7), c2 = std::cos(1.9), s2 = std::sin(1.9);
  const Dense Q{{c, -s, 0.0}, {s * c2, c * c2, -s2}, {s * s2, c * s2, c2}};
  const Dense R{{c2, 0.0, -s2}, {s2 * s, c, c2 * s}, {s2 * c, -s, c2 * c}};
  Dense B(3, Vec(3, 0.0));
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 3; ++k) B[i][j] += Q[i][k] * sigma[k] * R[j][k];
  return B;
}

}  // namespace

TEST(DerivativeSolve, RowsAndColumnsAMillionApartAreBroughtToUnitSize) {
  Dense B = rotated({1.0, 0.7, 0.4});
  const Vec rows{1e6, 1.0, 1e-6}, cols{1e-6, 1e3, 1.0};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) B[i][j] *= rows[i] * cols[j];
  qd::DerivativeSystem sys = augmented(B, {1.0, -2.0, 0.5});
  qd::scale_derivative_system(sys);
  Vec row_max(3, 0.0), col_max(3, 0.0);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::uint64_t k = sys.K.colptr[3 + c]; k < sys.K.colptr[4 + c]; ++k) {
      if (sys.K.rowval[k] >= 3) continue;
      row_max[sys.K.rowval[k]] = std::fmax(row_max[sys.K.rowval[k]], std::fabs(sys.K.nzval[k]));
      col_max[c] = std::fmax(col_max[c], std::fabs(sys.K.nzval[k]));
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GT(row_max[i], 0.25) << i;
    EXPECT_LT(row_max[i], 4.0) << i;
    EXPECT_GT(col_max[i], 0.25) << i;
    EXPECT_LT(col_max[i], 4.0) << i;
  }
  const Vec g{1.0, -2.0, 0.5};
  const qd::DerivativeSolution out = solve(B, g);
  EXPECT_TRUE(out.accurate);
  EXPECT_LT(relative_residual(B, Vec(out.w.begin(), out.w.begin() + 3), g), 1e-12);
}

TEST(DerivativeSolve, DirectionsFarBelowTheRegularisationAreRefinedAway) {
  // σ = 1e-5: the regularised solution alone misses that direction by a factor 1e-10/(1e-10 + 1e-8).
  const Dense B = rotated({1.0, 0.5, 1e-5});
  const Vec g{0.3, 1.0, -0.7};
  const qd::DerivativeSolution out = solve(B, g);
  EXPECT_TRUE(out.accurate);
  EXPECT_LT(out.residual, 1e-12);
  EXPECT_LT(relative_residual(B, Vec(out.w.begin(), out.w.begin() + 3), g), 1e-10);
}

TEST(DerivativeSolve, ASingularSystemIsAccurateOnlyWhereItsRightHandSideIsReached) {
  const Dense B{{1.0, 0.0, 2.0}, {0.0, 0.0, 1.0}, {3.0, 0.0, -1.0}};  // column 1 empty: Bᵀr has no entry 1
  const qd::DerivativeSolution reached = solve(B, {1.0, 0.0, 2.0});
  EXPECT_TRUE(reached.accurate);
  EXPECT_LT(relative_residual(B, Vec(reached.w.begin(), reached.w.begin() + 3), {1.0, 0.0, 2.0}), 1e-12);
  const qd::DerivativeSolution missed = solve(B, {1.0, 0.5, 2.0});
  EXPECT_FALSE(missed.accurate);
  EXPECT_GT(missed.residual, 0.1);
}

namespace {

// solve_forward_step on B with the factorisation solve() would use: B·t = f, f's terms of sizes
// `terms` (|f| where none are given).
std::optional<qd::ForwardStepSolution> forward_step(const Dense& B, const Vec& f, Vec terms = {}) {
  qd::DerivativeSystem sys = augmented(B, Vec(B.size(), 0.0));
  const qd::DerivativeScaling scaling = qd::scale_derivative_system(sys);
  if (terms.empty()) {
    for (double e : f) terms.push_back(std::fabs(e));
  }
  return qd::solve_forward_step(sys, scaling, *factorised(sys), f, terms);
}

double step_residual(const Dense& B, const Vec& t, const Vec& f) { return relative_residual(B, t, f, false); }

}  // namespace

TEST(DerivativeSolve, ForwardStepSolvesTheSystemItselfNotItsTranspose) {
  // Not symmetric, rows and columns a million apart, one singular value below the regularisation's
  // square root: the step is B⁻¹f, not B⁻ᵀf, to rounding.
  Dense B = rotated({1.0, 0.6, 1e-5});
  B[0][2] += 0.9;
  const Vec rows{1e6, 1.0, 1e-3}, cols{1e-3, 1e3, 1.0};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) B[i][j] *= rows[i] * cols[j];
  const Vec f{2e6, -1.0, 3e-3};
  const auto step = forward_step(B, f);
  ASSERT_TRUE(step.has_value());
  EXPECT_LT(step_residual(B, step->t, f), 1e-10);
  EXPECT_LT(step->unmet, 1e-10);
  const auto none = forward_step(B, Vec(3, 0.0));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->t, Vec(3, 0.0));
}

TEST(DerivativeSolve, ForwardStepOfASingularSystemIsALeastSquaresStepAndOfNaNNone) {
  const Dense B{{1.0, 0.0, 2.0}, {0.0, 0.0, 0.0}, {3.0, 0.0, -1.0}};  // row 1 empty: (B·t)₁ = 0
  const auto step = forward_step(B, {1.0, 0.5, 2.0});
  ASSERT_TRUE(step.has_value());
  EXPECT_LT(step_residual(B, step->t, {1.0, 0.0, 2.0}), 1e-10);  // f's part in B's range, met
  EXPECT_LT(std::fabs(step->t[1]), 1e-6);                         // nothing along B's kernel
  EXPECT_GT(step->unmet, 0.1);                                    // the part outside it, left unmet
  EXPECT_GT(step->unmet_terms, 0.1);
  EXPECT_FALSE(forward_step(B, {1.0, std::nan(""), 0.0}).has_value());
  // All of a residual of rounding's size outside B's range: all of it unmet, next to none of its terms.
  const auto rounding = forward_step(B, {0.0, 1e-17, 0.0}, {1.0, 1.0, 1.0});
  ASSERT_TRUE(rounding.has_value());
  EXPECT_GT(rounding->unmet, 0.5);
  EXPECT_LT(rounding->unmet_terms, 1e-16);
}

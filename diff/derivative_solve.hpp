// diff/derivative_solve.hpp — solving the backward pass's augmented system K·w = rhs to its own
// accuracy whatever the units of the problem's rows: B is brought to rows and columns of unit size
// before the regularised matrix is factorised, the solution is refined against the unregularised
// system, and the final residual says whether the solution is one.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "diff/derivative_matrix.hpp"
#include "linalg/ldl_solver.hpp"

namespace quorix::diff {

// A solve with the factorised, scaled and regularised K̃: x = K̃⁻¹·b. The refinement below asks no
// more of a factorisation than this.
class FactorSolve {
 public:
  virtual ~FactorSolve() = default;
  virtual void solve(std::span<double> x, std::span<const double> b) = 0;
};

// An LDL solver holding the factorisation of K̃, as a FactorSolve.
class LdlFactorSolve final : public FactorSolve {
 public:
  explicit LdlFactorSolve(linalg::LdlSolver& ldl) : ldl_(ldl) {}
  void solve(std::span<double> x, std::span<const double> b) override { ldl_.solve(x, b); }

 private:
  linalg::LdlSolver& ldl_;
};

// Diagonal scalings of B = K[0, N) × [N, 2N): B̃ = Diag(row)·B·Diag(col), powers of two.
struct DerivativeScaling {
  std::vector<double> row;  // N, on r (the first half of w)
  std::vector<double> col;  // N, on t (the second half of w) and on the right-hand side's second half
};

// Scales sys in place to K̃ = [I, B̃; B̃ᵀ, −1e-8·I] and rhs̃ = [0; col·g] (the pattern is unchanged,
// so a cache's analysis stays valid). The system stands for Bᵀr = g (its right-hand side's first
// half must be zero): B̃ᵀr̃ = col·g is the same equation in the unknown r̃ = r/row, whose rows are
// those of Bᵀr = g each multiplied by col, so that its residual is measured in units of one size.
DerivativeScaling scale_derivative_system(DerivativeSystem& sys);

struct DerivativeSolution {
  std::vector<double> w;  // 2N: r = row·r̃ of Bᵀr = g first (what the gradients read), then col·t̃
  double residual = 0.0;  // ‖g̃ − B̃ᵀr̃‖∞ / ‖g̃‖∞ at the end (the second half of rhs̃ − K̃₀·w̃)
  double growth = 1.0;    // ‖w‖∞ over that of the regularised solve it was refined from
  double componentwise = 0.0;  // the largest |g̃_i − (B̃ᵀr̃)_i| over the size of that equation's terms
  bool accurate = false;  // residual at most kDerivativeResidualTolerance, growth at most kSingularGrowth
};

// The largest relative residual of a solution taken as one. A system whose right-hand side lies
// outside its range stays orders of magnitude above it (1e-3 to 1); a solvable one, refined in
// its unit-scaled form, ends near rounding.
inline constexpr double kDerivativeResidualTolerance = 1e-6;

// A refined solution this many times larger than the regularised one lies along directions of B̃
// whose singular values σ are near √(1e-8 / growth) (the regularised solve shrinks such a direction
// by σ²/(σ² + 1e-8)), about 3e-9 here: singular to the accuracy of the answer the system is built
// at, so that its component there is set by the answer's errors, not by the problem. Measured on
// seeded families: the solutions the regularisation only biased grew by up to 1e8 (rows and cost in
// units 1e±6; one of 4,000 by 5e9); those of a system singular at the answer by 9e9 to 5e16
// (undecomposed SDPs whose slack has entries no row of A reaches, a row read on the wrong side),
// with gradients 1 % to 1e4 times off.
inline constexpr double kSingularGrowth = 1e9;

// Solves the scaled system with `ldl`, which holds the factorisation of the scaled, regularised K̃,
// refines toward the unregularised K̃₀ (Krylov-accelerated, so that directions of B̃ with singular
// values near or below the regularisation's square root converge too) and unscales the solution.
DerivativeSolution solve_scaled_derivative_system(const DerivativeSystem& scaled, const DerivativeScaling& scaling,
                                                  FactorSolve& ldl);
inline DerivativeSolution solve_scaled_derivative_system(const DerivativeSystem& scaled,
                                                         const DerivativeScaling& scaling, linalg::LdlSolver& ldl) {
  LdlFactorSolve factor(ldl);
  return solve_scaled_derivative_system(scaled, scaling, factor);
}

// A forward step held to this residual (relative to its right-hand side) is one; above it nothing is
// returned.
inline constexpr double kForwardStepResidual = 1e-8;

// The step t of B·t = f with the same factorisation (`scaled` and `ldl` as above): B is the Jacobian of
// the optimality conditions at the point the system is built at, so for their residual f the point
// less t is a Newton step. Solved as K̃·[u; t̃] = [row·f; 0], refined against K̃₀ like the backward
// solution, t = col·t̃: where B̃ is nonsingular u → 0 and B̃·t̃ = row·f; where it is singular u takes
// the part of row·f outside its range and t̃ is a least-squares step. `unmet` is that part, ‖u‖ over
// ‖row·f‖ (∞-norms): near 0 where the step solves B·t = f, up to 1 where f lies outside B's range;
// `unmet_terms` the same part against `terms`, the magnitudes of the terms f sums (‖u‖ over
// ‖row·terms‖): at rounding where f lies outside B's range only by the rounding of data whose
// equations are consistent.
struct ForwardStepSolution {
  std::vector<double> t;
  double unmet = 0.0;
  double unmet_terms = 0.0;
};

// Nothing where the refined residual stays above kForwardStepResidual, or where f or t is not finite.
std::optional<ForwardStepSolution> solve_forward_step(const DerivativeSystem& scaled, const DerivativeScaling& scaling,
                                                      FactorSolve& ldl, std::span<const double> f,
                                                      std::span<const double> terms);
inline std::optional<ForwardStepSolution> solve_forward_step(const DerivativeSystem& scaled,
                                                             const DerivativeScaling& scaling, linalg::LdlSolver& ldl,
                                                             std::span<const double> f, std::span<const double> terms) {
  LdlFactorSolve factor(ldl);
  return solve_forward_step(scaled, scaling, factor, f, terms);
}

}  // namespace quorix::diff

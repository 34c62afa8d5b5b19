// diff/second_look.hpp — second looks at the backward pass's system in other units, and the rule that
// settles between the looks. The equilibration may leave a system nearly singular in the solve's units
// alone: a row ×1e12 beyond its bounds shrinks every column it reaches by 1e4, leaving P̂ at 1e-8 of Â
// there, and no balancing of the system by its largest entries restores the part of P̂ it lost. The
// same equations in the caller's columns, or wholly in the caller's units, need not be.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/expected.hpp"
#include "diff/backward.hpp"
#include "diff/backward_point.hpp"
#include "solver/default_solver.hpp"
#include "solver/errors.hpp"

namespace quorix::diff {

// The factor G per column that takes x̂ to the caller's units (G = 1/D), 1 on the columns of direct-x
// cones (a cone's own coordinates); nothing where the equilibration left the columns within
// kColumnSpread of each other (a look there is the first one again).
std::optional<std::vector<double>> caller_column_factors(const solver::ProblemData& d);

// A solver holding only what the backward pass reads (data, cones, settings) of `s`, with its columns
// taken to x̂/G: P̂ → G·P̂·G, q̂ → G·q̂, Â → Â·G, D → D·G. Its gradients, unscaled by its own
// equilibration data, are the caller's as they are.
solver::DefaultSolver with_columns_scaled(const solver::DefaultSolver& s, std::span<const double> G);

// Likewise wholly in the caller's units (the equilibration undone, its data the identity) and read as a
// problem solved without it (settings.equilibrate_enable off), whose rows take units of their own.
solver::DefaultSolver in_caller_units(const solver::DefaultSolver& s);

// The growth (refined over regularised solution, see DerivativeSolution) up to which a look's system is
// determined by the answer: it stands alone, and a pass that grew more is looked at again. Systems the
// answer determines grow by a few tens at most; one-row ×1e12 cones of every kind solved in the solve's
// units grew 1e3 to 6.5e5 times with gradients 1e-3 to 1e-2 off, 1 in the caller's units, right.
inline constexpr double kDeterminedLookGrowth = 1e2;

// The growth up to which the first look stands where no other is determined (as every pass did before
// the second looks: right gradients grew up to 1e8 there); beyond it only two looks that agree stand.
inline constexpr double kSecondLookGrowth = 1e6;

// The largest relative difference (per kind, ∞-norm) at which two looks' gradients are one answer.
inline constexpr double kLooksAgreement = 1e-4;

// What one look gave: whether it gave gradients, and the growth of its system's solution.
struct Look {
  bool answered = false;
  double growth = 1.0;
};

// Which of the looks (the first look first; `apart(i, j)` the relative difference of two that answered)
// stands, or nothing. The first whose system stays within kDeterminedLookGrowth stands; otherwise the
// first look if it stays within kSecondLookGrowth; otherwise the first that answered where another that
// answered agrees with it within kLooksAgreement; otherwise none: a system solved only along directions
// the answer's own accuracy moves gave gradients that no other units' solve of the same equations
// confirms.
template <class Apart>
std::optional<std::size_t> settle_looks(std::span<const Look> looks, Apart&& apart) {
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].answered && looks[i].growth <= kDeterminedLookGrowth) return i;
  }
  if (!looks.empty() && looks[0].answered && looks[0].growth <= kSecondLookGrowth) return 0;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    for (std::size_t j = i + 1; j < looks.size(); ++j) {
      if (looks[i].answered && looks[j].answered && apart(i, j) <= kLooksAgreement) return i;
    }
  }
  return std::nullopt;
}

// A pass whose system was solved only along directions the answer's own accuracy moves (its solution
// grew beyond kDeterminedLookGrowth; `first_growth` that of the pass `first`), or that was refused for
// accuracy, is taken again in other units: x's columns in the caller's units, where the equilibration
// scaled them apart, then the whole system in the caller's units, read as a problem solved without
// the equilibration; settle_looks says which gradients stand. Rows ×1e12 beyond the equilibration's
// bounds shrank the columns they reach by 1e4 and left P̂ at 1e-8 of Â there: systems grown 2.5e8 to
// 8.3e8 times gave gradients 1e-2 to 0.77 off, the same equations in the caller's columns solved with
// growth near 1.
Expected<ProblemGradients, solver::SolverError> looked_again(const solver::DefaultSolver& s, const InternalPoint& p_in,
                                                             Expected<ProblemGradients, solver::SolverError> first,
                                                             double first_growth);

}  // namespace quorix::diff

// diff/exact_units.hpp — the units the exact derivative system is built and read in: the cost's
// factor, and per row the factor that reads its side of the complementary pair (exact_units).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "diff/backward_point.hpp"
#include "solver/default_solver.hpp"

namespace quorix::diff {

// The units of the exact system. The exact blocks read the point at v = ẑ − ŝ, which compares a
// slack with a multiplier: in balanced units the two sides of a complementary pair are told apart
// by far more than the solve's tolerance, in arbitrary ones they are not (a row of size 1e-6 has
// its slack 1e6 times smaller than its multiplier, and an inactive row computed with z = 4e-6 and
// s = 7e-7 read as active; a cost of size 1e12 makes every multiplier 1e12 times larger). So:
// - the cost (P̂, q̂, and with it every multiplier) is brought to a largest entry near 1 (κ);
// - a nonnegative row's block is 0 or 1 by the sign of v. No one unit reads every row right: the
//   solve's units leave a row the equilibration could not bring to size (its bounds) far off
//   balance; its largest entry misleads where that entry sits in a column the equilibration
//   scaled down (an inactive row with slack 0.05 and multiplier 3e-21 in the solve's units, whose
//   largest entry 8.6e9 beside terms of 2.4e4 reads it active); the units in which slack and
//   multiplier are shares of their own equations (invariant_reading), which no scaling changes,
//   cannot tell a slack of 1e-7 of its row's terms from a multiplier left at 1e-6 of the
//   objective. The row is read at the median of the three factors (1, its largest entry's, the
//   shares'), which reads it as two of them do;
// - with the equilibration on, a zero or nonnegative row stays in the solve's units in the system
//   (the upstream gradients keep the sizes the equilibration gave them). With it off, the solve's
//   units are the caller's, which may leave a row far from the size of the cone's unit entries
//   beside it: the row is moved to the median of three factors too, 1 (the caller's), its largest
//   entry's, and the one that brings the nonzero side of its pair (the slack of an inactive row,
//   the multiplier of an active one or of an equality, in the caller's units of the cost: κ, set
//   by the largest entry of q̂, carries that of Â with it) to size 1. A row of uniformly small
//   entries moves (two say so); a row of unit entries and one of 1e6, whose pair is of unit size,
//   stays (moved to its largest entry, its other entries shrink to 1e-6 beside the unit ones of
//   its block, and the system loses the six orders of magnitude its columns could not restore);
// - any other cone's block depends on the balance of s and z, and the absolute margins of the
//   blocks (1e-6 inside a cone, 1e-8 on a face) on their size: its rows are brought to units in
//   which the side it is read on (as a nonnegative row is, by the median of three factors) has
//   size at least 1, and the system is built in them (cone_factor).
// The system is the same in any such units at an exact solution: s·F, z·κ/F, rows of Â·F, P̂·κ.
// Factors within 16 of 1 are 1, and so is a factor the data's range cannot carry (an entry of
// 1e-300).
struct ExactUnits {
  std::vector<double> row;   // F per row in the system; empty when every one is 1
  std::vector<double> sign;  // per zero or nonnegative row, its reading's factor over F; empty when all 1
  double cost = 1.0;         // κ
  // Nonnegative rows whose side the point does not decide (see exact_units), in increasing order.
  std::vector<std::size_t> ambiguous;
  // Cones (other than zero and nonnegative) whose side the point does not decide: (offset, length).
  std::vector<std::pair<std::size_t, std::size_t>> ambiguous_cones;
  // Whether some wholly active cone's rows are at their largest entries' factors (see exact_units).
  bool active_moved = false;
  // Cones (other than zero and nonnegative) read wholly inside the dual cone, whose block is the
  // identity in any units, with factors of their own per row (see rowwise_factors).
  struct IdentityCone {
    std::size_t cone = 0;  // its index in the cone list (and among the blocks)
    std::size_t offset = 0, length = 0;
  };
  std::vector<IdentityCone> identity_cones;
  // Nonnegative rows whose side the units read against the shares' weaker dissent, in increasing order.
  std::vector<std::size_t> weakly_ambiguous;
  bool none() const { return row.empty() && cost == 1.0; }
};

// Per column j, the magnitudes of its stationarity terms but Â's: |q̂_j| + Σ_k |P̂_jk x̂_k| (with the
// direct-x multipliers on their columns).
std::vector<double> stationarity_terms_but_A(const solver::ProblemData& d, const InternalPoint& p);

ExactUnits exact_units(const solver::ProblemData& d, const InternalPoint& p, bool sign_only,
                       bool active_at_entries = false);

}  // namespace quorix::diff

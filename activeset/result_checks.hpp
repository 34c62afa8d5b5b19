// activeset/result_checks.hpp — the tests a result passes before the solver reports it: the KKT
// conditions of a point it would call Solved, and the Farkas certificate of a problem it would call
// PrimalInfeasible. Both read the problem's own (unscaled) data and measure every residual against
// the magnitudes of the terms it is made of, so that they hold whatever the scaling of the data.
#pragma once

#include <cstddef>

namespace quorix::activeset {

// One problem in conic form: Ax + s = b, s in {0}^num_zero × R+^(m − num_zero). P n × n and A m × n
// row-major; a nonnegative row with b = +inf has no bound.
struct ProblemView {
  std::size_t n, m, num_zero;
  const double* P;
  const double* q;
  const double* A;
  const double* b;
};

// x (n), z (m), s = b − Ax (m): primal feasibility (zero rows |s| and nonnegative rows −s at most
// tol·max(|b_k|, Σ|A_kj·x_j|), each row in its own units at the answer's size of x, so that dividing
// a row by a constant never changes the verdict; never below the rounding 1e-13·‖A_k‖∞·‖x‖∞),
// complementarity (|s_k| within the same bound where z_k > 0), 0 multipliers on unbounded rows, and
// stationarity (|Px + q + Aᵀz|_j at most tol·(|q_j| + |(Px)_j| + |(Aᵀz)_j|): the size of what it
// balances, which neither a point run far out along a ray of an unbounded problem nor multipliers
// grown large where they cancel inflate; never below the rounding of the column's terms,
// kColumnRounding·(|q_j| + |(Px)_j| + Σ_k |A_kj·z_k|)), also with the negative multipliers of
// nonnegative rows left out (dual feasibility, each column in its own units). False on any NaN.
bool kkt_holds(const ProblemView& p, const double* x, const double* z, const double* s, double tol);

// y (m): a certificate that no x satisfies the constraints: y ≥ 0 on nonnegative rows (negative
// entries there are dropped, and so are entries whose rows carry less than 1e-12 of the largest
// row's share |y_k|·‖A_k‖∞; y is changed so), bᵀy < 0 beyond rounding, and Aᵀy = 0 to within
// kFarkasTol of the magnitudes of its terms. False on any NaN or infinite entry.
bool farkas_holds(const ProblemView& p, double* y);

inline constexpr double kFarkasTol = 1e-9;

// Largest finite |v_k| (0 when there is none): a +inf bound is no bound and sets no scale.
double finite_max_abs(const double* v, std::size_t count);

}  // namespace quorix::activeset

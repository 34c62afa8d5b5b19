// activeset/saddle_solve.hpp — a dense solve with P itself, for the problems whose P has no Cholesky
// factor: the saddle-point system of a set of rows,
//   [ P    Gᵀ ] [v]   [f]
//   [ G   −Dg ] [y] = [g],      G = the chosen rows of A, Dg ≥ 0 diagonal (or 0),
// which has a unique solution exactly when the optimum it describes is unique (G of full row rank
// and P positive definite on G's null space, when Dg = 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix::activeset {

// The system factored once, for a solve and for how far the rounding of its entries reaches a
// functional of the solution (rounding_reach). Shapes as for solve_saddle below.
class SaddleSystem {
 public:
  // Factors the system; false when it is singular to working precision.
  bool factor(const double* P, std::size_t n, const double* A, const std::int32_t* rows, std::size_t count,
              const double* dg);
  // rhs (f, then g) := (v, then y), refined once against the unscaled system; false where the answer
  // is not finite.
  bool solve(double* rhs) const;
  // At the solution u (v, then y) of a solve: the first-order bound u_r·|K⁻¹e|ᵀ·|K|·|u| on how far
  // eᵀu moves when every entry of K moves by one rounding of itself (u_r = 2⁻⁵³), e of n + count
  // entries. K is symmetric, so K⁻¹e weighs each entry's move by its reach into eᵀu.
  double rounding_reach(const double* u, const double* e) const;

 private:
  std::size_t n_ = 0, N_ = 0;
  double p_ = 1.0;  // the cost's size where below unit: the factored system is [P/p Gᵀ; G −p·Dg]
  std::vector<double> K_, s_, F_;
  std::vector<std::size_t> prow_, pcol_;
  void solve_unit_cost(double* rhs) const;
};

// P n × n row-major (symmetric), A row-major with n columns; rows[k] (k < count) are the rows of A
// that form G, or the first `count` rows when rows is null; dg holds count diagonal entries or is
// null (zero). rhs holds f (n) then g (count) and receives v then y. False when the system is
// singular to working precision (rhs then undefined); the answer is refined once against the
// unscaled system.
bool solve_saddle(const double* P, std::size_t n, const double* A, const std::int32_t* rows, std::size_t count,
                  const double* dg, double* rhs);

}  // namespace quorix::activeset

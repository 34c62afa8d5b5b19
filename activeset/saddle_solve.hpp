// activeset/saddle_solve.hpp — a dense solve with P itself, for the problems whose P has no Cholesky
// factor: the saddle-point system of a set of rows,
//   [ P    Gᵀ ] [v]   [f]
//   [ G   −Dg ] [y] = [g],      G = the chosen rows of A, Dg ≥ 0 diagonal (or 0),
// which has a unique solution exactly when the optimum it describes is unique (G of full row rank
// and P positive definite on G's null space, when Dg = 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix::activeset {

// P n × n row-major (symmetric), A row-major with n columns; rows[k] (k < count) are the rows of A
// that form G, or the first `count` rows when rows is null; dg holds count diagonal entries or is
// null (zero). rhs holds f (n) then g (count) and receives v then y. False when the system is
// singular to working precision (rhs then undefined); the answer is refined once against the
// unscaled system.
bool solve_saddle(const double* P, std::size_t n, const double* A, const std::int32_t* rows, std::size_t count,
                  const double* dg, double* rhs);

}  // namespace quorix::activeset

// activeset/null_space_solve.hpp — the derivative system of a working set,
//   [ P    Gᵀ ] [v]   [f]
//   [ G    0  ] [y] = [g],      G = the working set's rows of A,
// solved through G's null space: v = Y·R⁻ᵀ·g + Z·(ZᵀPZ)⁻¹·Zᵀ·(f − P·Y·R⁻ᵀ·g), y = R⁻¹·Yᵀ·(f − P·v), with
// Gᵀ = [Y Z]·[R; 0]. Unlike the range-space solve through P⁻¹ it never subtracts P⁻¹·f from a term of
// its own size, so a cost far below the rows' units (P of size 1e-13 beside rows of size 1) loses no
// digits: on a vertex (Z empty) v comes from G alone, whatever P is. Solved with each row of G at unit
// size and P at unit size (f with it), in the units where the solve itself runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix::activeset {

enum class NullSpaceSolve {
  Solved,         // v and y written
  DependentRows,  // the rows of G are linearly dependent (multipliers not unique): nothing written
  NotUnique,      // ZᵀPZ is singular: v (the solution's derivative) is not unique; nothing written
};

// P n × n row-major (symmetric), A row-major with n columns; rows[k] (k < count) are the rows of G.
// rhs holds f (n) then g (count) and receives v then y.
NullSpaceSolve solve_null_space(const double* P, std::size_t n, const double* A, const std::int32_t* rows,
                                std::size_t count, double* rhs);

// Cholesky of the k × k matrix S (row-major, lower triangle used) in place, then y := S⁻¹·r (y may be
// r). False at the first pivot at or below min_pivot.
bool cholesky_solve(double* S, std::size_t k, const double* r, double* y, double min_pivot);

}  // namespace quorix::activeset

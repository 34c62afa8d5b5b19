// diff/kept_solvers.hpp — the LDL solvers of the derivative systems a backward pass factorised
// afresh, kept for the next pass of the same pattern. A layer that differentiates problem after
// problem of one structure builds derivative systems of one pattern each time, and their analysis
// (the fill-reducing ordering and the symbolic factorisation: most of a small problem's pass)
// depends on the pattern alone. For the last few patterns the ordering is kept, and from a pattern's
// second pass on its analysed solver (a large one only while its backward call lasts; never one
// that runs on a worker pool),
// process-wide, behind a mutex; a pattern is matched entry by entry. A kept solver is given K's
// values as a fresh one reads them, and an ordering kept is the one the backend computed for that
// pattern: the factorisation is the same either way.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "linalg/csc_matrix.hpp"
#include "linalg/ldl_solver.hpp"

namespace quorix::diff {

// An LDL solver of backend `method` for K (its values loaded, to be factorised): one kept for K's
// pattern, taken out of the kept ones, or a new one (ordered as kept where that pattern's ordering is).
std::unique_ptr<linalg::LdlSolver> analysed_solver(const linalg::CscMatrix& K, std::string_view method,
                                                   std::span<const std::int8_t> signs,
                                                   const linalg::LdlSettings& settings);

// Gives a solver analysed_solver made for K back, to be kept for the next pass of K's pattern.
void keep_solver(const linalg::CscMatrix& K, std::string_view method, std::unique_ptr<linalg::LdlSolver> ldl);

// While one of these lives, large solvers are kept too: a backward call that solves systems of one
// pattern again and again (other readings of a few rows, other units) analyses it and allocates its
// factor once, not for every system. The last one to go drops them.
class LargeSolversKept {
 public:
  LargeSolversKept();
  ~LargeSolversKept();
  LargeSolversKept(const LargeSolversKept&) = delete;
  LargeSolversKept& operator=(const LargeSolversKept&) = delete;
};

}  // namespace quorix::diff

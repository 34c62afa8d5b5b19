// diff/decomposition_map.hpp — how the backward pass of a chordally decomposed problem (compact
// form) relates to the problem as given: upstream gradients of the answer mapped back are carried
// onto the decomposed solution, and the decomposed problem's gradients back onto the given data.
// One implementation for every caller: DefaultSolver.backward_batch and the batch engine.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "chordal/chordal_info.hpp"
#include "chordal/decompose.hpp"
#include "cones/cone_spec.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::diff {

struct DecompositionMap {
  static constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n_given = 0, m_given = 0;   // the problem as given (presolved, when presolve ran)
  std::uint64_t n_internal = 0, m_internal = 0;
  std::uint64_t P_given_values = 0;         // the given P's entries come first, in place, in the internal P
  std::vector<chordal::RowOrigin> origin;   // per internal row: the given row whose entry it copies
  std::vector<std::uint8_t> gives_dual;     // per internal row: 1 for the copy the given z is read from
  std::vector<std::uint64_t> b_row_map;     // per internal row: the given row whose b it carries, or kNoRow
  // Per given row: 1 when no internal row gives its dual and the dual completion fills it in. Its
  // value is a function of the other duals that the decomposed problem's derivative cannot see.
  std::vector<std::uint8_t> completed;
  // Per given row: 1 when no internal row copies it (an entry of a decomposed cone in no clique): its
  // b is never read, its slack is 0 and its dual is 0 or completed from the others.
  std::vector<std::uint8_t> outside;
  std::vector<std::uint64_t> A_positions;   // per stored entry of the given A: its position in the internal A
};

// The map of a compact decomposition described by `info` (its cone_maps set, its analysis of the
// given A), with P_given (upper triangle) and A_given the patterns it was applied to and dec_cones
// the decomposed cone list. `complete_dual`: whether the answer's duals outside the cliques are
// completed (otherwise they are 0, whatever the data). The decomposition is repeated once on a
// copy to learn where each entry of A went.
DecompositionMap build_decomposition_map(const chordal::ChordalInfo& info, const linalg::CscMatrix& P_given,
                                         const linalg::CscMatrix& A_given,
                                         std::span<const cones::SupportedConeT> dec_cones, bool complete_dual);

// Whether the answer (s, z: the rows the analysis `info` saw; z completed) fixes the optimal dual of
// every decomposed cone, the entries outside the cliques included. Every optimal dual of a cone is
// V·W·Vᵀ with V spanning the null space of its slack S (the eigenvectors of S on which the dual
// outweighs the slack); the data pin the entries on the cliques only, so the dual is fixed exactly
// when no W ≠ 0 leaves V·W·Vᵀ zero on every clique entry. Where it is not fixed, the loss is not
// differentiable in the dual outside the cliques, and the derivative of the problem as given, taken
// at any one of its duals, is not that of the answer (x, s and the clique duals): only the
// decomposed problem's derivative is.
bool dual_fixed_off_cliques(const chordal::ChordalInfo& info, std::span<const double> s, std::span<const double> z);

// `dual_fixed_off_cliques`, and where the dual is fixed, every decomposed cone's dual entries outside
// the cliques (in z, in place) as the slack's null space fixes them, V·W·Vᵀ with W fitted to the
// clique entries, rather than as the completion filled them; z is left as it is where the dual is free.
bool fix_duals_off_cliques(const chordal::ChordalInfo& info, std::span<const double> s, std::span<double> z);

// Whether an upstream dz (given rows) is nonzero on a row the dual completion fills: the decomposed
// problem's derivative does not account for it, so such a pass must run on the problem as given.
bool reaches_completed_rows(const DecompositionMap& map, std::span<const double> dz);

// Upstream gradients of the answer mapped back (dx: n_given; ds, dz: m_given) carried onto the
// decomposed solution it came from: dx padded with zeros; every copy of a slack entry receives ds
// (the given s is their sum); only the copy the given z is read from receives dz.
void upstream_to_internal(const DecompositionMap& map, std::span<const double> dx, std::span<const double> ds,
                          std::span<const double> dz, std::vector<double>& dx_out, std::vector<double>& ds_out,
                          std::vector<double>& dz_out);

// Gradients with respect to the internal q and b brought back to the given ones: dq cut to its first
// n_given entries, db summed over the internal rows that carry each given row's b.
void gradients_to_given(const DecompositionMap& map, std::vector<double>& dq, std::vector<double>& db);

// The values of the given P (its entries come first) and A (through A_positions) out of the
// internal ones, in the given matrices' storage order.
void values_to_given(const DecompositionMap& map, std::span<const double> P_internal,
                     std::span<const double> A_internal, std::vector<double>& P_out, std::vector<double>& A_out);

}  // namespace quorix::diff

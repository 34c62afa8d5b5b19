// chordal/reverse.hpp — maps the iterate of a decomposed problem back to the problem as given: x
// and z_x cut back, s summed over the clique copies of every entry, z gathered from the cliques,
// and (optionally) the dual of every decomposed PSD cone completed to a positive semidefinite matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chordal/chordal_info.hpp"
#include "cones/cone_spec.hpp"

namespace quorix::chordal {

struct ReversedIterate {
  std::vector<double> x;    // info.n
  std::vector<double> s;    // info.m
  std::vector<double> z;    // info.m
  std::vector<double> z_x;  // a copy of the decomposed z_x
};

// x, s, z, z_x: the decomposed problem's iterate (unscaled); dec_cones: its cone list. compact says
// which form was built (info must hold cone_maps when set, H otherwise; a mismatch stops the call).
// With complete_dual every decomposed cone's dual is completed, except a cone whose gathered dual
// holds a non-finite entry: it is left as gathered (the solve's status already reports the trouble).
ReversedIterate reverse_decomposition(const ChordalInfo& info, std::span<const double> x, std::span<const double> s,
                                      std::span<const double> z, std::span<const double> z_x,
                                      std::span<const cones::SupportedConeT> dec_cones, bool compact,
                                      bool complete_dual);

// Completes the dual of every decomposed cone in z (info.m entries) in place; cones whose entries
// are not all finite are skipped. spread (info.m entries, or empty for none): how far the cliques'
// copies of each entry's dual disagree; a separator block's eigenvalues within that are not inverted.
void complete_psd_duals(const ChordalInfo& info, std::span<double> z, std::span<const double> spread);

// Per row of the given problem (info.m): 1 when the row belongs to a decomposed cone and its entry
// lies in no clique. The decomposed problem holds neither its b nor its slack; its dual is 0, or
// what the completion fills in.
std::vector<std::uint8_t> rows_outside_cliques(const ChordalInfo& info);

// How far the dual of every decomposed cone in z (info.m entries, completed) lies inside its PSD
// cone: the least, over those cones, of λ_min(Z)/max|λ(Z)| (0 for an all-zero Z), so that a
// negative value is the fraction of its own size by which a Z leaves the cone. NaN when an entry is
// not finite or an eigen-decomposition fails; +∞ when nothing is decomposed.
double least_relative_dual_eigenvalue(const ChordalInfo& info, std::span<const double> z);

}  // namespace quorix::chordal

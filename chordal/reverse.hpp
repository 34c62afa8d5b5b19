// chordal/reverse.hpp — maps the iterate of a decomposed problem back to the problem as given: x
// and z_x cut back, s summed over the clique copies of every entry, z gathered from the cliques,
// and (optionally) the dual of every decomposed PSD cone completed to a positive semidefinite matrix.
#pragma once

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
// are not all finite are skipped.
void complete_psd_duals(const ChordalInfo& info, std::span<double> z);

}  // namespace quorix::chordal

// batch/detail/decomposition.hpp — the batch engine's chordal decomposition: the pattern's sparse PSD
// cones split into their cliques once, at construction (compact form), and the maps that carry each
// problem's values, warm starts and upstream gradients into the decomposed layout and its gradients
// back to the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chordal/chordal_info.hpp"
#include "chordal/decompose.hpp"
#include "cones/cone_spec.hpp"
#include "diff/decomposition_map.hpp"
#include "linalg/csc_matrix.hpp"
#include "solver/problem_data.hpp"

namespace quorix::batch::detail {

struct Decomposition {
  chordal::ChordalInfo chordal_info;           // the analysis, with its cone_maps
  // q padded with zeros to the internal n; b through b_row_map (the caller's row, or kNoRow for the
  // overlap copies, whose right-hand side is 0). P and A do not go through it: the batch engine's
  // position maps point straight into the internal values (P keeps its entries first, unchanged).
  solver::ProblemValueMaps problem_value_maps;
  // Rows, duals and entries between the caller's problem and the decomposed one: the map the
  // backward pass shares with DefaultSolver (diff/decomposition_map.hpp).
  diff::DecompositionMap map;
  // The problem as given, for judging a mapped-back answer on it: P (upper triangle) and A in the
  // pattern's CSC order (values 0), the given cone list in chordal_info.init_cones.
  linalg::CscMatrix P_given, A_given;
};

// What decompose_pattern builds: the decomposition and the internal templates (values 0 at the
// given entries; the overlap variables' ±1 coefficients kept in A).
struct DecomposedPattern {
  Decomposition decomposition;
  chordal::DecomposedProblem problem;
};

// Decomposes the PSD triangle cones of the pattern (P upper triangle n × n, A m × n, cone rows adding
// up to m) in compact form. A row counts as data when A stores an entry in it or b_pattern flags it;
// without b_pattern every row counts. Nothing when no cone is worth decomposing. `complete_dual`:
// whether the answers' duals outside the cliques are completed (chordal_decomposition_complete_dual).
std::optional<DecomposedPattern> decompose_pattern(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                                   std::span<const cones::SupportedConeT> cone_list,
                                                   const std::optional<std::vector<bool>>& b_pattern,
                                                   std::string_view merge_method, bool complete_dual);

// A warm start (x: caller n, z and s: caller m) in the internal layout: x padded with zeros, z and s
// on every row that takes the caller's b, zero on the overlap copies.
struct InternalPoint {
  std::vector<double> x, z, s;
};
InternalPoint warm_start_to_internal(const Decomposition& d, std::span<const double> x0, std::span<const double> z0,
                                     std::span<const double> s0);

}  // namespace quorix::batch::detail

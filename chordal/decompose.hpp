// chordal/decompose.hpp — the decomposed problem: every analysed PSD cone replaced by one PSD cone
// per clique. The compact form adds one variable per overlap entry and spreads the given rows over
// the clique cones; the standard form adds one variable per clique entry behind a leading zero cone
// and keeps the map H back to the given rows. Also the small routines both forms and the reversal share.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "chordal/chordal_info.hpp"
#include "cones/cone_spec.hpp"
#include "linalg/csc_matrix.hpp"

namespace quorix::chordal {

struct DecomposedProblem {
  linalg::CscMatrix P;                       // upper triangle, (n + W) square; the added block is empty
  std::vector<double> q;                     // n + W; the added entries are 0
  linalg::CscMatrix A;                       // M' × (n + W)
  std::vector<double> b;                     // M'
  std::vector<cones::SupportedConeT> cones;  // the decomposed cone list
};

// The compact form (W = overlap entries). Stores cone_maps in info (a previous list is dropped).
// P: n × n upper triangle, q: n, A: m × n, b: m of the problem that info analysed.
DecomposedProblem decompose_problem(ChordalInfo& info, const linalg::CscMatrix& P, std::span<const double> q,
                                    const linalg::CscMatrix& A, std::span<const double> b);

// The standard form: ZeroConeT(m) on A·x + H·y = b first, then the kept cones and one cone per
// clique on y (L = number of clique entries). Stores H (m × L) in info.
DecomposedProblem decompose_problem_standard(ChordalInfo& info, const linalg::CscMatrix& P, std::span<const double> q,
                                             const linalg::CscMatrix& A, std::span<const double> b);

// (rows of the compact decomposed problem, overlap entries W).
std::pair<std::uint64_t, std::uint64_t> count_clique_entries(const ChordalInfo& info);

// The clique at post-order position k: the supernode's labels, then the separator's labels that
// are not in the supernode, each in set order.
VertexSet build_clique_index_map(const SuperNodeTree& tree, std::uint64_t k);

// The clique's vertices (rows/columns of the cone) sorted ascending.
std::vector<std::uint64_t> clique_vertices(const SuperNodeTree& tree, std::uint64_t k);

struct CliqueEntry {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  bool overlap = false;  // both vertices lie in the separator
};
// The clique's packed upper triangle in order, from its sorted supernode vertices S and sorted
// separator vertices T (rows/columns of a cone of order n).
std::vector<CliqueEntry> clique_entries(std::span<const std::uint64_t> S, std::span<const std::uint64_t> T,
                                        std::uint64_t n);

// Where each row of the compact decomposed problem (cone list dec_cones, built by
// decompose_problem) comes from: the row of the given problem whose entry it copies, and whether it
// is an overlap copy (both vertices in the clique's separator: it holds no data of A and b, only the
// overlap variable). A kept cone's rows copy its given rows one to one; an entry shared by several
// cliques has one copy per clique, the overlap ones included.
struct RowOrigin {
  std::uint64_t row = 0;
  bool overlap = false;
};
std::vector<RowOrigin> compact_row_origins(const ChordalInfo& info, std::span<const cones::SupportedConeT> dec_cones);

// One [start, end) row range per cone, consecutive from start.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cone_row_ranges(std::span<const cones::SupportedConeT> cones,
                                                                     std::uint64_t start);

// [A1 0; 0 A2].
linalg::CscMatrix csc_block_diag(const linalg::CscMatrix& A1, const linalg::CscMatrix& A2);

}  // namespace quorix::chordal

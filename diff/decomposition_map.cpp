// diff/decomposition_map.cpp — the map between a compact chordal decomposition and the problem as
// given, for the backward pass (declared in diff/decomposition_map.hpp).
#include "diff/decomposition_map.hpp"

#include <algorithm>

#include "core/panic.hpp"

namespace quorix::diff {

namespace {

// The decomposition moves the given rows of A (a row may land before one that preceded it), so the
// given entries need not stay in their order within their columns. Tagging every stored entry with
// its own position and reading the tags back from the decomposed A gives where each one went,
// without repeating the decomposition's row placement here.
// Also gives the decomposed problem's number of variables.
std::vector<std::uint64_t> entry_positions(const chordal::ChordalInfo& info, const linalg::CscMatrix& P,
                                           const linalg::CscMatrix& A, std::uint64_t& n_internal) {
  chordal::ChordalInfo copy = info;  // the decomposition rewrites its cone maps (to the same ones)
  linalg::CscMatrix tagged = A;
  for (std::size_t k = 0; k < tagged.nzval.size(); ++k) tagged.nzval[k] = static_cast<double>(k + 1);
  const std::vector<double> q0(A.n, 0.0), b0(A.m, 0.0);
  const chordal::DecomposedProblem d = chordal::decompose_problem(copy, P, q0, tagged, b0);
  n_internal = d.A.n;
  const std::uint64_t count = A.nzval.size();
  std::vector<std::uint64_t> positions(count, DecompositionMap::kNoRow);
  // The overlap variables' ±1 follow the given columns; only those columns hold tags.
  for (std::uint64_t p = 0; p < d.A.colptr.at(A.n); ++p) {
    const double tag = d.A.nzval[p];
    check(tag >= 1.0 && tag <= static_cast<double>(count), "decomposition map: an entry of A lost its tag");
    const auto k = static_cast<std::uint64_t>(tag) - 1;
    check(positions[k] == DecompositionMap::kNoRow, "decomposition map: an entry of A landed twice");
    positions[k] = p;
  }
  check(std::none_of(positions.begin(), positions.end(), [](std::uint64_t p) { return p == DecompositionMap::kNoRow; }),
        "decomposition map: an entry of A was dropped");
  return positions;
}

}  // namespace

DecompositionMap build_decomposition_map(const chordal::ChordalInfo& info, const linalg::CscMatrix& P_given,
                                         const linalg::CscMatrix& A_given,
                                         std::span<const cones::SupportedConeT> dec_cones, bool complete_dual) {
  check(info.cone_maps.has_value(), "decomposition map: the compact form needs cone maps");
  DecompositionMap map;
  map.n_given = A_given.n;
  map.m_given = A_given.m;
  map.P_given_values = P_given.nnz();
  map.origin = chordal::compact_row_origins(info, dec_cones);
  map.m_internal = map.origin.size();
  map.A_positions = entry_positions(info, P_given, A_given, map.n_internal);
  map.gives_dual.assign(map.m_internal, 0);
  map.b_row_map.assign(map.m_internal, DecompositionMap::kNoRow);
  // The reversal reads each given row's dual from its last copy in cone order.
  std::vector<std::uint64_t> last(map.m_given, DecompositionMap::kNoRow);
  for (std::size_t r = 0; r < map.origin.size(); ++r) {
    const chordal::RowOrigin& o = map.origin[r];
    check(o.row < map.m_given, "decomposition map: an origin beyond the given rows");
    last[o.row] = r;
    if (!o.overlap) map.b_row_map[r] = o.row;
  }
  map.completed.assign(map.m_given, 0);
  for (std::uint64_t row = 0; row < map.m_given; ++row) {
    if (last[row] != DecompositionMap::kNoRow) {
      map.gives_dual[last[row]] = 1;
    } else if (complete_dual) {
      map.completed[row] = 1;
    }
  }
  return map;
}

bool reaches_completed_rows(const DecompositionMap& map, std::span<const double> dz) {
  check_eq(dz.size(), map.completed.size(), "decomposition map: len(dz) = given m");
  for (std::size_t r = 0; r < dz.size(); ++r) {
    if (map.completed[r] != 0 && dz[r] != 0.0) return true;
  }
  return false;
}

void upstream_to_internal(const DecompositionMap& map, std::span<const double> dx, std::span<const double> ds,
                          std::span<const double> dz, std::vector<double>& dx_out, std::vector<double>& ds_out,
                          std::vector<double>& dz_out) {
  check(dx.size() == map.n_given && map.n_given <= map.n_internal, "upstream: len(dx) = n <= internal n");
  check(ds.size() == map.m_given && dz.size() == map.m_given, "upstream: len(ds) = len(dz) = m");
  dx_out.assign(map.n_internal, 0.0);
  std::copy(dx.begin(), dx.end(), dx_out.begin());
  ds_out.assign(map.m_internal, 0.0);
  dz_out.assign(map.m_internal, 0.0);
  for (std::size_t r = 0; r < map.origin.size(); ++r) {
    const std::uint64_t c = map.origin[r].row;
    ds_out[r] = ds[c];
    if (map.gives_dual[r] != 0) dz_out[r] = dz[c];
  }
}

void gradients_to_given(const DecompositionMap& map, std::vector<double>& dq, std::vector<double>& db) {
  check(map.n_given <= dq.size(), "gradients: internal dq shorter than n");
  dq.resize(map.n_given);
  check(map.b_row_map.size() <= db.size(), "gradients: row map beyond the internal db");
  std::vector<double> out(map.m_given, 0.0);
  for (std::size_t k = 0; k < map.b_row_map.size(); ++k) {
    const std::uint64_t r = map.b_row_map[k];
    if (r != DecompositionMap::kNoRow) out[r] += db[k];
  }
  db = std::move(out);
}

void values_to_given(const DecompositionMap& map, std::span<const double> P_internal,
                     std::span<const double> A_internal, std::vector<double>& P_out, std::vector<double>& A_out) {
  check(map.P_given_values <= P_internal.size(), "values_to_given: internal P shorter than the given");
  P_out.assign(P_internal.begin(), P_internal.begin() + static_cast<std::ptrdiff_t>(map.P_given_values));
  A_out.resize(map.A_positions.size());
  for (std::size_t k = 0; k < A_out.size(); ++k) A_out[k] = A_internal[map.A_positions[k]];
}

}  // namespace quorix::diff

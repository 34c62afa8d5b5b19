// diff/decomposition_map.cpp — the map between a compact chordal decomposition and the problem as
// given, for the backward pass (declared in diff/decomposition_map.hpp).
#include "diff/decomposition_map.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "chordal/reverse.hpp"
#include "core/panic.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"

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
  map.outside = chordal::rows_outside_cliques(info);
  check_eq(map.outside.size(), map.m_given, "decomposition map: one flag per given row");
  return map;
}

namespace {

// Below this ratio of its extreme singular values the map W ↦ (V·W·Vᵀ on the clique entries) counts
// as singular: at a fixed dual it stays near 0.1 on random problems, where the dual is free it falls
// to rounding level (1e-10 and below at answers of tolerance 1e-9).
constexpr double kFreeDualRatio = 1e-6;

// The cone's clique entries (i ≤ j), as (i, j) pairs, each once.
std::vector<std::pair<std::uint64_t, std::uint64_t>> clique_entry_pairs(const chordal::SuperNodeTree& tree) {
  const std::uint64_t N = tree.ordering.size();
  std::vector<std::uint8_t> seen(N * (N + 1) / 2, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t k = 0; k < tree.num_cliques; ++k) {
    const std::vector<std::uint64_t> v = chordal::clique_vertices(tree, k);
    for (std::size_t b = 0; b < v.size(); ++b) {
      for (std::size_t a = 0; a <= b; ++a) {
        const std::uint64_t at = v[a] + v[b] * (v[b] + 1) / 2;
        if (seen[at] != 0) continue;
        seen[at] = 1;
        out.emplace_back(v[a], v[b]);
      }
    }
  }
  return out;
}

// The duals an answer's slack allows a cone: V·W·Vᵀ, V the eigenvectors of S on which the dual
// outweighs the slack (its null space), and the map W ↦ (V·W·Vᵀ on the clique entries), one column
// per entry of W's upper triangle (M: clique entries × columns).
struct NullSpaceDuals {
  linalg::DenseMatrix U;                   // S's eigenvectors
  std::vector<std::uint64_t> null_dirs;    // the columns of U that span V
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // the clique entries (i ≤ j)
  linalg::DenseMatrix M;
};

// Entry (i, j) of the basis matrix of W's upper-triangle entry (a, b), a ≤ b: u_a·u_bᵀ + u_b·u_aᵀ,
// or u_a·u_aᵀ on the diagonal, with u_a, u_b the null directions a and b (columns ua, ub of U).
double null_space_basis_entry(const linalg::DenseMatrix& U, std::uint64_t i, std::uint64_t j, std::uint64_t ua,
                              std::uint64_t ub, bool diagonal) {
  return diagonal ? U(i, ua) * U(j, ua) : U(i, ua) * U(j, ub) + U(i, ub) * U(j, ua);
}

std::optional<NullSpaceDuals> null_space_duals(const chordal::SuperNodeTree& tree, std::span<const double> s,
                                               std::span<const double> z) {
  const std::uint64_t N = tree.ordering.size();
  linalg::DenseMatrix S = linalg::DenseMatrix::zeros(N, N), Z = linalg::DenseMatrix::zeros(N, N);
  linalg::svec_to_mat(S, s);
  linalg::svec_to_mat(Z, z);
  linalg::SymEigWorkspace eig = linalg::SymEigWorkspace::make(N);
  linalg::DenseMatrix scratch = S;
  if (!linalg::eigen_sym(eig, scratch).has_value() || !eig.z) return std::nullopt;
  NullSpaceDuals out{*eig.z, {}, clique_entry_pairs(tree), {}};
  const linalg::DenseMatrix& U = out.U;
  for (std::uint64_t i = 0; i < N; ++i) {
    double uZu = 0.0;
    for (std::uint64_t c = 0; c < N; ++c) {
      double row = 0.0;
      for (std::uint64_t r = 0; r < N; ++r) row += Z(r, c) * U(r, i);
      uZu += row * U(c, i);
    }
    if (eig.w[i] < uZu) out.null_dirs.push_back(i);
  }
  const std::uint64_t r0 = out.null_dirs.size();
  out.M = linalg::DenseMatrix::zeros(out.entries.size(), r0 * (r0 + 1) / 2);
  std::uint64_t col = 0;
  for (std::uint64_t b = 0; b < r0; ++b) {
    for (std::uint64_t a = 0; a <= b; ++a, ++col) {
      const std::uint64_t ua = out.null_dirs[a], ub = out.null_dirs[b];
      for (std::size_t e = 0; e < out.entries.size(); ++e) {
        const auto [i, j] = out.entries[e];
        out.M(e, col) = null_space_basis_entry(U, i, j, ua, ub, a == b);
      }
    }
  }
  return out;
}

// Above this misfit (relative to the largest clique entry) V·W·Vᵀ does not reproduce the dual's
// clique entries: V, the slack's null space, is not known to the answer's accuracy (a slack eigenvalue
// near the null ones, 4e-5 beside an answer 1e-5 off, turned V by a quarter and the gradient by 7%),
// and the completion is kept. Where V is known the misfit is the clique entries' own error (1e-8).
constexpr double kNullSpaceMisfit = 1e-6;

bool fits_clique_entries(const NullSpaceDuals& duals, const linalg::DenseMatrix& Z, std::span<const double> w) {
  double misfit = 0.0, size = 0.0;
  for (std::size_t e = 0; e < duals.entries.size(); ++e) {
    double fit = 0.0;
    for (std::uint64_t c = 0; c < duals.M.ncols(); ++c) fit += duals.M(e, c) * w[c];
    const double given = Z(duals.entries[e].first, duals.entries[e].second);
    misfit = std::fmax(misfit, std::fabs(fit - given));
    size = std::fmax(size, std::fabs(given));
  }
  return misfit <= kNullSpaceMisfit * size;
}

// One cone's reading of its dual off the cliques: whether the answer fixes it there and, where it
// does and the slack's null space reproduces the clique entries, W (V·W·Vᵀ is the dual) to fill the
// entries outside the cliques with. Both come from one eigen-decomposition of S and one SVD of M.
struct ConeDualReading {
  bool fixed = false;
  std::optional<NullSpaceDuals> duals;
  std::vector<double> w;  // empty: the completion's entries are kept
};

// W fitted (least squares) to the clique entries through M's SVD, where M is of full column rank
// well above rounding; empty otherwise, or where V·W·Vᵀ misses the clique entries.
std::vector<double> fitted_null_space_weights(const NullSpaceDuals& duals, const linalg::SvdWorkspace& svd,
                                              const linalg::DenseMatrix& Z) {
  const std::uint64_t rows = duals.M.nrows(), cols = duals.M.ncols();
  if (svd.s.size() != cols || svd.s.front() == 0.0) return {};
  if (*std::min_element(svd.s.begin(), svd.s.end()) <= kFreeDualRatio * svd.s.front()) return {};
  std::vector<double> w(cols, 0.0);  // W's entries: Σ_k v_k (u_kᵀ z_e) / σ_k
  for (std::uint64_t k = 0; k < cols; ++k) {
    double uz = 0.0;
    for (std::uint64_t e = 0; e < rows; ++e) uz += svd.u(e, k) * Z(duals.entries[e].first, duals.entries[e].second);
    for (std::uint64_t c = 0; c < cols; ++c) w[c] += svd.vt(k, c) * uz / svd.s[k];
  }
  if (!fits_clique_entries(duals, Z, w)) return {};
  return w;
}

ConeDualReading read_cone_dual(const chordal::SuperNodeTree& tree, std::span<const double> s,
                               std::span<const double> z) {
  ConeDualReading out;
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(s.begin(), s.end(), finite) || !std::all_of(z.begin(), z.end(), finite)) return out;
  out.duals = null_space_duals(tree, s, z);
  if (!out.duals) return out;
  const NullSpaceDuals& duals = *out.duals;
  // r0 ≤ 1: W is a number, and V·Vᵀ has its diagonal on the cliques.
  const bool one_direction = duals.null_dirs.size() <= 1;
  if (duals.M.ncols() == 0 || duals.M.ncols() > duals.M.nrows()) {
    out.fixed = one_direction;
    return out;
  }
  linalg::DenseMatrix M = duals.M;
  linalg::SvdWorkspace svd = linalg::SvdWorkspace::make(M.nrows(), M.ncols());
  const bool factored = linalg::svd(svd, M).has_value() && !svd.s.empty();
  if (one_direction) {
    out.fixed = true;
  } else {
    if (!factored) return out;
    const auto [lo, hi] = std::minmax_element(svd.s.begin(), svd.s.end());
    out.fixed = *lo > kFreeDualRatio * *hi;
  }
  if (!out.fixed || !factored) return out;
  const std::uint64_t N = tree.ordering.size();
  linalg::DenseMatrix Z = linalg::DenseMatrix::zeros(N, N);
  linalg::svec_to_mat(Z, z);
  out.w = fitted_null_space_weights(duals, svd, Z);
  return out;
}

// A fixed dual's entries outside the cliques as the slack's null space gives them: V·W·Vᵀ with W
// fitted (least squares) to the clique entries. The completion that filled them instead divides by
// separator blocks as singular as the dual's rank makes them, and multiplies the clique entries'
// own error (1e-8 at the default tolerances) into 1e-5 there, which the pass reads as the answer's.
void fill_off_cliques(const ConeDualReading& reading, std::span<double> z) {
  if (reading.w.empty()) return;
  const NullSpaceDuals& duals = *reading.duals;
  const std::uint64_t N = duals.U.nrows();
  linalg::DenseMatrix Z = linalg::DenseMatrix::zeros(N, N);
  linalg::svec_to_mat(Z, z);
  std::vector<std::uint8_t> on(N * N, 0);
  for (const auto& [i, j] : duals.entries) on[i + N * j] = on[j + N * i] = 1;
  const linalg::DenseMatrix& U = duals.U;
  const std::uint64_t r0 = duals.null_dirs.size();
  for (std::uint64_t j = 0; j < N; ++j) {
    for (std::uint64_t i = 0; i <= j; ++i) {
      if (on[i + N * j] != 0) continue;
      double v = 0.0;
      std::uint64_t col = 0;
      for (std::uint64_t b = 0; b < r0; ++b) {
        for (std::uint64_t a = 0; a <= b; ++a, ++col) {
          const std::uint64_t ua = duals.null_dirs[a], ub = duals.null_dirs[b];
          v += reading.w[col] * null_space_basis_entry(U, i, j, ua, ub, a == b);
        }
      }
      Z(i, j) = Z(j, i) = v;
    }
  }
  linalg::mat_to_svec(z, Z);
}

// Every decomposed cone's reading, in the order of info.trees, or none once one cone's dual is free.
std::optional<std::vector<ConeDualReading>> read_cone_duals(const chordal::ChordalInfo& info,
                                                            std::span<const double> s, std::span<const double> z) {
  const auto ranges = chordal::cone_row_ranges(info.init_cones, 0);
  std::vector<ConeDualReading> out;
  out.reserve(info.trees.size());
  for (const chordal::SuperNodeTree& tree : info.trees) {
    check(tree.cone_index < ranges.size(), "decomposed duals: cone index out of bounds");
    const auto [start, end] = ranges[tree.cone_index];
    check(end <= s.size() && end <= z.size(), "decomposed duals: cone rows beyond s or z");
    out.push_back(read_cone_dual(tree, s.subspan(start, end - start), z.subspan(start, end - start)));
    if (!out.back().fixed) return std::nullopt;
  }
  return out;
}

}  // namespace

bool dual_fixed_off_cliques(const chordal::ChordalInfo& info, std::span<const double> s, std::span<const double> z) {
  return read_cone_duals(info, s, z).has_value();
}

bool fix_duals_off_cliques(const chordal::ChordalInfo& info, std::span<const double> s, std::span<double> z) {
  const std::optional<std::vector<ConeDualReading>> readings = read_cone_duals(info, s, z);
  if (!readings) return false;
  const auto ranges = chordal::cone_row_ranges(info.init_cones, 0);
  for (std::size_t t = 0; t < info.trees.size(); ++t) {
    const auto [start, end] = ranges[info.trees[t].cone_index];
    fill_off_cliques((*readings)[t], z.subspan(start, end - start));
  }
  return true;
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

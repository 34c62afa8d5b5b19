// batch/decomposition.cpp — the batch engine's chordal decomposition of its pattern and the maps
// between the caller's layout and the decomposed one (declared in batch/detail/decomposition.hpp).
#include "batch/detail/decomposition.hpp"

#include <algorithm>

#include "core/panic.hpp"

namespace quorix::batch::detail {

namespace {

using solver::ProblemValueMaps;

// The decomposition moves the given rows of A (a row may land before one that preceded it), so the
// given entries need not stay first within their columns. Tagging every stored entry with its own
// position and reading the tags back from the decomposed A gives where each one went, without
// repeating the decomposition's row placement here.
std::vector<std::uint64_t> tag_positions(linalg::CscMatrix& decomposed, std::uint64_t n, std::uint64_t count) {
  std::vector<std::uint64_t> positions(count, ProblemValueMaps::kNoRow);
  for (std::uint64_t p = 0; p < decomposed.colptr.at(n); ++p) {
    const double tag = decomposed.nzval[p];
    check(tag >= 1.0 && tag <= static_cast<double>(count), "batch decomposition: an entry of A lost its tag");
    const auto k = static_cast<std::uint64_t>(tag) - 1;
    check(positions[k] == ProblemValueMaps::kNoRow, "batch decomposition: an entry of A landed twice");
    positions[k] = p;
    decomposed.nzval[p] = 0.0;
  }
  check(std::none_of(positions.begin(), positions.end(), [](std::uint64_t p) { return p == ProblemValueMaps::kNoRow; }),
        "batch decomposition: an entry of A was dropped");
  return positions;
}

}  // namespace

std::vector<std::uint64_t> build_b_row_map(std::span<const chordal::RowOrigin> origin) {
  std::vector<std::uint64_t> map(origin.size(), ProblemValueMaps::kNoRow);
  for (std::size_t d = 0; d < origin.size(); ++d) {
    if (!origin[d].overlap) map[d] = origin[d].row;
  }
  return map;
}

std::optional<DecomposedPattern> decompose_pattern(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                                   std::span<const cones::SupportedConeT> cone_list,
                                                   const std::optional<std::vector<bool>>& b_pattern,
                                                   std::string_view merge_method) {
  const std::uint64_t n = A.n, m = A.m;
  // The analysis reads data rows off A's stored entries and b's nonzeros: the flagged rows stand in
  // for b. Without flags every row counts, so only A's pattern can leave a PSD entry out.
  std::vector<double> b_used(m, 1.0);
  if (b_pattern) {
    for (std::uint64_t r = 0; r < m; ++r) b_used[r] = r < b_pattern->size() && (*b_pattern)[r] ? 1.0 : 0.0;
  }
  chordal::ChordalInfo info = chordal::ChordalInfo::make(A, b_used, cone_list, merge_method);
  if (info.trees.empty()) return std::nullopt;

  linalg::CscMatrix tagged = A;
  for (std::size_t k = 0; k < tagged.nzval.size(); ++k) tagged.nzval[k] = static_cast<double>(k + 1);
  const std::vector<double> q0(n, 0.0), b0(m, 0.0);
  DecomposedPattern out;
  out.problem = chordal::decompose_problem(info, P, q0, tagged, b0);
  check(info.cone_maps.has_value(), "cone_maps must be set before build_b_row_map");
  Decomposition& d = out.decomposition;
  d.A_positions = tag_positions(out.problem.A, n, A.nzval.size());
  d.P_given = P;
  d.A_given = A;
  d.origin = chordal::compact_row_origins(info, out.problem.cones);
  check_eq(d.origin.size(), out.problem.A.m, "batch decomposition: one origin per decomposed row");
  d.gives_dual.assign(d.origin.size(), 0);
  // The reversal reads each caller row's dual from the last copy in cone order.
  std::vector<std::uint64_t> last(m, ProblemValueMaps::kNoRow);
  for (std::size_t r = 0; r < d.origin.size(); ++r) last.at(d.origin[r].row) = r;
  for (std::uint64_t r : last) {
    if (r != ProblemValueMaps::kNoRow) d.gives_dual[r] = 1;
  }
  solver::ProblemValueMaps& maps = d.problem_value_maps;
  maps.n_internal = out.problem.A.n;
  maps.m_internal = out.problem.A.m;
  maps.b_row_map = build_b_row_map(d.origin);
  maps.n_caller = n;
  d.chordal_info = std::move(info);
  return out;
}

void values_as_given(const Decomposition& d, std::span<const double> P_internal, std::span<const double> A_internal,
                     std::vector<double>& P_out, std::vector<double>& A_out) {
  const std::size_t kP = d.P_given.nzval.size();
  check(kP <= P_internal.size(), "values_as_given: internal P shorter than the given");
  P_out.assign(P_internal.begin(), P_internal.begin() + static_cast<std::ptrdiff_t>(kP));
  A_out.resize(d.A_positions.size());
  for (std::size_t k = 0; k < A_out.size(); ++k) A_out[k] = A_internal[d.A_positions[k]];
}

InternalPoint warm_start_to_internal(const Decomposition& d, std::span<const double> x0, std::span<const double> z0,
                                     std::span<const double> s0) {
  const solver::ProblemValueMaps& maps = d.problem_value_maps;
  check(x0.size() == maps.n_caller && maps.n_caller <= maps.n_internal, "warm start: len(x) = n <= internal n");
  InternalPoint out;
  out.x.assign(maps.n_internal, 0.0);
  std::copy(x0.begin(), x0.end(), out.x.begin());
  out.z.assign(maps.m_internal, 0.0);
  out.s.assign(maps.m_internal, 0.0);
  for (std::size_t j = 0; j < maps.b_row_map.size(); ++j) {
    const std::uint64_t r = maps.b_row_map[j];
    if (r == ProblemValueMaps::kNoRow) continue;
    check(r < z0.size() && r < s0.size() && j < maps.m_internal, "warm start: row map beyond z or s");
    out.z[j] = z0[r];
    out.s[j] = s0[r];
  }
  return out;
}

void upstream_to_internal(const Decomposition& d, std::span<const double> dx, std::span<const double> ds,
                          std::span<const double> dz, std::vector<double>& dx_out, std::vector<double>& ds_out,
                          std::vector<double>& dz_out) {
  const solver::ProblemValueMaps& maps = d.problem_value_maps;
  check(dx.size() == maps.n_caller && maps.n_caller <= maps.n_internal, "upstream: len(dx) = n <= internal n");
  dx_out.assign(maps.n_internal, 0.0);
  std::copy(dx.begin(), dx.end(), dx_out.begin());
  ds_out.assign(maps.m_internal, 0.0);
  dz_out.assign(maps.m_internal, 0.0);
  check_eq(d.origin.size(), maps.m_internal, "upstream: one origin per internal row");
  for (std::size_t r = 0; r < d.origin.size(); ++r) {
    const std::uint64_t c = d.origin[r].row;
    check(c < ds.size() && c < dz.size(), "upstream: caller row beyond ds or dz");
    ds_out[r] = ds[c];
    if (d.gives_dual[r] != 0) dz_out[r] = dz[c];
  }
}

void gradients_to_caller(const Decomposition& d, std::vector<double>& dq, std::vector<double>& db) {
  const solver::ProblemValueMaps& maps = d.problem_value_maps;
  check(maps.n_caller <= dq.size(), "gradients: internal dq shorter than n");
  dq.resize(maps.n_caller);
  std::vector<double> out(d.chordal_info.m, 0.0);
  check(maps.b_row_map.size() <= db.size(), "gradients: row map beyond the internal db");
  for (std::size_t k = 0; k < maps.b_row_map.size(); ++k) {
    const std::uint64_t r = maps.b_row_map[k];
    if (r == ProblemValueMaps::kNoRow) continue;
    check(r < out.size(), "gradients: row map entry beyond m");
    out[r] += db[k];
  }
  db = std::move(out);
}

}  // namespace quorix::batch::detail

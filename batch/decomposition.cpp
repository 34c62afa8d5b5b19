// batch/decomposition.cpp — the batch engine's chordal decomposition of its pattern and the maps
// between the caller's layout and the decomposed one (declared in batch/detail/decomposition.hpp).
#include "batch/detail/decomposition.hpp"

#include <algorithm>

#include "core/panic.hpp"

namespace quorix::batch::detail {

using solver::ProblemValueMaps;


std::optional<DecomposedPattern> decompose_pattern(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                                   std::span<const cones::SupportedConeT> cone_list,
                                                   const std::optional<std::vector<bool>>& b_pattern,
                                                   std::string_view merge_method, bool complete_dual) {
  const std::uint64_t n = A.n, m = A.m;
  // The analysis reads data rows off A's stored entries and b's nonzeros: the flagged rows stand in
  // for b. Without flags every row counts, so only A's pattern can leave a PSD entry out.
  std::vector<double> b_used(m, 1.0);
  if (b_pattern) {
    for (std::uint64_t r = 0; r < m; ++r) b_used[r] = r < b_pattern->size() && (*b_pattern)[r] ? 1.0 : 0.0;
  }
  chordal::ChordalInfo info = chordal::ChordalInfo::make(A, b_used, cone_list, merge_method);
  if (info.trees.empty()) return std::nullopt;

  // The templates: the given entries at 0, the overlap variables' ±1 kept.
  linalg::CscMatrix A_zero = A;
  std::fill(A_zero.nzval.begin(), A_zero.nzval.end(), 0.0);
  const std::vector<double> q0(n, 0.0), b0(m, 0.0);
  DecomposedPattern out;
  out.problem = chordal::decompose_problem(info, P, q0, A_zero, b0);
  Decomposition& d = out.decomposition;
  d.map = diff::build_decomposition_map(info, P, A, out.problem.cones, complete_dual);
  check_eq(d.map.m_internal, out.problem.A.m, "batch decomposition: one origin per decomposed row");
  check_eq(d.map.n_internal, out.problem.A.n, "batch decomposition: internal n");
  d.P_given = P;
  d.A_given = A;
  solver::ProblemValueMaps& maps = d.problem_value_maps;
  maps.n_internal = out.problem.A.n;
  maps.m_internal = out.problem.A.m;
  maps.b_row_map = d.map.b_row_map;
  maps.n_caller = n;
  d.chordal_info = std::move(info);
  return out;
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

}  // namespace quorix::batch::detail

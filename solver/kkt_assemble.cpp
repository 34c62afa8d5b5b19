// solver/kkt_assemble.cpp — one-time layout of the KKT matrix: entry counts, the two-pass fill
// with position maps, pivot signs and the ordering handed to the LDL backend.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cones/cone_set.hpp"
#include "core/panic.hpp"
#include "linalg/amd_order.hpp"
#include "solver/kkt_solver.hpp"
#include "solver/kkt_system.hpp"
#include "solver/problem_data.hpp"
#include "solver/settings.hpp"

namespace quorix::solver {

using linalg::CscMatrix;

std::uint64_t stored_h_values(const KktConeBlock& block) {
  return block.shape == cones::HBlockShape::Diagonal ? block.dim : block.dim * (block.dim + 1) / 2;
}

std::uint64_t expansion_columns(const KktConeBlock& block) {
  return block.shape == cones::HBlockShape::Diagonal ? cones::cone_kind_info(block.kind).expansion_columns : 0;
}

std::vector<KktConeBlock> kkt_cone_blocks(const cones::ConeSet& cones) {
  check(cones.cone_ranges.size() == cones.size() && cones.block_ranges.size() == cones.size(),
        "KKT layout: cone set ranges differ from its cones");
  std::vector<KktConeBlock> blocks(cones.size());
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const cones::Cone& c = cones.cones[k];
    KktConeBlock& b = blocks[k];
    b.kind = c.kind();
    b.shape = cones::h_block_shape(c);
    b.row_start = cones.cone_ranges[k].start;
    b.dim = cones.cone_ranges[k].size();
    // The H values are scattered through h_map in block order, so the cone set's value storage
    // must hold exactly the entries the layout gives each block.
    check(cones.block_ranges[k].size() == stored_h_values(b), "KKT layout: cone block size differs from its layout");
  }
  return blocks;
}

namespace {

// Appends (row, col) with value 0 at the column's fill cursor and returns its position.
std::uint64_t append_entry(CscMatrix& K, std::uint64_t row, std::uint64_t col) {
  const std::uint64_t p = K.colptr[col];
  check(p < K.rowval.size(), "KKT assembly: column overflows its counted entries");
  K.rowval[p] = row;
  K.nzval[p] = 0.0;
  ++K.colptr[col];
  return p;
}

// Whether column j of the upper triangle P lacks its diagonal entry (rows ascend, so the
// diagonal is the last entry when present).
bool lacks_diagonal(const CscMatrix& P, std::uint64_t j) {
  const std::uint64_t lo = P.colptr[j], hi = P.colptr[j + 1];
  return lo == hi || P.rowval[hi - 1] != j;
}

void check_inputs(const CscMatrix& P, const CscMatrix& A, std::span<const KktConeBlock> blocks) {
  const std::uint64_t n = A.n, m = A.m;
  check(P.m == n && P.n == n, "KKT assembly: P must be n × n with n the column count of A");
  check(P.colptr.size() == n + 1 && P.colptr[0] == 0 && P.rowval.size() == P.nnz() && P.nzval.size() == P.nnz(),
        "KKT assembly: malformed P");
  check(A.colptr.size() == n + 1 && A.colptr[0] == 0 && A.rowval.size() == A.nnz() && A.nzval.size() == A.nnz(),
        "KKT assembly: malformed A");
  // Column ends are checked against the entry count before any entry of the column is read: a
  // colptr that rises past nnz and falls back later must not lead the scans below out of rowval.
  for (std::uint64_t j = 0; j < n; ++j) {
    check(P.colptr[j] <= P.colptr[j + 1] && P.colptr[j + 1] <= P.nnz(), "KKT assembly: malformed P");
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      check(P.rowval[k] <= j, "KKT assembly: P must be upper triangular");
      check(k == P.colptr[j] || P.rowval[k - 1] < P.rowval[k], "KKT assembly: rows of P must ascend");
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    check(A.colptr[j] <= A.colptr[j + 1] && A.colptr[j + 1] <= A.nnz(), "KKT assembly: malformed A");
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) {
      check(A.rowval[k] < m, "KKT assembly: row of A outside its m rows");
    }
  }
  std::uint64_t next_row = 0;
  for (const KktConeBlock& b : blocks) {
    check(b.row_start == next_row && b.dim <= m - next_row, "KKT assembly: cone blocks must tile the constraint rows");
    next_row += b.dim;
    // Sparse second-order and large generalised power cones keep their low-rank terms in
    // expansion columns; their layout (and the values written by the update) is not built yet.
    check(expansion_columns(b) == 0,
          "KKT assembly: expansion columns of sparse SecondOrder and GenPower cones are not supported yet");
  }
  check(next_row == m, "KKT assembly: cone blocks must cover all constraint rows");
}

}  // namespace

KktLayout assemble_kkt_matrix(const CscMatrix& P, const CscMatrix& A, std::span<const KktConeBlock> blocks) {
  check_inputs(P, A, blocks);
  const std::uint64_t n = A.n, m = A.m;
  const std::uint64_t N = n + m;  // expansion columns would follow here

  // Pass 1: entries per column.
  std::vector<std::uint64_t> count(N, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    count[j] = P.colptr[j + 1] - P.colptr[j] + (lacks_diagonal(P, j) ? 1 : 0);
  }
  for (std::uint64_t k = 0; k < A.nnz(); ++k) ++count[n + A.rowval[k]];
  std::uint64_t h_total = 0;
  for (const KktConeBlock& b : blocks) {
    for (std::uint64_t i = 0; i < b.dim; ++i) {
      count[n + b.row_start + i] += b.shape == cones::HBlockShape::Diagonal ? 1 : i + 1;
    }
    h_total += stored_h_values(b);
  }
  std::uint64_t nnz = 0;
  for (std::uint64_t c : count) nnz += c;

  KktLayout out;
  out.K = CscMatrix::spalloc(N, N, nnz);
  CscMatrix& K = out.K;
  // Column starts serve as fill cursors.
  std::uint64_t start = 0;
  for (std::uint64_t c = 0; c < N; ++c) {
    K.colptr[c] = start;
    start += count[c];
  }

  // Pass 2, block by block: every block fills its columns in ascending row order, and the blocks
  // come in row order (P above the x diagonal, Aᵀ rows < n above the cone rows ≥ n), so rows
  // ascend within each column without sorting.
  out.p_map.assign(P.nnz(), 0);
  K.fill_block(P, out.p_map, 0, 0, false);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (lacks_diagonal(P, j)) append_entry(K, j, j);
  }
  out.a_map.assign(A.nnz(), 0);
  K.fill_block(A, out.a_map, 0, n, true);
  out.h_map.assign(h_total, 0);
  std::uint64_t h = 0;
  for (const KktConeBlock& b : blocks) {
    const std::uint64_t r0 = n + b.row_start;
    if (b.shape == cones::HBlockShape::Diagonal) {
      for (std::uint64_t i = 0; i < b.dim; ++i) out.h_map[h++] = append_entry(K, r0 + i, r0 + i);
    } else {
      // Packed upper triangle by columns: (0,0), (0,1), (1,1), (0,2), ...
      for (std::uint64_t j = 0; j < b.dim; ++j) {
        for (std::uint64_t i = 0; i <= j; ++i) out.h_map[h++] = append_entry(K, r0 + i, r0 + j);
      }
    }
  }

  // Cursors now sit at the column ends; shift them back into column starts.
  for (std::uint64_t c = N; c > 0; --c) K.colptr[c] = K.colptr[c - 1];
  K.colptr[0] = 0;
  check(K.colptr[N] == nnz, "KKT assembly: filled entries differ from the counted ones");

  out.diag_map.resize(N);
  for (std::uint64_t j = 0; j < N; ++j) {
    check(K.colptr[j + 1] > K.colptr[j] && K.rowval[K.colptr[j + 1] - 1] == j,
          "KKT assembly: column without its diagonal entry");
    out.diag_map[j] = K.colptr[j + 1] - 1;
  }
  return out;
}

std::vector<std::int8_t> kkt_signs(std::uint64_t n, std::uint64_t m) {
  std::vector<std::int8_t> signs(n + m, -1);
  std::fill(signs.begin(), signs.begin() + static_cast<std::ptrdiff_t>(n), std::int8_t{1});
  return signs;
}

namespace {

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::vector<std::uint64_t> columns_to_front(std::span<const std::uint64_t> perm,
                                            std::span<const std::uint64_t> front_columns) {
  const std::uint64_t N = perm.size();
  std::vector<char> front(N, 0);
  for (std::uint64_t c : front_columns) {
    check(c < N, "KKT ordering: expansion column outside the matrix");
    front[c] = 1;
  }
  std::vector<std::uint64_t> out;
  out.reserve(N);
  for (std::uint64_t c : perm) {
    check(c < N, "KKT ordering: permutation entry outside the matrix");
    if (front[c]) out.push_back(c);
  }
  for (std::uint64_t c : perm) {
    if (!front[c]) out.push_back(c);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> kkt_ordering(const CscMatrix& K,
                                                       std::span<const std::uint64_t> genpow_expansion_columns,
                                                       std::optional<std::vector<std::uint64_t>> given) {
  if (given) return given;
  if (genpow_expansion_columns.empty()) return std::nullopt;
  // Setting the variable (any readable value, the empty string included) leaves the ordering to
  // the backend, which then sees the expansion columns like any others.
  if (const char* natural = std::getenv("KKT_PERM_NATURAL"); natural != nullptr && is_valid_utf8(natural)) {
    return std::nullopt;
  }
  // The expansion columns are pivoted first; each group keeps its AMD order.
  const linalg::AmdOrdering amd = linalg::amd_order(K, 1.5);
  return columns_to_front(amd.perm, genpow_expansion_columns);
}

KktSystem new_kkt_system(const ProblemData& data, const cones::ConeSet& cones, const SolverSettings& settings,
                         std::optional<std::vector<std::uint64_t>> perm) {
  // Direct-x cones add their blocks to the x–x part of K (through an extended P pattern) and
  // their own expansion columns; that layout is not built yet.
  check(data.dir_cones.empty(), "KKT system: direct-x cones are not supported yet");
  check(data.A.n == data.n && data.A.m == data.m && data.q.size() == data.n && data.b.size() == data.m,
        "KKT system: problem data dimensions disagree");
  check(cones.numel == data.m, "KKT system: cone set does not cover the constraint rows");

  KktSystem sys;
  sys.kkt_solver = build_kkt_matrix(data.P, data.A, cones, settings, std::move(perm));
  sys.sol_x.assign(data.n, 0.0);
  sys.sol_z.assign(data.m, 0.0);
  sys.x1.assign(data.n, 0.0);
  sys.z1.assign(data.m, 0.0);
  sys.work_x.assign(data.n, 0.0);
  sys.work_z.assign(data.m, 0.0);
  sys.s_offset.assign(data.m, 0.0);
  return sys;
}

}  // namespace quorix::solver

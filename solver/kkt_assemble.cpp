// solver/kkt_assemble.cpp — one-time layout of the KKT matrix: entry counts, the two-pass fill
// with position maps, pivot signs and the ordering handed to the LDL backend.
#include <algorithm>
#include <cstdlib>
#include <limits>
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

namespace {

// The row ranges of a cone's expansion columns (none when its block is stored whole).
std::vector<std::pair<std::uint64_t, std::uint64_t>> expansion_rows_of(const cones::Cone& c, std::uint64_t count) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  for (std::uint64_t j = 0; j < count; ++j) {
    const auto r = cones::expansion_rows(c, j);
    rows.emplace_back(r.first, r.second);
  }
  return rows;
}

}  // namespace

std::uint64_t stored_h_values(const KktDirectXBlock& block) {
  const std::uint64_t d = block.indices.size();
  return block.shape == cones::HBlockShape::Diagonal ? d : d * (d + 1) / 2;
}

std::vector<KktDirectXBlock> kkt_direct_x_blocks(std::span<const cones::DirectXCone> cones) {
  std::vector<KktDirectXBlock> blocks(cones.size());
  for (std::size_t k = 0; k < cones.size(); ++k) {
    const cones::Cone& c = cones[k].cone;
    KktDirectXBlock& b = blocks[k];
    b.kind = c.kind();
    b.shape = cones::h_block_shape(c);
    b.indices.assign(cones[k].indices.begin(), cones[k].indices.end());
    check(cones[k].h_range.size() == stored_h_values(b), "KKT layout: direct-x block size differs from its layout");
    const std::uint64_t cols =
        b.shape == cones::HBlockShape::Diagonal ? cones::cone_kind_info(b.kind).expansion_columns : 0;
    b.expansion_rows = expansion_rows_of(c, cols);
  }
  return blocks;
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
    b.expansion_rows = expansion_rows_of(c, expansion_columns(b));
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

void check_inputs(const CscMatrix& P, const CscMatrix& A, std::span<const KktConeBlock> blocks,
                  std::span<const KktDirectXBlock> xblocks) {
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
  auto check_expansion_rows = [](const auto& rows, std::uint64_t want, std::uint64_t dim) {
    check(rows.size() == want, "KKT assembly: expansion columns differ from the cone kind's count");
    for (const auto& r : rows) check(r.first <= r.second && r.second <= dim, "KKT assembly: expansion rows outside the cone");
  };
  std::uint64_t next_row = 0;
  for (const KktConeBlock& b : blocks) {
    check(b.row_start == next_row && b.dim <= m - next_row, "KKT assembly: cone blocks must tile the constraint rows");
    next_row += b.dim;
    check_expansion_rows(b.expansion_rows, expansion_columns(b), b.dim);
  }
  check(next_row == m, "KKT assembly: cone blocks must cover all constraint rows");
  for (const KktDirectXBlock& b : xblocks) {
    for (std::uint64_t idx : b.indices) check(idx < n, "KKT assembly: direct-x index outside x");
    const std::uint64_t want =
        b.shape == cones::HBlockShape::Diagonal ? cones::cone_kind_info(b.kind).expansion_columns : 0;
    check_expansion_rows(b.expansion_rows, want, b.indices.size());
  }
}

// Calls f(row, col) for every pattern entry of a direct-x block, in generation order.
template <class F>
void for_each_x_entry(const KktDirectXBlock& b, F&& f) {
  const std::vector<std::uint64_t>& idx = b.indices;
  if (b.shape == cones::HBlockShape::Diagonal) {
    for (std::uint64_t k : idx) f(k, k);
    return;
  }
  for (std::size_t j = 0; j < idx.size(); ++j) {
    for (std::size_t i = 0; i <= j; ++i) f(std::min(idx[i], idx[j]), std::max(idx[i], idx[j]));
  }
}

// Position of row r within column j of an upper-triangular pattern (rows ascending).
std::uint64_t find_in_column(const CscMatrix& M, std::uint64_t r, std::uint64_t j, const char* missing) {
  const auto first = M.rowval.begin() + static_cast<std::ptrdiff_t>(M.colptr[j]);
  const auto last = M.rowval.begin() + static_cast<std::ptrdiff_t>(M.colptr[j + 1]);
  const auto it = std::lower_bound(first, last, r);
  check(it != last && *it == r, missing);
  return static_cast<std::uint64_t>(it - M.rowval.begin());
}

// The row entries of one expansion column from its cone positions: slack cones couple to their z
// rows one to one; direct-x cones to their x indices, sorted, a repeated index taking one row.
KktExpansionColumn expansion_column_rows(std::pair<std::uint64_t, std::uint64_t> range, std::uint64_t column,
                                         std::span<const std::uint64_t> x_indices, std::uint64_t z_row0,
                                         std::vector<std::uint64_t>& rows) {
  KktExpansionColumn col;
  col.column = column;
  col.first = range.first;
  const std::uint64_t len = range.second - range.first;
  col.slot.resize(len);
  rows.clear();
  if (x_indices.empty()) {
    for (std::uint64_t k = 0; k < len; ++k) {
      col.slot[k] = k;
      rows.push_back(z_row0 + range.first + k);
    }
    return col;
  }
  std::vector<std::uint64_t> order(len);
  for (std::uint64_t k = 0; k < len; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return x_indices[range.first + a] < x_indices[range.first + b];
  });
  for (std::uint64_t k : order) {
    const std::uint64_t r = x_indices[range.first + k];
    if (rows.empty() || rows.back() != r) rows.push_back(r);
    col.slot[k] = rows.size() - 1;
  }
  return col;
}

}  // namespace

PExt build_P_ext(const CscMatrix& P, std::span<const KktDirectXBlock> xblocks) {
  check(P.m == P.n, "P must be square for build_P_ext");
  const std::uint64_t n = P.n;
  PExt out;
  if (xblocks.empty()) {
    out.P = P;
    out.p_pos.resize(P.nnz());
    for (std::uint64_t k = 0; k < P.nnz(); ++k) out.p_pos[k] = k;
    return out;
  }
  // Every (row, col) of P and of the direct-x patterns, sorted by column then row, duplicates once.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // (col, row)
  entries.reserve(P.nnz());
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) entries.emplace_back(j, P.rowval[k]);
  }
  for (const KktDirectXBlock& b : xblocks) {
    for (std::uint64_t idx : b.indices) check(idx < n, "KKT assembly: direct-x index outside x");
    for_each_x_entry(b, [&](std::uint64_t r, std::uint64_t c) { entries.emplace_back(c, r); });
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  out.P = CscMatrix::spalloc(n, n, entries.size());
  std::fill(out.P.colptr.begin(), out.P.colptr.end(), 0);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    out.P.rowval[e] = entries[e].second;
    out.P.nzval[e] = 0.0;
    ++out.P.colptr[entries[e].first + 1];
  }
  for (std::uint64_t j = 0; j < n; ++j) out.P.colptr[j + 1] += out.P.colptr[j];
  out.p_pos.resize(P.nnz());
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) {
      out.p_pos[k] = find_in_column(out.P, P.rowval[k], j, "P row must be present in Pext column");
      out.P.nzval[out.p_pos[k]] = P.nzval[k];
    }
  }
  for (const KktDirectXBlock& b : xblocks) {
    for_each_x_entry(b, [&](std::uint64_t r, std::uint64_t c) {
      out.x_pos.push_back(find_in_column(out.P, r, c, "direct-x row must be present in Pext column"));
    });
  }
  return out;
}

KktLayout assemble_kkt_matrix(const CscMatrix& P_in, const CscMatrix& A, std::span<const KktConeBlock> blocks,
                              std::span<const KktDirectXBlock> xblocks) {
  check_inputs(P_in, A, blocks, xblocks);
  const PExt pext = build_P_ext(P_in, xblocks);
  const CscMatrix& P = pext.P;
  const std::uint64_t n = A.n, m = A.m;

  // Expansion columns after the x and z columns: the cone set's, then the direct-x cones'.
  KktLayout out;
  std::vector<std::vector<std::uint64_t>> exp_rows;  // rows of each expansion column, in order
  std::uint64_t N = n + m;
  std::vector<std::uint64_t> rows;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (blocks[k].expansion_rows.empty()) continue;
    KktExpansion e{blocks[k].kind, false, k, {}};
    for (const auto& r : blocks[k].expansion_rows) {
      e.columns.push_back(expansion_column_rows(r, N++, {}, n + blocks[k].row_start, rows));
      exp_rows.push_back(rows);
    }
    out.expansions.push_back(std::move(e));
  }
  for (std::size_t k = 0; k < xblocks.size(); ++k) {
    if (xblocks[k].expansion_rows.empty()) continue;
    KktExpansion e{xblocks[k].kind, true, k, {}};
    for (const auto& r : xblocks[k].expansion_rows) {
      e.columns.push_back(expansion_column_rows(r, N++, xblocks[k].indices, 0, rows));
      exp_rows.push_back(rows);
    }
    out.expansions.push_back(std::move(e));
  }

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
  for (std::size_t c = 0; c < exp_rows.size(); ++c) count[n + m + c] = exp_rows[c].size() + 1;
  std::uint64_t nnz = 0;
  for (std::uint64_t c : count) nnz += c;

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
  linalg::PositionMap pext_map(P.nnz(), 0);
  K.fill_block(P, pext_map, 0, 0, false);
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

  std::size_t next_column = 0;
  for (KktExpansion& e : out.expansions) {
    for (KktExpansionColumn& col : e.columns) {
      for (std::uint64_t r : exp_rows[next_column]) col.map.push_back(append_entry(K, r, col.column));
      col.diag = append_entry(K, col.column, col.column);
      ++next_column;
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

  // Maps of the caller's P and of the direct-x entries, through Pext.
  out.p_map.resize(P_in.nnz());
  for (std::size_t k = 0; k < P_in.nnz(); ++k) out.p_map[k] = pext_map[pext.p_pos[k]];
  std::vector<std::uint64_t> p_entry_at(P.nnz(), kNoEntry);
  for (std::size_t k = 0; k < P_in.nnz(); ++k) p_entry_at[pext.p_pos[k]] = k;
  out.x_entry_map.resize(pext.x_pos.size());
  out.x_p_entries.resize(pext.x_pos.size());
  for (std::size_t e = 0; e < pext.x_pos.size(); ++e) {
    out.x_entry_map[e] = pext_map[pext.x_pos[e]];
    out.x_p_entries[e] = p_entry_at[pext.x_pos[e]];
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

CscMatrix pattern_after_eliminating(const CscMatrix& K, std::span<const std::uint64_t> columns,
                                   std::vector<std::uint64_t>& kept) {
  const std::uint64_t N = K.n;
  check(K.m == N && K.colptr.size() == N + 1, "KKT ordering: K must be square");
  constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> index(N, 0);
  for (std::uint64_t c : columns) {
    check(c < N, "KKT ordering: eliminated column outside the matrix");
    index[c] = kGone;
  }
  kept.clear();
  for (std::uint64_t j = 0; j < N; ++j) {
    if (index[j] == kGone) continue;
    index[j] = kept.size();
    kept.push_back(j);
  }
  // Eliminating a connected set of columns joins all their kept neighbours into one clique. The
  // sets are found by union-find over the eliminated columns (an entry of K links its row and its
  // column, whichever triangle holds it); entries between kept indices carry over as they are.
  std::vector<std::uint64_t> parent(N);
  for (std::uint64_t j = 0; j < N; ++j) parent[j] = j;
  auto root = [&](std::uint64_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  std::vector<std::vector<std::uint64_t>> rows_of(kept.size());
  auto add = [&](std::uint64_t a, std::uint64_t b) {  // old indices, both kept
    const std::uint64_t i = index[a], j = index[b];
    rows_of[std::max(i, j)].push_back(std::min(i, j));
  };
  for (std::uint64_t j = 0; j < N; ++j) {
    for (std::uint64_t p = K.colptr[j]; p < K.colptr[j + 1]; ++p) {
      const std::uint64_t r = K.rowval[p];
      check(r < N, "KKT ordering: row index outside the matrix");
      if (r == j) continue;
      if (index[j] == kGone && index[r] == kGone) parent[root(r)] = root(j);
      if (index[j] != kGone && index[r] != kGone) add(r, j);
    }
  }
  std::vector<std::uint64_t> slot(N, 0);  // an eliminated column's place in `columns`
  for (std::size_t k = 0; k < columns.size(); ++k) slot[columns[k]] = k;
  std::vector<std::vector<std::uint64_t>> clique_of(columns.size());  // by the slot of a set's root
  for (std::uint64_t j = 0; j < N; ++j) {
    for (std::uint64_t p = K.colptr[j]; p < K.colptr[j + 1]; ++p) {
      const std::uint64_t r = K.rowval[p];
      if (index[j] == kGone && index[r] != kGone) clique_of[slot[root(j)]].push_back(r);
      if (index[j] != kGone && index[r] == kGone) clique_of[slot[root(r)]].push_back(j);
    }
  }
  for (std::vector<std::uint64_t>& clique : clique_of) {
    std::sort(clique.begin(), clique.end());
    clique.erase(std::unique(clique.begin(), clique.end()), clique.end());
    for (std::size_t a = 0; a < clique.size(); ++a) {
      for (std::size_t b = a + 1; b < clique.size(); ++b) add(clique[a], clique[b]);
    }
  }
  CscMatrix R;
  R.m = R.n = kept.size();
  R.colptr.assign(kept.size() + 1, 0);
  for (std::size_t j = 0; j < kept.size(); ++j) R.colptr[j + 1] = R.colptr[j] + rows_of[j].size();
  R.rowval.reserve(R.colptr.back());
  for (const auto& rows : rows_of) R.rowval.insert(R.rowval.end(), rows.begin(), rows.end());
  R.nzval.assign(R.rowval.size(), 0.0);
  return R;
}

std::optional<std::vector<std::uint64_t>> kkt_ordering(const CscMatrix& K,
                                                       std::span<const std::uint64_t> front_columns,
                                                       std::optional<std::vector<std::uint64_t>> given,
                                                       std::span<const std::uint64_t> eliminated_first) {
  if (given) return given;
  if (front_columns.empty() && eliminated_first.empty()) return std::nullopt;
  // Setting the variable (any readable value, the empty string included) leaves the ordering to
  // the backend, which then sees the expansion columns like any others.
  if (const char* natural = std::getenv("KKT_PERM_NATURAL"); natural != nullptr && is_valid_utf8(natural)) {
    return std::nullopt;
  }
  if (eliminated_first.empty()) {
    // The expansion columns are pivoted first; each group keeps its AMD order.
    const linalg::AmdOrdering amd = linalg::amd_order(K, kKktDenseRowScale);
    return columns_to_front(amd.perm, front_columns);
  }
  // The others are ordered on the pattern that remains once these are eliminated, where each one's
  // rows form a clique: AMD on K itself would not see that fill.
  std::vector<std::uint64_t> kept;
  const linalg::AmdOrdering amd =
      linalg::amd_order(pattern_after_eliminating(K, eliminated_first, kept), kKktDenseRowScale);
  // The front columns move within the kept columns' own numbering (the old indices reach beyond it).
  std::vector<std::uint64_t> kept_index(K.n, kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) kept_index[kept[i]] = i;
  std::vector<std::uint64_t> front_kept;
  for (std::uint64_t c : front_columns) {
    check(c < K.n && kept_index[c] < kept.size(), "KKT ordering: a front column is also eliminated first");
    front_kept.push_back(kept_index[c]);
  }
  std::vector<std::uint64_t> out(eliminated_first.begin(), eliminated_first.end());
  for (std::uint64_t i : columns_to_front(amd.perm, front_kept)) out.push_back(kept[i]);
  return out;
}

KktSystem new_kkt_system(const ProblemData& data, const cones::ConeSet& cones, const SolverSettings& settings,
                         std::optional<std::vector<std::uint64_t>> perm) {
  check(data.A.n == data.n && data.A.m == data.m && data.q.size() == data.n && data.b.size() == data.m,
        "KKT system: problem data dimensions disagree");
  check(cones.numel == data.m, "KKT system: cone set does not cover the constraint rows");

  KktSystem sys;
  sys.direct_x_cones = cones::build_direct_x_cones(data.dir_cones);
  for (const cones::DirectXCone& x : sys.direct_x_cones) {
    sys.direct_x_dim += cones::numel(x.cone);
    sys.direct_x_degree += cones::degree(x.cone);
    sys.direct_x_h_len += x.h_range.size();
  }
  sys.kkt_solver = build_kkt_matrix(data.P, data.A, cones, sys.direct_x_cones, settings, std::move(perm));
  sys.sol_x.assign(data.n, 0.0);
  sys.sol_z.assign(data.m, 0.0);
  sys.x1.assign(data.n, 0.0);
  sys.z1.assign(data.m, 0.0);
  sys.work_x.assign(data.n, 0.0);
  sys.work_z.assign(data.m, 0.0);
  sys.s_offset.assign(data.m, 0.0);
  sys.x_offset.assign(sys.direct_x_dim, 0.0);
  sys.x_work = cones::new_direct_x_work(sys.direct_x_cones);
  return sys;
}

}  // namespace quorix::solver

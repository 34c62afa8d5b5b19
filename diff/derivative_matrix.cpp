// diff/derivative_matrix.cpp — assembly of the backward pass's augmented system, column by column.
#include "diff/derivative_matrix.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/panic.hpp"

namespace quorix::diff {

namespace {

using cones::ConeDerivativeBlock;
using Entry = std::pair<std::size_t, double>;  // (row of B, value)

// Where one block sits: its first row in its own range (s rows for slack cones, direct-x entries
// for direct-x cones) and its first auxiliary index of B.
struct BlockPlace {
  std::size_t first = 0;
  std::size_t aux = 0;
};

// Rows of a sparse matrix (the transpose, by rows of the original).
struct RowLists {
  std::vector<std::size_t> start;  // rows + 1
  std::vector<std::size_t> col;
  std::vector<double> val;
};

RowLists rows_of(const linalg::CscMatrix& M) {
  RowLists r;
  r.start.assign(M.m + 1, 0);
  for (std::uint64_t k = 0; k < M.nnz(); ++k) ++r.start[M.rowval[k] + 1];
  for (std::size_t i = 0; i < M.m; ++i) r.start[i + 1] += r.start[i];
  r.col.resize(M.nnz());
  r.val.resize(M.nnz());
  std::vector<std::size_t> fill(r.start.begin(), r.start.end() - 1);
  for (std::uint64_t j = 0; j < M.n; ++j) {
    for (std::uint64_t k = M.colptr[j]; k < M.colptr[j + 1]; ++k) {
      const std::size_t pos = fill[M.rowval[k]]++;
      r.col[pos] = j;
      r.val[pos] = M.nzval[k];
    }
  }
  return r;
}

constexpr double kInvSqrt2 = 0.7071067811865476;

// The packed position of entry (i, j), i ≤ j, of a triangle, and back.
std::size_t packed(std::size_t i, std::size_t j) { return i + j * (j + 1) / 2; }
std::pair<std::size_t, std::size_t> unpacked(std::size_t a) {
  std::size_t j = 0;
  while ((j + 1) * (j + 2) / 2 <= a) ++j;
  return {a - j * (j + 1) / 2, j};
}

// A PsdEigen block (D = diag·I + Fᵀ·Γ·F, F = F₂·F₁) takes three groups of k·r auxiliary indices from
// `aux`: g = F₁·h (G = H·Q_side), w = Γ·F₂·g (F₂: y = Qᵀ·G) and ĝ = F₂ᵀ·w, the output being
// diag·h + F₁ᵀ·ĝ. In B each group's row reads its input (−F₁ from the slack columns, −Γ·F₂ from g,
// −F₂ᵀ from w) beside a unit diagonal; the slack rows read −F₁ᵀ from ĝ. Eliminating the three groups
// (lower triangular, unit diagonal) leaves −D on the slack block, as the dense form has, while every
// auxiliary index couples to k entries only.
std::size_t eigen_g(const cones::PsdEigenBlock& b, std::size_t aux, std::size_t i, std::size_t c) {
  return aux + c * b.order + i;
}
std::size_t eigen_w(const cones::PsdEigenBlock& b, std::size_t aux, std::size_t a, std::size_t c) {
  return aux + b.order * b.side.size() + c * b.order + a;
}
std::size_t eigen_ghat(const cones::PsdEigenBlock& b, std::size_t aux, std::size_t i, std::size_t c) {
  return aux + 2 * b.order * b.side.size() + c * b.order + i;
}
// −F₁ on slack column `a` = (i, j): the g rows of rows i and j.
void add_psd_eigen_input(std::vector<Entry>& out, const cones::PsdEigenBlock& b, std::size_t a, std::size_t aux) {
  const auto [i, j] = unpacked(a);
  const std::size_t k = b.order;
  for (std::size_t c = 0; c < b.side.size(); ++c) {
    const double* q = b.Q.data() + b.side[c] * k;
    if (i == j) {
      out.emplace_back(eigen_g(b, aux, i, c), -q[i]);
    } else {
      out.emplace_back(eigen_g(b, aux, i, c), -kInvSqrt2 * q[j]);
      out.emplace_back(eigen_g(b, aux, j, c), -kInvSqrt2 * q[i]);
    }
  }
}
// Column `which` of the block's auxiliary indices (its unit diagonal is added by the caller).
template <class RowOf>
void add_psd_eigen_aux_column(std::vector<Entry>& out, const cones::PsdEigenBlock& b, std::size_t which,
                              std::size_t aux, RowOf s_row) {
  const std::size_t k = b.order, kr = k * b.side.size();
  const std::size_t group = which / kr, c = (which % kr) / k, idx = which % k;
  const double* Q = b.Q.data();
  if (group == 0) {  // g(i, c) feeds w(a, c) = Γ(a, c)·Σ_i Q(i, a)·g(i, c)
    for (std::size_t a = 0; a < k; ++a) out.emplace_back(eigen_w(b, aux, a, c), -b.gamma[a + c * k] * Q[idx + a * k]);
  } else if (group == 1) {  // w(a, c) feeds ĝ(i, c) = Σ_a Q(i, a)·w(a, c)
    for (std::size_t i = 0; i < k; ++i) out.emplace_back(eigen_ghat(b, aux, i, c), -Q[i + idx * k]);
  } else {  // ĝ(i, c) feeds the slack rows (i, j) through F₁ᵀ
    const double* q = Q + b.side[c] * k;
    for (std::size_t j = 0; j < k; ++j) {
      const double v = j == idx ? -q[idx] : -kInvSqrt2 * q[j];
      out.emplace_back(s_row(packed(std::min(idx, j), std::max(idx, j))), v);
    }
  }
}

// Column `a` of the block's D scaled by −1 onto the rows `row_of(k)`, plus (when `aux` is given)
// the auxiliary rows of the block's input-side vectors, the rows its auxiliary indices eliminate into.
template <class RowOf>
void add_block_column(std::vector<Entry>& out, const ConeDerivativeBlock& block, std::size_t a, RowOf row_of,
                      std::optional<std::size_t> aux) {
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, cones::DiagonalBlock>) {
          out.emplace_back(row_of(a), -b.diag[a]);
        } else if constexpr (std::is_same_v<B, cones::DenseBlock>) {
          for (std::size_t k = 0; k < b.order; ++k) out.emplace_back(row_of(k), -b.values[k * b.order + a]);
        } else if constexpr (std::is_same_v<B, cones::SocSparseBlock>) {
          out.emplace_back(row_of(a), -b.diag[a]);
          if (aux) {
            out.emplace_back(*aux, -b.u[a]);
            out.emplace_back(*aux + 1, -b.v[a]);
          }
        } else if constexpr (std::is_same_v<B, cones::GenPowerSparseBlock>) {
          out.emplace_back(row_of(a), -b.diag[a]);
          if (aux) {
            out.emplace_back(*aux, -b.right1[a]);
            out.emplace_back(*aux + 1, -b.right2[a]);
            out.emplace_back(*aux + 2, -b.w[a]);
          }
        } else if constexpr (std::is_same_v<B, cones::PsdEigenBlock>) {
          if (b.diag != 0.0) out.emplace_back(row_of(a), -b.diag);
          if (aux) add_psd_eigen_input(out, b, a, *aux);
        }
      },
      block);
}

// The output-side vector of auxiliary index `which` of a low-rank block, element k, negated.
double aux_column_value(const ConeDerivativeBlock& block, std::size_t which, std::size_t k) {
  if (const auto* b = std::get_if<cones::SocSparseBlock>(&block)) {
    return which == 0 ? -b->c1 * b->u[k] : -b->c2 * b->v[k];
  }
  if (const auto* b = std::get_if<cones::GenPowerSparseBlock>(&block)) {
    if (which == 0) return -b->left1[k];
    if (which == 1) return -b->left2[k];
    return -b->sigma * b->w[k];
  }
  panic("direct-x expansion col emitted for non-sparse H_x_block");
}

// Sorts a column's entries by row (insertion sort for the short columns that dominate) and sums
// entries of equal rows.
void sort_and_merge(std::vector<Entry>& col) {
  if (col.size() <= 20) {
    for (std::size_t i = 1; i < col.size(); ++i) {
      const Entry e = col[i];
      std::size_t j = i;
      while (j > 0 && col[j - 1].first > e.first) {
        col[j] = col[j - 1];
        --j;
      }
      col[j] = e;
    }
  } else {
    std::stable_sort(col.begin(), col.end(), [](const Entry& x, const Entry& y) { return x.first < y.first; });
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < col.size(); ++i) {
    if (w > 0 && col[w - 1].first == col[i].first) {
      col[w - 1].second += col[i].second;
    } else {
      col[w++] = col[i];
    }
  }
  col.resize(w);
}

// Auxiliary index → (block, which, slack or direct-x).
struct AuxOwner {
  std::size_t block = 0, which = 0;
  bool direct_x = false;
};

// Where every block of B sits: the slack blocks' rows and auxiliary indices (and the owner of every s
// row), the direct-x blocks' entries and auxiliary indices, every listing of x_j among the direct-x
// rows (a position may appear in several cones, or twice in one), and the owner of every auxiliary
// index; N unknowns in all, T = n + 2m + L.
struct Layout {
  std::size_t n = 0, m = 0, T = 0, N = 0;
  std::vector<BlockPlace> cone_place, dir_place;
  std::vector<std::size_t> row_block, row_elem, dx_block, dx_elem;
  std::vector<std::vector<std::size_t>> listings;
  std::vector<AuxOwner> aux_owner;
  std::size_t s_row(std::size_t cone, std::size_t k) const { return n + m + cone_place[cone].first + k; }
};

Layout place_blocks(std::size_t n, std::size_t m, std::size_t T, std::span<const cones::SupportedConeT> cone_specs,
                    std::span<const ConeDerivativeBlock> cone_blocks,
                    std::span<const cones::SupportedXConeT> dir_cones,
                    std::span<const ConeDerivativeBlock> dir_blocks) {
  Layout lay;
  lay.n = n;
  lay.m = m;
  lay.T = T;
  lay.cone_place.resize(cone_blocks.size());
  lay.row_block.resize(m);
  lay.row_elem.resize(m);
  std::size_t next_aux = T + 1;
  std::size_t row = 0;
  for (std::size_t k = 0; k < cone_blocks.size(); ++k) {
    const std::size_t len = cones::numel(cone_specs[k]);
    check_eq(cones::block_order(cone_blocks[k]), len, "derivative matrix: block order");
    check(row + len <= m, "derivative matrix: cones beyond the rows");
    lay.cone_place[k] = {row, next_aux};
    next_aux += cones::block_expansion_count(cone_blocks[k]);
    for (std::size_t a = 0; a < len; ++a) {
      lay.row_block[row + a] = k;
      lay.row_elem[row + a] = a;
    }
    row += len;
  }
  check_eq(row, m, "derivative matrix: cones must tile the rows");
  const std::size_t L = T - n - 2 * m;
  lay.dir_place.resize(dir_blocks.size());
  lay.dx_block.resize(L);
  lay.dx_elem.resize(L);
  lay.listings.resize(n);
  std::size_t off = 0;
  for (std::size_t j = 0; j < dir_blocks.size(); ++j) {
    const std::vector<std::size_t>& idx = cones::indices_of(dir_cones[j]);
    check_eq(cones::block_order(dir_blocks[j]), idx.size(), "derivative matrix: direct-x block order");
    lay.dir_place[j] = {off, next_aux};
    next_aux += cones::block_expansion_count(dir_blocks[j]);
    for (std::size_t a = 0; a < idx.size(); ++a) {
      check(idx[a] < n, "derivative matrix: direct-x index beyond n");
      lay.listings[idx[a]].push_back(n + 2 * m + off + a);
      lay.dx_block[off + a] = j;
      lay.dx_elem[off + a] = a;
    }
    off += idx.size();
  }
  lay.N = next_aux;
  lay.aux_owner.resize(lay.N - (T + 1));
  for (std::size_t k = 0; k < cone_blocks.size(); ++k) {
    for (std::size_t w = 0; w < cones::block_expansion_count(cone_blocks[k]); ++w)
      lay.aux_owner[lay.cone_place[k].aux + w - (T + 1)] = {k, w, false};
  }
  for (std::size_t j = 0; j < dir_blocks.size(); ++j) {
    for (std::size_t w = 0; w < cones::block_expansion_count(dir_blocks[j]); ++w)
      lay.aux_owner[lay.dir_place[j].aux + w - (T + 1)] = {j, w, true};
  }
  return lay;
}

// What B's columns are read from.
struct MatrixParts {
  const linalg::CscMatrix& P;
  const linalg::CscMatrix& A;
  std::span<const double> q, b;
  std::span<const ConeDerivativeBlock> cone_blocks;
  std::span<const cones::SupportedXConeT> dir_cones;
  std::span<const ConeDerivativeBlock> dir_blocks;
  const EmbeddingColumn& column;
  RowLists A_rows, P_rows;  // P_rows: row j of the upper triangle, the entries (j, i), i ≥ j
};

// The entries of an auxiliary column c of B (unsorted).
void aux_column(std::vector<Entry>& col, std::size_t c, const MatrixParts& parts, const Layout& lay) {
  // o.block indexes the slack blocks or the direct-x blocks, as o.direct_x says: never the other list.
  const AuxOwner& o = lay.aux_owner[c - (lay.T + 1)];
  if (!o.direct_x) {
    const ConeDerivativeBlock& blk = parts.cone_blocks[o.block];
    if (const auto* eig = std::get_if<cones::PsdEigenBlock>(&blk)) {
      add_psd_eigen_aux_column(col, *eig, o.which, lay.cone_place[o.block].aux,
                               [&](std::size_t e) { return lay.s_row(o.block, e); });
    } else {
      const std::size_t len = cones::block_order(blk);
      for (std::size_t k = 0; k < len; ++k) col.emplace_back(lay.s_row(o.block, k), aux_column_value(blk, o.which, k));
    }
  } else {
    const ConeDerivativeBlock& blk = parts.dir_blocks[o.block];
    const std::vector<std::size_t>& idx = cones::indices_of(parts.dir_cones[o.block]);
    const std::size_t dx0 = lay.n + 2 * lay.m + lay.dir_place[o.block].first;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      const double v = aux_column_value(blk, o.which, k);
      col.emplace_back(idx[k], v);
      col.emplace_back(dx0 + k, v);
    }
  }
  col.emplace_back(c, 1.0);
}

// The entries of column c of B (unsorted).
void b_column(std::vector<Entry>& col, std::size_t c, const MatrixParts& parts, const Layout& lay) {
  const std::size_t n = lay.n, m = lay.m, T = lay.T;
  const linalg::CscMatrix& P = parts.P;
  const linalg::CscMatrix& A = parts.A;
  if (c < n) {
    const std::size_t j = c;
    for (std::uint64_t k = P.colptr[j]; k < P.colptr[j + 1]; ++k) col.emplace_back(P.rowval[k], P.nzval[k]);
    for (std::size_t k = parts.P_rows.start[j]; k < parts.P_rows.start[j + 1]; ++k) {
      if (parts.P_rows.col[k] != j) col.emplace_back(parts.P_rows.col[k], parts.P_rows.val[k]);
    }
    for (std::uint64_t k = A.colptr[j]; k < A.colptr[j + 1]; ++k) col.emplace_back(n + A.rowval[k], A.nzval[k]);
    for (std::size_t row : lay.listings[j]) col.emplace_back(row, 1.0);
    col.emplace_back(T, parts.column.col_x[j]);
  } else if (c < n + m) {
    const std::size_t i = c - n;
    for (std::size_t k = parts.A_rows.start[i]; k < parts.A_rows.start[i + 1]; ++k)
      col.emplace_back(parts.A_rows.col[k], parts.A_rows.val[k]);
    col.emplace_back(n + i, 1.0);
    col.emplace_back(n + m + i, 1.0);
    col.emplace_back(T, parts.column.col_z[i]);
  } else if (c < n + 2 * m) {
    const std::size_t i = c - n - m;
    const std::size_t k = lay.row_block[i];
    col.emplace_back(n + i, -1.0);
    add_block_column(col, parts.cone_blocks[k], lay.row_elem[i], [&](std::size_t e) { return lay.s_row(k, e); },
                     lay.cone_place[k].aux);
  } else if (c < T) {
    const std::size_t e = c - n - 2 * m;
    const std::size_t j = lay.dx_block[e];
    const std::size_t a = lay.dx_elem[e];
    const std::vector<std::size_t>& idx = cones::indices_of(parts.dir_cones[j]);
    const std::size_t dx0 = n + 2 * m + lay.dir_place[j].first;
    // The x rows carry −D, the direct-x rows I − D.
    col.emplace_back(dx0 + a, 1.0);
    if (!std::holds_alternative<cones::ZeroBlock>(parts.dir_blocks[j])) {
      add_block_column(col, parts.dir_blocks[j], a, [&](std::size_t k) { return idx[k]; }, lay.dir_place[j].aux);
      add_block_column(col, parts.dir_blocks[j], a, [&](std::size_t k) { return dx0 + k; }, std::nullopt);
    }
  } else if (c == T) {
    for (std::size_t k = 0; k < n; ++k) col.emplace_back(k, parts.q[k]);
    for (std::size_t i = 0; i < m; ++i) col.emplace_back(n + i, -parts.b[i]);
    col.emplace_back(T, parts.column.xPx);
  } else {
    aux_column(col, c, parts, lay);
  }
}

}  // namespace

DerivativeSystem build_derivative_matrix(const linalg::CscMatrix& P, const linalg::CscMatrix& A,
                                         std::span<const double> q, std::span<const double> b,
                                         std::span<const cones::SupportedConeT> cone_specs,
                                         std::span<const ConeDerivativeBlock> cone_blocks,
                                         std::span<const cones::SupportedXConeT> dir_cones,
                                         std::span<const ConeDerivativeBlock> dir_blocks,
                                         const EmbeddingColumn& column, std::span<const double> g, bool backward) {
  const std::size_t n = A.n, m = A.m;
  check_eq(P.n, n, "derivative matrix: P columns");
  check_eq(q.size(), n, "derivative matrix: len(q)");
  check_eq(b.size(), m, "derivative matrix: len(b)");
  check_eq(column.col_x.size(), n, "derivative matrix: len(col_x)");
  check_eq(column.col_z.size(), m, "derivative matrix: len(col_z)");
  check_eq(cone_blocks.size(), cone_specs.size(), "derivative matrix: one block per cone");
  check_eq(dir_blocks.size(), dir_cones.size(), "derivative matrix: one block per direct-x cone");
  const std::size_t L = cones::direct_x_length({dir_cones.begin(), dir_cones.end()});
  const std::size_t T = n + 2 * m + L;
  check_eq(g.size(), T + 1, "derivative matrix: len(g)");
  const Layout lay = place_blocks(n, m, T, cone_specs, cone_blocks, dir_cones, dir_blocks);
  const std::size_t N = lay.N;
  const MatrixParts parts{P, A, q, b, cone_blocks, dir_cones, dir_blocks, column, rows_of(A), rows_of(P)};

  DerivativeSystem sys;
  linalg::CscMatrix& K = sys.K;
  K.m = K.n = 2 * N;
  K.colptr.assign(2 * N + 1, 0);
  K.rowval.reserve(2 * N + 2 * (A.nnz() + P.nnz()) + 6 * m + 4 * n);
  K.nzval.reserve(K.rowval.capacity());
  for (std::size_t j = 0; j < N; ++j) {
    K.rowval.push_back(j);
    K.nzval.push_back(1.0);
    K.colptr[j + 1] = K.rowval.size();
  }
  std::vector<Entry> col;
  for (std::size_t c = 0; c < N; ++c) {
    col.clear();
    b_column(col, c, parts, lay);
    sort_and_merge(col);
    for (const Entry& e : col) {
      K.rowval.push_back(e.first);
      K.nzval.push_back(e.second);
    }
    K.rowval.push_back(N + c);
    K.nzval.push_back(-kDerivativeRegularization);
    K.colptr[N + c + 1] = K.rowval.size();
  }

  sys.rhs.assign(2 * N, 0.0);
  std::copy(g.begin(), g.end(), sys.rhs.begin() + static_cast<std::ptrdiff_t>(backward ? N : 0));
  return sys;
}

}  // namespace quorix::diff

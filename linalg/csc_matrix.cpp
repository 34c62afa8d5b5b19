// linalg/csc_matrix.cpp — construction, assembly helpers and products of the sparse matrices.
#include "linalg/csc_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/panic.hpp"

namespace quorix::linalg {
namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

// Column j's entry range, checked against the stored entries.
template <class T>
std::pair<std::uint64_t, std::uint64_t> column_range(const CscMatrixT<T>& A, std::uint64_t j) {
  const std::uint64_t lo = A.colptr[j], hi = A.colptr[j + 1];
  // Checks the range against both arrays, since nothing here ensures rowval and nzval have the
  // same length; a decreasing colptr also stops here.
  check(lo <= hi && hi <= A.rowval.size() && hi <= A.nzval.size(), "malformed colptr: column range outside the entries");
  return {lo, hi};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CscMatrixT

template <class T>
CscMatrixT<T> CscMatrixT<T>::make(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> colptr,
                                  std::vector<std::uint64_t> rowval, std::vector<T> nzval) {
  check_eq(rowval.size(), nzval.size(), "len(rowval) == len(nzval)");
  // Guards the n + 1 below, which wraps to 0 for the largest 64-bit n and would then accept an
  // empty colptr; colptr monotonicity and row bounds are not checked here.
  check(n < colptr.max_size(), "n too large");
  check_eq(colptr.size(), n + 1, "len(colptr) == n + 1");
  check_eq(colptr[n], rowval.size(), "colptr[n] == len(rowval)");
  return CscMatrixT{m, n, std::move(colptr), std::move(rowval), std::move(nzval)};
}

// Gives storage for nnz entries with every colptr entry zero except colptr[n] = nnz, and all rows
// and values zero. fill_block, fill_column and fill_diag write at colptr[col] and advance it, so
// they rely on colptr already holding each column's starting slot.
template <class T>
CscMatrixT<T> CscMatrixT<T>::spalloc(std::uint64_t m, std::uint64_t n, std::uint64_t nnz) {
  CscMatrixT out;
  out.m = m;
  out.n = n;
  out.colptr.assign(n + 1, 0);
  out.colptr[n] = nnz;
  out.rowval.assign(nnz, 0);
  out.nzval.assign(nnz, T{});
  return out;
}

// Sorts entry indices by (column, row); the stable sort keeps input order among repeats, so
// duplicates are added in the order given and merge into one stored entry, even when they sum to
// zero. Example: triplets (row 0, col 0, 1), (1, 0, 2), (0, 0, 3) with n = 1 give column 0 rows
// [0, 1], values [4, 2], colptr [0, 2].
template <class T>
CscMatrixT<T> CscMatrixT<T>::from_triplets(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> rows,
                                           std::vector<std::uint64_t> cols, std::vector<T> vals) {
  check_eq(rows.size(), cols.size(), "len(rows) == len(cols)");
  check_eq(rows.size(), vals.size(), "len(rows) == len(vals)");
  const std::size_t nnz = rows.size();
  // A column index at or past n would land in colptr[n] and silently break the column pointers.
  for (std::size_t k = 0; k < nnz; ++k) {
    if (cols[k] >= n) {
      panic("from_triplets: column index " + str(cols[k]) + " out of bounds for matrix with " + str(n) + " columns");
    }
  }
  CscMatrixT K = spalloc(m, n, nnz);
  std::vector<std::size_t> order(nnz);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return cols[a] != cols[b] ? cols[a] < cols[b] : rows[a] < rows[b];
  });
  for (std::size_t k = 0; k < nnz; ++k) {
    K.rowval[k] = rows[order[k]];
    K.nzval[k] = vals[order[k]];
  }
  std::vector<std::uint64_t> count(n + 1, 0);
  std::size_t w = 0;
  for (std::size_t k = 0; k < nnz; ++k) {
    const std::uint64_t c = cols[order[k]];
    // Earlier steps only wrote at slots up to k - 1, and a write to k - 1 copied it onto itself,
    // so rowval[k - 1] still holds the sorted row of entry k - 1.
    const bool repeat = k > 0 && cols[order[k - 1]] == c && K.rowval[k - 1] == K.rowval[k];
    if (repeat) {
      K.nzval[w - 1] += K.nzval[k];
    } else {
      K.rowval[w] = K.rowval[k];
      K.nzval[w] = K.nzval[k];
      ++w;
      ++count[c];
    }
  }
  K.rowval.resize(w);
  K.nzval.resize(w);
  std::uint64_t run = 0;
  // count[n] stays zero, so the running sum sets colptr[n] to the merged entry count w.
  for (std::uint64_t j = 0; j <= n; ++j) {
    K.colptr[j] = run;
    run += count[j];
  }
  return K;
}

template <class T>
CscMatrixT<T> CscMatrixT<T>::triu() const {
  check_eq(n, m, "triu: n == m");
  check_eq(colptr.size(), n + 1, "len(colptr) == n + 1");
  std::vector<std::uint64_t> cp(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    auto [lo, hi] = column_range(*this, j);
    std::uint64_t c = 0;
    // Counts rows at or above the diagonal (row ≤ j), the upper triangle with its diagonal.
    for (std::uint64_t k = lo; k < hi; ++k) c += rowval[k] <= j ? 1 : 0;
    cp[j + 1] = cp[j] + c;
  }
  std::vector<std::uint64_t> rv(cp[n]);
  std::vector<T> nv(cp[n]);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Rows ascend, so the counted entries are the first ones of the column.
    const std::uint64_t lo = colptr[j], len = cp[j + 1] - cp[j];
    std::copy_n(rowval.begin() + lo, len, rv.begin() + cp[j]);
    std::copy_n(nzval.begin() + lo, len, nv.begin() + cp[j]);
  }
  return make(n, n, std::move(cp), std::move(rv), std::move(nv));
}

template <class T>
void CscMatrixT<T>::dropzeros() {
  if (n == 0 || colptr.size() < 2) {
    rowval.clear();
    nzval.clear();
    return;
  }
  check_eq(colptr.size(), n + 1, "len(colptr) == n + 1");
  std::uint64_t w = 0;
  // The old end of each column is carried in lo, because colptr[j + 1] is overwritten with the
  // compacted end before the next column is read.
  std::uint64_t lo = colptr[0];
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t hi = colptr[j + 1];
    check(lo <= hi && hi <= rowval.size() && hi <= nzval.size(), "malformed colptr: column range outside the entries");
    for (std::uint64_t k = lo; k < hi; ++k) {
      // Compares with T{}, so for doubles both 0.0 and -0.0 are dropped, while NaN, which never
      // compares equal, is kept.
      if (!(nzval[k] == T{})) {
        rowval[w] = rowval[k];
        nzval[w] = nzval[k];
        ++w;
      }
    }
    lo = hi;
    colptr[j + 1] = w;
  }
  rowval.resize(w);
  nzval.resize(w);
}

template <class T>
void CscMatrixT<T>::set_entry(std::uint64_t row, std::uint64_t col, T value) {
  check(row < nrows() && col < ncols(), "assertion failed: row < self.nrows() && col < self.ncols()");
  check_eq(colptr.size(), n + 1, "len(colptr) == n + 1");
  auto [lo, hi] = column_range(*this, col);
  auto first = rowval.begin() + static_cast<std::ptrdiff_t>(lo);
  auto last = rowval.begin() + static_cast<std::ptrdiff_t>(hi);
  // Binary search, so the column's rows must be ascending. An existing entry is overwritten even
  // with zero and stays stored, while a zero for an absent entry stores nothing.
  auto at = std::lower_bound(first, last, row);
  const auto pos = static_cast<std::size_t>(at - rowval.begin());
  if (at != last && *at == row) {
    nzval[pos] = value;
    return;
  }
  if (value == T{}) return;
  rowval.insert(at, row);
  nzval.insert(nzval.begin() + static_cast<std::ptrdiff_t>(pos), value);
  // Inserting shifts every later entry one slot, so each column pointer after col grows by one;
  // for col = 1 of 3 columns, colptr[2] and colptr[3] increase.
  for (std::uint64_t j = col + 1; j <= n; ++j) ++colptr[j];
}

// Copies block M with its top-left corner at (initrow, initcol), or its transpose when transpose
// is set, where M's entry (r, c) goes to row initrow + c, column initcol + r. Example: entry (2,
// 0) with initrow 5, initcol 3 lands at (7, 3), or at (5, 5) transposed. colptr[col] serves as the
// next free slot of the target column and is advanced, and map[k] records where M's entry k went,
// so its value can later be rewritten in place.
template <class T>
void CscMatrixT<T>::fill_block(const CscMatrixT& M, std::span<std::uint64_t> map, std::uint64_t initrow,
                               std::uint64_t initcol, bool transpose) {
  check_eq(M.colptr.size(), M.n + 1, "fill_block: len(M.colptr) == M.n + 1");
  check(map.size() >= M.nnz(), "fill_block: map shorter than the block's entries");
  for (std::uint64_t c = 0; c < M.n; ++c) {
    auto [lo, hi] = column_range(M, c);
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t r = M.rowval[k];
      const std::uint64_t row = transpose ? initrow + c : initrow + r;
      const std::uint64_t col = transpose ? initcol + r : initcol + c;
      check(col < n && col < colptr.size(), "fill_block: target column outside the matrix");
      const std::uint64_t p = colptr[col];
      check(p < rowval.size() && p < nzval.size(), "fill_block: target column is full");
      rowval[p] = row;
      nzval[p] = M.nzval[k];
      map[k] = p;
      ++colptr[col];
    }
  }
}

// Reserves one zero-valued slot per given row in column col, in the given order, recording each
// slot in map. Like fill_block, it advances colptr[col] as a write cursor.
template <class T>
void CscMatrixT<T>::fill_column(std::span<std::uint64_t> map, std::span<const std::uint64_t> rows, std::uint64_t col) {
  check_eq(map.size(), rows.size(), "fill_column: len(map) == len(rows)");
  check(col < n && col < colptr.size(), "fill_column: target column outside the matrix");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint64_t p = colptr[col];
    check(p < rowval.size() && p < nzval.size(), "fill_column: target column is full");
    rowval[p] = rows[k];
    nzval[p] = T{};
    map[k] = p;
    ++colptr[col];
  }
}

// Reserves nine zero-valued diagonal slots, (offset + k, offset + k) for k = 0..8, with their
// positions in map.
template <class T>
void CscMatrixT<T>::fill_diag(std::span<std::uint64_t> map, std::uint64_t offset) {
  check_eq(map.size(), 9, "fill_diag: len(map) == 9");
  for (std::uint64_t k = 0; k < 9; ++k) {
    const std::uint64_t col = offset + k;
    check(col < n && col < colptr.size(), "fill_diag: target column outside the matrix");
    const std::uint64_t p = colptr[col];
    check(p < rowval.size() && p < nzval.size(), "fill_diag: target column is full");
    rowval[p] = col;
    nzval[p] = T{};
    map[k] = p;
    ++colptr[col];
  }
}

// The member templates are defined only in this file, so these two element types are the ones
// usable from other files.
template struct CscMatrixT<double>;
template struct CscMatrixT<std::uint64_t>;

// ---------------------------------------------------------------------------------------------
// CsrMatrix

std::optional<std::string> CsrMatrix::check_structure(std::uint64_t m, std::uint64_t n,
                                                      std::span<const std::uint64_t> rowptr,
                                                      std::span<const std::uint64_t> colval,
                                                      std::uint64_t nzval_len) {
  // Checks run in order and return the first fault: lengths, then indptr's last and first values,
  // then monotonicity, then per-row columns. Once the earlier checks pass, every rowptr value lies
  // within colval, so the row loops below index safely.
  if (colval.size() != nzval_len) {
    return "CSR matrix: len(indices) = " + str(colval.size()) + " differs from len(data) = " + str(nzval_len);
  }
  // Empty is tested first because size() - 1 would wrap. An m equal to the largest 64-bit value
  // makes m + 1 wrap to 0, so the message writes that sum out as text.
  if (rowptr.empty() || rowptr.size() - 1 != m) {
    return "CSR matrix: len(indptr) = " + str(rowptr.size()) + " differs from number of rows + 1 = " +
           (m == ~std::uint64_t{0} ? std::string("18446744073709551616") : str(m + 1));
  }
  if (rowptr[m] != colval.size()) {
    return "CSR matrix: indptr[" + str(m) + "] = " + str(rowptr[m]) + " differs from number of entries " +
           str(colval.size());
  }
  if (rowptr[0] != 0) return "CSR matrix: indptr[0] = " + str(rowptr[0]) + ", must be 0";
  for (std::uint64_t i = 0; i < m; ++i) {
    if (rowptr[i + 1] < rowptr[i]) {
      return "CSR matrix: indptr decreases at row " + str(i) + " (" + str(rowptr[i]) + " > " + str(rowptr[i + 1]) + ")";
    }
  }
  // Per row: the first entry outside the columns and the first entry that repeats a column of its
  // row, whichever comes first in storage order. Memory stays bounded by the row lengths, never by n:
  // the column count is only a number from the caller.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> row;  // (column, position) of in-bound entries
  // Example with n = 5 and a row holding columns [3, 1, 3, 9] at positions 0 to 3: the first
  // out-of-bounds entry is at 3, and the in-bound pairs sort to (1, 1), (3, 0), (3, 2). The first
  // repeat is therefore at 2, which comes earlier, so the row reports a duplicate of column 3.
  // Entries after the first out-of-bounds one are not checked for repeats.
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint64_t lo = rowptr[i], hi = rowptr[i + 1];
    std::uint64_t first_oob = hi;
    for (std::uint64_t k = lo; k < hi; ++k) {
      if (colval[k] >= n) {
        first_oob = k;
        break;
      }
    }
    row.clear();
    for (std::uint64_t k = lo; k < first_oob; ++k) row.emplace_back(colval[k], k);
    std::sort(row.begin(), row.end());
    std::uint64_t first_dup = hi;
    // Sorting by (column, position) puts repeats of a column next to each other in storage order,
    // so row[j].second is a later occurrence; the minimum over them is the earliest position that
    // repeats a column.
    for (std::size_t j = 1; j < row.size(); ++j) {
      if (row[j].first == row[j - 1].first && row[j].second < first_dup) first_dup = row[j].second;
    }
    if (first_dup < first_oob) {
      return "CSR matrix: duplicate entry at row " + str(i) + ", column " + str(colval[first_dup]);
    }
    if (first_oob < hi) {
      return "CSR matrix: column index " + str(colval[first_oob]) + " in row " + str(i) + " out of bounds for " +
             str(n) + " columns";
    }
  }
  return std::nullopt;
}

Expected<CsrMatrix, std::string> CsrMatrix::try_make(std::uint64_t m, std::uint64_t n,
                                                     std::vector<std::uint64_t> rowptr,
                                                     std::vector<std::uint64_t> colval, std::vector<double> nzval) {
  // Returns the fault text instead of stopping; make below stops with the same text.
  if (auto fault = check_structure(m, n, rowptr, colval, nzval.size())) return Unexpected(std::move(*fault));
  return CsrMatrix{m, n, std::move(rowptr), std::move(colval), std::move(nzval)};
}

CsrMatrix CsrMatrix::make(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> rowptr,
                          std::vector<std::uint64_t> colval, std::vector<double> nzval) {
  auto out = try_make(m, n, std::move(rowptr), std::move(colval), std::move(nzval));
  if (!out) panic(out.error());
  return std::move(out).value();
}

std::pair<CscMatrix, PositionMap> CsrMatrix::to_csc() && {
  // The fields are public, so a matrix built by hand gets the same checks as one from make.
  if (auto fault = check_structure(m, n, rowptr, colval, nzval.size())) panic(*fault);
  // A counting sort by column: counts, prefix sums into colptr, then rows walked in increasing
  // order, so each column's rows come out ascending and map[k] gives the CSC slot of CSR entry k.
  // Example: 2×2 with rowptr [0, 2, 3], colval [1, 0, 1] gives colptr [0, 1, 3] and map [1, 0, 2].
  const std::uint64_t nnz = rowptr[m];
  std::vector<std::uint64_t> count(n, 0);
  for (std::uint64_t k = 0; k < nnz; ++k) ++count[colval[k]];
  std::vector<std::uint64_t> colptr(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) colptr[j + 1] = colptr[j] + count[j];
  // count is reused as each column's fill cursor, so it must restart at zero.
  std::fill(count.begin(), count.end(), 0);
  std::vector<std::uint64_t> rv(nnz);
  std::vector<double> nv(nnz);
  PositionMap map(nnz);
  for (std::uint64_t i = 0; i < m; ++i) {
    for (std::uint64_t k = rowptr[i]; k < rowptr[i + 1]; ++k) {
      const std::uint64_t c = colval[k];
      const std::uint64_t p = colptr[c] + count[c]++;
      rv[p] = i;
      nv[p] = nzval[k];
      map[k] = p;
    }
  }
  return {CscMatrix::make(m, n, std::move(colptr), std::move(rv), std::move(nv)), std::move(map)};
}

// ---------------------------------------------------------------------------------------------
// Products and norms

namespace {

// y ← beta·y without a multiplication for beta = 0 (which clears NaN too), 1 and −1.
void scale_by_beta(std::span<double> y, double beta) {
  if (beta == 0.0) {
    std::fill(y.begin(), y.end(), 0.0);
  } else if (beta == -1.0) {
    for (double& v : y) v = -v;
  } else if (beta != 1.0) {
    for (double& v : y) v *= beta;
  }
}

// y ← beta·y + alpha·P·x over the upper-triangle pattern (colptr, rowval) of an n × n matrix whose
// entry k has the value value(k); entries ≥ `entries` are outside the values. Each off-diagonal entry
// adds to both of its rows, in storage order.
template <class Value>
void sym_mul_vec_upper(std::uint64_t m, std::uint64_t n, std::span<const std::uint64_t> colptr,
                       std::span<const std::uint64_t> rowval, std::uint64_t entries, Value value,
                       std::span<double> y, std::span<const double> x, double alpha, double beta) {
  // beta = 0 multiplies too, so that a NaN in y stays NaN.
  if (beta != 1.0) {
    for (double& v : y) v *= beta;
  }
  check(x.size() == n, "assertion failed: x.len() == A.n");
  check(y.size() == x.size(), "assertion failed: y.len() == A.n");
  check(y.size() == m, "assertion failed: A.n == A.m");
  check_eq(colptr.size(), n + 1, "csc_sym_mul_vec: len(colptr) == n + 1");
  // An entry (i, j) with value v adds alpha·v·x_j to y_i and alpha·v·x_i to y_j, its mirrored
  // entry. Example: one entry (0, 1) = 2, x = [1, 3], alpha = 1, beta = 0 gives y = [6, 2].
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t lo = colptr[j], hi = colptr[j + 1];
    check(lo <= hi && hi <= entries, "malformed colptr: column range outside the entries");
    // y_j gathers its terms in a register, in storage order (its diagonal term among them), instead
    // of a store and reload per entry: the same sums, without the memory round trip.
    const double xj = x[j];
    // Only this column's loop touches y[j] between this load and the store below, since the
    // off-diagonal branch writes y[i] with i ≠ j, so keeping it in yj is exact.
    double yj = y[j];
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t i = rowval[k];
      check(i < y.size(), "csc_sym_mul_vec: row index outside the matrix");
      const double w = alpha * value(k);
      if (i == j) {
        yj += xj * w;
      } else {
        y[i] += xj * w;
        yj += w * x[i];
      }
    }
    y[j] = yj;
  }
}

}  // namespace

void csc_mul_vec(const CscMatrix& A, std::span<double> y, std::span<const double> x, double beta) {
  // Computes y ← beta·y + A·x column by column, scattering each column into y. y's length is not
  // compared with m, but every row index is checked against it.
  scale_by_beta(y, beta);
  check(!A.colptr.empty(), "csc_mul_vec: empty colptr");
  check_eq(A.colptr.back(), A.nzval.size(), "csc_mul_vec: colptr[last] == len(nzval)");
  check_eq(x.size(), A.n, "csc_mul_vec: len(x) == n");
  check_eq(A.colptr.size(), A.n + 1, "csc_mul_vec: len(colptr) == n + 1");
  for (std::uint64_t j = 0; j < A.n; ++j) {
    auto [lo, hi] = column_range(A, j);
    const double xj = x[j];
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t i = A.rowval[k];
      check(i < y.size(), "csc_mul_vec: row index outside y");
      y[i] += A.nzval[k] * xj;
    }
  }
}

void csc_tmul_vec(const CscMatrix& A, std::span<double> y, std::span<const double> x, double alpha, double beta) {
  // Computes y ← beta·y + alpha·Aᵀ·x, where each y_j is the dot product of column j with x.
  scale_by_beta(y, beta);
  check(!A.colptr.empty(), "csc_tmul_vec: empty colptr");
  check_eq(A.colptr.back(), A.nzval.size(), "csc_tmul_vec: colptr[last] == len(nzval)");
  check_eq(y.size(), A.n, "csc_tmul_vec: len(y) == n");
  check_eq(A.colptr.size(), A.n + 1, "csc_tmul_vec: len(colptr) == n + 1");
  for (std::uint64_t j = 0; j < A.n; ++j) {
    auto [lo, hi] = column_range(A, j);
    // Summed in a register, in storage order: no store and reload of y_j per entry.
    double yj = y[j];
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t i = A.rowval[k];
      check(i < x.size(), "csc_tmul_vec: row index outside x");
      yj += (alpha * A.nzval[k]) * x[i];
    }
    y[j] = yj;
  }
}

void csc_mul_and_tmul_vec(const CscMatrix& A, std::span<double> y, std::span<const double> x, std::span<double> w,
                          std::span<const double> z, double alpha) {
  // One pass over A for two products, y ← y + A·x and w ← w + alpha·Aᵀ·z, both added to what y and
  // w already hold, so each entry is read once.
  check(!A.colptr.empty(), "csc_mul_and_tmul_vec: empty colptr");
  check_eq(A.colptr.back(), A.nzval.size(), "csc_mul_and_tmul_vec: colptr[last] == len(nzval)");
  check_eq(A.colptr.size(), A.n + 1, "csc_mul_and_tmul_vec: len(colptr) == n + 1");
  check_eq(x.size(), A.n, "csc_mul_and_tmul_vec: len(x) == n");
  check_eq(w.size(), A.n, "csc_mul_and_tmul_vec: len(w) == n");
  check_eq(y.size(), A.m, "csc_mul_and_tmul_vec: len(y) == m");
  check_eq(z.size(), A.m, "csc_mul_and_tmul_vec: len(z) == m");
  for (std::uint64_t j = 0; j < A.n; ++j) {
    auto [lo, hi] = column_range(A, j);
    const double xj = x[j];
    double wj = w[j];
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t i = A.rowval[k];
      check(i < y.size(), "csc_mul_and_tmul_vec: row index outside the matrix");
      const double a = A.nzval[k];
      y[i] += a * xj;
      wj += (alpha * a) * z[i];
    }
    w[j] = wj;
  }
}

void csc_sym_mul_vec(const CscMatrix& P, std::span<double> y, std::span<const double> x, double alpha, double beta) {
  // entries is the shorter of the two arrays, so a column range past either one stops in the
  // shared kernel.
  const std::uint64_t entries = std::min(P.rowval.size(), P.nzval.size());
  sym_mul_vec_upper(P.m, P.n, P.colptr, P.rowval, entries, [&](std::uint64_t k) { return P.nzval[k]; }, y, x, alpha,
                    beta);
}

void csc_sym_mul_vec(const CscPattern& P, std::span<const double> values, std::span<const std::uint64_t> value_at,
                     std::span<double> y, std::span<const double> x, double alpha, double beta) {
  // Values are reached through value_at, so one pattern can serve values stored elsewhere; each
  // lookup is bounds-checked against values.
  const std::uint64_t entries = std::min<std::uint64_t>(P.rowval.size(), value_at.size());
  const auto value = [&](std::uint64_t k) {
    const std::uint64_t pos = value_at[k];
    check(pos < values.size(), "csc_sym_mul_vec: value index outside the values");
    return values[pos];
  };
  sym_mul_vec_upper(P.m, P.n, P.colptr, P.rowval, entries, value, y, x, alpha, beta);
}

double csc_quad_form(const CscMatrix& P, std::span<const double> x, std::span<const double> y) {
  check_eq(P.m, P.n, "csc_quad_form: m == n");
  check_eq(y.size(), P.n, "csc_quad_form: len(y) == n");
  check_eq(x.size(), y.size(), "csc_quad_form: len(x) == len(y)");
  check(P.colptr.size() == P.n + 1, "assertion failed: M.colptr.len() == M.n + 1");
  check(P.nzval.size() == P.rowval.size(), "assertion failed: M.nzval.len() == M.rowval.len()");
  // Computes yᵀ·P·x for symmetric P stored as its upper triangle. A diagonal entry counts once,
  // and an entry (i, j) with i < j counts as v·(y_i·x_j + x_i·y_j) through the sums a and b.
  // Example: P upper [[1, 2], [·, 3]], x = y = [1, 1] gives 1 + 3 + 2 + 2 = 8. Any entry below the
  // diagonal stops the call.
  double total = 0.0;
  for (std::uint64_t j = 0; j < P.n; ++j) {
    auto [lo, hi] = column_range(P, j);
    double a = 0.0, b = 0.0;
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t i = P.rowval[k];
      const double v = P.nzval[k];
      if (i < j) {
        a += v * x[i];
        b += v * y[i];
      } else if (i == j) {
        total += v * y[j] * x[j];
      } else {
        panic("Input matrix should be in triangular form.");
      }
    }
    total += b * x[j] + a * y[j];
  }
  return total;
}

void csc_col_norms_sym(const CscMatrix& P, std::span<double> norms) {
  // Finds the largest absolute value per column of a symmetric matrix from one stored triangle:
  // each entry counts for its column and, as its mirror, for its row. std::fmax returns the number
  // when one side is NaN, so NaN entries do not show in the norms.
  std::fill(norms.begin(), norms.end(), 0.0);
  check(!P.colptr.empty(), "csc_col_norms_sym: empty colptr");
  check_eq(norms.size(), P.colptr.size() - 1, "csc_col_norms_sym: len(norms) == len(colptr) - 1");
  for (std::uint64_t j = 0; j + 1 < P.colptr.size(); ++j) {
    auto [lo, hi] = column_range(P, j);
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t i = P.rowval[k];
      check(i < norms.size(), "csc_col_norms_sym: row index outside the matrix");
      const double v = std::fabs(P.nzval[k]);
      norms[j] = std::fmax(norms[j], v);
      norms[i] = std::fmax(norms[i], v);
    }
  }
}

void csc_col_norms_no_reset(const CscMatrix& A, std::span<double> norms) {
  check(!A.colptr.empty(), "csc_col_norms_no_reset: empty colptr");
  check_eq(norms.size(), A.colptr.size() - 1, "csc_col_norms_no_reset: len(norms) == len(colptr) - 1");
  for (std::uint64_t j = 0; j + 1 < A.colptr.size(); ++j) {
    auto [lo, hi] = column_range(A, j);
    // Norms are not cleared, so each column's result is the maximum with what norms already held,
    // for example a running maximum over several matrices.
    for (std::uint64_t k = lo; k < hi; ++k) norms[j] = std::fmax(norms[j], std::fabs(A.nzval[k]));
  }
}

void scale_csc_two_sided(CscMatrix& M, std::span<const double> d, std::span<const double> e) {
  check(!M.colptr.empty(), "scale_csc_two_sided: empty colptr");
  check_eq(M.colptr.back(), M.nzval.size(), "scale_csc_two_sided: colptr[last] == len(nzval)");
  // Computes M ← diag(d)·M·diag(e) entrywise; only the first len(e) columns are scaled, and the
  // rest keep their values.
  check(e.size() < M.colptr.size(), "scale_csc_two_sided: e longer than the number of columns");
  for (std::uint64_t j = 0; j < e.size(); ++j) {
    auto [lo, hi] = column_range(M, j);
    for (std::uint64_t k = lo; k < hi; ++k) {
      const std::uint64_t i = M.rowval[k];
      check(i < d.size(), "scale_csc_two_sided: row index outside d");
      M.nzval[k] *= e[j] * d[i];
    }
  }
}

}  // namespace quorix::linalg

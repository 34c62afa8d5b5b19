// linalg/csc_matrix.hpp — compressed-sparse-column and -row matrices, the assembly helpers
// that record where each entry lands, and the sparse products used by the solver.
// Rows ascend strictly within each column unless a function says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"

namespace quorix::linalg {

using PositionMap = std::vector<std::uint64_t>;  // one target position per source entry

template <class T>
struct CscMatrixT {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::vector<std::uint64_t> colptr{0};  // length n+1, non-decreasing from 0
  std::vector<std::uint64_t> rowval;     // length nnz; rows ascending within each column
  std::vector<T> nzval;                  // length nnz; may hold structural zeros

  std::uint64_t nrows() const { return m; }
  std::uint64_t ncols() const { return n; }
  std::uint64_t nnz() const { return colptr.empty() ? 0 : colptr.back(); }

  // Checks len(rowval) = len(nzval), len(colptr) = n+1, colptr[n] = len(rowval); stops otherwise.
  static CscMatrixT make(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> colptr,
                         std::vector<std::uint64_t> rowval, std::vector<T> nzval);
  // colptr all zeros but colptr[n] = nnz; rowval and nzval nnz zeros. The start of every assembly.
  static CscMatrixT spalloc(std::uint64_t m, std::uint64_t n, std::uint64_t nnz);
  // Duplicated (row, col) pairs are summed; a column index >= n stops the call. Rows are not
  // checked against m. The result has rows strictly ascending in every column.
  static CscMatrixT from_triplets(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> rows,
                                  std::vector<std::uint64_t> cols, std::vector<T> vals);
  // Entries with row <= column of a square matrix (stops unless m = n).
  CscMatrixT triu() const;
  // Removes every stored entry equal to zero (−0.0 included; NaN stays).
  void dropzeros();
  // Sets one entry, inserting it when absent and value != 0; stops outside the matrix.
  void set_entry(std::uint64_t row, std::uint64_t col, T value);

  // Assembly into a matrix made by spalloc whose colptr[c] holds the next free position of column c
  // (a fill cursor, advanced by each placed entry; the caller restores colptr afterwards).
  // fill_block copies every entry of M and records its landing position in map (indexed by M's
  // storage position, at least nnz(M) slots). Not transposed: (r, c) → row initrow + r, column
  // initcol + c; transposed: row initrow + c, column initcol + r.
  void fill_block(const CscMatrixT& M, std::span<std::uint64_t> map, std::uint64_t initrow, std::uint64_t initcol,
                  bool transpose);
  // Appends rows[k] with value 0 to column col; map[k] = its position; len(map) = len(rows).
  void fill_column(std::span<std::uint64_t> map, std::span<const std::uint64_t> rows, std::uint64_t col);
  // Appends the diagonal entries (offset+k, offset+k), k < 9, with value 0; map has exactly 9 slots.
  void fill_diag(std::span<std::uint64_t> map, std::uint64_t offset);
};

using CscMatrix = CscMatrixT<double>;
extern template struct CscMatrixT<double>;
extern template struct CscMatrixT<std::uint64_t>;

// The pattern of a CSC matrix without values, for a matrix whose values another matrix stores
// (e.g. in permuted order); the same field rules as CscMatrixT.
struct CscPattern {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::vector<std::uint64_t> colptr{0};
  std::vector<std::uint64_t> rowval;
};

struct CsrMatrix {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::vector<std::uint64_t> rowptr{0};  // length m+1, rowptr[0] = 0, non-decreasing
  std::vector<std::uint64_t> colval;     // column of each entry, below n; no (row, col) twice
  std::vector<double> nzval;

  // The first structural fault of a CSR matrix as its message, or nothing when sound: lengths,
  // rowptr[0] = 0, rowptr non-decreasing, column indices < n, no repeated (row, column) pair.
  static std::optional<std::string> check_structure(std::uint64_t m, std::uint64_t n,
                                                    std::span<const std::uint64_t> rowptr,
                                                    std::span<const std::uint64_t> colval,
                                                    std::uint64_t nzval_len);
  // The matrix, or the check_structure message of its first fault (for input from callers).
  static Expected<CsrMatrix, std::string> try_make(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> rowptr,
                                                   std::vector<std::uint64_t> colval, std::vector<double> nzval);
  // Stops with the check_structure message on any fault.
  static CsrMatrix make(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> rowptr,
                        std::vector<std::uint64_t> colval, std::vector<double> nzval);
  // The CSC form and, per CSR entry in CSR order, its position in the result.
  std::pair<CscMatrix, PositionMap> to_csc() &&;
};

// y ← beta·y + A·x (beta = 0 clears y, NaN included). len(x) = n; rows must lie inside y.
void csc_mul_vec(const CscMatrix& A, std::span<double> y, std::span<const double> x, double beta);
// y ← beta·y + alpha·Aᵀ·x (beta as above); len(y) = n; rows must lie inside x. Each y_j adds its
// column's terms in storage order, so alpha = −1 gives exactly y_j − Σ a_ij·x_i summed in that order.
void csc_tmul_vec(const CscMatrix& A, std::span<double> y, std::span<const double> x, double alpha, double beta);
// y ← y + A·x and w ← w + alpha·Aᵀ·z in one pass over A: every sum as csc_mul_vec and csc_tmul_vec
// (beta = 1) form it. len(x) = len(w) = n, len(y) = len(z) = m.
void csc_mul_and_tmul_vec(const CscMatrix& A, std::span<double> y, std::span<const double> x, std::span<double> w,
                          std::span<const double> z, double alpha);
// y ← beta·y + alpha·P·x for symmetric P given by its upper triangle; len(x) = len(y) = n = m.
void csc_sym_mul_vec(const CscMatrix& P, std::span<double> y, std::span<const double> x, double alpha, double beta);
// The same product for the upper triangle with pattern P whose stored entry k has the value
// values[value_at[k]]: the same operations in the same order, so bit for bit the product with the
// matrix those values make. len(value_at) = nnz(P); every index in it must lie inside values.
void csc_sym_mul_vec(const CscPattern& P, std::span<const double> values, std::span<const std::uint64_t> value_at,
                     std::span<double> y, std::span<const double> x, double alpha, double beta);
// xᵀPy for symmetric P given by its upper triangle; an entry below the diagonal stops the call.
double csc_quad_form(const CscMatrix& P, std::span<const double> x, std::span<const double> y);
// norms[j] = max |P(i, j)| of the symmetric matrix whose upper triangle is P; len(norms) = n.
void csc_col_norms_sym(const CscMatrix& P, std::span<double> norms);
// norms[j] = max(norms[j], max |A(:, j)|), norms not cleared; len(norms) = n.
void csc_col_norms_no_reset(const CscMatrix& A, std::span<double> norms);
// M(i, j) ← e[j]·d[i]·M(i, j); columns visited = len(e) (at most n); rows must lie inside d.
void scale_csc_two_sided(CscMatrix& M, std::span<const double> d, std::span<const double> e);

}  // namespace quorix::linalg

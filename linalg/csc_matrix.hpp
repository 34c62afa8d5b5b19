// linalg/csc_matrix.hpp — compressed-sparse-column and -row matrices, the assembly helpers
// that record where each entry lands, and the sparse products used by the solver.
// Rows ascend strictly within each column unless a function says otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorix::linalg {

using PositionMap = std::vector<std::uint64_t>;  // one target position per source entry

template <class T>
struct CscMatrixT {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::vector<std::uint64_t> colptr{0};  // length n+1
  std::vector<std::uint64_t> rowval;     // length nnz
  std::vector<T> nzval;                  // length nnz

  std::uint64_t nrows() const { return m; }
  std::uint64_t ncols() const { return n; }
  std::uint64_t nnz() const { return colptr.empty() ? 0 : colptr.back(); }

  // Checks len(rowval) = len(nzval), len(colptr) = n+1, colptr[n] = len(rowval); stops otherwise.
  static CscMatrixT make(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> colptr,
                         std::vector<std::uint64_t> rowval, std::vector<T> nzval);
  static CscMatrixT spalloc(std::uint64_t m, std::uint64_t n, std::uint64_t nnz);
  // Duplicated (row, col) pairs are summed; a column index >= n stops the call.
  static CscMatrixT from_triplets(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> rows,
                                  std::vector<std::uint64_t> cols, std::vector<T> vals);
  CscMatrixT triu() const;
  void dropzeros();
  void set_entry(std::uint64_t row, std::uint64_t col, T value);
};

using CscMatrix = CscMatrixT<double>;

struct CsrMatrix {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::vector<std::uint64_t> rowptr{0};
  std::vector<std::uint64_t> colval;
  std::vector<double> nzval;

  // Checks lengths, rowptr[0] = 0, rowptr non-decreasing, column indices < n and no repeated
  // (row, column) pair; stops with a message naming the fault otherwise.
  static CsrMatrix make(std::uint64_t m, std::uint64_t n, std::vector<std::uint64_t> rowptr,
                        std::vector<std::uint64_t> colval, std::vector<double> nzval);
  // The CSC form and, per CSR entry in CSR order, its position in the result.
  std::pair<CscMatrix, PositionMap> to_csc() &&;
};

}  // namespace quorix::linalg

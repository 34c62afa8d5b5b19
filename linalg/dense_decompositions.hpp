// linalg/dense_decompositions.hpp — Cholesky, SVD and symmetric eigen-decomposition of small dense
// matrices. Orders up to 3 (the common case in the cones) use closed forms or a few Jacobi
// rotations and allocate nothing; larger orders go to LAPACK through the LAPACK table, with
// workspaces that the caller owns, queried once per size and only ever grown. Numerical failure
// is returned as a DenseLinalgError, never thrown; shape mismatches are IncompatibleDimension.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "linalg/blas_table.hpp"
#include "linalg/dense_matrix.hpp"

namespace quorix::linalg {

enum class DenseLinalgErrorKind : std::uint8_t { IncompatibleDimension, Eigen, SVD, Cholesky, LU };

struct DenseLinalgError {
  DenseLinalgErrorKind kind = DenseLinalgErrorKind::IncompatibleDimension;
  std::int32_t info = 0;  // the LAPACK info value where a routine failed; unused for IncompatibleDimension
  // "IncompatibleDimension", or the variant name with the code: "SVD(3)".
  std::string debug_text() const;
};

using DenseResult = Expected<void, DenseLinalgError>;

// Lower Cholesky factor L of the symmetric positive-definite A read from its upper triangle.
// Only L's lower triangle is written. A non-positive or non-finite pivot (NaN included) fails.
DenseResult cholesky(DenseMatrix& L, const DenseMatrix& A);

// A = U·diag(s)·Vᵀ for one shape m×n, k = min(m, n); s descending.
struct SvdWorkspace {
  std::vector<double> s;  // k singular values
  DenseMatrix u;          // m×k
  DenseMatrix vt;         // k×n
  bool use_gesvd = false;  // clear: dgesdd; set: dgesvd
  // LAPACK buffers, empty until the first LAPACK call; they only grow.
  std::vector<double> work;
  std::vector<blas_int> iwork;

  static SvdWorkspace make(std::uint64_t m, std::uint64_t n);
  std::uint64_t m() const { return u.nrows(); }
  std::uint64_t n() const { return vt.ncols(); }
  // The LAPACK path on A's data (overwritten). A non-finite entry fails with info −4 (dgesdd) or
  // −5 (dgesvd), before LAPACK is called.
  DenseResult compute(DenseMatrix& A);
};
// Closed forms for 1×1, 2×2 and 3×3; LAPACK otherwise, which overwrites A (pass a scratch copy).
DenseResult svd(SvdWorkspace& ws, DenseMatrix& A);

// Eigenvalues (ascending) and optionally eigenvectors of a symmetric matrix of one order n.
struct SymEigWorkspace {
  std::vector<double> w;         // n eigenvalues, ascending
  std::optional<DenseMatrix> z;  // n×n eigenvectors as columns, created on the first call that asks for them
  std::uint64_t n = 0;
  // LAPACK buffers, empty until the first LAPACK call; they only grow.
  std::vector<blas_int> isuppz;
  std::vector<double> work;
  std::vector<blas_int> iwork;

  static SymEigWorkspace make(std::uint64_t n);
  // The LAPACK path (dsyevr) on A's data (overwritten); jobz 'V' (vectors) or 'N'. A non-finite
  // entry in the upper triangle fails with info −5, before LAPACK is called.
  DenseResult compute(DenseMatrix& A, char jobz);
};
// A is read from its upper triangle; above order 3 it is overwritten (pass a scratch copy).
DenseResult eigen_sym(SymEigWorkspace& ws, DenseMatrix& A);
DenseResult eigenvalues_sym(SymEigWorkspace& ws, DenseMatrix& A);

// Jacobi eigen-decomposition of a symmetric 4×4 matrix in place: A becomes (numerically)
// diagonal and V accumulates the rotations (pass V = I to receive the eigenvectors as columns).
void jacobi_eigen_sym(DenseMatrix& A, DenseMatrix& V);

}  // namespace quorix::linalg

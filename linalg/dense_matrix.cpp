// linalg/dense_matrix.cpp — see dense_matrix.hpp.
#include "linalg/dense_matrix.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/panic.hpp"

namespace quorix::linalg {

// The product nrows·ncols is checked for 64-bit wrap-around before anything is allocated, so a
// wrapped count never sizes the storage; zeros(3, 2) holds 6 zeros, and a matrix with a zero
// dimension holds none.
DenseMatrix DenseMatrix::zeros(std::uint64_t nrows, std::uint64_t ncols) {
  std::uint64_t count = 0;
  check(!__builtin_mul_overflow(nrows, ncols, &count), "dense matrix dimensions overflow");
  DenseMatrix m;
  m.data_.assign(count, 0.0);
  m.nrows_ = nrows;
  m.ncols_ = ncols;
  return m;
}

DenseMatrix DenseMatrix::identity(std::uint64_t n) {
  DenseMatrix m = zeros(n, n);
  m.set_identity();
  return m;
}

// Column-major offset i + j·nrows: in a 3×2 matrix, (2, 1) maps to 2 + 1·3 = 5, the last stored
// entry; both indices are checked before the access.
double& DenseMatrix::operator()(std::uint64_t i, std::uint64_t j) {
  check(i < nrows_ && j < ncols_, "dense matrix index out of range");
  return data_[i + j * nrows_];
}

double DenseMatrix::operator()(std::uint64_t i, std::uint64_t j) const {
  check(i < nrows_ && j < ncols_, "dense matrix index out of range");
  return data_[i + j * nrows_];
}

void DenseMatrix::fill(double v) { std::fill(data_.begin(), data_.end(), v); }

// Clears every entry, then writes 1 at offset j + j·nrows for each column; a 0×0 matrix passes the
// check and stays empty.
void DenseMatrix::set_identity() {
  check(is_square(), "assertion failed: self.is_square()");
  fill(0.0);
  for (std::uint64_t j = 0; j < ncols_; ++j) data_[j + j * nrows_] = 1.0;
}

// Any value above blas_int's maximum stops the call instead of being truncated, so BLAS and LAPACK
// never see a wrapped dimension.
blas_int to_blas_int(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<blas_int>::max())) {
    panic("integer conversion failed: " + std::to_string(v) + " does not fit a 32-bit BLAS/LAPACK integer");
  }
  return static_cast<blas_int>(v);
}

namespace {

// C = op(A)·op(B) with op chosen per operand ('N' or 'T').
void gemm(DenseMatrix& C, const DenseMatrix& A, char ta, const DenseMatrix& B, char tb) {
  // Shapes after op(): with 'T' the stored rows and columns swap, so a stored 4×3 A with 'T' acts
  // as 3×4 and a_cols = 4 must equal b_rows.
  const std::uint64_t a_rows = ta == 'N' ? A.nrows() : A.ncols();
  const std::uint64_t a_cols = ta == 'N' ? A.ncols() : A.nrows();
  const std::uint64_t b_rows = tb == 'N' ? B.nrows() : B.ncols();
  const std::uint64_t b_cols = tb == 'N' ? B.ncols() : B.nrows();
  check(a_cols == b_rows && C.nrows() == a_rows && C.ncols() == b_cols,
        "assertion failed: A.ncols() == B.nrows() && self.nrows() == A.nrows() &&\n    self.ncols() == B.ncols()");
  // An empty C has nothing to compute, and returning here keeps m and n at least 1 for BLAS.
  if (C.empty()) return;
  blas_int m = to_blas_int(C.nrows()), n = to_blas_int(C.ncols()), k = to_blas_int(a_cols);
  // BLAS requires leading dimensions of at least 1, so an empty inner dimension is done here:
  // a sum over nothing is zero.
  if (k == 0) {
    C.fill(0.0);
    return;
  }
  // Leading dimensions are the stored row counts: op(A) is m×k, so A is stored m×k for 'N' (lda =
  // m) or k×m for 'T' (lda = k); B works the same way with k and n.
  blas_int lda = ta == 'N' ? m : k;
  blas_int ldb = tb == 'N' ? k : n;
  blas_int ldc = m;
  // With beta = 0 the product replaces C's previous contents instead of being added to them.
  double alpha = 1.0, beta = 0.0;
  blas().dgemm(&ta, &tb, &m, &n, &k, &alpha, const_cast<double*>(A.data().data()), &lda,
               const_cast<double*>(B.data().data()), &ldb, &beta, C.data().data(), &ldc);
}

}  // namespace

void matmul_nn(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B) { gemm(C, A, 'N', B, 'N'); }
void matmul_nt(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B) { gemm(C, A, 'N', B, 'T'); }
void matmul_tn(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B) { gemm(C, A, 'T', B, 'N'); }
void matmul_tt(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B) { gemm(C, A, 'T', B, 'T'); }

// C is cleared first because dsyrk writes only the upper triangle; the strictly lower part
// therefore reads as zero. The check also requires C to be square, although its message names only
// the row count.
void syrk_upper(DenseMatrix& C, const DenseMatrix& A, double alpha) {
  check(C.is_square() && C.nrows() == A.nrows(), "assertion failed: self.nrows() == A.nrows()");
  C.fill(0.0);
  // With no columns in A the product is a sum over nothing, so the cleared C is already the
  // result.
  if (C.empty() || A.ncols() == 0) return;
  char uplo = 'U', trans = 'N';
  blas_int n = to_blas_int(C.nrows()), k = to_blas_int(A.ncols()), lda = n, ldc = n;
  double beta = 0.0;
  blas().dsyrk(&uplo, &trans, &n, &k, &alpha, const_cast<double*>(A.data().data()), &lda, &beta, C.data().data(),
               &ldc);
}

// Together the checks require C to be n×n, with n the row count of both A and B, and A and B to
// share their column count k. Since A and B are n×k, one leading dimension n serves all three
// operands.
void syr2k_upper(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B, double alpha) {
  check(C.nrows() == A.nrows(), "assertion failed: self.nrows() == A.nrows()");
  check(C.nrows() == B.nrows(), "assertion failed: self.nrows() == B.nrows()");
  check(C.ncols() == B.nrows(), "assertion failed: self.ncols() == B.nrows()");
  check(A.ncols() == B.ncols(), "assertion failed: A.ncols() == B.ncols()");
  C.fill(0.0);
  if (C.empty() || A.ncols() == 0) return;
  char uplo = 'U', trans = 'N';
  blas_int n = to_blas_int(C.nrows()), k = to_blas_int(A.ncols()), ld = n;
  double beta = 0.0;
  blas().dsyr2k(&uplo, &trans, &n, &k, &alpha, const_cast<double*>(A.data().data()), &ld,
                const_cast<double*>(B.data().data()), &ld, &beta, C.data().data(), &ld);
}

// Off-diagonal slots receive (a_ij + a_ji)/√2, which is √2 times the entry of (A + Aᵀ)/2. For A =
// [[1, 2], [4, 3]] the output is [1, 6/√2 ≈ 4.243, 3].
void mat_to_svec(std::span<double> out, const DenseMatrix& A) {
  check(A.is_square(), "assertion failed: self.is_square()");
  const std::uint64_t n = A.nrows();
  check(out.size() >= triangle_numel(n), "svec output shorter than the packed triangle");
  const std::span<const double> a = A.data();
  std::uint64_t p = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    // p walks the packed positions in order: column j starts at j(j+1)/2, and its diagonal entry
    // lands at j(j+1)/2 + j.
    for (std::uint64_t i = 0; i < j; ++i) out[p++] = kInvSqrt2 * (a[i + j * n] + a[j + i * n]);
    out[p++] = a[j + j * n];
  }
}

// Reverses mat_to_svec: each off-diagonal value is divided by √2 and written to both (i, j) and
// (j, i). Continuing the example, 4.243/√2 = 3 is written to both places, giving (A + Aᵀ)/2.
void svec_to_mat(DenseMatrix& M, std::span<const double> v) {
  check(M.is_square(), "assertion failed: self.is_square()");
  const std::uint64_t n = M.nrows();
  check(v.size() >= triangle_numel(n), "svec input shorter than the packed triangle");
  const std::span<double> m = M.data();
  std::uint64_t p = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < j; ++i) {
      const double x = kInvSqrt2 * v[p++];
      m[i + j * n] = x;
      m[j + i * n] = x;
    }
    m[j + j * n] = v[p++];
  }
}

// Packed order is the upper triangle column by column: H[1] is (0, 1), H[3] is (0, 2) and H[4] is
// (1, 2). Row 0 therefore reads H[0], H[1] and H[3].
void sym3_mul_vec(std::span<const double> H, std::span<double> y, std::span<const double> x) {
  check(H.size() >= 6 && y.size() >= 3 && x.size() >= 3, "sym3_mul_vec: operands shorter than 3×3");
  y[0] = H[0] * x[0] + H[1] * x[1] + H[3] * x[2];
  y[1] = H[1] * x[0] + H[2] * x[1] + H[4] * x[2];
  y[2] = H[3] * x[0] + H[4] * x[1] + H[5] * x[2];
}

}  // namespace quorix::linalg

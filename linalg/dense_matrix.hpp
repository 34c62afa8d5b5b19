// linalg/dense_matrix.hpp — small column-major dense matrices for the cones (PSD scaling), with
// their products through the BLAS table and the packing of symmetric matrices into vectors.
// Every routine writes into an output whose shape the caller has set; nothing here resizes.
// Decompositions are in dense_decompositions.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linalg/blas_table.hpp"

namespace quorix::linalg {

// Column-major: element (i, j) at i + j·nrows. Owns its data; the shape is fixed at creation.
class DenseMatrix {
 public:
  DenseMatrix() = default;
  static DenseMatrix zeros(std::uint64_t nrows, std::uint64_t ncols);
  static DenseMatrix identity(std::uint64_t n);

  std::uint64_t nrows() const { return nrows_; }
  std::uint64_t ncols() const { return ncols_; }
  bool is_square() const { return nrows_ == ncols_; }
  bool empty() const { return nrows_ == 0 || ncols_ == 0; }

  double& operator()(std::uint64_t i, std::uint64_t j);  // bounds-checked
  double operator()(std::uint64_t i, std::uint64_t j) const;
  std::span<double> data() { return data_; }
  std::span<const double> data() const { return data_; }

  void fill(double v);
  void set_identity();  // square only ("assertion failed: self.is_square()")

 private:
  std::vector<double> data_;  // nrows·ncols entries
  std::uint64_t nrows_ = 0;
  std::uint64_t ncols_ = 0;
};

// A dimension handed to BLAS/LAPACK; one that does not fit a 32-bit integer stops the call.
blas_int to_blas_int(std::uint64_t v);

// C = A·B, C = A·Bᵀ, C = Aᵀ·B (overwritten). Operands that do not fit stop the call with the
// same assertion text for all three; an empty C returns at once; an inner dimension of 0 gives zeros.
void matmul_nn(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B);
void matmul_nt(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B);
void matmul_tn(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B);
// C = Aᵀ·Bᵀ (overwritten); the same checks.
void matmul_tt(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B);

// Upper triangle of C = alpha·A·Aᵀ (dsyrk, C cleared first); the strictly lower part is zero.
void syrk_upper(DenseMatrix& C, const DenseMatrix& A, double alpha);
// Upper triangle of C = alpha·(A·Bᵀ + B·Aᵀ) (dsyr2k, C cleared first).
void syr2k_upper(DenseMatrix& C, const DenseMatrix& A, const DenseMatrix& B, double alpha);

// Packed symmetric vector (svec): the upper triangle column by column, (i, j) with i <= j at
// j(j+1)/2 + i, off-diagonal entries scaled by √2, so that dot products equal trace products.
inline constexpr double kInvSqrt2 = 0.7071067811865476;
inline constexpr std::uint64_t triangle_numel(std::uint64_t n) { return n * (n + 1) / 2; }
inline constexpr std::uint64_t svec_diag_index(std::uint64_t j) { return j * (j + 3) / 2; }

// out = svec((A + Aᵀ)/2) for square A; out holds at least n(n+1)/2 entries (the rest untouched).
void mat_to_svec(std::span<double> out, const DenseMatrix& A);
// M = the symmetric matrix of v (extra entries of v ignored).
void svec_to_mat(DenseMatrix& M, std::span<const double> v);

// y = H·x for a symmetric 3×3 H packed as H00, H01, H11, H02, H12, H22.
void sym3_mul_vec(std::span<const double> H, std::span<double> y, std::span<const double> x);

}  // namespace quorix::linalg

// Dense products, svec packing and the small decompositions, checked against the identities they
// must satisfy (A = L·Lᵀ, A = U·diag(s)·Vᵀ with orthonormal factors, A·V = V·diag(w)) and naive
// loops, on the closed-form orders (1–3) and the LAPACK orders alike.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/panic.hpp"
#include "linalg/dense_decompositions.hpp"
#include "linalg/dense_matrix.hpp"
#include "support/panic_text.hpp"
#include "support/system_blas_lapack.hpp"

namespace {

using namespace quorix::linalg;
using quorix::testing::publish_system_blas_lapack;

class Dense : public ::testing::Test {
 protected:
  // Every test in this suite calls publish_system_blas_lapack first, before any product or
  // decomposition runs.
  void SetUp() override { publish_system_blas_lapack(); }
};

// Fills every entry with a standard normal sample, drawn in storage order from rng, so a fixed
// seed gives the same matrix on every run.
DenseMatrix random_matrix(std::uint64_t m, std::uint64_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> d;
  DenseMatrix a = DenseMatrix::zeros(m, n);
  for (double& v : a.data()) v = d(rng);
  return a;
}

DenseMatrix random_symmetric(std::uint64_t n, std::mt19937_64& rng) {
  DenseMatrix a = random_matrix(n, n, rng);
  // Copies the strict upper triangle onto the lower, so a(j, i) == a(i, j) holds exactly and the
  // lower samples are thrown away.
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < j; ++i) a(j, i) = a(i, j);
  return a;
}

// Builds A = B·Bᵀ + 0.5·I. B·Bᵀ is positive semidefinite, and the 0.5 on the diagonal lifts every
// eigenvalue to at least 0.5, so A is positive definite. For n = 1 and b = 2 this gives a = 4 +
// 0.5 = 4.5.
DenseMatrix random_spd(std::uint64_t n, std::mt19937_64& rng) {
  DenseMatrix b = random_matrix(n, n, rng);
  DenseMatrix a = DenseMatrix::zeros(n, n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (std::uint64_t k = 0; k < n; ++k) s += b(i, k) * b(j, k);
      a(i, j) = s;
    }
  return a;
}

// Naive C = op(A)·op(B).
DenseMatrix naive(const DenseMatrix& A, bool ta, const DenseMatrix& B, bool tb) {
  // With ta set, A is stored k×m and read transposed, so m comes from its column count and k from
  // its row count; n follows the same rule for B.
  const std::uint64_t m = ta ? A.ncols() : A.nrows(), k = ta ? A.nrows() : A.ncols();
  const std::uint64_t n = tb ? B.nrows() : B.ncols();
  DenseMatrix C = DenseMatrix::zeros(m, n);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      // Reading A(p, i) in place of A(i, p) applies the transpose without building a copy.
      for (std::uint64_t p = 0; p < k; ++p) s += (ta ? A(p, i) : A(i, p)) * (tb ? B(j, p) : B(p, j));
      C(i, j) = s;
    }
  return C;
}

// Returns the largest absolute entrywise difference over the stored values, and 0 when both
// matrices are empty. A shape mismatch is reported as a test failure, not returned.
double max_diff(const DenseMatrix& a, const DenseMatrix& b) {
  EXPECT_EQ(a.nrows(), b.nrows());
  EXPECT_EQ(a.ncols(), b.ncols());
  double d = 0.0;
  for (std::size_t i = 0; i < a.data().size(); ++i) d = std::fmax(d, std::fabs(a.data()[i] - b.data()[i]));
  return d;
}

// ‖QᵀQ − I‖max for the columns of Q.
double orthonormality_error(const DenseMatrix& Q) {
  // Forms the Gram matrix QᵀQ. Its (i, j) entry is the dot product of columns i and j, so it
  // equals the identity only when the columns are orthonormal.
  DenseMatrix g = naive(Q, true, Q, false);
  return max_diff(g, DenseMatrix::identity(Q.ncols()));
}

TEST_F(Dense, ProductsMatchNaiveLoops) {
  std::mt19937_64 rng(1);
  struct Shape { std::uint64_t m, k, n; };
  // The non-square shapes give m, k and n different values, so a product that swaps two dimensions
  // would be caught by the shape checks in max_diff.
  for (const Shape s : {Shape{1, 1, 1}, Shape{3, 2, 4}, Shape{5, 7, 2}, Shape{6, 6, 6}}) {
    const DenseMatrix A = random_matrix(s.m, s.k, rng), B = random_matrix(s.k, s.n, rng);
    const DenseMatrix At = random_matrix(s.k, s.m, rng), Bt = random_matrix(s.n, s.k, rng);
    DenseMatrix C = DenseMatrix::zeros(s.m, s.n);
    C.fill(7.0);  // overwritten, not accumulated
    // All four products write into the same C, so each call must overwrite the whole of the
    // previous result to match the naive loops.
    matmul_nn(C, A, B);
    EXPECT_LT(max_diff(C, naive(A, false, B, false)), 1e-13);
    // Bt is n×k and At is k×m, so the transposed variants see operands of the same logical shape
    // as A and B.
    matmul_nt(C, A, Bt);
    EXPECT_LT(max_diff(C, naive(A, false, Bt, true)), 1e-13);
    matmul_tn(C, At, B);
    EXPECT_LT(max_diff(C, naive(At, true, B, false)), 1e-13);
    matmul_tt(C, At, Bt);
    EXPECT_LT(max_diff(C, naive(At, true, Bt, true)), 1e-13);
  }
}

TEST_F(Dense, ProductEdgeShapes) {
  // Inner dimension 0: a sum over nothing, whatever C held before.
  DenseMatrix C = DenseMatrix::zeros(2, 3);
  C.fill(5.0);
  // With k = 0 each entry is an empty sum, so C must come back exactly zero over the 5.0 left in
  // it.
  matmul_nn(C, DenseMatrix::zeros(2, 0), DenseMatrix::zeros(0, 3));
  EXPECT_EQ(max_diff(C, DenseMatrix::zeros(2, 3)), 0.0);
  C.fill(5.0);
  // A 0×2 operand read transposed is 2×0, which gives the same empty inner dimension through
  // matmul_tn.
  matmul_tn(C, DenseMatrix::zeros(0, 2), DenseMatrix::zeros(0, 3));
  EXPECT_EQ(max_diff(C, DenseMatrix::zeros(2, 3)), 0.0);
  // An empty C returns at once; operands that do not fit stop even then.
  DenseMatrix E = DenseMatrix::zeros(0, 3);
  // E has no rows and its operands fit, so this call must return without stopping.
  matmul_nn(E, DenseMatrix::zeros(0, 2), DenseMatrix::zeros(2, 3));
  // The panic text spells out the shape condition, including its line break and four-space indent.
  const char* text =
      "assertion failed: A.ncols() == B.nrows() && self.nrows() == A.nrows() &&\n    self.ncols() == B.ncols()";
  // E is still empty here, yet a B with three rows does not fit a two-column A, so the shape check
  // fires before any early return.
  EXPECT_EQ(quorix::testing::panic_text([&] { matmul_nn(E, DenseMatrix::zeros(0, 2), DenseMatrix::zeros(3, 3)); }),
            text);
  // For matmul_nt, op(B) is 3×2 against a 2×2 A, and the failure is reported under the same
  // condition text as matmul_nn.
  EXPECT_EQ(quorix::testing::panic_text([&] { matmul_nt(C, DenseMatrix::zeros(2, 2), DenseMatrix::zeros(2, 3)); }),
            text);
}

TEST_F(Dense, SymmetricRankUpdatesFillTheUpperTriangle) {
  std::mt19937_64 rng(2);
  const DenseMatrix A = random_matrix(4, 3, rng), B = random_matrix(4, 3, rng);
  DenseMatrix C = DenseMatrix::zeros(4, 4);
  // syrk_upper should give 2·A·Aᵀ, and syr2k_upper should give 0.5·(A·Bᵀ + B·Aᵀ). Since (B·Aᵀ)(i,
  // j) equals (A·Bᵀ)(j, i), the second reference is built from abt alone.
  syrk_upper(C, A, 2.0);
  const DenseMatrix aat = naive(A, false, A, true);
  DenseMatrix C2 = DenseMatrix::zeros(4, 4);
  syr2k_upper(C2, A, B, 0.5);
  const DenseMatrix abt = naive(A, false, B, true);
  // Only entries with i ≤ j are compared; the lower triangle of C and C2 is not checked.
  for (std::uint64_t j = 0; j < 4; ++j)
    for (std::uint64_t i = 0; i <= j; ++i) {
      EXPECT_NEAR(C(i, j), 2.0 * aat(i, j), 1e-13);
      EXPECT_NEAR(C2(i, j), 0.5 * (abt(i, j) + abt(j, i)), 1e-13);
    }
}

TEST_F(Dense, SvecPacking) {
  DenseMatrix A = DenseMatrix::zeros(2, 2);
  // A is deliberately not symmetric: its off-diagonal entries are 2 and 4.
  A(0, 0) = 1, A(0, 1) = 2, A(1, 0) = 4, A(1, 1) = 3;
  std::vector<double> v(4, -1.0);
  mat_to_svec(v, A);
  // Packing goes column by column over the upper triangle: (0,0), (0,1), (1,1). The off-diagonal
  // slot holds the average of 2 and 4, scaled by √2, that is 3·√2 ≈ 4.2426. The fourth slot keeps
  // its −1 because a 2×2 matrix packs into only three values.
  EXPECT_EQ(v, (std::vector<double>{1.0, 4.242640687119286, 3.0, -1.0}));
  DenseMatrix M = DenseMatrix::zeros(2, 2);
  // Unpacking divides the off-diagonal value by √2, giving 2/√2 = √2, and writes it to both (0, 1)
  // and (1, 0).
  svec_to_mat(M, std::vector<double>{1, 2, 3});
  EXPECT_EQ(M(0, 1), 1.4142135623730951);
  EXPECT_EQ(M(1, 0), 1.4142135623730951);
  EXPECT_EQ(M(1, 1), 3.0);
  // Dot products of svecs are trace products.
  std::mt19937_64 rng(3);
  const DenseMatrix X = random_symmetric(4, rng), Y = random_symmetric(4, rng);
  // A 4×4 symmetric matrix packs into 4·5/2 = 10 values.
  std::vector<double> x(10), y(10);
  mat_to_svec(x, X);
  mat_to_svec(y, Y);
  double dot = 0.0, trace = 0.0;
  for (int i = 0; i < 10; ++i) dot += x[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i)];
  for (std::uint64_t i = 0; i < 4; ++i)
    for (std::uint64_t j = 0; j < 4; ++j) trace += X(i, j) * Y(j, i);
  // The trace counts each off-diagonal pair twice, and the svec dot counts it once with a factor
  // of √2·√2 = 2, so the two sums agree.
  EXPECT_NEAR(dot, trace, 1e-12);
  // Under the column-wise packing, the diagonal of column 3 comes after 1 + 2 + 3 earlier entries
  // plus its own three off-diagonal ones, so it sits at index 9.
  EXPECT_EQ(svec_diag_index(3), 9u);
}

TEST_F(Dense, Sym3MulVec) {
  const std::vector<double> H{1, 2, 3, 4, 5, 6};  // [[1,2,4],[2,3,5],[4,5,6]]
  std::vector<double> y(3);
  // Row by row: 1 − 2 + 8 = 7, 2 − 3 + 10 = 9, and 4 − 5 + 12 = 11.
  sym3_mul_vec(H, y, std::vector<double>{1, -1, 2});
  EXPECT_EQ(y, (std::vector<double>{7, 9, 11}));
}

TEST_F(Dense, CholeskyReconstructsAcrossOrders) {
  std::mt19937_64 rng(4);
  // Orders 1 to 7 cover both the closed-form orders and the LAPACK orders.
  for (std::uint64_t n = 1; n <= 7; ++n) {
    const DenseMatrix A = random_spd(n, rng);
    DenseMatrix L = DenseMatrix::zeros(n, n);
    ASSERT_TRUE(cholesky(L, A).has_value()) << n;
    EXPECT_LT(max_diff(naive(L, false, L, true), A), 1e-12) << n;
  }
}

TEST_F(Dense, CholeskyFailures) {
  DenseMatrix L = DenseMatrix::zeros(2, 2);
  DenseMatrix A = DenseMatrix::zeros(2, 2);
  // For [[4,2],[2,5]]: L00 = √4 = 2, L10 = 2/2 = 1, and L11 = √(5 − 1) = 2. Every step is exact,
  // so EXPECT_EQ can be used.
  A(0, 0) = 4, A(0, 1) = A(1, 0) = 2, A(1, 1) = 5;
  ASSERT_TRUE(cholesky(L, A).has_value());
  EXPECT_EQ(L(0, 0), 2.0);
  EXPECT_EQ(L(1, 0), 1.0);
  EXPECT_EQ(L(1, 1), 2.0);
  // [[1,2],[2,1]] has eigenvalues 3 and −1. The second pivot would be 1 − 4 = −3, so the
  // factorisation must fail.
  A(0, 0) = 1, A(0, 1) = A(1, 0) = 2, A(1, 1) = 1;
  EXPECT_EQ(cholesky(L, A).error().kind, DenseLinalgErrorKind::Cholesky);
  EXPECT_EQ(cholesky(L, DenseMatrix::zeros(2, 3)).error().kind, DenseLinalgErrorKind::IncompatibleDimension);
  // A NaN anywhere fails the factorisation, on the closed forms and the LAPACK path alike.
  std::mt19937_64 rng(5);
  for (std::uint64_t n : {1u, 2u, 3u, 5u}) {
    DenseMatrix B = random_spd(n, rng);
    // The NaN goes into both corner entries, so it is seen whichever triangle is read. For n = 1
    // it replaces the only entry.
    B(0, n - 1) = B(n - 1, 0) = std::numeric_limits<double>::quiet_NaN();
    DenseMatrix Ln = DenseMatrix::zeros(n, n);
    EXPECT_EQ(cholesky(Ln, B).error().kind, DenseLinalgErrorKind::Cholesky) << n;
  }
}

void expect_svd(const DenseMatrix& A, bool gesvd = false) {
  // The workspace holds u, s and vt, sized for A. svd gets a copy of A because the copy is
  // overwritten, and A is needed later for the reconstruction.
  SvdWorkspace ws = SvdWorkspace::make(A.nrows(), A.ncols());
  ws.use_gesvd = gesvd;
  DenseMatrix scratch = A;
  ASSERT_TRUE(svd(ws, scratch).has_value());
  DenseMatrix us = ws.u;
  for (std::uint64_t j = 0; j < us.ncols(); ++j) {
    if (j > 0) {
      EXPECT_GE(ws.s[j - 1], ws.s[j]);
    }
    EXPECT_GE(ws.s[j], 0.0);
    // Scaling column j of U by s[j] forms U·diag(s), so the product with vt below should rebuild
    // A.
    for (std::uint64_t i = 0; i < us.nrows(); ++i) us(i, j) *= ws.s[j];
  }
  DenseMatrix back = DenseMatrix::zeros(A.nrows(), A.ncols());
  matmul_nn(back, us, ws.vt);
  EXPECT_LT(max_diff(back, A), 1e-12);
  EXPECT_LT(orthonormality_error(ws.u), 1e-13);
  // v is the transpose of vt, so checking its columns checks that the rows of vt are orthonormal.
  DenseMatrix v = DenseMatrix::zeros(ws.vt.ncols(), ws.vt.nrows());
  for (std::uint64_t i = 0; i < v.nrows(); ++i)
    for (std::uint64_t j = 0; j < v.ncols(); ++j) v(i, j) = ws.vt(j, i);
  EXPECT_LT(orthonormality_error(v), 1e-13);
}

TEST_F(Dense, SvdReconstructsAcrossShapes) {
  std::mt19937_64 rng(6);
  for (std::uint64_t n = 1; n <= 6; ++n) expect_svd(random_matrix(n, n, rng));
  expect_svd(random_matrix(4, 2, rng));
  expect_svd(random_matrix(2, 5, rng));
  // One 5×5 case takes the gesvd route through the use_gesvd flag; every other call keeps the
  // default.
  expect_svd(random_matrix(5, 5, rng), /*gesvd=*/true);
  // Rank-deficient and the 2×2 zero case of the symmetrising rotation (a + d = 0 and b = c).
  for (const std::vector<double>& v : {std::vector<double>{0, 0, 0, 0}, {1, 0, 0, -1}, {1, 2, 2, -1}, {1, 2, 2, 4}}) {
    DenseMatrix A = DenseMatrix::zeros(2, 2);
    // Every case is symmetric, so copying in storage order gives the same matrix whatever the
    // layout. The cases are: the zero matrix; diag(1, −1); [[1,2],[2,−1]]; and the rank-one
    // [[1,2],[2,4]].
    std::copy(v.begin(), v.end(), A.data().begin());
    expect_svd(A);
  }
  DenseMatrix Z3 = DenseMatrix::zeros(3, 3);
  expect_svd(Z3);
  DenseMatrix R1 = DenseMatrix::zeros(3, 3);  // rank one
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) R1(i, j) = static_cast<double>((i + 1) * (j + 2));
  expect_svd(R1);
  DenseMatrix m3 = DenseMatrix::zeros(1, 1);
  m3(0, 0) = -3.0;
  SvdWorkspace ws = SvdWorkspace::make(1, 1);
  ASSERT_TRUE(svd(ws, m3).has_value());
  // Singular values are non-negative, so −3 becomes s = 3. The sign goes into u = −1, while vt
  // stays at 1.
  EXPECT_EQ(ws.s[0], 3.0);
  EXPECT_EQ(ws.u(0, 0), -1.0);
  EXPECT_EQ(ws.vt(0, 0), 1.0);
  DenseMatrix wrong = DenseMatrix::zeros(2, 2);
  // ws was made for a 1×1 matrix, so a 2×2 input is rejected instead of being read.
  EXPECT_EQ(svd(ws, wrong).error().kind, DenseLinalgErrorKind::IncompatibleDimension);
}

void expect_eigen(const DenseMatrix& A, double tol = 1e-12) {
  const std::uint64_t n = A.nrows();
  SymEigWorkspace ws = SymEigWorkspace::make(n);
  DenseMatrix scratch = A;
  ASSERT_TRUE(eigen_sym(ws, scratch).has_value());
  // z is optional. eigen_sym must fill it, and the dereference relies on that.
  const DenseMatrix& V = *ws.z;
  DenseMatrix av = naive(A, false, V, false);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j > 0) {
      EXPECT_LE(ws.w[j - 1], ws.w[j]);
    }
    // Subtracting w[j]·V(:, j) from column j of A·V forms the residual A·V − V·diag(w), which must
    // vanish.
    for (std::uint64_t i = 0; i < n; ++i) av(i, j) -= ws.w[j] * V(i, j);
  }
  EXPECT_LT(max_diff(av, DenseMatrix::zeros(n, n)), tol);
  EXPECT_LT(orthonormality_error(V), 1e-12);
  // Eigenvalues alone agree with the decomposition.
  SymEigWorkspace vals = SymEigWorkspace::make(n);
  scratch = A;
  ASSERT_TRUE(eigenvalues_sym(vals, scratch).has_value());
  // The values-only call must leave z empty, not fill in eigenvectors.
  EXPECT_FALSE(vals.z.has_value());
  for (std::uint64_t j = 0; j < n; ++j) EXPECT_NEAR(vals.w[j], ws.w[j], tol);
}

TEST_F(Dense, EigenDecomposesAcrossOrders) {
  std::mt19937_64 rng(7);
  for (std::uint64_t n = 1; n <= 7; ++n)
    for (int rep = 0; rep < 5; ++rep) expect_eigen(random_symmetric(n, rng));
  // Repeated and nearly repeated eigenvalues (the 3×3 closed form hands these to Jacobi), a
  // tiny-scale matrix, and the zero matrix.
  DenseMatrix A = DenseMatrix::identity(3);
  A(0, 1) = A(1, 0) = 1e-9;
  expect_eigen(A);
  A(2, 2) = 3.0;
  expect_eigen(A);
  DenseMatrix tiny = random_symmetric(3, rng);
  for (double& v : tiny.data()) v *= 1e-12;
  // Every entry is scaled by 1e-12, so the residual shrinks with it, and the tolerance is scaled
  // down to keep the check relative.
  expect_eigen(tiny, 1e-24);
  expect_eigen(DenseMatrix::zeros(3, 3));
}

TEST_F(Dense, EigenSmallCases) {
  DenseMatrix A = DenseMatrix::zeros(2, 2);
  A(0, 0) = 5, A(1, 1) = 2;
  SymEigWorkspace ws = SymEigWorkspace::make(2);
  ASSERT_TRUE(eigen_sym(ws, A).has_value());
  // diag(5, 2) gives ascending eigenvalues {2, 5}. The first eigenvector is therefore e₂, so
  // column 0 is (0, 1), stored exactly.
  EXPECT_EQ(ws.w, (std::vector<double>{2, 5}));
  EXPECT_EQ((*ws.z)(0, 0), 0.0);
  EXPECT_EQ((*ws.z)(1, 0), 1.0);
  EXPECT_EQ((*ws.z)(0, 1), 1.0);
  EXPECT_EQ((*ws.z)(1, 1), 0.0);
  // [[1.5, 0, 0.5], [0, 2, 0], [0.5, 0, 1.5]] has eigenvalues (1, 2, 2): repeated, ascending.
  DenseMatrix B = DenseMatrix::zeros(3, 3);
  // The (0, 2) block [[1.5, 0.5], [0.5, 1.5]] gives eigenvalues 1 and 2, and B(1, 1) adds a second
  // 2.
  B(0, 0) = 1.5, B(0, 2) = B(2, 0) = 0.5, B(1, 1) = 2.0, B(2, 2) = 1.5;
  SymEigWorkspace w3 = SymEigWorkspace::make(3);
  ASSERT_TRUE(eigenvalues_sym(w3, B).has_value());
  EXPECT_NEAR(w3.w[0], 1.0, 1e-15);
  EXPECT_NEAR(w3.w[1], 2.0, 1e-15);
  EXPECT_NEAR(w3.w[2], 2.0, 1e-15);
  // w3 is sized for order 3 and A is 2×2, so the call reports a dimension error.
  EXPECT_EQ(eigen_sym(w3, A).error().kind, DenseLinalgErrorKind::IncompatibleDimension);
}

// LAPACK's eigen-solver does not return on a NaN (its bisection loops): the LAPACK paths refuse a
// non-finite entry they would read, with the info LAPACK gives an illegal argument.
TEST_F(Dense, LapackPathsRefuseNonFiniteInput) {
  std::mt19937_64 rng(9);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    for (std::uint64_t n : {4u, 6u}) {
      DenseMatrix A = random_symmetric(n, rng);
      // The bad value sits at (1, 2) in the upper triangle and is mirrored to (2, 1). Orders 4 and
      // 6 are above the closed-form orders.
      A(1, 2) = A(2, 1) = bad;
      SymEigWorkspace ws = SymEigWorkspace::make(n);
      for (bool vectors : {true, false}) {
        DenseMatrix scratch = A;
        const DenseResult r = vectors ? eigen_sym(ws, scratch) : eigenvalues_sym(ws, scratch);
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().kind, DenseLinalgErrorKind::Eigen);
        EXPECT_EQ(r.error().info, -5);
      }
      // Only the upper triangle is read: garbage below the diagonal is no fault.
      DenseMatrix lower_only = random_symmetric(n, rng);
      lower_only(2, 1) = bad;
      EXPECT_TRUE(eigen_sym(ws, lower_only).has_value());
      for (bool gesvd : {false, true}) {
        // Unlike the eigen case, the SVD input A has the bad value in both triangles, so both SVD
        // routes must refuse it. They report different info values.
        SvdWorkspace sw = SvdWorkspace::make(n, n);
        sw.use_gesvd = gesvd;
        DenseMatrix scratch = A;
        const DenseResult r = svd(sw, scratch);
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().kind, DenseLinalgErrorKind::SVD);
        EXPECT_EQ(r.error().info, gesvd ? -5 : -4);
      }
    }
  }
}

TEST_F(Dense, Jacobi4x4) {
  DenseMatrix D = DenseMatrix::zeros(4, 4);
  // D is already diagonal, at −1.5, −0.5, 0.5 and 1.5, so no rotation may happen: D and V must
  // come back bit for bit.
  for (std::uint64_t i = 0; i < 4; ++i) D(i, i) = static_cast<double>(i) - 1.5;
  DenseMatrix V = DenseMatrix::identity(4);
  const DenseMatrix D0 = D;
  jacobi_eigen_sym(D, V);
  EXPECT_EQ(max_diff(D, D0), 0.0);
  EXPECT_EQ(max_diff(V, DenseMatrix::identity(4)), 0.0);

  std::mt19937_64 rng(8);
  const DenseMatrix A = random_symmetric(4, rng);
  DenseMatrix W = A;
  DenseMatrix Q = DenseMatrix::identity(4);
  jacobi_eigen_sym(W, Q);
  DenseMatrix qd = Q;
  for (std::uint64_t j = 0; j < 4; ++j)
    for (std::uint64_t i = 0; i < 4; ++i) {
      if (i != j) {
        EXPECT_LT(std::fabs(W(i, j)), 1e-14);
      }
      // Scaling column j of Q by W(j, j) forms Q·diag(W), so Q·diag(W)·Qᵀ should rebuild A.
      qd(i, j) *= W(j, j);
    }
  EXPECT_LT(max_diff(naive(qd, false, Q, true), A), 1e-12);
  EXPECT_LT(orthonormality_error(Q), 1e-13);
}

}  // namespace

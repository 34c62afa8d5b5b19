// Sparse matrix construction, CSR input checks, assembly helpers and products.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/panic_text.hpp"
#include "core/panic.hpp"
#include "linalg/csc_matrix.hpp"
#include "linalg/permute.hpp"
#include "support/alloc_counter.hpp"
#include "support/param_name.hpp"

namespace quorix::linalg {
namespace {

using quorix::testing::panic_text;

using U = std::vector<std::uint64_t>;
using V = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs f and returns the Panic message, or "<no panic>".
TEST(CscMatrix, SpallocLayout) {
  // spalloc allocates n + 1 column pointers with all nnz slots counted at the last column, so
  // colptr is {0, 0, 5}. rowval and nzval are zero-filled to length nnz, and nnz() reads the final
  // pointer.
  auto A = CscMatrix::spalloc(3, 2, 5);
  EXPECT_EQ(A.colptr, (U{0, 0, 5}));
  EXPECT_EQ(A.rowval, U(5, 0));
  EXPECT_EQ(A.nzval, V(5, 0.0));
  EXPECT_EQ(A.nnz(), 5u);
}

// Each faulty call breaks one of three rules: colptr has n + 1 entries, its last entry equals the
// number of stored entries, and rowval and nzval have equal length. The last call keeps all three
// rules.
TEST(CscMatrix, MakeChecksLengths) {
  EXPECT_THROW(CscMatrix::make(2, 2, {0, 1}, {0}, {1.0}), Panic);              // colptr length
  EXPECT_THROW(CscMatrix::make(2, 2, {0, 1, 3}, {0, 1}, {1.0, 2.0}), Panic);   // last pointer
  EXPECT_THROW(CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {1.0}), Panic);        // rowval vs nzval
  auto A = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {1.0, 2.0});
  EXPECT_EQ(A.nnz(), 2u);
}

// The triplets hold (1,0) twice, with values 2 and 3, and (0,0) once, with value 7. Every input
// order must give column 0 sorted by row with the duplicates summed, that is 7 at row 0 and 5 at
// row 1, while column 1 stays empty.
TEST(CscMatrix, FromTripletsSumsDuplicatesInAnyOrder) {
  for (auto order : {U{0, 1, 2}, U{2, 1, 0}, U{1, 0, 2}}) {
    const U rows0{1, 0, 1}, cols0{0, 0, 0};
    const V vals0{2.0, 7.0, 3.0};
    U rows, cols;
    V vals;
    for (auto k : order) {
      rows.push_back(rows0[k]);
      cols.push_back(cols0[k]);
      vals.push_back(vals0[k]);
    }
    auto A = CscMatrix::from_triplets(2, 2, rows, cols, vals);
    EXPECT_EQ(A.colptr, (U{0, 2, 2}));
    EXPECT_EQ(A.rowval, (U{0, 1}));
    EXPECT_EQ(A.nzval, (V{7.0, 5.0}));
  }
}

// An out-of-range column is reported with its index and the column count. A column list or value
// list whose length differs from the row list also stops the call.
TEST(CscMatrix, FromTripletsRejectsColumnOutOfRange) {
  EXPECT_EQ(panic_text([] { CscMatrix::from_triplets(2, 2, {0}, {2}, {1.0}); }),
            "from_triplets: column index 2 out of bounds for matrix with 2 columns");
  EXPECT_THROW(CscMatrix::from_triplets(2, 2, {0, 1}, {0}, {1.0, 2.0}), Panic);
  EXPECT_THROW(CscMatrix::from_triplets(2, 2, {0}, {0}, {1.0, 2.0}), Panic);
}

// The unsigned instance sums duplicates in the same way. The two entries at (2,1) give 4 + 5 = 9,
// (0,1) keeps 1, and columns 0 and 2 stay empty.
TEST(CscMatrix, FromTripletsUnsignedInstance) {
  auto A = CscMatrixT<std::uint64_t>::from_triplets(3, 3, {2, 0, 2}, {1, 1, 1}, {4, 1, 5});
  EXPECT_EQ(A.colptr, (U{0, 0, 2, 2}));
  EXPECT_EQ(A.rowval, (U{0, 2}));
  EXPECT_EQ(A.nzval, (U{1, 9}));
}

// CSR row 0 lists column 2 (value 1) before column 0 (value 2), and row 1 holds column 2 (value
// 3). In CSC, column 0 holds 2, column 1 is empty, and column 2 holds 1 then 3 by row. map[k] is
// the CSC position of CSR entry k, which gives {1, 0, 2}.
TEST(CsrMatrix, ToCscMatchesWorkedExample) {
  auto csr = CsrMatrix::make(2, 3, {0, 2, 3}, {2, 0, 2}, {1.0, 2.0, 3.0});
  auto [A, map] = std::move(csr).to_csc();
  EXPECT_EQ(A.colptr, (U{0, 1, 1, 3}));
  EXPECT_EQ(A.rowval, (U{0, 0, 1}));
  EXPECT_EQ(A.nzval, (V{2.0, 1.0, 3.0}));
  EXPECT_EQ(map, (U{1, 0, 2}));
}

// One malformed CSR input, holding only the length of its values, which the test fills with ones,
// and the exact message expected for it.
struct CsrFault {
  std::uint64_t m, n;
  U rowptr, colval;
  std::size_t nzval_len;
  std::string message;
};

class CsrStructure : public ::testing::TestWithParam<CsrFault> {};

// The same fault must give the same text in three places. check_structure returns it as an
// optional message, make raises it as a Panic, and to_csc raises it for a matrix whose fields were
// set directly without make.
TEST_P(CsrStructure, RejectedWithMessageBeforeConversion) {
  const auto& c = GetParam();
  auto fault = CsrMatrix::check_structure(c.m, c.n, c.rowptr, c.colval, c.nzval_len);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(*fault, c.message);
  EXPECT_EQ(panic_text([&] { CsrMatrix::make(c.m, c.n, c.rowptr, c.colval, V(c.nzval_len, 1.0)); }), c.message);
  // A hand-built matrix gets the same check in to_csc.
  CsrMatrix raw;
  raw.m = c.m;
  raw.n = c.n;
  raw.rowptr = c.rowptr;
  raw.colval = c.colval;
  raw.nzval = V(c.nzval_len, 1.0);
  EXPECT_EQ(panic_text([&] { std::move(raw).to_csc(); }), c.message);
}

// In order, the cases are: index and data lengths differ, indptr has the wrong length, the last
// pointer differs from the entry count, the first pointer is not 0, pointers decrease across rows
// 1 to 2, a column index is out of bounds, and row 1 repeats column 2.
INSTANTIATE_TEST_SUITE_P(
    Faults, CsrStructure,
    ::testing::Values(
        CsrFault{2, 2, {0, 1, 2}, {0, 1}, 1, "CSR matrix: len(indices) = 2 differs from len(data) = 1"},
        CsrFault{2, 2, {0, 2}, {0, 1}, 2, "CSR matrix: len(indptr) = 2 differs from number of rows + 1 = 3"},
        CsrFault{2, 2, {0, 1, 3}, {0, 1}, 2, "CSR matrix: indptr[2] = 3 differs from number of entries 2"},
        CsrFault{2, 2, {1, 1, 2}, {0, 1}, 2, "CSR matrix: indptr[0] = 1, must be 0"},
        CsrFault{3, 2, {0, 2, 1, 2}, {0, 1}, 2, "CSR matrix: indptr decreases at row 1 (2 > 1)"},
        CsrFault{2, 2, {0, 1, 2}, {0, 2}, 2, "CSR matrix: column index 2 in row 1 out of bounds for 2 columns"},
        CsrFault{2, 3, {0, 1, 4}, {1, 2, 0, 2}, 4, "CSR matrix: duplicate entry at row 1, column 2"}),
    // Named by the message without its "CSR matrix: " prefix.
    [](const auto& p) { return quorix::testing::param_name(p.param.message.substr(12)); });

// The duplicate check is per row, so column 0 appearing once in each of two rows passes. An empty
// 0×0 matrix with rowptr {0} is valid too.
TEST(CsrMatrix, SameColumnInDifferentRowsIsFine) {
  EXPECT_FALSE(CsrMatrix::check_structure(2, 1, U{0, 1, 2}, U{0, 0}, 2).has_value());
  EXPECT_FALSE(CsrMatrix::check_structure(0, 0, U{0}, U{}, 0).has_value());
}

// Entries with row ≤ column are kept: (0,0) = 1, (1,1) = 6, then (0,2) = 4 and (2,2) = 5 in column
// 2. Below-diagonal entries 2, 3 and 5's mirror… are dropped. triu stops on a non-square matrix.
TEST(CscMatrix, TriuKeepsUpperEntries) {
  auto A = CscMatrix::from_triplets(3, 3, {0, 1, 2, 0, 2, 1}, {0, 0, 0, 2, 2, 1}, {1, 2, 3, 4, 5, 6});
  auto T = A.triu();
  EXPECT_EQ(T.colptr, (U{0, 1, 2, 4}));
  EXPECT_EQ(T.rowval, (U{0, 1, 0, 2}));
  EXPECT_EQ(T.nzval, (V{1, 6, 4, 5}));
  EXPECT_THROW(CscMatrix::spalloc(2, 3, 0).triu(), Panic);
}

// dropzeros removes any stored value that compares equal to zero, so −0.0 goes as 0.0 does. NaN
// compares unequal to zero, so it stays. That leaves NaN at (1,0) and 3 at (1,1).
TEST(CscMatrix, DropzerosRemovesNegativeZeroKeepsNaN) {
  auto A = CscMatrix::make(2, 2, {0, 2, 4}, {0, 1, 0, 1}, {-0.0, kNaN, 0.0, 3.0});
  A.dropzeros();
  EXPECT_EQ(A.colptr, (U{0, 1, 2}));
  EXPECT_EQ(A.rowval, (U{1, 1}));
  EXPECT_TRUE(std::isnan(A.nzval[0]));
  EXPECT_EQ(A.nzval[1], 3.0);
}

// Writing a zero where no entry is stored adds nothing; writing into a stored entry keeps the slot
// even for zero. Inserting (0,1) puts the new entry ahead of row 1 within column 1 and shifts
// every later column pointer by one. An index outside the matrix stops the call.
TEST(CscMatrix, SetEntry) {
  auto A = CscMatrix::make(3, 3, {0, 1, 2, 3}, {0, 1, 2}, {1.0, 2.0, 3.0});
  auto before = A;
  A.set_entry(2, 0, 0.0);  // absent, zero: nothing changes
  EXPECT_EQ(A.colptr, before.colptr);
  EXPECT_EQ(A.rowval, before.rowval);
  A.set_entry(1, 1, 0.0);  // present: overwritten with zero, kept
  EXPECT_EQ(A.nzval, (V{1.0, 0.0, 3.0}));
  A.set_entry(0, 1, 9.0);  // absent, non-zero: inserted before row 1
  EXPECT_EQ(A.colptr, (U{0, 1, 3, 4}));
  EXPECT_EQ(A.rowval, (U{0, 0, 1, 2}));
  EXPECT_EQ(A.nzval, (V{1.0, 9.0, 0.0, 3.0}));
  EXPECT_EQ(panic_text([&] { A.set_entry(3, 0, 1.0); }), "assertion failed: row < self.nrows() && col < self.ncols()");

  // The unsigned instance inserts into storage that starts empty, which moves the pointers of
  // columns 1 and 2 from 0 to 1.
  auto G = CscMatrixT<std::uint64_t>::spalloc(2, 2, 0);
  G.set_entry(1, 0, 7);
  EXPECT_EQ(G.colptr, (U{0, 1, 1}));
  EXPECT_EQ(G.nzval, (U{7}));
}

// K.colptr starts as each column's first free slot, {0, 1, 3, 5, 7}. Each fill writes at its
// column's cursor and advances it, so afterwards every pointer holds the next column's start,
// giving {1, 3, 5, 7, 7}. Each map records where the source entries landed.
TEST(CscMatrix, AssemblyRecordsPositions) {
  // Target 4x4: block M (2x2 upper) at (0,0), its transpose-free copy of B (1x2) transposed into column 2,
  // a fill_column into column 3.
  auto M = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {1.0, 2.0, 3.0});
  auto B = CscMatrix::make(1, 2, {0, 1, 2}, {0, 0}, {4.0, 5.0});
  auto K = CscMatrix::spalloc(4, 4, 7);
  K.colptr = {0, 1, 3, 5, 7};  // start positions used as fill cursors
  U mapM(3), mapB(2), mapC(2);
  K.fill_block(M, mapM, 0, 0, false);
  // Transposing B puts its column c at row c of target column 2. Its values 4 and 5 land in rows 0
  // and 1, at slots 3 and 4.
  K.fill_block(B, mapB, 0, 2, true);
  const U rows{0, 3};
  // fill_column stores the pattern only: rows 0 and 3 take slots 5 and 6, and their values stay
  // zero.
  K.fill_column(mapC, rows, 3);
  EXPECT_EQ(K.colptr, (U{1, 3, 5, 7, 7}));
  EXPECT_EQ(mapM, (U{0, 1, 2}));
  EXPECT_EQ(mapB, (U{3, 4}));
  EXPECT_EQ(mapC, (U{5, 6}));
  EXPECT_EQ(K.rowval, (U{0, 0, 1, 0, 1, 0, 3}));
  EXPECT_EQ(K.nzval, (V{1, 2, 3, 4, 5, 0, 0}));
  // The storage is full now: one more entry stops the call, as does a map of the wrong length.
  U one(1);
  EXPECT_THROW(K.fill_column(one, U{0}, 3), Panic);
  EXPECT_THROW(K.fill_column(one, U{0, 1}, 3), Panic);
  EXPECT_THROW(K.fill_column(one, U{0}, 4), Panic);
}

// From offset 1, fill_diag writes the diagonal entries (1,1) through (9,9). Column 0 is left empty
// by the preset pointers, and slot k of the map gets position k.
TEST(CscMatrix, FillDiagNineSlots) {
  auto K = CscMatrix::spalloc(10, 10, 9);
  K.colptr = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  U map(9);
  K.fill_diag(map, 1);
  EXPECT_EQ(map, (U{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(K.rowval, (U{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  U map8(8);
  // A map one entry short stops the call. So does offset 2, because it needs column 10 in a matrix
  // of order 10.
  EXPECT_THROW(K.fill_diag(map8, 0), Panic);
  EXPECT_THROW(K.fill_diag(map, 2), Panic);  // column 10 is beyond the matrix
}

// csc_mul_vec computes y = A·x + beta·y. With beta 0, y is overwritten, so a NaN in y is cleared.
// With beta 2, the NaN stays and y[1] = 3 + 2·1 = 5. With beta −1, y = (2 − 1, 3 − 1).
TEST(Products, MulVecBetaRules) {
  auto A = CscMatrix::make(2, 2, {0, 1, 2}, {0, 1}, {2.0, 3.0});
  const V x{1.0, 1.0};
  V y{kNaN, 1.0};
  csc_mul_vec(A, y, x, 0.0);
  EXPECT_EQ(y, (V{2.0, 3.0}));
  y = {kNaN, 1.0};
  csc_mul_vec(A, y, x, 2.0);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(y[1], 5.0);
  y = {1.0, 1.0};
  csc_mul_vec(A, y, x, -1.0);
  EXPECT_EQ(y, (V{1.0, 2.0}));
  V short_y(1);
  EXPECT_THROW(csc_mul_vec(A, short_y, x, 0.0), Panic);  // row 1 outside y
  EXPECT_THROW(csc_mul_vec(A, y, V{1.0}, 0.0), Panic);
}

// csc_tmul_vec computes y = alpha·Aᵀ·x + beta·y. For alpha 2 and beta −1, that is 2·(5, 6, 4) −
// (1, 1, 1) = (9, 11, 7). For alpha 1 and beta 3, y[1] is 6 + 3 = 9, and y[0] keeps the NaN.
TEST(Products, TransposedMulVecAgainstDenseAndChecks) {
  // A = [[1, 0, 4], [2, 3, 0]] (2 × 3): Aᵀ·(1, 2) = (5, 6, 4).
  auto A = CscMatrix::make(2, 3, {0, 2, 3, 4}, {0, 1, 1, 0}, {1.0, 2.0, 3.0, 4.0});
  const V x{1.0, 2.0};
  V y{kNaN, 1.0, 1.0};
  csc_tmul_vec(A, y, x, -1.0, 0.0);  // beta 0 clears the NaN
  EXPECT_EQ(y, (V{-5.0, -6.0, -4.0}));
  y = {1.0, 1.0, 1.0};
  csc_tmul_vec(A, y, x, 2.0, -1.0);
  EXPECT_EQ(y, (V{9.0, 11.0, 7.0}));
  y = {kNaN, 1.0, 1.0};
  csc_tmul_vec(A, y, x, 1.0, 3.0);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(y[1], 9.0);
  // alpha = −1 is the hand-written loop y_j −= a_ij·x_i, bit for bit.
  auto B = CscMatrix::make(3, 2, {0, 3, 4}, {0, 1, 2, 1}, {0.1, 0.7, 1e-17, 3.3});
  const V z{0.3, 1.0 / 3.0, 7.0};
  V got{0.0, 0.0}, want{0.0, 0.0};
  // Bitwise equality holds only if the kernel subtracts each product in storage order, with no
  // reassociation.
  csc_tmul_vec(B, got, z, -1.0, 0.0);
  for (std::uint64_t j = 0; j < 2; ++j)
    for (std::uint64_t k = B.colptr[j]; k < B.colptr[j + 1]; ++k) want[j] -= B.nzval[k] * z[B.rowval[k]];
  EXPECT_EQ(got, want);
  V y2(2);
  EXPECT_THROW(csc_tmul_vec(A, y2, x, 1.0, 0.0), Panic);    // len(y) must be n = 3
  EXPECT_THROW(csc_tmul_vec(A, y, V{1.0}, 1.0, 0.0), Panic);  // row 1 outside x
}

// The fused call must match two calls: y gets B·x added with beta 1, and w gets alpha·Bᵀ·z + w.
// Any change in the order of the additions would show in the last bits.
TEST(Products, MulAndTransposedMulInOnePassMatchTheSeparateProducts) {
  // Values and vectors whose sums round, so that any other order would show in the bits.
  auto B = CscMatrix::make(3, 2, {0, 3, 4}, {0, 1, 2, 1}, {0.1, 0.7, 1e-17, 3.3});
  const V x{1.0 / 7.0, -2.9}, z{0.3, 1.0 / 3.0, 7.0};
  V y{0.2, -1e-16, 5.0}, w{1.0 / 3.0, 0.6};
  V y_want = y, w_want = w;
  csc_mul_vec(B, y_want, x, 1.0);
  csc_tmul_vec(B, w_want, z, -1.0, 1.0);
  csc_mul_and_tmul_vec(B, y, x, w, z, -1.0);
  EXPECT_EQ(y, y_want);
  EXPECT_EQ(w, w_want);
  V two(2), three(3);
  EXPECT_EQ(panic_text([&] { csc_mul_and_tmul_vec(B, two, x, w, z, 1.0); }),
            "assertion `left == right` failed: csc_mul_and_tmul_vec: len(y) == m\n  left: 2\n right: 3");
  // w must have B's column count, 2, so a length-3 w stops the call.
  EXPECT_THROW(csc_mul_and_tmul_vec(B, y, x, three, z, 1.0), Panic);
}

TEST(Products, SymMulVecMirrorsAndChecks) {
  // P stores only the upper triangle of [[2, 1], [1, 3]]. The off-diagonal 1 is used for both
  // (0,1) and (1,0).
  auto P = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {2.0, 1.0, 3.0});
  V y{1.0, 1.0};
  csc_sym_mul_vec(P, y, V{1.0, 2.0}, 2.0, 3.0);  // 3·y + 2·[[2,1],[1,3]]·(1,2) = (3+8, 3+14)
  EXPECT_EQ(y, (V{11.0, 17.0}));
  V y3(3);
  EXPECT_EQ(panic_text([&] { csc_sym_mul_vec(P, y, V{1.0}, 1.0, 0.0); }), "assertion failed: x.len() == A.n");
  EXPECT_EQ(panic_text([&] { csc_sym_mul_vec(P, y3, V{1.0, 1.0}, 1.0, 0.0); }), "assertion failed: y.len() == A.n");
  auto R = CscMatrix::make(3, 2, {0, 1, 3}, {0, 0, 1}, {2.0, 1.0, 3.0});
  // A 3×2 matrix fails the square check before either vector length is checked.
  EXPECT_EQ(panic_text([&] { csc_sym_mul_vec(R, y, V{1.0, 1.0}, 1.0, 0.0); }), "assertion failed: A.n == A.m");
}

TEST(Products, SymMulVecThroughValueMap) {
  // Values held permuted, read through the entry map: the product over the original pattern must be
  // bit for bit the product with the original matrix, whose sums round differently in another order.
  auto K = CscMatrix::from_triplets(4, 4, {0, 0, 1, 1, 2, 0, 2, 3}, {0, 1, 1, 2, 2, 3, 3, 3},
                                    {2.0, 1.0 / 3.0, -2.5, 0.1, 7.0, 1e16, -1e16, -1.0});
  // permute_symmetric returns the permuted matrix and map, where map[k] is the position in PK of
  // K's entry k.
  const auto [PK, map] = permute_symmetric(K, U{3, 1, 0, 2});
  const CscPattern pattern{K.m, K.n, K.colptr, K.rowval};
  // Row 3 sums 0.5 − 1e16 + 1e16 + 1 = 1 in this order; the permuted order adds the −1e16 last.
  const V x{1.0, 1e-16, 1.0, 1.0};
  V want{0.3, 0.2, 0.1, 0.5}, got = want;
  csc_sym_mul_vec(K, want, x, -1.0, 1.0);
  // The mapped overload walks the original pattern and reads entry k's value as PK.nzval[map[k]].
  // It therefore adds the terms in K's storage order.
  csc_sym_mul_vec(pattern, PK.nzval, map, got, x, -1.0, 1.0);
  EXPECT_EQ(want[3], 1.0);
  EXPECT_EQ(got, want);
  // The same product in the permuted order does not give these bits, which is why the map is walked.
  const U perm{2, 1, 3, 0};
  V x_perm(4), r_perm(4), r(4);
  permute(std::span<double>(x_perm), x, perm);
  permute(std::span<double>(r_perm), V{0.3, 0.2, 0.1, 0.5}, perm);
  csc_sym_mul_vec(PK, r_perm, x_perm, -1.0, 1.0);
  ipermute(std::span<double>(r), std::span<const double>(r_perm), perm);
  EXPECT_NE(r, want);

  // Map entry 99 points past PK's eight values and is rejected. A two-entry map makes the
  // pattern's column ranges run past the map, which is reported as a malformed colptr.
  const U outside{0, 1, 2, 3, 4, 5, 6, 99};
  EXPECT_EQ(panic_text([&] { csc_sym_mul_vec(pattern, PK.nzval, outside, got, x, 1.0, 1.0); }),
            "csc_sym_mul_vec: value index outside the values");
  EXPECT_EQ(panic_text([&] { csc_sym_mul_vec(pattern, PK.nzval, U{0, 1}, got, x, 1.0, 1.0); }),
            "malformed colptr: column range outside the entries");  // a map shorter than the pattern
}

TEST(Products, SymMulVecAddsInStorageOrder) {
  // Long and short columns with shared and separate rows, values of mixed magnitude so that another
  // order of any sum shows in its bits; the reference adds each term to y in storage order.
  const std::uint64_t n = 60;
  U rows, cols;
  V vals;
  std::uint64_t state = 12345;
  // A 64-bit linear congruential step with a fixed seed, keeping the high bits. Every run builds
  // the same pattern, values and vectors.
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (std::uint64_t j = 0; j < n; ++j) {
    const bool long_column = (j / 3) % 2 == 1;  // columns 3–5, 9–11, …
    for (std::uint64_t i = 0; i <= j; ++i) {
      // The diagonal is always stored, so no column is empty. Long columns keep about three in
      // four of the entries above the diagonal, and short ones about one in nine.
      if (i == j || (long_column ? next() % 4 != 0 : next() % 9 == 0)) {
        rows.push_back(i);
        cols.push_back(j);
        // The values are multiples of 1/7 scaled by 10^e, with e from −8 to 8. Sums mix magnitudes
        // across about sixteen decades.
        vals.push_back(static_cast<double>(next() % 2001) / 7.0 * std::pow(10.0, static_cast<double>(next() % 17) - 8));
      }
    }
  }
  const CscMatrix K = CscMatrix::from_triplets(n, n, rows, cols, vals);
  const CscPattern pattern{K.m, K.n, K.colptr, K.rowval};
  V x(n), want(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(next() % 1001) / 3.0 - 150.0;
    want[i] = static_cast<double>(i) / 11.0;
  }
  V got = want, plain = want;
  // This is the reference. For each stored (i,j), in storage order, it adds x[j]·w to y[i] and,
  // off the diagonal, w·x[i] to y[j], with alpha −1 folded into w. Because beta is 1, want starts
  // as y.
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t i = K.rowval[k];
      const double w = -1.0 * K.nzval[k];
      want[i] += x[j] * w;
      if (i != j) want[j] += w * x[i];
    }
  }
  // With the identity map, the mapped overload reads K's own values. Both overloads must then
  // reproduce the reference bit for bit.
  U identity(K.nnz());
  std::iota(identity.begin(), identity.end(), std::uint64_t{0});
  csc_sym_mul_vec(pattern, K.nzval, identity, got, x, -1.0, 1.0);
  csc_sym_mul_vec(K, plain, x, -1.0, 1.0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(plain, want);
}

TEST(Products, QuadForm) {
  auto P = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {2.0, 1.0, 3.0});
  // xᵀPy with P = [[2, 1], [1, 3]]: for x = y = (1, 1) it is 2 + 1 + 1 + 3 = 7. For x = (1, 0) and
  // y = (0, 1), only P[0][1] = 1 counts.
  EXPECT_EQ(csc_quad_form(P, V{1.0, 1.0}, V{1.0, 1.0}), 7.0);
  EXPECT_EQ(csc_quad_form(P, V{1.0, 0.0}, V{0.0, 1.0}), 1.0);
  // L stores an entry below the diagonal at (1,0), so it is rejected as not upper triangular.
  auto L = CscMatrix::make(2, 2, {0, 2, 3}, {0, 1, 1}, {2.0, 1.0, 3.0});
  EXPECT_EQ(panic_text([&] { csc_quad_form(L, V{1.0, 1.0}, V{1.0, 1.0}); }),
            "Input matrix should be in triangular form.");
}

TEST(Products, ColumnNormsAndScaling) {
  auto P = CscMatrix::make(2, 2, {0, 1, 3}, {0, 0, 1}, {1.0, -4.0, 2.0});
  V norms{9.0, 9.0};
  // These are column maxima of the symmetric matrix built from its upper triangle. The −4 at (0,1)
  // counts for both columns, so each norm is 4, and the earlier 9s are reset.
  csc_col_norms_sym(P, norms);
  EXPECT_EQ(norms, (V{4.0, 4.0}));

  auto A = CscMatrix::make(2, 2, {0, 2, 3}, {0, 1, 0}, {kNaN, -3.0, 0.5});
  V acc{1.0, 1.0};
  csc_col_norms_no_reset(A, acc);
  EXPECT_EQ(acc, (V{3.0, 1.0}));  // NaN never replaces a number; 0.5 does not lower 1
  V bad(3);
  EXPECT_THROW(csc_col_norms_no_reset(A, bad), Panic);

  auto S = CscMatrix::make(2, 1, {0, 1}, {1}, {1.0});
  // The single entry at (1,0) becomes left[1]·value·right[0] = 3·1·5 = 15.
  scale_csc_two_sided(S, V{2.0, 3.0}, V{5.0});
  EXPECT_EQ(S.nzval[0], 15.0);
  // An empty right vector leaves every value unchanged, left scaling included. A right vector
  // whose length differs from the column count stops the call.
  scale_csc_two_sided(S, V{2.0, 3.0}, V{});
  EXPECT_EQ(S.nzval[0], 15.0);
  EXPECT_THROW(scale_csc_two_sided(S, V{2.0, 3.0}, V{1.0, 1.0}), Panic);
}

TEST(Products, AllocateNothing) {
  // This test needs the build's allocation counter and is skipped when the counter is off.
  if (!quorix::testing::allocation_counting_enabled()) GTEST_SKIP() << "allocation counter off";
  auto P = CscMatrix::from_triplets(50, 50, {0, 1, 3, 7, 49}, {0, 2, 3, 40, 49}, {1.0, 2.0, 3.0, 4.0, 5.0});
  V x(50, 1.0), y(50, 0.0), norms(50, 0.0), d(50, 1.0);
  const CscPattern pattern{P.m, P.n, P.colptr, P.rowval};
  U identity(P.nnz());
  std::iota(identity.begin(), identity.end(), std::uint64_t{0});
  // All outputs are allocated before the count is taken, so each kernel may only write into the
  // buffers it is given. This includes the permute that uses the five-entry rowval as its index
  // list.
  const auto before = quorix::testing::allocation_count();
  csc_mul_vec(P, y, x, 0.5);
  csc_sym_mul_vec(P, y, x, 2.0, 1.0);
  csc_sym_mul_vec(pattern, P.nzval, identity, y, x, 2.0, 1.0);
  csc_tmul_vec(P, y, x, -1.0, 1.0);
  const double q = csc_quad_form(P, x, y);
  csc_col_norms_sym(P, norms);
  csc_col_norms_no_reset(P, norms);
  scale_csc_two_sided(P, d, d);
  permute(std::span<double>(y), std::span<const double>(x), P.rowval);
  EXPECT_EQ(quorix::testing::allocation_count() - before, 0u);
  // Checking q keeps the quadratic form's result in use.
  EXPECT_TRUE(std::isfinite(q));
}

TEST(Permute, GatherScatterAndMessages) {
  const U p{2, 0, 1};
  V out(4, -1.0);
  // permute gathers: out[i] = in[p[i]]. Output slots past the permutation's length stay −1.
  permute(std::span<double>(out), V{10.0, 11.0, 12.0}, p);
  EXPECT_EQ(out, (V{12.0, 10.0, 11.0, -1.0}));
  V trusted(4, -1.0);
  permute_trusted(std::span<double>(trusted), V{10.0, 11.0, 12.0}, p);
  EXPECT_EQ(trusted, out);
  V back(3);
  // ipermute scatters: back[p[i]] = in[i]. This undoes the gather above.
  ipermute(std::span<double>(back), V{12.0, 10.0, 11.0}, p);
  EXPECT_EQ(back, (V{10.0, 11.0, 12.0}));
  std::vector<std::int8_t> s(2);
  permute(std::span<std::int8_t>(s), std::vector<std::int8_t>{-1, 1}, U{1, 0});
  EXPECT_EQ(s, (std::vector<std::int8_t>{1, -1}));
  U u(2);
  ipermute(std::span<std::uint64_t>(u), U{5, 6}, U{1, 0});
  EXPECT_EQ(u, (U{6, 5}));

  // permute_trusted shares the two length messages. Only permute and ipermute are shown checking
  // each index's range.
  V two(2);
  EXPECT_EQ(panic_text([&] { permute(std::span<double>(two), V{1.0, 2.0}, U{2, 0}); }),
            "permute: permutation index 2 out of bounds for array of length 2");
  EXPECT_EQ(panic_text([&] { permute(std::span<double>(two), V{1.0, 2.0, 3.0}, p); }),
            "permute: output array length 2 too short for permutation of length 3");
  V three(3);
  EXPECT_EQ(panic_text([&] { permute(std::span<double>(three), V{1.0, 2.0}, p); }),
            "permute: input array length 2 too short for permutation of length 3");
  EXPECT_EQ(panic_text([&] { permute_trusted(std::span<double>(two), V{1.0, 2.0, 3.0}, p); }),
            "permute: output array length 2 too short for permutation of length 3");
  EXPECT_EQ(panic_text([&] { permute_trusted(std::span<double>(three), V{1.0, 2.0}, p); }),
            "permute: input array length 2 too short for permutation of length 3");
  EXPECT_EQ(panic_text([&] { ipermute(std::span<double>(two), V{1.0, 2.0}, U{0, 3}); }),
            "ipermute: permutation index 3 out of bounds for array of length 2");
  EXPECT_EQ(panic_text([&] { ipermute(std::span<double>(two), V{1.0, 2.0, 3.0}, p); }),
            "ipermute: output array length 2 too short for permutation of length 3");
  EXPECT_EQ(panic_text([&] { ipermute(std::span<double>(three), V{1.0, 2.0}, p); }),
            "ipermute: input array length 2 too short for permutation of length 3");
}

TEST(Permute, SymmetricPermutationAndEntryMap) {
  // K = [[1, 2, 0], [2, 3, 4], [0, 4, 5]] upper triangle; reverse the order.
  auto K = CscMatrix::make(3, 3, {0, 1, 3, 5}, {0, 0, 1, 1, 2}, {1, 2, 3, 4, 5});
  const U iperm{2, 1, 0};
  // Each entry (r, c) moves to (iperm[r], iperm[c]), oriented so that the smaller index is the
  // row. The result stays upper triangular.
  auto [R, map] = permute_symmetric(K, iperm);
  ASSERT_EQ(map.size(), 5u);
  // Every entry lands where its permuted (row, col) says, with the upper orientation.
  for (std::uint64_t j = 0; j < 3; ++j) {
    for (std::uint64_t k = K.colptr[j]; k < K.colptr[j + 1]; ++k) {
      const std::uint64_t p = map[k];
      const std::uint64_t a = iperm[K.rowval[k]], b = iperm[j];
      EXPECT_EQ(R.rowval[p], std::min(a, b));
      EXPECT_TRUE(R.colptr[std::max(a, b)] <= p && p < R.colptr[std::max(a, b) + 1]);
      EXPECT_EQ(R.nzval[p], K.nzval[k]);
    }
  }
  EXPECT_EQ(R.colptr, (U{0, 1, 3, 5}));
  // A permutation of the wrong length stops the call, and so does one with an index past the
  // order.
  EXPECT_THROW(permute_symmetric(K, U{0, 1}), Panic);
  EXPECT_THROW(permute_symmetric(K, U{0, 1, 3}), Panic);
  // Inverting {2, 0, 1} sets inv[2] = 0, inv[0] = 1 and inv[1] = 2. A repeated entry stops the
  // call.
  EXPECT_EQ(invert_permutation(U{2, 0, 1}), (U{1, 2, 0}));
  EXPECT_THROW(invert_permutation(U{0, 0}), Panic);
}

TEST(Permute, SortedSymmetricPermutationIsTheStableSortOfTheUnsortedOne) {
  // Upper triangle of order 6 with a repeated row in column 4, under a shuffling permutation: the
  // sorted permutation is the unsorted one with each column stably sorted by row, entry map included.
  auto K = CscMatrix::make(6, 6, {0, 1, 3, 4, 7, 10, 14}, {0, 0, 1, 2, 0, 2, 3, 1, 1, 4, 0, 2, 4, 5},
                           {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  const U iperm{3, 5, 0, 2, 4, 1};
  const auto [R, map] = permute_symmetric(K, iperm);
  const auto [S, sorted_map] = permute_symmetric_sorted(K, iperm);
  ASSERT_EQ(S.colptr, R.colptr);
  U order(R.rowval.size());  // order[new] = old, each column stably sorted by row
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::uint64_t j = 0; j < R.n; ++j) {
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(R.colptr[j]),
                     order.begin() + static_cast<std::ptrdiff_t>(R.colptr[j + 1]),
                     [&](std::uint64_t x, std::uint64_t y) { return R.rowval[x] < R.rowval[y]; });
  }
  // where[old] = new reverses order. The sorted map must be the unsorted map followed through that
  // reordering.
  U where(order.size());
  for (std::uint64_t p = 0; p < order.size(); ++p) {
    EXPECT_EQ(S.rowval[p], R.rowval[order[p]]);
    EXPECT_EQ(S.nzval[p], R.nzval[order[p]]);
    where[order[p]] = p;
  }
  for (std::uint64_t k = 0; k < map.size(); ++k) EXPECT_EQ(sorted_map[k], where[map[k]]);
  EXPECT_THROW(permute_symmetric_sorted(K, U{0, 1}), Panic);
}

// The one inverter reports the first faulty position, whatever the index width.
TEST(InvertPermutation, ReportsTheFirstFault) {
  // Each fault gives the first bad position, its entry, and whether the entry repeats an earlier
  // one or lies out of range.
  struct Case {
    U perm;
    std::uint64_t position, entry;
    bool repeated;
  };
  // In {0, 3, 3}, position 1 is reported as out of range, ahead of the repeat at position 2.
  for (const Case& c : {Case{U{1, 1, 0}, 1, 1, true}, Case{U{0, 3, 3}, 1, 3, false}, Case{U{2, 0, 2}, 2, 2, true}}) {
    const auto fault = try_invert_permutation(c.perm).error();
    EXPECT_EQ(fault.position, c.position);
    EXPECT_EQ(fault.entry, c.entry);
    EXPECT_EQ(fault.repeated, c.repeated);
  }
  // 32-bit input gives a 64-bit result. Inverting {3, 0, 2, 1} gives {1, 3, 2, 0}, and an empty
  // permutation inverts to an empty one.
  const std::vector<std::uint32_t> narrow{3, 0, 2, 1};
  EXPECT_EQ(try_invert_permutation(narrow).value(), (U{1, 3, 2, 0}));
  EXPECT_EQ(invert_permutation(narrow), (U{1, 3, 2, 0}));
  EXPECT_TRUE(try_invert_permutation(U{}).has_value());
}

}  // namespace
}  // namespace quorix::linalg

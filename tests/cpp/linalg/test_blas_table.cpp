// The process-wide BLAS/LAPACK tables: empty until a caller publishes one, the first published
// table wins, and a kernel's read of an empty table stops with a clear text and loads nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/panic.hpp"
#include "linalg/blas_table.hpp"

namespace {

using namespace quorix::linalg;

extern "C" double fake_ddot(blas_int* n, double* x, blas_int* incx, double* y, blas_int* incy) {
  double s = 0.0;
  for (blas_int i = 0; i < *n; ++i) s += x[i * *incx] * y[i * *incy];
  return s;
}
extern "C" double other_ddot(blas_int*, double*, blas_int*, double*, blas_int*) { return -1.0; }
extern "C" void fake_dpotrf(char*, blas_int*, double*, blas_int*, blas_int* info) { *info = 0; }

std::string stop_text(void (*f)()) {
  try {
    f();
  } catch (const quorix::Panic& p) {
    return p.what();
  }
  return "no stop";
}

// Runs first: nothing is published yet in this process.
TEST(BlasTable, EmptyTableStopsAndStaysEmpty) {
  EXPECT_FALSE(blas_table_loaded());
  EXPECT_FALSE(lapack_table_loaded());
  EXPECT_EQ(stop_text([] { blas(); }),
            "BLAS table not loaded: it is filled when a solver that needs it is built, before any kernel runs");
  EXPECT_EQ(stop_text([] { lapack(); }),
            "LAPACK table not loaded: it is filled when a solver that needs it is built, before any kernel runs");
  EXPECT_FALSE(blas_table_loaded());
  EXPECT_FALSE(lapack_table_loaded());

  LapackTable t;
  t.dpotrf = &fake_dpotrf;
  publish_lapack_table(t);
  EXPECT_EQ(lapack().dpotrf, &fake_dpotrf);
  EXPECT_FALSE(blas_table_loaded());  // each table is its own cell
}

TEST(BlasTable, FirstPublishedTableWins) {
  BlasTable t;
  t.ddot = &fake_ddot;
  publish_blas_table(t);
  BlasTable other;
  other.ddot = &other_ddot;
  publish_blas_table(other);
  ASSERT_TRUE(blas_table_loaded());
  double x[3] = {1, 2, 3}, y[3] = {4, 5, 6};
  blas_int n = 3, inc = 1;
  EXPECT_EQ(blas().ddot(&n, x, &inc, y, &inc), 32.0);
}

TEST(BlasTable, NamesFollowTableOrder) {
  EXPECT_STREQ(kBlasNames[0], "ddot");
  EXPECT_STREQ(kBlasNames[11], "ssyr2k");
  EXPECT_STREQ(kLapackNames[4], "dpotrs");
  EXPECT_STREQ(kLapackNames[11], "sgesv");
}

}  // namespace

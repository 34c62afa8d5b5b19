// The process-wide BLAS/LAPACK tables: empty until a loader or a caller publishes one, the first
// published table wins, and a missing or failing loader stops the call with its text.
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

int g_loader_calls = 0;
std::string failing_loader() {
  ++g_loader_calls;
  return "ModuleNotFoundError(\"No module named 'scipy'\")";
}
std::string filling_loader() {
  ++g_loader_calls;
  LapackTable t;
  t.dpotrf = &fake_dpotrf;
  publish_lapack_table(t);
  return {};
}

std::string stop_text(void (*f)()) {
  try {
    f();
  } catch (const quorix::Panic& p) {
    return p.what();
  }
  return "no stop";
}

// Runs first: nothing is published and no loader is installed yet in this process.
TEST(BlasTable, StopsWithoutLoaderThenUsesInstalledOne) {
  EXPECT_FALSE(blas_table_loaded());
  EXPECT_EQ(stop_text([] { blas(); }), "Failed to load SciPy BLAS bindings.: no loader is installed");

  install_blas_loader(&failing_loader);
  EXPECT_EQ(stop_text([] { blas(); }),
            "Failed to load SciPy BLAS bindings.: ModuleNotFoundError(\"No module named 'scipy'\")");
  EXPECT_EQ(g_loader_calls, 1);
  EXPECT_FALSE(blas_table_loaded());  // a failed load leaves the cell empty, so a later use retries
  EXPECT_EQ(stop_text([] { blas(); }).substr(0, 37), "Failed to load SciPy BLAS bindings.: ");
  EXPECT_EQ(g_loader_calls, 2);

  install_lapack_loader(&filling_loader);
  const LapackTable& t = lapack();
  EXPECT_EQ(t.dpotrf, &fake_dpotrf);
  lapack();
  EXPECT_EQ(g_loader_calls, 3);  // filled once, never loaded again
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

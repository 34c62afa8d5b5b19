// Tests of the dense product kernel of the sparse LDLᵀ library: every version this processor runs
// gives every entry exactly the fused sum of its definition, whatever the shape and the strides.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "linalg/sldl/dense_kernels.hpp"

namespace quorix::linalg::sldl::detail {
namespace {

struct Shape {
  std::size_t m, n, k;
};

TEST(SldlDenseKernels, EveryVersionGivesTheFusedSumOfTheDefinition) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Full tiles, partial tiles in both directions, k = 0 and 1, a single row and column; products
  // large enough to pack both operands, in several row and column blocks, only B, only A (k too
  // large for B's buffer), neither (k too large for A's too).
  const Shape shapes[] = {{16, 8, 5},     {37, 13, 70},   {5, 3, 1},      {9, 9, 0},      {1, 1, 17},
                          {64, 29, 64},   {130, 7, 3},    {600, 300, 70}, {130, 40, 500}, {80, 70, 1100},
                          {70, 66, 2100}};
  int versions = 0;
  for (const GemmKernel kernel : {GemmKernel::Baseline, GemmKernel::Avx2, GemmKernel::Avx512}) {
    if (!gemm_kernel_supported(kernel)) continue;
    ++versions;
    for (const Shape& sh : shapes) {
      for (const bool lower : {false, true}) {
        const std::size_t lda = sh.m + 3, ldb = sh.n + 1, ldc = sh.m + 2;
        std::vector<double> A(lda * sh.k + 1), B(ldb * sh.k + 1), C(ldc * sh.n + 1);
        for (auto& v : A) v = u(rng);
        for (auto& v : B) v = u(rng);
        for (auto& v : C) v = u(rng);
        std::vector<double> expect = C;
        for (std::size_t j = 0; j < sh.n; ++j) {
          for (std::size_t i = lower ? j : 0; i < sh.m; ++i) {
            double sum = 0.0;
            for (std::size_t p = 0; p < sh.k; ++p) sum = std::fma(A[i + p * lda], B[j + p * ldb], sum);
            expect[i + j * ldc] -= sum;
          }
        }
        std::vector<double> got = C;
        gemm_nt_sub(kernel, sh.m, sh.n, sh.k, A.data(), lda, B.data(), ldb, got.data(), ldc, lower);
        for (std::size_t j = 0; j < sh.n; ++j) {
          for (std::size_t i = 0; i < ldc; ++i) {
            const std::size_t at = i + j * ldc;
            if (i >= sh.m) {
              EXPECT_EQ(got[at], C[at]) << "padding " << i << "," << j;  // never written
            } else if (!lower || i >= j) {
              EXPECT_EQ(got[at], expect[at]) << gemm_kernel_name(kernel) << " " << sh.m << "x" << sh.n << "x" << sh.k
                                             << " (" << i << "," << j << ") lower " << lower;
            }
          }
        }
        EXPECT_EQ(got.back(), C.back());
      }
    }
  }
  EXPECT_GE(versions, 1);
  EXPECT_TRUE(gemm_kernel_supported(best_gemm_kernel()));
}

}  // namespace
}  // namespace quorix::linalg::sldl::detail

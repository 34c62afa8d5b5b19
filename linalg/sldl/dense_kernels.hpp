// linalg/sldl/dense_kernels.hpp — the dense product behind the supernodal engine: C −= A·Bᵀ with a
// register-tiled fused multiply-add kernel, compiled for AVX-512, AVX2 and the baseline and chosen
// once at run time by the processor. Every entry of C is computed by the same operations in the
// same order by every version and every tiling, so results do not depend on the processor's vector
// width, on how a product is split into tiles or on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorix::linalg::sldl::detail {

// Versions of the kernel, by instruction set; `Baseline` runs everywhere (its fused multiply-adds
// go through std::fma, slow where the processor has none, but exact all the same).
enum class GemmKernel : std::uint8_t { Baseline, Avx2, Avx512 };

// Whether this processor (and this build) can run `kernel`.
bool gemm_kernel_supported(GemmKernel kernel);
// The fastest supported version, decided once per process.
GemmKernel best_gemm_kernel();
std::string_view gemm_kernel_name(GemmKernel kernel);  // "baseline", "avx2", "avx512"

// C −= A·Bᵀ for column-major A (m×k, leading dimension lda), B (n×k, ldb) and C (m×n, ldc). Each
// entry c_ij becomes c_ij − s_ij, with s_ij = fma(a_i,k−1, b_j,k−1, … fma(a_i0, b_j0, 0)): the products
// fused into one running sum, p ascending. With `lower`, only the entries with i ≥ j are needed:
// tiles wholly above the diagonal are skipped, tiles crossing it are computed whole (a few entries
// above the diagonal are written too). Runs `best_gemm_kernel()`. Allocates nothing: large products
// copy blocks of A and B into buffers of the calling thread (320 KB of thread storage).
void gemm_nt_sub(std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda, const double* B,
                 std::size_t ldb, double* C, std::size_t ldc, bool lower);
// The same with a chosen version (it must be supported).
void gemm_nt_sub(GemmKernel kernel, std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda,
                 const double* B, std::size_t ldb, double* C, std::size_t ldc, bool lower);

}  // namespace quorix::linalg::sldl::detail

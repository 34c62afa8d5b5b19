// linalg/sldl/dense_kernels.cpp — C −= A·Bᵀ: one loop nest over tiles, with a tile kernel per
// instruction set (vector intrinsics compiled for that set only, or std::fma); large products first
// copy blocks of A and B into the order the tile kernel reads them.
#include "linalg/sldl/dense_kernels.hpp"

#include <algorithm>
#include <cmath>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/panic.hpp"

namespace quorix::linalg::sldl::detail {

namespace {

// Rows [0, rows) of the column-major `src` (leading dimension ld), k columns, as consecutive
// micro-panels of R rows: micro-panel t holds rows [tR, tR + R) at dst + t·R·k, value (ii, p) at
// ii + p·R. The last micro-panel's rows past `rows` are left as they are (the kernels never read them).
// Inlined into each version's `pack`, so that the copies are compiled for its instruction set.
template <std::size_t R>
[[gnu::always_inline]] inline void pack_panels(std::size_t rows, std::size_t k, const double* src, std::size_t ld,
                                               double* dst) {
  for (std::size_t t = 0; t < rows; t += R) {
    const std::size_t r = std::min(R, rows - t);
    const double* s = src + t;
    double* d = dst + t * k;
    if (r == R) {
      for (std::size_t p = 0; p < k; ++p) {
#pragma GCC unroll 16
        for (std::size_t ii = 0; ii < R; ++ii) d[ii + p * R] = s[ii + p * ld];
      }
    } else {
      for (std::size_t p = 0; p < k; ++p) {
        for (std::size_t ii = 0; ii < r; ++ii) d[ii + p * R] = s[ii + p * ld];
      }
    }
  }
}

// A tile computes an mr×nr block of C (mr ≤ MR, nr ≤ NR of its version) with its sums held in
// registers over the whole k. Every version and shape gives every entry the same operations, so
// the shapes are a matter of speed only.
struct BaselineTile {
  static constexpr std::size_t MR = 4, NR = 4;
  template <std::size_t R>
  static void pack(std::size_t rows, std::size_t k, const double* src, std::size_t ld, double* dst) {
    pack_panels<R>(rows, k, src, ld, dst);
  }
  static void run(std::size_t mr, std::size_t nr, std::size_t k, const double* a, std::size_t lda, const double* b,
                  std::size_t ldb, double* c, std::size_t ldc) {
    double acc[NR][MR] = {};
    for (std::size_t p = 0; p < k; ++p) {
      for (std::size_t jj = 0; jj < nr; ++jj) {
        for (std::size_t ii = 0; ii < mr; ++ii) acc[jj][ii] = std::fma(a[ii + p * lda], b[jj + p * ldb], acc[jj][ii]);
      }
    }
    for (std::size_t jj = 0; jj < nr; ++jj) {
      for (std::size_t ii = 0; ii < mr; ++ii) c[ii + jj * ldc] -= acc[jj][ii];
    }
  }
};

#if defined(__GNUC__) && defined(__x86_64__)
#define QX_SLDL_X86 1

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
// 16×8: two vectors of rows times eight broadcast columns, 16 vector sums. The loops over the
// columns must be unrolled for the sums to live in registers rather than in the arrays.
template <std::size_t NR>
void avx512_tile(__mmask8 m0, __mmask8 m1, std::size_t k, const double* a, std::size_t lda, const double* b,
                 std::size_t ldb, double* c, std::size_t ldc) {
  __m512d acc0[NR], acc1[NR];
#pragma GCC unroll 8
  for (std::size_t jj = 0; jj < NR; ++jj) acc0[jj] = acc1[jj] = _mm512_setzero_pd();
  for (std::size_t p = 0; p < k; ++p) {
    const __m512d a0 = _mm512_maskz_loadu_pd(m0, a + p * lda);
    const __m512d a1 = _mm512_maskz_loadu_pd(m1, a + 8 + p * lda);
    const double* bp = b + p * ldb;
#pragma GCC unroll 8
    for (std::size_t jj = 0; jj < NR; ++jj) {
      const __m512d bj = _mm512_set1_pd(bp[jj]);
      acc0[jj] = _mm512_fmadd_pd(a0, bj, acc0[jj]);
      acc1[jj] = _mm512_fmadd_pd(a1, bj, acc1[jj]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t jj = 0; jj < NR; ++jj) {
    double* cj = c + jj * ldc;
    _mm512_mask_storeu_pd(cj, m0, _mm512_sub_pd(_mm512_maskz_loadu_pd(m0, cj), acc0[jj]));
    _mm512_mask_storeu_pd(cj + 8, m1, _mm512_sub_pd(_mm512_maskz_loadu_pd(m1, cj + 8), acc1[jj]));
  }
}

struct Avx512Tile {
  static constexpr std::size_t MR = 16, NR = 8;
  template <std::size_t R>
  static void pack(std::size_t rows, std::size_t k, const double* src, std::size_t ld, double* dst) {
    pack_panels<R>(rows, k, src, ld, dst);
  }
  static void run(std::size_t mr, std::size_t nr, std::size_t k, const double* a, std::size_t lda, const double* b,
                  std::size_t ldb, double* c, std::size_t ldc) {
    const auto m0 = static_cast<__mmask8>(mr >= 8 ? 0xFFu : (1u << mr) - 1u);
    const auto m1 = static_cast<__mmask8>(mr >= 16 ? 0xFFu : mr <= 8 ? 0u : (1u << (mr - 8)) - 1u);
    switch (nr) {
      case 8: avx512_tile<8>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 7: avx512_tile<7>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 6: avx512_tile<6>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 5: avx512_tile<5>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 4: avx512_tile<4>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 3: avx512_tile<3>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 2: avx512_tile<2>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      default: avx512_tile<1>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
    }
  }
};
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
// 8×6: two vectors of rows times six broadcast columns, 12 vector sums.
template <std::size_t NR>
void avx2_tile(__m256i m0, __m256i m1, std::size_t k, const double* a, std::size_t lda, const double* b,
               std::size_t ldb, double* c, std::size_t ldc) {
  __m256d acc0[NR], acc1[NR];
#pragma GCC unroll 6
  for (std::size_t jj = 0; jj < NR; ++jj) acc0[jj] = acc1[jj] = _mm256_setzero_pd();
  for (std::size_t p = 0; p < k; ++p) {
    const __m256d a0 = _mm256_maskload_pd(a + p * lda, m0);
    const __m256d a1 = _mm256_maskload_pd(a + 4 + p * lda, m1);
    const double* bp = b + p * ldb;
#pragma GCC unroll 6
    for (std::size_t jj = 0; jj < NR; ++jj) {
      const __m256d bj = _mm256_broadcast_sd(bp + jj);
      acc0[jj] = _mm256_fmadd_pd(a0, bj, acc0[jj]);
      acc1[jj] = _mm256_fmadd_pd(a1, bj, acc1[jj]);
    }
  }
#pragma GCC unroll 6
  for (std::size_t jj = 0; jj < NR; ++jj) {
    double* cj = c + jj * ldc;
    _mm256_maskstore_pd(cj, m0, _mm256_sub_pd(_mm256_maskload_pd(cj, m0), acc0[jj]));
    _mm256_maskstore_pd(cj + 4, m1, _mm256_sub_pd(_mm256_maskload_pd(cj + 4, m1), acc1[jj]));
  }
}

struct Avx2Tile {
  static constexpr std::size_t MR = 8, NR = 6;
  template <std::size_t R>
  static void pack(std::size_t rows, std::size_t k, const double* src, std::size_t ld, double* dst) {
    pack_panels<R>(rows, k, src, ld, dst);
  }
  static void run(std::size_t mr, std::size_t nr, std::size_t k, const double* a, std::size_t lda, const double* b,
                  std::size_t ldb, double* c, std::size_t ldc) {
    const auto lane = [mr](long long i) { return static_cast<long long>(mr) > i ? -1LL : 0LL; };
    const __m256i m0 = _mm256_setr_epi64x(lane(0), lane(1), lane(2), lane(3));
    const __m256i m1 = _mm256_setr_epi64x(lane(4), lane(5), lane(6), lane(7));
    switch (nr) {
      case 6: avx2_tile<6>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 5: avx2_tile<5>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 4: avx2_tile<4>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 3: avx2_tile<3>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      case 2: avx2_tile<2>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
      default: avx2_tile<1>(m0, m1, k, a, lda, b, ldb, c, ldc); return;
    }
  }
};
#pragma GCC pop_options
#else
#define QX_SLDL_X86 0
#endif

// Packing buffers, one pair per thread (the product runs inside factorisations that allocate
// nothing, from many tasks at once; 320 KB on the stack would overflow the small stacks some
// threads are started with): a block of A's rows and a block of B's columns, each
// copied into the order the tile kernel reads them, so that every step of p reads the next
// contiguous MR (NR) values instead of a new column at the leading dimension. Copying moves values
// only; the kernels compute the same sums from the copies, and the tiles (hence the entries
// written above the diagonal with `lower`) are those of the product read in place.
constexpr std::size_t kPackA = 32768;    // doubles: a row block of A, kept in the second-level cache
constexpr std::size_t kPackB = 8192;     // doubles: a column block of B
constexpr std::size_t kPackMin = 16384;  // doubles of an operand below which it is read in place

struct PackBuffers {
  alignas(64) double a[kPackA];
  alignas(64) double b[kPackB];
};
// Thread storage, set up by the runtime on a thread's first packed product (not through operator
// new); a product never runs inside another on the same thread.
thread_local PackBuffers pack_buffers;

// Rows in cache-sized blocks (a block of A is reused by every column tile), then column blocks,
// column tiles and row tiles; the last tile of a row or column range is partial. Row blocks have
// `block` rows and column blocks `bcols` columns (multiples of MR and NR); `apack` (`bpack`) is a
// buffer of block·k (bcols·k) doubles for A's row block (B's column block), or null to read that
// operand in place; `Packed` false promises both null (the small products' path, kept lean).
template <class Tile, bool Packed>
[[gnu::always_inline]] inline void gemm_blocks(std::size_t m, std::size_t n, std::size_t k, const double* A,
                                               std::size_t lda, const double* B, std::size_t ldb, double* C,
                                               std::size_t ldc, bool lower, std::size_t block, std::size_t bcols,
                                               double* apack, double* bpack) {
  constexpr std::size_t MR = Tile::MR, NR = Tile::NR;
  for (std::size_t i0 = 0; i0 < m; i0 += block) {
    const std::size_t i1 = std::min(m, i0 + block);
    if (Packed && apack) Tile::template pack<MR>(i1 - i0, k, A + i0, lda, apack);
    for (std::size_t j0 = 0; j0 < n; j0 += bcols) {
      if (lower && j0 >= i1) break;
      const std::size_t j1 = std::min(lower ? std::min(n, (i1 + NR - 1) / NR * NR) : n, j0 + bcols);
      if (Packed && bpack) Tile::template pack<NR>(j1 - j0, k, B + j0, ldb, bpack);
      for (std::size_t j = j0; j < j1; j += NR) {
        if (lower && j >= i1) break;
        const std::size_t nr = std::min(NR, n - j);
        const double* b = Packed && bpack ? bpack + (j - j0) * k : B + j;
        const std::size_t ldb_t = Packed && bpack ? NR : ldb;
        for (std::size_t i = lower ? std::max(i0, j / MR * MR) : i0; i < i1; i += MR) {
          const double* a = Packed && apack ? apack + (i - i0) * k : A + i;
          Tile::run(std::min(MR, i1 - i), nr, k, a, Packed && apack ? MR : lda, b, ldb_t, C + i + j * ldc, ldc);
        }
      }
    }
  }
}

// gemm_blocks with this thread's packing buffers; at least one of `pack_a`, `pack_b` (so k ≥ 1).
template <class Tile>
[[gnu::noinline]] void gemm_packed(std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda,
                                   const double* B, std::size_t ldb, double* C, std::size_t ldc, bool lower,
                                   bool pack_a, bool pack_b) {
  constexpr std::size_t MR = Tile::MR, NR = Tile::NR;
  const std::size_t block = std::max(MR, std::min<std::size_t>(1024, kPackA / k) / MR * MR);
  const std::size_t bcols = std::max(NR, std::min<std::size_t>(1024, kPackB / k) / NR * NR);
  PackBuffers& buffers = pack_buffers;
  gemm_blocks<Tile, true>(m, n, k, A, lda, B, ldb, C, ldc, lower, block, bcols, pack_a ? buffers.a : nullptr,
                          pack_b ? buffers.b : nullptr);
}

template <class Tile>
void gemm_tiled(std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda, const double* B,
                std::size_t ldb, double* C, std::size_t ldc, bool lower) {
  constexpr std::size_t MR = Tile::MR, NR = Tile::NR;
  if (m <= MR && n <= NR) {  // one tile, the commonest product of small supernodes, without overhead
    if (m > 0 && n > 0) Tile::run(m, n, k, A, lda, B, ldb, C, ldc);
    return;
  }
  // Packing pays for itself once enough tiles reuse the copy and the operand outgrows the
  // first-level cache (measured); smaller products read A and B in place. The buffers bound k.
  const bool pack_a = n >= 8 * NR && m * k >= kPackMin && MR * k <= kPackA;
  const bool pack_b = m >= 4 * MR && n * k >= kPackMin && NR * k <= kPackB;
  if (pack_a || pack_b) {
    gemm_packed<Tile>(m, n, k, A, lda, B, ldb, C, ldc, lower, pack_a, pack_b);
  } else {
    // Row blocks of at most 16384 doubles of A, all columns at once.
    const std::size_t block = std::max(MR, std::min<std::size_t>(256, 16384 / std::max<std::size_t>(k, 1)) / MR * MR);
    gemm_blocks<Tile, false>(m, n, k, A, lda, B, ldb, C, ldc, lower, block, std::max(n, NR), nullptr, nullptr);
  }
}

}  // namespace

bool gemm_kernel_supported(GemmKernel kernel) {
  switch (kernel) {
    case GemmKernel::Baseline: return true;
#if QX_SLDL_X86
    case GemmKernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case GemmKernel::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    case GemmKernel::Avx2:
    case GemmKernel::Avx512: return false;
#endif
  }
  return false;
}

GemmKernel best_gemm_kernel() {
  static const GemmKernel best = [] {
    if (gemm_kernel_supported(GemmKernel::Avx512)) return GemmKernel::Avx512;
    if (gemm_kernel_supported(GemmKernel::Avx2)) return GemmKernel::Avx2;
    return GemmKernel::Baseline;
  }();
  return best;
}

std::string_view gemm_kernel_name(GemmKernel kernel) {
  switch (kernel) {
    case GemmKernel::Baseline: return "baseline";
    case GemmKernel::Avx2: return "avx2";
    case GemmKernel::Avx512: return "avx512";
  }
  return "baseline";
}

namespace {

void run_gemm(GemmKernel kernel, std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda,
              const double* B, std::size_t ldb, double* C, std::size_t ldc, bool lower) {
  switch (kernel) {
#if QX_SLDL_X86
    case GemmKernel::Avx512: gemm_tiled<Avx512Tile>(m, n, k, A, lda, B, ldb, C, ldc, lower); return;
    case GemmKernel::Avx2: gemm_tiled<Avx2Tile>(m, n, k, A, lda, B, ldb, C, ldc, lower); return;
#endif
    default: gemm_tiled<BaselineTile>(m, n, k, A, lda, B, ldb, C, ldc, lower); return;
  }
}

}  // namespace

void gemm_nt_sub(std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda, const double* B,
                 std::size_t ldb, double* C, std::size_t ldc, bool lower) {
  run_gemm(best_gemm_kernel(), m, n, k, A, lda, B, ldb, C, ldc, lower);
}

void gemm_nt_sub(GemmKernel kernel, std::size_t m, std::size_t n, std::size_t k, const double* A, std::size_t lda,
                 const double* B, std::size_t ldb, double* C, std::size_t ldc, bool lower) {
  check(gemm_kernel_supported(kernel), "sldl: dense kernel not supported by this processor");
  run_gemm(kernel, m, n, k, A, lda, B, ldb, C, ldc, lower);
}

}  // namespace quorix::linalg::sldl::detail

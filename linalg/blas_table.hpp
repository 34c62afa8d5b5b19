// linalg/blas_table.hpp — the BLAS and LAPACK routines the solver calls, as process-wide tables of
// function pointers (Fortran calling convention: every argument by address, 32-bit integers).
// The library carries no BLAS of its own: the Python module fills the tables from SciPy while it
// builds a solver that needs them, with the interpreter lock held. Kernels only read them: a kernel
// may run on a pool thread, which must never be the one to import SciPy. Each table is filled once
// and never replaced.
#pragma once

#include <cstdint>

namespace quorix::linalg {

using blas_int = std::int32_t;

extern "C" {
using ddot_fn = double(blas_int* n, double* x, blas_int* incx, double* y, blas_int* incy);
using sdot_fn = float(blas_int* n, float* x, blas_int* incx, float* y, blas_int* incy);
using dgemm_fn = void(char* transa, char* transb, blas_int* m, blas_int* n, blas_int* k, double* alpha, double* a,
                      blas_int* lda, double* b, blas_int* ldb, double* beta, double* c, blas_int* ldc);
using sgemm_fn = void(char* transa, char* transb, blas_int* m, blas_int* n, blas_int* k, float* alpha, float* a,
                      blas_int* lda, float* b, blas_int* ldb, float* beta, float* c, blas_int* ldc);
using dgemv_fn = void(char* trans, blas_int* m, blas_int* n, double* alpha, double* a, blas_int* lda, double* x,
                      blas_int* incx, double* beta, double* y, blas_int* incy);
using sgemv_fn = void(char* trans, blas_int* m, blas_int* n, float* alpha, float* a, blas_int* lda, float* x,
                      blas_int* incx, float* beta, float* y, blas_int* incy);
using dsymv_fn = void(char* uplo, blas_int* n, double* alpha, double* a, blas_int* lda, double* x, blas_int* incx,
                      double* beta, double* y, blas_int* incy);
using ssymv_fn = void(char* uplo, blas_int* n, float* alpha, float* a, blas_int* lda, float* x, blas_int* incx,
                      float* beta, float* y, blas_int* incy);
using dsyrk_fn = void(char* uplo, char* trans, blas_int* n, blas_int* k, double* alpha, double* a, blas_int* lda,
                      double* beta, double* c, blas_int* ldc);
using ssyrk_fn = void(char* uplo, char* trans, blas_int* n, blas_int* k, float* alpha, float* a, blas_int* lda,
                      float* beta, float* c, blas_int* ldc);
using dsyr2k_fn = void(char* uplo, char* trans, blas_int* n, blas_int* k, double* alpha, double* a, blas_int* lda,
                       double* b, blas_int* ldb, double* beta, double* c, blas_int* ldc);
using ssyr2k_fn = void(char* uplo, char* trans, blas_int* n, blas_int* k, float* alpha, float* a, blas_int* lda,
                       float* b, blas_int* ldb, float* beta, float* c, blas_int* ldc);

using dsyevr_fn = void(char* jobz, char* range, char* uplo, blas_int* n, double* a, blas_int* lda, double* vl,
                       double* vu, blas_int* il, blas_int* iu, double* abstol, blas_int* m, double* w, double* z,
                       blas_int* ldz, blas_int* isuppz, double* work, blas_int* lwork, blas_int* iwork,
                       blas_int* liwork, blas_int* info);
using ssyevr_fn = void(char* jobz, char* range, char* uplo, blas_int* n, float* a, blas_int* lda, float* vl,
                       float* vu, blas_int* il, blas_int* iu, float* abstol, blas_int* m, float* w, float* z,
                       blas_int* ldz, blas_int* isuppz, float* work, blas_int* lwork, blas_int* iwork,
                       blas_int* liwork, blas_int* info);
using dpotrf_fn = void(char* uplo, blas_int* n, double* a, blas_int* lda, blas_int* info);
using spotrf_fn = void(char* uplo, blas_int* n, float* a, blas_int* lda, blas_int* info);
using dpotrs_fn = void(char* uplo, blas_int* n, blas_int* nrhs, double* a, blas_int* lda, double* b, blas_int* ldb,
                       blas_int* info);
using spotrs_fn = void(char* uplo, blas_int* n, blas_int* nrhs, float* a, blas_int* lda, float* b, blas_int* ldb,
                       blas_int* info);
using dgesdd_fn = void(char* jobz, blas_int* m, blas_int* n, double* a, blas_int* lda, double* s, double* u,
                       blas_int* ldu, double* vt, blas_int* ldvt, double* work, blas_int* lwork, blas_int* iwork,
                       blas_int* info);
using sgesdd_fn = void(char* jobz, blas_int* m, blas_int* n, float* a, blas_int* lda, float* s, float* u,
                       blas_int* ldu, float* vt, blas_int* ldvt, float* work, blas_int* lwork, blas_int* iwork,
                       blas_int* info);
using dgesvd_fn = void(char* jobu, char* jobvt, blas_int* m, blas_int* n, double* a, blas_int* lda, double* s,
                       double* u, blas_int* ldu, double* vt, blas_int* ldvt, double* work, blas_int* lwork,
                       blas_int* info);
using sgesvd_fn = void(char* jobu, char* jobvt, blas_int* m, blas_int* n, float* a, blas_int* lda, float* s,
                       float* u, blas_int* ldu, float* vt, blas_int* ldvt, float* work, blas_int* lwork,
                       blas_int* info);
using dgesv_fn = void(blas_int* n, blas_int* nrhs, double* a, blas_int* lda, blas_int* ipiv, double* b,
                      blas_int* ldb, blas_int* info);
using sgesv_fn = void(blas_int* n, blas_int* nrhs, float* a, blas_int* lda, blas_int* ipiv, float* b, blas_int* ldb,
                      blas_int* info);
}

// Loaded and stored in this order; a source lacking any of them fails the load.
struct BlasTable {
  ddot_fn* ddot = nullptr;
  sdot_fn* sdot = nullptr;
  dgemm_fn* dgemm = nullptr;
  sgemm_fn* sgemm = nullptr;
  dgemv_fn* dgemv = nullptr;
  sgemv_fn* sgemv = nullptr;
  dsymv_fn* dsymv = nullptr;
  ssymv_fn* ssymv = nullptr;
  dsyrk_fn* dsyrk = nullptr;
  ssyrk_fn* ssyrk = nullptr;
  dsyr2k_fn* dsyr2k = nullptr;
  ssyr2k_fn* ssyr2k = nullptr;
};
inline constexpr const char* kBlasNames[] = {"ddot", "sdot", "dgemm", "sgemm", "dgemv", "sgemv",
                                             "dsymv", "ssymv", "dsyrk", "ssyrk", "dsyr2k", "ssyr2k"};

struct LapackTable {
  dsyevr_fn* dsyevr = nullptr;
  ssyevr_fn* ssyevr = nullptr;
  dpotrf_fn* dpotrf = nullptr;
  spotrf_fn* spotrf = nullptr;
  dpotrs_fn* dpotrs = nullptr;
  spotrs_fn* spotrs = nullptr;
  dgesdd_fn* dgesdd = nullptr;
  sgesdd_fn* sgesdd = nullptr;
  dgesvd_fn* dgesvd = nullptr;
  sgesvd_fn* sgesvd = nullptr;
  dgesv_fn* dgesv = nullptr;
  sgesv_fn* sgesv = nullptr;
};
inline constexpr const char* kLapackNames[] = {"dsyevr", "ssyevr", "dpotrf", "spotrf", "dpotrs", "spotrs",
                                               "dgesdd", "sgesdd", "dgesvd", "sgesvd", "dgesv",  "sgesv"};

// The tables, for kernels. A table that is still empty stops the call with "BLAS table not loaded:
// it is filled when a solver that needs it is built, before any kernel runs" (LAPACK alike); nothing
// is loaded here.
const BlasTable& blas();
const LapackTable& lapack();

// Publishes a complete table (the first one published wins; later ones are ignored). For the
// Python module's loaders, and for tests that bring their own routines.
void publish_blas_table(const BlasTable& table);
void publish_lapack_table(const LapackTable& table);
bool blas_table_loaded();
bool lapack_table_loaded();

}  // namespace quorix::linalg

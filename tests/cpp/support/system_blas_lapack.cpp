// tests/cpp/support/system_blas_lapack.cpp — see system_blas_lapack.hpp. The Fortran symbols have
// the calling convention of SciPy's tables (arguments by address, 32-bit integers).
#include "support/system_blas_lapack.hpp"

#include "linalg/blas_table.hpp"

using namespace quorix::linalg;

extern "C" {
// These declarations have C linkage, so the trailing-underscore names match the unmangled
// Fortran-convention symbols of the linked libraries.
ddot_fn ddot_;
sdot_fn sdot_;
dgemm_fn dgemm_;
sgemm_fn sgemm_;
dgemv_fn dgemv_;
sgemv_fn sgemv_;
dsymv_fn dsymv_;
ssymv_fn ssymv_;
dsyrk_fn dsyrk_;
ssyrk_fn ssyrk_;
dsyr2k_fn dsyr2k_;
ssyr2k_fn ssyr2k_;
dsyevr_fn dsyevr_;
ssyevr_fn ssyevr_;
dpotrf_fn dpotrf_;
spotrf_fn spotrf_;
dpotrs_fn dpotrs_;
spotrs_fn spotrs_;
dgesdd_fn dgesdd_;
sgesdd_fn sgesdd_;
dgesvd_fn dgesvd_;
sgesvd_fn sgesvd_;
dgesv_fn dgesv_;
sgesv_fn sgesv_;
}

namespace quorix::testing {

void publish_system_blas_lapack() {
  // Aggregate initialisation is positional. The addresses must therefore follow the member order
  // of BlasTable and LapackTable, or a routine would be published under another routine's slot.
  publish_blas_table(BlasTable{&ddot_, &sdot_, &dgemm_, &sgemm_, &dgemv_, &sgemv_, &dsymv_, &ssymv_, &dsyrk_,
                               &ssyrk_, &dsyr2k_, &ssyr2k_});
  publish_lapack_table(LapackTable{&dsyevr_, &ssyevr_, &dpotrf_, &spotrf_, &dpotrs_, &spotrs_, &dgesdd_, &sgesdd_,
                                   &dgesvd_, &sgesvd_, &dgesv_, &sgesv_});
}

}  // namespace quorix::testing

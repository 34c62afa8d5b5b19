// tests/cpp/support/system_blas_lapack.hpp — fills the process-wide BLAS/LAPACK tables from the
// system's reference libraries, the test stand-in for the Python module's SciPy loaders. Tests
// that run dense kernels call it first; it is idempotent (the first published table wins).
#pragma once

namespace quorix::testing {

void publish_system_blas_lapack();

}  // namespace quorix::testing

// python/blas_lapack.hpp — the loaders that fill linalg's BLAS and LAPACK tables from SciPy's
// cython_blas / cython_lapack "__pyx_capi__" capsules. Loading runs while holding the interpreter
// lock and takes no other lock, so it cannot deadlock against a thread that holds the lock.
#pragma once

namespace quorix::python {

// Loads the BLAS table now (interpreter lock held) and publishes it unless one is already
// published. False with the Python error of the first failure (import, lookup, capsule, or a
// RuntimeError "BLAS/LAPACK function '{}' returned null pointer").
bool load_blas_table_now();
bool load_lapack_table_now();

// Installs the lazy loaders in linalg (they take the interpreter lock themselves, so they may run
// on any thread). Called once at module initialisation.
void install_table_loaders();

}  // namespace quorix::python

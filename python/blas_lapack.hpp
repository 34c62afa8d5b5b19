// python/blas_lapack.hpp — the loaders that fill linalg's BLAS and LAPACK tables from SciPy's
// cython_blas / cython_lapack "__pyx_capi__" capsules. Everything here runs with the interpreter
// lock held, on the thread that builds a solver: kernels never load (they may run on pool threads,
// which must never be the first to import SciPy), and module import loads nothing.
#pragma once

#include <span>

#include "cones/cone_spec.hpp"

namespace quorix::python {

// Loads the BLAS table now and publishes it unless one is already published. False with the
// Python error of the first failure (import, lookup, capsule, or a RuntimeError
// "BLAS/LAPACK function '{}' returned null pointer"). force_load_blas_lapack runs both every time.
bool load_blas_table_now();
bool load_lapack_table_now();

// Fills whichever table is still empty (BLAS first). Idempotent, and cheap once both are filled:
// two atomic reads, no import. A failed load stops the call with "Failed to load SciPy BLAS
// bindings.: {repr of the Python error}" (LAPACK alike) and leaves that table empty, so a later
// call tries again.
void ensure_blas_lapack_loaded();

// What every constructor of a native solver calls before the solver exists (DefaultSolver and
// DefaultSolver.new_with_xcones today; every later one that builds cones, batch engines included):
// ensure_blas_lapack_loaded when a cone of the problem, direct-x cones included, has kernels that
// use the tables. Only the positive semidefinite cone has: its scaling products and its eigen and
// singular value decompositions above order 3, the chordal reversal of its cliques and its
// derivatives. Every other kind works in closed form, so its problems import nothing extra.
void ensure_blas_lapack_for(std::span<const cones::SupportedConeT> cones,
                            std::span<const cones::SupportedXConeT> dir_cones);

}  // namespace quorix::python

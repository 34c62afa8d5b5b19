"""Times MKL Pardiso (symmetric indefinite, its own minimum degree ordering, or with --perm-dir the
backend's AMD ordering) on the KKT matrices of bench/export_kkt.py, for reference beside
bench/ldl.cpp: analysis, factorisation and one solve per thread count, with ‖Kx − b‖/‖b‖. Bench
only; skipped when pypardiso is not installed.

    qx_bench_ldl --save-perm DIR --engines qdldl FILE.kkt ...     (writes DIR/NAME.perm)
    PARDISO_SITE=/tmp/pardiso python3 bench/ldl_pardiso.py [--threads 1,8] [--perm-dir DIR] FILE.kkt ...

PARDISO_SITE is a directory with pypardiso (appended to sys.path); PYPARDISO_MKL_RT may name libmkl_rt.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

if os.environ.get("PARDISO_SITE"):
    sys.path.append(os.environ["PARDISO_SITE"])


def read_kkt(path: str) -> sp.csc_matrix:
    with open(path, "rb") as f:
        n, nnz = np.fromfile(f, dtype="<u8", count=2)
        colptr = np.fromfile(f, dtype="<u8", count=int(n) + 1)
        rowval = np.fromfile(f, dtype="<u8", count=int(nnz))
        nzval = np.fromfile(f, dtype="<f8", count=int(nnz))
    return sp.csc_matrix((nzval, rowval.astype(np.int64), colptr.astype(np.int64)), shape=(int(n), int(n)))


def best_time(f, seconds: float) -> float:
    best, total, reps = float("inf"), 0.0, 0
    while reps < 3 or total < seconds:
        t0 = time.perf_counter()
        f()
        dt = time.perf_counter() - t0
        best, total, reps = min(best, dt), total + dt, reps + 1
    return best


def timed(f) -> float:
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--perm-dir", default="")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--repeat-analysis", action="store_true", help="best of 3 analyses (default: one)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    try:
        from pypardiso import PyPardisoSolver
    except ImportError:
        print("# pypardiso not installed: skipped")
        return

    print(f"{'matrix':10s} {'n':>8s} {'th':>2s} {'analysis':>9s} {'numeric':>9s} {'solve':>9s} {'residual':>10s}")
    for path in args.files:
        name = os.path.basename(path).split(".")[0]
        K = read_kkt(path)
        U = sp.csr_matrix(sp.triu(K))  # Pardiso reads the upper triangle by rows
        U.sort_indices()
        full = K + sp.triu(K, k=1).T
        b = np.random.default_rng(11).uniform(-1.0, 1.0, K.shape[0])
        for t in (int(x) for x in args.threads.split(",")):
            solver = PyPardisoSolver(mtype=-2)
            for fn in ("MKL_Set_Num_Threads", "mkl_set_num_threads"):
                if hasattr(solver.libmkl, fn):
                    getattr(solver.libmkl, fn)(ctypes.c_int(t))
                    break
            solver.set_iparm(1, 1)    # non-default values below
            solver.set_iparm(2, 0)    # minimum degree ordering when no permutation is given
            solver.set_iparm(10, 13)  # pivot perturbation 1e-13, as the backend's regularisation threshold
            solver.set_iparm(11, 0)   # no scaling
            solver.set_iparm(13, 0)   # no matching
            solver.set_iparm(21, 1)   # Bunch–Kaufman pivoting (the default for symmetric indefinite)
            if args.perm_dir:
                perm = np.fromfile(os.path.join(args.perm_dir, name + ".perm"), dtype="<u8")
                iperm = np.empty_like(perm)
                iperm[perm] = np.arange(perm.size, dtype=perm.dtype)
                solver.perm = (iperm + 1).astype(np.int32)  # one-based: row i of K is row iperm[i] of P·K·Pᵀ
                solver.set_iparm(5, 1)
            x = np.zeros_like(b)

            def phase(p: int):
                def run():
                    solver.set_phase(p)
                    return solver._call_pardiso(U, b)
                return run

            t_an = best_time(phase(11), 0.0) if args.repeat_analysis else timed(phase(11))
            t_num = best_time(phase(22), args.seconds)
            t_sol = best_time(lambda: x.__setitem__(slice(None), phase(33)().ravel()), args.seconds)
            res = np.linalg.norm(full @ x - b) / np.linalg.norm(b)
            print(f"{name:10s} {K.shape[0]:8d} {t:2d} {t_an:9.4f} {t_num:9.4f} {t_sol:9.4f} {res:10.2e}", flush=True)
            solver.set_phase(-1)
            solver._call_pardiso(U, b)


if __name__ == "__main__":
    main()

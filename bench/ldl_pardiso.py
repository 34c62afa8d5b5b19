"""Times MKL Pardiso on the KKT matrices of bench/export_kkt.py, for reference beside bench/ldl.cpp:
analysis, numeric factorisation and one solve per thread count, with the size of Pardiso's factor and
‖Kx − b‖/‖b‖. Bench only; skipped when pypardiso is not installed.

    qx_bench_ldl --save-perm DIR --engines auto --threads 1 FILE.kkt ...   (writes DIR/NAME.perm)
    qx_bench_ldl --save-perm DIR --grid K ...          (and DIR/GRIDK.kkt, the generated matrix)
    PARDISO_SITE=/tmp/pardiso python3 bench/ldl_pardiso.py [--threads 1,8] [--perm-dir DIR] FILE.kkt ...

PARDISO_SITE is a directory with pypardiso (appended to sys.path); PYPARDISO_MKL_RT names libmkl_rt,
by default the first libmkl_rt.so* found under PARDISO_SITE.

Settings (iparm numbered from 1 as in the MKL manual; the others keep their defaults):
- mtype −2 (real symmetric indefinite), the upper triangle by rows, one-based indices (iparm(35) = 0).
- --perm-dir: iparm(5) = 1 with perm = DIR/NAME.perm + 1. MKL applies perm as perm[new] = old, the
  convention of the .perm files, whatever the manual's wording suggests: given the inverse, an arrow
  matrix whose dense row is ordered last fills completely, and the analysis of a KKT matrix runs for
  minutes. The nnzL column (iparm(18) − n, below the diagonal) checks it: it lies within supernode
  padding of the exact pattern count that qx_bench_ldl prints for the same ordering. Without
  --perm-dir, Pardiso's minimum degree ordering (iparm(2) = 0).
- iparm(11) = iparm(13) = 0: no scaling and no weighted matching. With a given ordering they leave the
  factor's size unchanged but add seconds to the analysis, and the backend does neither.
- iparm(21) = 0: 1×1 diagonal pivots, a pivot below 1e-8·‖A‖ perturbed (iparm(10) = 8): static
  pivoting with regularisation, as the backend does. --bunch-kaufman: iparm(21) = 1, MKL's default
  for mtype −2 (1×1 and 2×2 pivots within a supernode), slower where large supernodes hold the work.
- --parallel-factor P: iparm(24) = P, 1 by default (two-level factorisation, the faster one on 8
  threads where a few large supernodes hold the work). The improved two-level 10 is left out: with
  these settings its solves had residuals of 1e8 and more on 8 threads.
- Pardiso's threads wait at barriers: on a loaded machine a time on 8 threads jumps between two
  levels (e.g. 0.017 s and 0.10 s), one per process; take the minimum over several runs.
- Threads: mkl_set_num_threads(t) with dynamic adjustment off, before each analysis.
The arrays MKL reads are built once, outside the clock; the times are those of the pardiso calls
alone (phase 11, 22, 33), the minimum over repetitions that fill about S seconds (analysis: one run).
"""

from __future__ import annotations

import argparse
import ctypes
import glob
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

if os.environ.get("PARDISO_SITE"):
    sys.path.append(os.environ["PARDISO_SITE"])
    if not os.environ.get("PYPARDISO_MKL_RT"):
        found = sorted(glob.glob(os.path.join(os.environ["PARDISO_SITE"], "**", "libmkl_rt.so*"), recursive=True))
        if found:
            os.environ["PYPARDISO_MKL_RT"] = found[0]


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


class Pardiso:
    """One Pardiso handle on the upper triangle U (CSR); the call goes through pypardiso's binding of
    pardiso() with arrays prepared here once, so that a timed call converts nothing."""

    def __init__(self, binding, U: sp.csr_matrix, perm: np.ndarray | None, iparm: dict[int, int]):
        self.call = binding._mkl_pardiso
        self.pt = np.zeros(64, dtype=binding._pt_type[1])
        self.pt_ctype = ctypes.POINTER(binding._pt_type[0])
        self.n = U.shape[0]
        self.a = np.ascontiguousarray(U.data, dtype=np.float64)
        self.ia = (U.indptr + 1).astype(np.int32)
        self.ja = (U.indices + 1).astype(np.int32)
        self.perm = np.zeros(self.n, dtype=np.int32) if perm is None else (perm + 1).astype(np.int32)
        self.iparm = np.zeros(64, dtype=np.int32)
        for k, v in iparm.items():
            self.iparm[k - 1] = v
        self.b = np.zeros(self.n)
        self.x = np.zeros(self.n)

    def __call__(self, phase: int) -> None:
        i32, f64 = ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_double)
        err = ctypes.c_int32(0)
        one = ctypes.c_int32(1)
        self.call(self.pt.ctypes.data_as(self.pt_ctype), ctypes.byref(one), ctypes.byref(one),
                  ctypes.byref(ctypes.c_int32(-2)), ctypes.byref(ctypes.c_int32(phase)),
                  ctypes.byref(ctypes.c_int32(self.n)), self.a.ctypes.data_as(f64), self.ia.ctypes.data_as(i32),
                  self.ja.ctypes.data_as(i32), self.perm.ctypes.data_as(i32), ctypes.byref(one),
                  self.iparm.ctypes.data_as(i32), ctypes.byref(ctypes.c_int32(0)), self.b.ctypes.data_as(f64),
                  self.x.ctypes.data_as(f64), ctypes.byref(err))
        if err.value != 0:
            raise RuntimeError(f"pardiso phase {phase}: error {err.value}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--perm-dir", default="", help="use DIR/NAME.perm (perm[new] = old) as the ordering")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--repeat-analysis", action="store_true", help="best of 3 analyses (default: one)")
    ap.add_argument("--bunch-kaufman", action="store_true", help="1×1 and 2×2 pivots (iparm(21) = 1)")
    ap.add_argument("--parallel-factor", type=int, default=1, choices=(0, 1), help="iparm(24)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    try:
        from pypardiso import PyPardisoSolver
    except ImportError:
        print("# pypardiso not installed: skipped")
        return
    binding = PyPardisoSolver(mtype=-2)
    mkl = binding.libmkl

    print(f"{'matrix':10s} {'n':>8s} {'nnzL':>10s} {'th':>2s} {'analysis':>9s} {'numeric':>9s} {'solve':>9s} "
          f"{'GFLOP/s':>7s} {'perturb':>7s} {'residual':>10s}")
    for path in args.files:
        name = os.path.basename(path).split(".")[0]
        K = read_kkt(path)
        U = sp.csr_matrix(sp.triu(K))  # Pardiso reads the upper triangle by rows
        U.sort_indices()
        full = K + sp.triu(K, k=1).T
        b = np.random.default_rng(11).uniform(-1.0, 1.0, K.shape[0])
        perm = None
        if args.perm_dir:
            perm = np.fromfile(os.path.join(args.perm_dir, name + ".perm"), dtype="<u8")
            if perm.size != K.shape[0] or not np.array_equal(np.sort(perm), np.arange(perm.size)):
                raise ValueError(f"{name}.perm is not a permutation of 0..{K.shape[0] - 1}")
        iparm = {1: 1,                 # the values below, defaults elsewhere
                 2: 0,                 # minimum degree when no ordering is given
                 5: 0 if perm is None else 1,
                 10: 8,                # perturb pivots below 1e-8·‖A‖
                 11: 0, 13: 0,         # no scaling, no matching
                 18: -1, 19: -1,       # report nnz of the factor and its Mflop
                 21: 1 if args.bunch_kaufman else 0,
                 24: args.parallel_factor}
        for t in (int(x) for x in args.threads.split(",")):
            mkl.MKL_Set_Dynamic(ctypes.c_int(0))
            mkl.MKL_Set_Num_Threads(ctypes.c_int(t))
            p = Pardiso(binding, U, perm, iparm)
            t_an = best_time(lambda: p(11), 0.0) if args.repeat_analysis else timed(lambda: p(11))
            nnz_l = int(p.iparm[17]) - K.shape[0]
            mflop = int(p.iparm[18])
            t_num = best_time(lambda: p(22), args.seconds)
            p.b[:] = b
            t_sol = best_time(lambda: p(33), args.seconds)
            res = np.linalg.norm(full @ p.x - b) / np.linalg.norm(b)
            print(f"{name:10s} {K.shape[0]:8d} {nnz_l:10d} {t:2d} {t_an:9.4f} {t_num:9.4f} {t_sol:9.4f} "
                  f"{mflop / t_num * 1e-3:7.2f} {int(p.iparm[13]):7d} {res:10.2e}", flush=True)
            p(-1)


if __name__ == "__main__":
    main()

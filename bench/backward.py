"""Backward pass against the forward solve: for QPs and SOCPs of n = 10 … 2000 variables, the time
of one DefaultSolver.backward_batch call (exact method; with --method smoothed the solve also runs
the smoothing iterations) and of the solve of the same problem, and their ratio (goal: at most 0.5
up to n = 200, never above 1).

Problems are seeded and sparse: P = MMᵀ + I with about 3 entries per column of M, A with about 5
entries per row (at least one); the QPs have n/4 equality rows and n inequality rows, the SOCPs additionally n/10
second-order cones of dimension 5 on x. Times are the best of `--repeat` runs each, measured around
the calls (argument conversion included on both sides, the result conversion too). A pass that
refuses (its gradients could not be computed to accuracy at the answer) is timed as well, and its
row says so in the `backward` column."""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

from quorix_cpu import _cpu_solver as qx  # noqa: E402


def problem(kind: str, n: int, seed: int):
    rng = np.random.default_rng(seed)
    M = sp.random(n, n, density=min(1.0, 3.0 / n), random_state=rng)
    P = sp.triu((M @ M.T + sp.eye(n)).tocsr()).tocsr()
    m_eq, m_in = max(1, n // 4), n
    A = sp.random(m_eq + m_in, n, density=min(1.0, 5.0 / n), random_state=rng, data_rvs=rng.standard_normal)
    # An empty row gets one entry: an empty equality row leaves its multiplier free, where the
    # gradients of an upstream dz do not exist (the backward pass refuses them).
    empty = np.flatnonzero(np.diff(A.tocsr().indptr) == 0)
    if len(empty):
        A = (A + sp.csr_matrix((np.ones(len(empty)), (empty, empty % n)), shape=A.shape)).tocsr()
    x0 = rng.standard_normal(n)
    b = A @ x0 + np.r_[np.zeros(m_eq), rng.uniform(0.1, 1.0, m_in)]
    cones = [qx.ZeroConeT(m_eq), qx.NonnegativeConeT(m_in)]
    if kind == "socp":
        k = max(1, n // 10)
        rows, vals, rhs = [], [], []
        for c in range(k):
            idx = rng.choice(n, 5, replace=False)
            for j, i in enumerate(idx):
                rows.append((5 * c + j, i))
                vals.append(-1.0)
            rhs += [np.linalg.norm(x0[idx[1:]]) + 1.0 - x0[idx[0]]] + [0.0] * 4
        S = sp.csr_matrix((vals, ([r for r, _ in rows], [i for _, i in rows])), shape=(5 * k, n))
        # s = b − Ax for the cone rows: the head gets a margin at x0, the tail is −x0 there.
        b_soc = np.asarray(rhs) - S @ x0 * 0.0
        A = sp.vstack([A, S]).tocsr()
        b = np.r_[b, b_soc]
        cones += [qx.SecondOrderConeT(5)] * k
    q = rng.standard_normal(n)
    return P, q, A.tocsr(), b, cones


def run(kind: str, n: int, repeat: int, seed: int, method: str = "exact") -> dict:
    P, q, A, b, cones = problem(kind, n, seed)
    settings = qx.DefaultSettings()
    settings.verbose = False
    ipm = settings.ipm
    ipm.diff_method = method
    settings.ipm = ipm
    m = A.shape[0]
    rng = np.random.default_rng(seed + 1)
    dx, ds, dz = (list(rng.standard_normal(k)) for k in (n, m, m))
    forward, backward, status, answered = [], [], None, None
    for _ in range(repeat):
        solver = qx.DefaultSolver(P, list(q), A, list(b), cones, settings)
        with common.Timer() as t:
            sol = solver.solve()
        forward.append(t.elapsed)
        status = sol.status
        with common.Timer() as t:
            try:
                solver.backward_batch(dx, ds, dz)
                answered = "gradients"
            except Exception as exc:  # a refusal is a result too, and its time the pass's
                if "could not be solved to accuracy" not in str(exc):
                    raise
                answered = "refused"
        backward.append(t.elapsed)
    f, bw = min(forward), min(backward)
    return {"kind": kind, "n": n, "m": m, "nnz_P": P.nnz, "nnz_A": A.nnz, "status": str(status),
            "iterations": sol.iterations, "forward_s": f"{f:.6f}", "backward_s": f"{bw:.6f}",
            "ratio": f"{bw / f:.3f}", "backward": answered}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sizes", default="10,20,50,100,200,500,1000,2000")
    ap.add_argument("--kinds", default="qp,socp")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--csv", default=None)
    ap.add_argument("--method", default="exact", choices=["exact", "smoothed"],
                    help="diff_method; 'smoothed' also times the smoothing the solve then runs")
    args = ap.parse_args()
    for line in common.header_lines("backward", "auto", 1):
        print(line)
    rows = []
    for kind in args.kinds.split(","):
        for n in (int(v) for v in args.sizes.split(",")):
            rows.append(run(kind, n, args.repeat, seed=1000 + n, method=args.method))
    common.write_csv(args.csv, rows)
    small = [float(r["ratio"]) for r in rows if r["n"] <= 200]
    every = [float(r["ratio"]) for r in rows]
    small_max = f"{max(small):.3f}" if small else "-"
    print(f"# summary: backward/forward ratio, geometric mean {common.geometric_mean(every):.3f}, "
          f"max for n <= 200 {small_max}, max overall {max(every):.3f}")


if __name__ == "__main__":
    main()

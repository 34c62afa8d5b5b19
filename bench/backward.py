"""Backward pass against the forward solve: for QPs and SOCPs of n = 10 … 2000 variables, the time
of one DefaultSolver.backward_batch call (exact method; with --method smoothed the solve also runs
the smoothing iterations) and of the solve of the same problem, and their ratio (goal: at most 0.5
up to n = 200, never above 1).

Problems are seeded and sparse: P = MMᵀ + I with about 3 entries per column of M, A with about 5
entries per row (at least one); the QPs have n/4 equality rows and n inequality rows, the SOCPs additionally n/10
second-order cones of dimension 5 on x. Times are the best of `--repeat` runs each, measured around
the calls (argument conversion included on both sides, the result conversion too). A pass that
refuses (its gradients could not be computed to accuracy at the answer) is timed as well, and its
row says so in the `backward` column.

`--against PATH` times instead this build's backward pass against another build's (PATH: its
_cpu_solver .so, loaded into the same process), on the same problems solved by each: the best of
`--repeat` calls of each, interleaved call by call, and the ratio this / other per problem, with
their geometric mean and largest; with `--cold`, the total over `--repeat` problems of their own
seeds (patterns the pass has not seen). Kinds there: qp, socp and psd (one dense PSD cone of order
n / 5 + 2 and n / 2 variables, built around a strictly complementary optimum)."""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import os
import time
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

from quorix_cpu import _cpu_solver as qx  # noqa: E402


def problem(kind: str, n: int, seed: int, qxm=qx):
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
    cones = [qxm.ZeroConeT(m_eq), qxm.NonnegativeConeT(m_in)]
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
        cones += [qxm.SecondOrderConeT(5)] * k
    q = rng.standard_normal(n)
    return P, q, A.tocsr(), b, cones


def psd_problem(qxm, n: int, seed: int):
    """min ½yᵀPy + qᵀy s.t. Σ y_i F_i − F_0 ⪰ 0 (one PSD cone of order k = n/5 + 2, n/2 variables), at
    a chosen optimum whose slack has rank k − 1 and whose multiplier rank 1."""
    rng = np.random.default_rng(seed)
    k, p = n // 5 + 2, max(2, n // 2)
    iu = [(i, j) for j in range(k) for i in range(j + 1)]

    def svec(M):
        return np.array([M[i, j] * (1.0 if i == j else np.sqrt(2.0)) for i, j in iu])

    def sym():
        B = rng.standard_normal((k, k))
        return (B + B.T) / 2

    M = sym() + 0.5 * k * np.eye(k)
    lam, V = np.linalg.eigh(M)
    S0, Z0 = M - lam[0] * np.eye(k), rng.uniform(0.5, 2.0) * np.outer(V[:, 0], V[:, 0])
    A = -np.array([svec(sym()) for _ in range(p)]).T
    y0 = rng.standard_normal(p)
    B = rng.standard_normal((p, p)) / np.sqrt(p)
    P = B @ B.T + 0.2 * np.eye(p)
    q = -(P @ y0) - A.T @ svec(Z0)
    return (sp.triu(sp.csr_matrix(P)).tocsr(), q, sp.csr_matrix(A), A @ y0 + svec(S0),
            [qxm.PSDTriangleConeT(k)])


def load_module(path: str):
    """Another build's _cpu_solver, loaded beside this one (each keeps its symbols to itself)."""
    loader = importlib.machinery.ExtensionFileLoader("other_build._cpu_solver", path)
    spec = importlib.util.spec_from_file_location("other_build._cpu_solver", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def against(kind: str, n: int, repeat: int, seed: int, other, cold: bool = False) -> dict:
    """This build's backward time against `other`'s on one problem, the two calls interleaved (their
    order alternating) and each on a solver of its own build: the best of `repeat` calls on one
    problem, or with `cold` the total over `repeat` problems of n variables each of its own seed (a
    pattern no earlier pass had, so that nothing kept from one pass serves the next)."""
    best, total, answered = [np.inf, np.inf], [0.0, 0.0], []
    for r in range(repeat):
        s = seed + 7919 * r if cold else seed
        solvers = []
        for qxm in (qx, other):
            P, q, A, b, cones = psd_problem(qxm, n, s) if kind == "psd" else problem(kind, n, s, qxm)
            settings = qxm.DefaultSettings()
            settings.verbose = False
            ipm = settings.ipm
            ipm.diff_method = "exact"
            settings.ipm = ipm
            solver = qxm.DefaultSolver(P, list(q), A, list(b), cones, settings)
            solver.solve()
            solvers.append(solver)
        m = A.shape[0]
        rng = np.random.default_rng(s + 1)
        up = [list(rng.standard_normal(k)) for k in (A.shape[1], m, m)]
        for i in ((0, 1) if r % 2 == 0 else (1, 0)):
            t0 = time.perf_counter()
            try:
                solvers[i].backward_batch(*up)
                ok = "gradients"
            except Exception as exc:  # a refusal is timed too
                if "could not be solved to accuracy" not in str(exc):
                    raise
                ok = "refused"
            elapsed = time.perf_counter() - t0
            best[i] = min(best[i], elapsed)
            total[i] += elapsed
            if len(answered) < 2:
                answered.append(ok)
    this, that = (total if cold else best)
    return {"kind": kind, "n": n, "m": m, "this_s": f"{this:.6f}", "other_s": f"{that:.6f}",
            "ratio": f"{this / that:.3f}", "backward": "/".join(answered)}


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
    ap.add_argument("--against", default=None, help="another build's _cpu_solver .so to time against")
    ap.add_argument("--cold", action="store_true", help="with --against: a problem of its own seed per call")
    args = ap.parse_args()
    if args.against:
        other = load_module(args.against)
        print(f"# backward: this build {qx.__version__} against {args.against} ({other.__version__})")
        rows = [against(kind, int(v), args.repeat, 1000 + int(v), other, args.cold)
                for kind in args.kinds.split(",") for v in args.sizes.split(",")]
        common.write_csv(args.csv, rows)
        ratios = [float(r["ratio"]) for r in rows]
        print(f"# summary: this / other, geometric mean {common.geometric_mean(ratios):.3f}, "
              f"max {max(ratios):.3f}")
        return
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

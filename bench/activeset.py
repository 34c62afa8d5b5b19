"""Dense active-set QP solver: single-solve latency, batched forward+backward throughput, and the
same problems through the interior-point DefaultSolver for comparison.

For each n, `--count` seeded strongly convex QPs with m = 2n inequality rows (half of them tight at a
known feasible point). Per n: median and 99th-percentile native solve time of single solves (batch
of one), batched forward+backward throughput on one thread (problems one after another) and on the
solver's threads (one batch), and DefaultSolver's median solve time with the ratio to the active-set
median."""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

from quorix_cpu import _cpu_solver as qx  # noqa: E402


def problems(n: int, count: int, seed: int):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        B = rng.standard_normal((n, n))
        P = B @ B.T / n + 0.1 * np.eye(n)
        A = rng.standard_normal((2 * n, n))
        x0 = rng.standard_normal(n)
        b = A @ x0 + np.where(rng.random(2 * n) < 0.5, 0.0, rng.random(2 * n))
        out.append((P, 3.0 * rng.standard_normal(n), A, b))
    return out


def dense_patterns(n: int, m: int):
    Pro = [sum(n - r for r in range(k)) for k in range(n + 1)]  # upper triangle by rows
    Pci = [c for r in range(n) for c in range(r, n)]
    Aro = [k * n for k in range(m + 1)]
    Aci = [c for _ in range(m) for c in range(n)]
    return (Pro, Pci), (Aro, Aci)


def upper_values(P):
    return P[np.triu_indices(P.shape[0])]


def active_set_single(probs, pats):
    """Native solve time of each problem in a batch of one; also checks every status."""
    (Pro, Pci), (Aro, Aci) = pats
    n, m = probs[0][0].shape[0], probs[0][2].shape[0]
    solver = qx.ActiveSetSolver(n, m, 1, Pro, Pci, len(Pci), Aro, Aci, len(Aci), 0, m)
    times, iters = [], []
    for P, q, A, b in probs:
        solver.setup(upper_values(P), A.ravel(), True)
        r = solver.solve(q, b)
        assert r["status"] == [1], r["status"]
        times.append(r["solve_time"])
        iters.append(r["iterations"][0])
    return np.array(times), np.array(iters)


def forward_backward(probs, pats, batch: int):
    """Wall time of solve + backward over all problems in batches of `batch` (values prepared first)."""
    (Pro, Pci), (Aro, Aci) = pats
    n, m = probs[0][0].shape[0], probs[0][2].shape[0]
    solver = qx.ActiveSetSolver(n, m, batch, Pro, Pci, len(Pci), Aro, Aci, len(Aci), 0, m, enable_grad=True)
    groups = []
    for k in range(0, len(probs), batch):
        chunk = probs[k:k + batch]
        groups.append((np.concatenate([upper_values(p[0]) for p in chunk]), np.concatenate([p[2].ravel() for p in chunk]),
                       np.concatenate([p[1] for p in chunk]), np.concatenate([p[3] for p in chunk]),
                       np.ones(batch * n), np.zeros(batch * m), np.zeros(batch * m)))
    t0 = time.perf_counter()
    for Pv, Av, q, b, dx, dz, ds in groups:
        solver.setup(Pv, Av, False)
        solver.solve(q, b)
        solver.backward(dx, dz, ds)
    return time.perf_counter() - t0


def interior_point(probs):
    settings = qx.DefaultSettings()
    settings.verbose = False
    times = []
    for P, q, A, b in probs:
        s = qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                             [qx.NonnegativeConeT(A.shape[0])], settings)
        sol = s.solve()
        times.append(sol.solve_time)
    return np.array(times)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="10,20,50,100")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--csv", default=None, help="CSV output file (default: standard output)")
    args = ap.parse_args()
    threads = min(os.cpu_count() or 4, args.count)
    rows = []
    for n in (int(v) for v in args.sizes.split(",")):
        probs = problems(n, args.count, args.seed + n)
        pats = dense_patterns(n, 2 * n)
        t, iters = active_set_single(probs, pats)
        one = forward_backward(probs, pats, 1)
        many = forward_backward(probs, pats, args.count)
        ipm = interior_point(probs)
        rows.append({
            "n": n, "m": 2 * n, "problems": args.count,
            "as_median_us": round(float(np.median(t)) * 1e6, 2),
            "as_p99_us": round(float(np.percentile(t, 99)) * 1e6, 2),
            "as_mean_iterations": round(float(np.mean(iters)), 1),
            "fb_per_s_1_thread": round(args.count / one, 1),
            f"fb_per_s_{threads}_threads": round(args.count / many, 1),
            "ipm_median_us": round(float(np.median(ipm)) * 1e6, 2),
            "ipm_over_as": round(float(np.median(ipm) / np.median(t)), 1),
        })
        print(f"# n={n:4d}: active-set median {rows[-1]['as_median_us']} us, p99 {rows[-1]['as_p99_us']} us; "
              f"fwd+bwd {rows[-1]['fb_per_s_1_thread']}/s on 1 thread, "
              f"{rows[-1][f'fb_per_s_{threads}_threads']}/s on {threads}; interior point median "
              f"{rows[-1]['ipm_median_us']} us ({rows[-1]['ipm_over_as']}x)", file=sys.stderr)
    for line in common.header_lines("activeset", "dense", threads):
        print(line)
    common.write_csv(args.csv, rows)
    worst = min(r["ipm_over_as"] for r in rows if r["n"] <= 50) if any(r["n"] <= 50 for r in rows) else float("nan")
    print(f"# summary: interior-point / active-set median solve time at n <= 50: at least {worst}x")


if __name__ == "__main__":
    main()

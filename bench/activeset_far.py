"""Dense active-set QP solver on optima far from the origin, by how little P curves: strictly convex QPs
whose P has eigenvalues `ratio`, 1 and others between max(ratio, 1e-2) and 1, built around a known optimum x*
at a given distance from the origin (a random direction, or with --along the eigenvector of the
smallest eigenvalue): a few rows active there with multipliers of the distance's size, the others slack
by as much. The same problems are solved with DefaultSolver (the interior-point path) for comparison.

Prints, per ratio and distance, `a/b/c`: Solved within 1e-6·|x*| of x*, Solved farther off, not Solved
(NumericalError); then the ActiveSetSolver failures that DefaultSolver solves within 1e-6·|x*|.

python3 bench/activeset_far.py [--seeds 20] [--ratios 1,1e-4,1e-8,1e-10,1e-11] [--distances 1e2,1e6,…] [--along]"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from activeset_rows import SOLVED, solve  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402


def far_flat_qp(g, ratio, distance, along):
    n = int(g.integers(2, 9))
    m = int(g.integers(1, 2 * n))
    Q, _ = np.linalg.qr(g.standard_normal((n, n)))
    lam = np.concatenate([[ratio], np.maximum(ratio, 10.0 ** g.uniform(-2, 0, max(n - 2, 0))), [1.0]])[:n]
    P = Q @ np.diag(lam) @ Q.T
    P = 0.5 * (P + P.T)
    xs = Q[:, 0].copy() if along else g.standard_normal(n)
    xs *= distance / np.linalg.norm(xs)
    A = g.standard_normal((m, n))
    active = g.random(m) < 0.5
    b = A @ xs + np.where(active, 0.0, distance * g.uniform(0.1, 1.0, m))
    z = np.where(active, g.uniform(0.5, 2.0, m), 0.0) * distance
    return P, -P @ xs - A.T @ z, A, b, xs


def interior_point_solves(P, q, A, b, xs):
    settings = qx.DefaultSettings()
    settings.verbose = False
    sol = qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                           [qx.NonnegativeConeT(len(b))], settings).solve()
    return str(sol.status) == "Solved" and np.abs(np.array(sol.x) - xs).max() <= 1e-6 * np.abs(xs).max()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--ratios", default="1,1e-4,1e-8,1e-9,1e-10,1e-11")
    ap.add_argument("--distances", default="1e2,1e6,1e8,1e9,1e10,1e11,1e12,1e13,1e14,1e15")
    ap.add_argument("--along", action="store_true")
    args = ap.parse_args()
    distances = [float(d) for d in args.distances.split(",")]
    print("ratio  " + " ".join(f"{d:>9.0e}" for d in distances))
    failed = ipm_solved = 0
    for ratio in (float(r) for r in args.ratios.split(",")):
        cells = []
        for d in distances:
            counts = [0, 0, 0]
            for seed in range(args.seeds):
                P, q, A, b, xs = far_flat_qp(np.random.default_rng(seed), ratio, d, args.along)
                _, status, x, _ = solve(P, q, A, b, 0)
                near = np.abs(x - xs).max() <= 1e-6 * np.abs(xs).max()
                counts[0 if status == SOLVED and near else 1 if status == SOLVED else 2] += 1
                if status != SOLVED:
                    failed += 1
                    ipm_solved += interior_point_solves(P, q, A, b, xs)
            cells.append("/".join(map(str, counts)))
        print(f"{ratio:<6.0e} " + " ".join(f"{c:>9}" for c in cells))
    print(f"not Solved by ActiveSetSolver: {failed}; of them Solved at x* by DefaultSolver: {ipm_solved}")


if __name__ == "__main__":
    main()

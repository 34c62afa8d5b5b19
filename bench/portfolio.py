"""Factor-model portfolio QP (seeded): seconds per interior-point iteration and the solver's timer tree.

    python3 bench/portfolio.py [--assets 100000] [--factors 20] [--density 0.5] [--backend sldl] [--seed 1]

minimise xᵀDx + yᵀy − μᵀx/γ  subject to  y = Fᵀx,  1ᵀx = 1,  x ≥ 0, with F (assets × factors) sparse
of the given density, D diagonal. The defaults give 100,020 variables and about 1.2M entries in A.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))

import common  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402


def portfolio(assets: int, factors: int, density: float, seed: int, gamma: float = 1.0):
    rng = np.random.default_rng(seed)
    F = sp.random(assets, factors, density=density, random_state=rng, data_rvs=rng.standard_normal, format="csc")
    D = rng.uniform(0.0, np.sqrt(factors), assets)
    mu = rng.standard_normal(assets)
    n = assets + factors
    P = sp.diags(np.concatenate([D, np.ones(factors)]), format="csr")
    q = np.concatenate([-mu / gamma, np.zeros(factors)])
    A = sp.vstack([
        sp.hstack([F.T, -sp.eye(factors)]),                     # y = Fᵀx
        sp.hstack([np.ones((1, assets)), sp.csr_matrix((1, factors))]),  # 1ᵀx = 1
        sp.hstack([-sp.eye(assets), sp.csr_matrix((assets, factors))]),  # x ≥ 0
    ], format="csr")
    b = np.concatenate([np.zeros(factors), [1.0], np.zeros(assets)])
    return P, q, A, b, factors + 1, assets, n


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--assets", type=int, default=100_000)
    ap.add_argument("--factors", type=int, default=20)
    ap.add_argument("--density", type=float, default=0.5)
    ap.add_argument("--backend", default="sldl")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timers", action="store_true", help="print the solver's timer tree")
    args = ap.parse_args()
    P, q, A, b, n_zero, n_nonneg, n = portfolio(args.assets, args.factors, args.density, args.seed)
    settings = qx.DefaultSettings()
    settings.verbose = False
    ipm = settings.ipm
    ipm.direct_solve_method = args.backend
    settings.ipm = ipm
    with common.Timer() as t_setup:
        solver = qx.DefaultSolver(P, list(q), A, list(b), [qx.ZeroConeT(n_zero), qx.NonnegativeConeT(n_nonneg)],
                                  settings)
    with common.Timer() as t_solve:
        sol = solver.solve()
    for line in common.header_lines("portfolio", args.backend, 1):
        print(line)
    print(f"# variables {n}, nnz(A) {A.nnz}; status {sol.status}, {sol.iterations} iterations, "
          f"setup {t_setup.elapsed:.3f} s, solve {t_solve.elapsed:.3f} s, "
          f"{t_solve.elapsed / max(1, sol.iterations):.4f} s per iteration")
    if args.timers:
        solver.print_timers()


if __name__ == "__main__":
    main()

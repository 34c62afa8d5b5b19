"""Every cone kind in other units: random strictly feasible problems (s and z interior points of
the cones, b = A·x + s, q = −Aᵀz − P·x) with b scaled by β and P by 1/β, which is the same problem
with x in units β times smaller: the objective is β times the one at β = 1. Counts per cone kind
and β the problems Solved with the objective within 1e-6 (relative) of β times the unit one.

    python3 bench/units_cones.py [--seeds 10]
"""

from __future__ import annotations

import argparse
from collections import Counter

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

BETAS = [1e-300, 1e-100, 1e-12, 1e-6, 1.0, 1e6, 1e12, 1e15]
EXP_CENTRE = np.array([-1.051383945322714, 0.55640961946937, 1.258967884768947])


def cone_block(kind, g):
    """(cone, s, z): the cone and two interior points of it and of its dual."""
    if kind == "nonneg":
        return qx.NonnegativeConeT(3), g.uniform(0.5, 2, 3), g.uniform(0.5, 2, 3)
    if kind == "soc":
        def point():
            u = g.standard_normal(3)
            return np.r_[np.linalg.norm(u) * g.uniform(1.2, 2), u]
        return qx.SecondOrderConeT(4), point(), point()
    if kind == "exp":
        return qx.ExponentialConeT(), EXP_CENTRE * g.uniform(0.5, 2), EXP_CENTRE * g.uniform(0.5, 2)
    if kind == "pow":
        a = g.uniform(0.2, 0.8)
        c = np.array([np.sqrt(1 + a), np.sqrt(2 - a), 0.0])
        return qx.PowerConeT(a), c * g.uniform(0.5, 2), c * g.uniform(0.5, 2)
    if kind == "genpow":
        w = g.uniform(0.5, 1.5, 3)
        w /= w.sum()
        c = np.r_[np.sqrt(1 + w), 0.0, 0.0]
        return qx.GenPowerConeT(list(w), 2), c * g.uniform(0.5, 2), c * g.uniform(0.5, 2)
    # psd: order 3, packed upper triangle by columns, off-diagonals times √2
    def point():
        M = g.standard_normal((3, 3))
        S = M @ M.T + 0.5 * np.eye(3)
        return np.array([S[0, 0], np.sqrt(2) * S[0, 1], S[1, 1], np.sqrt(2) * S[0, 2], np.sqrt(2) * S[1, 2], S[2, 2]])
    return qx.PSDTriangleConeT(3), point(), point()


def problem(kind, seed, with_P):
    g = np.random.default_rng(seed)
    blocks = [cone_block(kind, g) for _ in range(2)]
    cones = [qx.NonnegativeConeT(2)] + [c for c, _, _ in blocks]
    s = np.r_[g.uniform(0.5, 2, 2), np.concatenate([b[1] for b in blocks])]
    z = np.r_[g.uniform(0.5, 2, 2), np.concatenate([b[2] for b in blocks])]
    m = len(s)
    n = max(2, m - 3)
    A = g.standard_normal((m, n))
    x = g.standard_normal(n)
    M = g.standard_normal((n, n))
    P = M @ M.T / n if with_P else np.zeros((n, n))
    return P, -A.T @ z - P @ x, A, A @ x + s, cones


def solve(P, q, A, b, cones):
    st = qx.DefaultSettings()
    st.verbose = False
    sol = qx.DefaultSolver(sp.triu(sp.csr_matrix(P), format="csr"), list(q), sp.csr_matrix(A), list(b), cones,
                           st).solve()
    return str(sol.status).split(".")[-1], sol.obj_val


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=10)
    args = ap.parse_args()
    totals = Counter()
    for kind in ["nonneg", "soc", "exp", "pow", "genpow", "psd"]:
        for with_P in (False, True):
            row = []
            for beta in BETAS:
                right = 0
                statuses = Counter()
                for seed in range(args.seeds):
                    P, q, A, b, cones = problem(kind, seed, with_P)
                    st1, f1 = solve(P, q, A, b, cones)
                    st, f = solve(P / beta, q, A, beta * b, cones)
                    statuses[st] += 1
                    right += st == "Solved" and st1 == "Solved" and abs(f / beta - f1) <= 1e-6 * max(1.0, abs(f1))
                totals["problems"] += args.seeds
                totals["right"] += right
                totals["solved"] += statuses["Solved"]
                row.append(f"{beta:.0e}:{right}")
            print(f"{kind:7s} {'QP' if with_P else 'LP'}  " + "  ".join(row))
    print(f"total: {totals['right']}/{totals['problems']} right, {totals['solved']} Solved")


if __name__ == "__main__":
    main()

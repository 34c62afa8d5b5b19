"""Problems whose right-hand side is all tiny, all huge or of mixed sizes, with a known optimum:
does the solver answer each as it answers the same problem at unit scale?

Every problem is built around an optimal triple (x*, s*, z*) with s* and z* strictly complementary,
so the optimum is exact by construction. Two regimes:
  b     x* = β·x1, s* = β·s1, z* = z1 and P/β: the unit problem in other units, whose answer
        scales with b (LPs, QPs, SOCPs);
  cost  x* of unit size while b is of size β (QPs, and QPs over a second-order cone): with b tiny,
        the rows at their bound are made orthogonal to x* up to b's size, so that P and q put x
        where it is; with b huge every row is a remote bound and x* minimises the cost alone;
        "mixed" gives each row its own size 10^U(-12, 12) (rows at their bound at most 1).
Kinds: LP, QP (inequalities and two equalities) and SOCP (a nonnegative block and a second-order
cone of dimension 4).

    python3 bench/units_table.py [--seeds 10] [--backend auto]
"""

from __future__ import annotations

import argparse
from collections import Counter

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

TINY = [1e-300, 1e-100, 1e-15, 1e-12, 1e-9]
HUGE = [1e6, 1e9, 1e12, 1e15]
SOC = 4


def build(kind, regime, beta, seed):
    """(P, q, A, b, cones, x*, f*, size of the objective's terms). beta is a number or "mixed"."""
    g = np.random.default_rng(seed)
    n = int(g.integers(4, 9))
    remote = regime == "cost" and beta != "mixed" and beta > 1   # every row a remote bound
    nz = 2 if kind == "QP" and not remote else 0
    nl = int(g.integers(n + 2, 2 * n + 3))
    soc = SOC if kind == "SOCP" else 0
    m = nz + nl + soc
    A = g.standard_normal((m, n))
    M = g.standard_normal((n, n))
    P = M @ M.T / n + 0.1 * np.eye(n) if (kind == "QP" or regime == "cost") else np.zeros((n, n))
    sizes = 10.0 ** g.uniform(-12, 12, m) if beta == "mixed" else np.full(m, float(beta))
    # Which rows sit at their bound (s_i = 0): equalities always, about half the inequalities.
    at_bound = np.r_[np.ones(nz, bool), g.random(nl) < 0.5, np.zeros(soc, bool)]
    if remote:
        at_bound[:] = False
    z = np.zeros(m)
    z[:nz] = g.standard_normal(nz)
    z[nz:nz + nl] = np.where(at_bound[nz:nz + nl], g.uniform(0.5, 2, nl), 0.0)
    s1 = np.where(at_bound, 0.0, g.uniform(0.5, 2, m))
    u = g.standard_normal(SOC - 1)
    u /= np.linalg.norm(u)
    if regime == "b":
        if soc:  # s and z on the cone's boundary, orthogonal
            r, t = g.uniform(0.5, 2, 2)
            s1[nz + nl:] = np.r_[r, r * u]
            z[nz + nl:] = np.r_[t, -t * u]
        # The unit problem in other units: x = β·x1 and P/β, so that q is unchanged and the
        # objective is β times the unit one (a P of unit size beside x of size β would be another
        # problem, an LP in effect for β tiny).
        P = P / beta
        x = beta * g.standard_normal(n)
        b = A @ x + beta * s1
    else:
        x = g.standard_normal(n)
        if soc and not remote:  # s at the apex, z inside: the cone pins A_c·x = b_c
            at_bound[nz + nl:] = True
            s1[nz + nl:] = 0.0
            z[nz + nl:] = np.r_[2.0, g.uniform(-0.5, 0.5, SOC - 1)]
        if beta == "mixed":
            sizes = np.where(at_bound, np.fmin(sizes, 1.0), sizes)  # a pinned row of size 1e12 needs A that large
        target = sizes * g.uniform(0.5, 2, m) * np.where(g.random(m) < 0.5, -1.0, 1.0)
        for i in np.flatnonzero(at_bound):
            A[i] += (target[i] - A[i] @ x) / (x @ x) * x
        s = np.where(at_bound, 0.0, np.fmax(s1, sizes * g.uniform(0.5, 2, m)))
        if soc and remote:  # well inside the cone, of b's size
            s[nz + nl:] = sizes[-1] * np.r_[2.0, 0.5 * u]
        b = np.where(at_bound, target, A @ x + s)
    q = -P @ x - A.T @ z
    cones = ([qx.ZeroConeT(nz)] if nz else []) + [qx.NonnegativeConeT(nl)] + ([qx.SecondOrderConeT(soc)] if soc else [])
    # P·x first: with P of size 1/β and x of size β, x·x would underflow.
    terms = np.abs(q) @ np.abs(x) + 0.5 * (np.abs(P) @ np.abs(x)) @ np.abs(x)
    return P, q, A, b, cones, x, q @ x + 0.5 * (P @ x) @ x, terms


def check(kind, regime, beta, seed, backend):
    """(status, right, iterations): right = Solved with x within 1e-5 of x* (when x* is the only
    answer, P positive definite) and the objective within 1e-6 of the size of its terms."""
    P, q, A, b, cones, x_star, f_star, terms = build(kind, regime, beta, seed)
    st = qx.DefaultSettings()
    st.verbose = False
    ipm = st.ipm
    ipm.direct_solve_method = backend
    st.ipm = ipm
    Pu = sp.triu(sp.csr_matrix(P), format="csr")
    sol = qx.DefaultSolver(Pu, list(q), sp.csr_matrix(A), list(b), cones, st).solve()
    status = str(sol.status).split(".")[-1]
    x = np.asarray(sol.x)
    unit = np.abs(x_star).max()
    x_err = np.linalg.norm((x - x_star) / unit) / np.linalg.norm(x_star / unit)
    f_err = abs(sol.obj_val - f_star) / terms
    right = status == "Solved" and (x_err <= 1e-5 or not P.any()) and f_err <= 1e-6
    return status, right, sol.iterations


def cases():
    out = [(k, "b", beta) for k in ("LP", "QP", "SOCP") for beta in [1.0] + TINY + HUGE]
    out += [(k, "cost", beta) for k in ("QP", "SOCP") for beta in [1.0] + TINY + HUGE + ["mixed"]]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--backend", default="auto")
    args = ap.parse_args()
    total = Counter()
    for kind, regime, beta in cases():
        statuses, right, iters = Counter(), 0, []
        for seed in range(args.seeds):
            status, ok, it = check(kind, regime, beta, seed, args.backend)
            statuses[status] += 1
            right += ok
            iters.append(it)
        total["problems"] += args.seeds
        total["right"] += right
        label = beta if isinstance(beta, str) else f"{beta:.0e}"
        print(f"{kind:5s} {regime:5s} b~{label:>6s}: right {right:2d}/{args.seeds}  {dict(statuses)}  "
              f"iterations median {int(np.median(iters))}")
    print(f"total: {total['right']}/{total['problems']} answered as at unit scale (Solved, x within 1e-5, "
          f"objective within 1e-6 of its terms)")


if __name__ == "__main__":
    main()

"""Rows in units of their own: seeded strictly convex QPs built around a known optimum f*, stated
with x in units β times smaller (b·β, P/β) and one row (its entries and b_i) written in units β
times smaller again. The optimum is β·f* exactly. Counts per β the problems not Solved to within
1e-6 of it, beside the same count for every row scaled and for cvxopt (coneqp).

    python3 bench/units_rows.py [--count 80]
"""

from __future__ import annotations

import argparse
import os
import sys

import cvxopt
import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402,F401  (puts the shared problem loader on the path)
from problems import complementary_qp  # noqa: E402

cvxopt.solvers.options["show_progress"] = False


def base_qp(seed):
    g = np.random.default_rng(seed)
    P, q, A, b, nz, f_star = complementary_qp(g)
    return P, q, A, b, nz, f_star, int(g.integers(len(b)))


def ours(P, q, A, b, nz):
    st = qx.DefaultSettings()
    st.verbose = False
    sol = qx.DefaultSolver(sp.triu(sp.csr_matrix(P), format="csr"), list(q), sp.csr_matrix(A), list(b),
                           [qx.ZeroConeT(nz), qx.NonnegativeConeT(len(b) - nz)], st).solve()
    return str(sol.status).split(".")[-1], sol.obj_val


def theirs(P, q, A, b, nz):
    try:
        r = cvxopt.solvers.coneqp(cvxopt.matrix(P), cvxopt.matrix(q), cvxopt.matrix(A[nz:]), cvxopt.matrix(b[nz:]),
                                  None, cvxopt.matrix(A[:nz]), cvxopt.matrix(b[:nz]))
    except (ValueError, ArithmeticError):
        return "error", np.nan
    x = np.array(r["x"]).ravel()
    return r["status"], 0.5 * x @ P @ x + q @ x


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=80)
    args = ap.parse_args()
    for beta in (1e8, 1e10, 1e12):
        miss = {"ours, every row": 0, "ours, one row": 0, "cvxopt, every row": 0, "cvxopt, one row": 0}
        for seed in range(args.count):
            P, q, A, b, nz, f, row = base_qp(seed)
            for label, r in (("every row", np.ones(len(b))), ("one row", np.where(np.arange(len(b)) == row, 1 / beta, 1.0))):
                Pt, At, bt = P / beta, r[:, None] * A, beta * r * b
                st, obj = ours(Pt, q, At, bt, nz)
                miss["ours, " + label] += not (st == "Solved" and abs(obj / beta - f) <= 1e-6 * max(1.0, abs(f)))
                st, obj = theirs(Pt, q, At, bt, nz)
                miss["cvxopt, " + label] += not (st == "optimal" and abs(obj / beta - f) <= 1e-6 * max(1.0, abs(f)))
        print(f"beta {beta:.0e}: unanswered or off of {args.count}: " + ", ".join(f"{k} {v}" for k, v in miss.items()))


if __name__ == "__main__":
    main()

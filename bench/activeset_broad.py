"""Dense active-set QP solver over broad seeded families, for before/after comparisons of numerical
rules: strictly convex, singular, LP, equality-constrained, degenerate and infeasible problems, with
the cost (P, q) and the rows (A, b) each multiplied by factors from 1e-300 to 1e15 (the optimum x
does not change). The reference is cvxopt on the unmultiplied problem.

Per family: problems, Solved at the reference optimum, Solved off it (a false claim), PrimalInfeasible
(true only for the infeasible family; a claim on a feasible problem is false), other statuses."""

from __future__ import annotations

import argparse
import collections
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cvxopt import matrix, solvers  # noqa: E402

from activeset_rows import off_optimum, solve  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402

solvers.options.update(show_progress=False, abstol=1e-11, reltol=1e-11, feastol=1e-11, maxiters=200)
FACTORS = [(1.0, 1.0), (1e-300, 1.0), (1.0, 1e-300), (1e15, 1.0), (1.0, 1e15), (1e-8, 1e8), (1e8, 1e-8)]


def reference(P, q, A, b, nz):
    args = [matrix(P), matrix(q)]
    args += [matrix(A[nz:]), matrix(b[nz:])] if len(b) > nz else [None, None]
    args += [matrix(A[:nz]), matrix(b[:nz])] if nz > 0 else []
    r = solvers.qp(*args)
    return np.array(r["x"]).ravel() if r["status"] == "optimal" else None


def family(rng, kind):
    n = int(rng.integers(3, 12))
    m = int(rng.integers(n, 3 * n))
    nz = int(rng.integers(1, max(2, n // 2))) if kind in ("equality", "singular") else 0
    rank = {"singular": max(1, n - 3), "lp": 0}.get(kind, n)
    B = rng.standard_normal((n, rank))
    P = B @ B.T / n + (0.1 * np.eye(n) if kind in ("strict", "equality", "degenerate", "infeasible") else 0.0)
    A = rng.standard_normal((m, n))
    x0 = rng.standard_normal(n)
    slack = np.where(rng.random(m) < 0.5, 0.0, rng.random(m))
    slack[:nz] = 0.0
    if kind == "degenerate":
        A = np.vstack([A, A[: 2]])
        slack = np.concatenate([np.zeros(m), np.zeros(2)])
    b = A @ x0 + slack
    if kind in ("singular", "lp"):  # a box keeps the problem bounded
        A = np.vstack([A, np.eye(n), -np.eye(n)])
        b = np.concatenate([b, 3.0 + np.abs(x0), 3.0 + np.abs(x0)])
    if kind == "infeasible":  # a row and its opposite with the bounds crossed by 1
        a = rng.standard_normal(n)
        A = np.vstack([A, a, -a])
        b = np.concatenate([b, [a @ x0, -(a @ x0) - 1.0]])
    q = 3.0 * rng.standard_normal(n)
    return P, q, A, b, nz


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=60)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--dump", default=None, help="write one line per problem (family, index, factors, verdict)")
    a = ap.parse_args()
    dump = open(a.dump, "w") if a.dump else None
    print(f"quorix_cpu {qx.__version__}, seed {a.seed}, {a.count} problems per family × {len(FACTORS)} factors")
    for ki, kind in enumerate(["strict", "equality", "degenerate", "singular", "lp", "infeasible"]):
        rng = np.random.default_rng(a.seed + ki)
        c = collections.Counter()
        for index in range(a.count):
            P, q, A, b, nz = family(rng, kind)
            xs = reference(P, q, A, b, nz) if kind != "infeasible" else None
            if kind != "infeasible" and xs is None:
                continue
            for fc, fr in FACTORS:
                _, st, x, _ = solve(P * fc, q * fc, A * fr, b * fr, nz)
                c["problems"] += 1
                verdict = st
                if st == 1:
                    if kind == "infeasible" or off_optimum(P, q, A, b, nz, x, xs, kind not in ("singular", "lp"), tol=1e-5):
                        c["Solved off"] += 1
                        c[f"Solved off at ({fc:.0e}, {fr:.0e})"] += 1
                        verdict = "off"
                    else:
                        c["Solved ok"] += 1
                elif st == 2:
                    c["PrimalInfeasible" + ("" if kind == "infeasible" else " (false)")] += 1
                else:
                    c[f"status {st}"] += 1
                    c[f"status {st} at ({fc:.0e}, {fr:.0e})"] += 1
                if dump:
                    print(kind, index, f"{fc:.0e}", f"{fr:.0e}", verdict, file=dump)
        print(f"{kind:10s} " + ", ".join(f"{k}: {v}" for k, v in sorted(c.items())))


if __name__ == "__main__":
    main()

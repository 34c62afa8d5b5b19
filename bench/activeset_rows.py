"""Dense active-set QP solver on rows of any scale, repeated equalities, singular P and far optima:
seeded scans that count wrong answers, non-answers and wrong gradients.

Families (each problem is solved as given; the reference is cvxopt on the same problem with its rows
divided by their norms, or a closed form):
  rows10^k    strictly convex QPs, rows multiplied by 10^U(-k, k): Solved points off the optimum
              (x off by more than 1e-6·(1 + |x*|), or a row violated beyond 1e-6 of its own size)
              and non-answers.
  grad10^k    strictly convex, nondegenerate QPs (n = 8, m = 20, 3 equality rows), rows scaled as
              above: dq of L = wᵀx against the closed form on the active set.
  singgrad    singular P (rank n − 2), a few active rows that make the solution unique: dq against the
              closed form with P itself.
  redundant   an equality row repeated with a factor, plus inequality rows: Solved at the optimum.
  sing10^k    singular P (rank n − 2) in a box, rows scaled: Solved at the optimum.
  far         min −Σx on 0 ≤ x ≤ U and min ½·1e-12|x|² − Σx on x ≥ 0: Solved at the closed form.
  unbounded   feasible QPs without a minimiser (P = 0, low-rank P, dense rank n − 1 P; the ray free, in
              equality rows or along tight inequality rows; cost and rows times 10^U(-6, 6)): every
              Solved is false, PrimalInfeasible too.
  cost10^k    strictly convex QPs (cvxopt's optimum as truth), cost (P, q) times 10^U(-k, k).
  farqp       strictly convex QPs whose known optimum lies 10^U(6, 13) from the origin.
  farbox10^k  box LPs min cᵀx, L ≤ x ≤ U, |c_j| over k decades, bounds at 10^6 … 10^11.

Prints one line per family: counts of problems, wrong Solved, non-answers, and gradient error rates."""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cvxopt import matrix, solvers  # noqa: E402

import common  # noqa: E402,F401  (puts the shared problem generators on the path)
from problems import complementary_qp, far_box_lp, far_optimum_qp, unbounded_qp  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402

solvers.options.update(show_progress=False, abstol=1e-11, reltol=1e-11, feastol=1e-11, maxiters=200)
SOLVED = 1


def dense_solver(n, m, nz, grad=False):
    Pro = [sum(n - r for r in range(k)) for k in range(n + 1)]
    Pci = [c for r in range(n) for c in range(r, n)]
    Aro = [k * n for k in range(m + 1)]
    Aci = [c for _ in range(m) for c in range(n)]
    return qx.ActiveSetSolver(n, m, 1, Pro, Pci, len(Pci), Aro, Aci, len(Aci), nz, m - nz, enable_grad=grad)


def solve(P, q, A, b, nz, grad=False):
    n, m = len(q), len(b)
    s = dense_solver(n, m, nz, grad)
    s.setup(np.ascontiguousarray(P[np.triu_indices(n)]), np.ascontiguousarray(A.ravel()), True)
    r = s.solve(np.ascontiguousarray(q, float), np.ascontiguousarray(b, float))
    return s, r["status"][0], np.array(r["x"]), np.array(r["z"])


def reference(P, q, A, b, nz):
    """cvxopt on the rows divided by their norms; None when it does not end optimal."""
    rn = np.linalg.norm(A, axis=1)
    An, bn = A / rn[:, None], b / rn
    args = [matrix(P), matrix(q)]
    args += [matrix(An[nz:]), matrix(bn[nz:])] if len(b) > nz else [None, None]
    args += [matrix(An[:nz]), matrix(bn[:nz])] if nz > 0 else []
    r = solvers.qp(*args)
    return np.array(r["x"]).ravel() if r["status"] == "optimal" else None


def off_optimum(P, q, A, b, nz, x, xs, unique, tol=1e-6):
    """A row violated beyond `tol` of its own size, or x (unique optimum) / the objective off."""
    s = b - A @ x
    size = np.maximum(np.abs(A).max(axis=1), np.maximum(np.abs(b), np.abs(A) @ np.abs(x)))
    viol = np.concatenate([np.abs(s[:nz]), np.maximum(-s[nz:], 0)]) / size
    if viol.max(initial=0) > tol:
        return True
    if unique:
        return np.abs(x - xs).max() > tol * (1 + np.abs(xs).max())
    f = lambda v: 0.5 * v @ P @ v + q @ v  # noqa: E731
    return f(x) > f(xs) + tol * (1 + abs(f(xs)))


def row_scaled_qp(rng, k, singular=False):
    n = int(rng.integers(3, 9))
    m = int(rng.integers(2, 2 * n + 1))
    B = rng.standard_normal((n, n - 2 if singular else n))
    P = B @ B.T + (0.0 if singular else 0.1) * np.eye(n)
    A = rng.standard_normal((m, n))
    x0 = rng.standard_normal(n)
    b = A @ x0 + np.where(rng.random(m) < 0.5, 0.0, rng.random(m))
    if singular:  # a box keeps the problem bounded
        A = np.vstack([A, np.eye(n), -np.eye(n)])
        b = np.concatenate([b, np.full(n, 3.0) + np.abs(x0), np.full(n, 3.0) + np.abs(x0)])
    q = 3.0 * rng.standard_normal(n)
    f = 10.0 ** rng.uniform(-k, k, len(b))
    return P, q, A * f[:, None], b * f


def scan_rows(k, count, seed, singular=False):
    rng = np.random.default_rng(seed)
    wrong = non = total = 0
    for _ in range(count):
        P, q, A, b = row_scaled_qp(rng, k, singular)
        xs = reference(P, q, A, b, 0)
        if xs is None:
            continue
        total += 1
        _, st, x, _ = solve(P, q, A, b, 0)
        if st != SOLVED:
            non += 1
        elif off_optimum(P, q, A, b, 0, x, xs, unique=not singular):
            wrong += 1
    return f"{total} problems, {wrong} Solved off the optimum, {non} not Solved"


def closed_form_dq(P, A, active, wx):
    Aa = A[active]
    k = len(active)
    K = np.block([[P, Aa.T], [Aa, np.zeros((k, k))]])
    return -np.linalg.solve(K, np.concatenate([wx, np.zeros(k)]))[: P.shape[0]]


def scan_grad(k, count, seed):
    rng = np.random.default_rng(seed)
    n, m, nz = 8, 20, 3
    errs = []
    non = 0
    while len(errs) + non < count:
        B = rng.standard_normal((n, n))
        P = B @ B.T / n + 0.3 * np.eye(n)
        A = rng.standard_normal((m, n))
        x0 = rng.standard_normal(n)
        active = list(range(6))
        b = A @ x0 + np.concatenate([np.zeros(6), 0.5 + rng.random(m - 6)])
        z0 = np.concatenate([rng.standard_normal(nz), 0.5 + rng.random(6 - nz), np.zeros(m - 6)])
        q = -P @ x0 - A.T @ z0  # x0 optimal, strictly complementary
        f = 10.0 ** rng.uniform(-k, k, m)
        As, bs = A * f[:, None], b * f
        wx = rng.standard_normal(n)
        s, st, x, _ = solve(P, q, As, bs, nz, grad=True)
        if st != SOLVED:
            non += 1
            continue
        g = np.array(s.backward(wx, np.zeros(m), np.zeros(m))["dq"])
        ref = closed_form_dq(P, A, active, wx)
        errs.append(np.linalg.norm(g - ref) / np.linalg.norm(ref))
    e = np.array(errs)
    return (f"{len(e)} problems, error > 1e-2: {(e > 1e-2).sum()}, > 1e-4: {(e > 1e-4).sum()}, "
            f"> 1e-6: {(e > 1e-6).sum()}, median {np.median(e):.1e}, worst {e.max():.1e}; {non} not Solved")


def scan_singular_grad(count, seed):
    rng = np.random.default_rng(seed)
    errs, non, nan = [], 0, 0
    while len(errs) + non + nan < count:
        n = int(rng.integers(4, 9))
        r = n - 2
        B = rng.standard_normal((n, r))
        P = B @ B.T * 10.0 ** rng.uniform(-4, 0, 1)
        na = int(rng.integers(2, n))  # rows that pin the two flat directions (and more)
        m = na + 4
        A = rng.standard_normal((m, n))
        x0 = rng.standard_normal(n)
        b = A @ x0 + np.concatenate([np.zeros(na), 0.5 + rng.random(4)])
        z0 = np.concatenate([0.5 + rng.random(na), np.zeros(4)])
        q = -P @ x0 - A.T @ z0
        wx = rng.standard_normal(n)
        s, st, x, _ = solve(P, q, A, b, 0, grad=True)
        if st != SOLVED:
            non += 1
            continue
        g = np.array(s.backward(wx, np.zeros(m), np.zeros(m))["dq"])
        if np.isnan(g).any():
            nan += 1
            continue
        ref = closed_form_dq(P, A, list(range(na)), wx)
        errs.append(np.linalg.norm(g - ref) / np.linalg.norm(ref))
    e = np.array(errs)
    return (f"{len(e)} gradients, error > 1e-2: {(e > 1e-2).sum()}, > 1e-4: {(e > 1e-4).sum()}, median "
            f"{np.median(e):.1e}, worst {e.max():.1e}; {nan} NaN, {non} not Solved")


def scan_redundant(count, seed):
    rng = np.random.default_rng(seed)
    ok = wrong = non = 0
    for _ in range(count):
        n = int(rng.integers(2, 8))
        ne = int(rng.integers(1, n))
        E = rng.standard_normal((ne, n))
        x0 = rng.standard_normal(n)
        rep = int(rng.integers(0, ne))
        Ef = np.vstack([E, rng.uniform(0.5, 3.0) * E[rep]])
        mi = int(rng.integers(0, n + 1))
        G = rng.standard_normal((mi, n))
        A = np.vstack([Ef, G])
        b = np.concatenate([Ef @ x0, G @ x0 + rng.random(mi)])
        B = rng.standard_normal((n, n))
        P = B @ B.T + 0.1 * np.eye(n)
        q = rng.standard_normal(n)
        xs = reference(P, q, np.vstack([E, G]), np.concatenate([E @ x0, b[ne + 1:]]), ne)
        if xs is None:
            continue
        _, st, x, _ = solve(P, q, A, b, ne + 1)
        if st != SOLVED:
            non += 1
        elif off_optimum(P, q, A, b, ne + 1, x, xs, unique=True):
            wrong += 1
        else:
            ok += 1
    return f"{ok + wrong + non} problems, {ok} Solved at the optimum, {wrong} Solved off it, {non} not Solved"


def scan_far():
    out = []
    n = 4
    for U in (1e4, 1e5, 2e5, 1e6, 1e7):
        P = np.zeros((n, n))
        A = np.vstack([np.eye(n), -np.eye(n)])
        b = np.concatenate([np.full(n, U), np.zeros(n)])
        _, st, x, _ = solve(P, -np.ones(n), A, b, 0)
        out.append(f"box U={U:.0e}: {'ok' if st == SOLVED and abs(x[0] - U) <= 1e-6 * U else f'status {st}'}")
    _, st, x, _ = solve(1e-12 * np.eye(2), -np.ones(2), -np.eye(2), np.zeros(2), 0)
    out.append("P=1e-12·I: " + ("ok" if st == SOLVED and abs(x[0] - 1e12) <= 1e-6 * 1e12 else f"status {st} x={x[0]:.3g}"))
    return "; ".join(out)


def scan_unbounded(count, seed):
    """Counts per (curvature, along) cell: Solved (false), PrimalInfeasible (false), other statuses."""
    out = []
    for ci, curvature in enumerate(("none", "low", "dense")):
        for ai, along in enumerate(("free", "equality", "inequality")):
            rng = np.random.default_rng(seed + 10 * ci + ai)
            solved = infeasible = 0
            for _ in range(count):
                P, q, A, b, nz, d = unbounded_qp(rng, curvature, along)
                fc, fr = 10.0 ** rng.uniform(-6, 6, 2)
                _, st, _, _ = solve(P * fc, q * fc, A * fr, b * fr, nz)
                solved += st == SOLVED
                infeasible += st == 2
            out.append(f"{curvature}/{along} {solved}+{infeasible}")
    return f"{9 * count} problems, false Solved+PrimalInfeasible per cell: " + ", ".join(out)


def scan_known(make, count, seed):
    """Problems with a known optimum x*: Solved at it (x within 1e-6·(1 + |x*|), rows within 1e-6 of
    their own size), Solved off it, other statuses."""
    rng = np.random.default_rng(seed)
    ok = off = non = 0
    for _ in range(count):
        P, q, A, b, nz, xs = make(rng)
        _, st, x, _ = solve(P, q, A, b, nz)
        if st != SOLVED:
            non += 1
        elif off_optimum(P, q, A, b, nz, x, xs, unique=True):
            off += 1
        else:
            ok += 1
    return f"{count} problems, {ok} Solved at the optimum, {off} Solved off it, {non} not Solved"


def cost_scaled(k):
    def make(rng):
        P, q, A, b, nz, _ = complementary_qp(rng)  # x* (cvxopt's) does not move with the cost's factor
        c = 10.0 ** rng.uniform(-k, k)
        return P * c, q * c, A, b, nz, reference(P, q, A, b, nz)
    return make


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=20261215)
    a = ap.parse_args()
    print(f"quorix_cpu {qx.__version__}, seed {a.seed}")
    for k in (4, 6):
        print(f"rows10^{k}: " + scan_rows(k, a.count, a.seed + k))
    for k in (3, 5, 6):
        print(f"grad10^{k}: " + scan_grad(k, a.count // 2, a.seed + 10 + k))
    print("singgrad: " + scan_singular_grad(80, a.seed + 20))
    print("redundant: " + scan_redundant(100, a.seed + 30))
    for k in (3, 6):
        print(f"sing10^{k}: " + scan_rows(k, 80, a.seed + 40 + k, singular=True))
    print("far: " + scan_far())
    print("unbounded: " + scan_unbounded(a.count // 10, a.seed + 50))
    for k in (6, 14):
        print(f"cost10^{k}: " + scan_known(cost_scaled(k), a.count // 2, a.seed + 60 + k))
    print("farqp: " + scan_known(lambda g: far_optimum_qp(g, 10.0 ** g.uniform(6, 13)), a.count // 2, a.seed + 70))
    for k in (3, 9):
        print(f"farbox10^{k}: " + scan_known(lambda g: far_box_lp(g, k), a.count // 2, a.seed + 80 + k))


if __name__ == "__main__":
    main()

"""A status holds row by row, in the caller's units: no Solved answer and no certificate that a row
in other units contradicts, whatever the units of the rows. Problems are built around an optimal
triple (x*, s*, z*) with s* and z* strictly complementary, so the optimum is known; an infeasible
twin gets a right-hand side that a strictly feasible dual ray separates. Each is then restated:
one row divided by 1e12, bounds |x_j| <= 1e12 appended to a b of size 1e-6, b of size 1e-10 or
1e10 (the answer in other units), and half the rows restated in units 1e-10 with b of size 1e10."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings

KINDS = ["lp", "qp", "socp", "exp"]
CHANGES = ["none", "onerow", "bounds_btiny", "btiny", "bhuge", "mixed"]
SOLVED_TOL = 1e-6  # a Solved row may miss by this fraction of its own terms (tol_feas is 1e-8)


def cone_objects(cones):
    make = {"z": lambda d: qx.ZeroConeT(d), "l": lambda d: qx.NonnegativeConeT(d),
            "q": lambda d: qx.SecondOrderConeT(d), "e": lambda d: qx.ExponentialConeT()}
    return [make[k](d) for k, d in cones]


def complementary_pair(kind, d, g):
    """s in K, z in K*, s'z = 0, strictly complementary."""
    if kind == "z":
        return np.zeros(d), g.standard_normal(d)
    if kind == "l":
        on = g.random(d) < 0.5
        return np.where(on, g.uniform(0.5, 2, d), 0.0), np.where(on, 0.0, g.uniform(0.5, 2, d))
    if kind == "q":
        u = g.standard_normal(d - 1)
        u /= np.linalg.norm(u)
        a, c = g.uniform(0.5, 2, 2)
        return a * np.r_[1.0, u], c * np.r_[1.0, -u]
    rho = g.uniform(-2, 1)  # exponential cone: a point of its boundary and the dual ray facing it
    a, c = g.uniform(0.5, 2, 2)
    return (a * np.array([rho, 1.0, math.exp(rho)]),
            c * np.array([-math.exp(rho), math.exp(rho) * (rho - 1.0), 1.0]))


def dual_interior(kind, d, g):
    if kind == "z":
        return g.standard_normal(d)
    if kind == "l":
        return g.uniform(0.5, 2, d)
    if kind == "q":
        u = g.standard_normal(d - 1)
        return np.r_[np.linalg.norm(u) + g.uniform(0.2, 1), u]
    u, v = -g.uniform(0.5, 2), g.uniform(-1, 2)
    return np.array([u, v, -u * math.exp(v / u - 1) + g.uniform(0.2, 1)])


def build(kind, seed, infeasible=False):
    """(P, q, A, b, cones, optimum); optimum None for a primal-infeasible problem."""
    g = np.random.default_rng(seed)
    n = int(g.integers(4, 8))
    cones = [("z", 2), ("l", n + 4)]
    if kind == "socp":
        cones += [("q", 4), ("q", 3)]
    if kind == "exp":
        cones += [("e", 3), ("e", 3)]
    m = sum(d for _, d in cones)
    A = g.standard_normal((m, n)) * (g.random((m, n)) < 0.7)
    A[np.arange(n) + 2, np.arange(n)] += 2.0  # every column in some row
    P = np.zeros((n, n))
    if kind == "qp":
        M = g.standard_normal((n, n))
        P = M @ M.T / n + 0.1 * np.eye(n)
    x0 = g.standard_normal(n)
    pairs = [complementary_pair(k, d, g) for k, d in cones]
    s0 = np.concatenate([p[0] for p in pairs])
    z0 = np.concatenate([p[1] for p in pairs])
    y = np.concatenate([dual_interior(k, d, g) for k, d in cones])
    if infeasible:  # A'y = 0 for a y in the interior of K*
        A = A - np.outer(y, A.T @ y) / (y @ y)
    q = -(P @ x0) - A.T @ z0  # z0 (and z0 + y, strictly) is dual feasible: no improving ray
    b = A @ x0 + s0
    optimum = float(0.5 * x0 @ P @ x0 + q @ x0)
    if infeasible:  # b'y = -1 < 0: y proves the rows infeasible
        b = b - (b @ y + 1.0) / (y @ y) * y
        optimum = None
    return P, q, A, b, cones, optimum


def restate(problem, change, seed):
    """The same problem in other units: (P, q, A, b, cones, optimum, rows of the problem, unit)."""
    P, q, A, b, cones, opt = problem
    g = np.random.default_rng(seed + 7)
    m, n = A.shape
    A, b, unit = A.copy(), b.copy(), 1.0
    if change == "onerow":
        i = int(g.integers(0, 2 + cones[1][1]))  # a zero or nonnegative row: a cone's rows are one constraint
        A[i] *= 1e-12
        b[i] *= 1e-12
    elif change in ("btiny", "bhuge", "bounds_btiny", "mixed"):
        beta = {"btiny": 1e-10, "bhuge": 1e10, "bounds_btiny": 1e-6, "mixed": 1e10}[change]
        # x and s scale with b, so P/beta keeps z and the answer is the same problem in other units
        b, P, unit = b * beta, P / beta, beta
        opt = None if opt is None else opt * beta
        if change == "mixed":
            rows = g.random(m) < 0.5
            rows[:2] = False  # keep the cone blocks whole: only rows of the zero and nonnegative cones
            rows[2 + cones[1][1]:] = False
            A[rows] *= 1e-10
            b[rows] *= 1e-10
    if change in ("bounds", "bounds_btiny"):
        # |x_j| <= 1e12: one more nonnegative block after the problem's rows
        A = np.vstack([A, np.eye(n), -np.eye(n)])
        b = np.r_[b, np.full(2 * n, 1e12)]
        cones = cones + [("l", 2 * n)]
    return P, q, A, b, cones, opt, m, unit


def solve(P, q, A, b, cones):
    settings = quiet_settings()
    return qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b), cone_objects(cones),
                            settings).solve()


def row_misfit(P, q, A, b, x, s, z, rows):
    """Worst row residual against that row's own terms, over the problem's rows, and the worst column
    residual against its own terms (a column whose terms all vanish is measured against q's size)."""
    res = A @ x + s - b
    terms = np.maximum.reduce([np.abs(b), np.abs(A) @ np.abs(x), np.abs(s)])[:rows]
    primal = np.max(np.abs(res[:rows]) / np.maximum(terms, 1e-300))
    dres = P @ x + q + A.T @ z
    dterms = np.maximum.reduce([np.abs(q), np.abs(P) @ np.abs(x), np.abs(A.T) @ np.abs(z)])
    dual = np.max(np.abs(dres) / np.maximum(dterms, 1e-300 + 1e-12 * np.abs(q).max()))
    return primal, dual


def verdict(problem, sol):
    """What the status claims, checked against the truth by construction: "true", "false" or
    "no answer"."""
    P, q, A, b, cones, opt, rows, unit = problem
    st = str(sol.status).split(".")[-1]
    x, s, z = (np.asarray(v, float) for v in (sol.x, sol.s, sol.z))
    if st == "Solved":
        if opt is None:
            return "false"
        primal, dual = row_misfit(P, q, A, b, x, s, z, rows)
        obj = 0.5 * x @ P @ x + q @ x
        # Below an objective of 1 the gap is met in absolute terms (tol_gap_abs = 1e-8), as documented.
        close = abs(obj - opt) <= max(1e-5 * max(abs(opt), unit), 1e-7)
        return "true" if primal <= SOLVED_TOL and dual <= SOLVED_TOL and close else "false"
    if st in ("PrimalInfeasible", "AlmostPrimalInfeasible"):
        if opt is not None:
            return "false"
        # The certificate itself: b'z < 0, A'z = 0 relative to its terms; z in K* is the solver's.
        ok = b @ z < 0 and np.max(np.abs(A.T @ z)) <= 1e-5 * max(np.max(np.abs(A.T) @ np.abs(z)), 1e-300)
        return "true" if ok else "false"
    if st in ("DualInfeasible", "AlmostDualInfeasible"):
        return "false"  # every problem here has a bounded objective or a strictly feasible dual
    if st == "AlmostSolved":
        return "false" if opt is None else "no answer"
    return "no answer"


CASES = [(kind, change, seed) for kind in KINDS for change in CHANGES for seed in (11, 12)]


@pytest.mark.parametrize("kind,change,seed", CASES)
def test_no_false_claim_in_other_units(kind, change, seed):
    """No Solved answer that a row of the problem contradicts in its own units, no certificate of
    infeasibility where the problem has an optimum, and no Solved or DualInfeasible where it is
    primal infeasible; and the problem without a change of units is Solved."""
    for infeasible in (False, True):
        problem = restate(build(kind, 1000 * seed + KINDS.index(kind), infeasible), change, seed)
        sol = solve(*problem[:5])
        got = verdict(problem, sol)
        assert got != "false", f"{kind} {change} seed {seed} infeasible={infeasible}: {sol.status}"
        if change == "none" and not infeasible:
            assert got == "true", f"{kind} seed {seed}: {sol.status}"


@pytest.mark.parametrize("kind", ["lp", "qp", "socp"])
@pytest.mark.parametrize("seed", [21, 22, 23])
def test_units_of_a_row_never_make_a_wrong_point_solved(kind, seed):
    """A problem, the same with one row divided by 1e12, and the same with bounds 1e12 appended:
    each Solved answer meets every row of the problem to tolerance in that row's own size."""
    base = build(kind, seed)
    for change in ("none", "onerow", "bounds"):
        P, q, A, b, cones, opt, rows, unit = restate(base, change, seed)
        sol = solve(P, q, A, b, cones)
        if str(sol.status).split(".")[-1] != "Solved":
            continue
        x, s, z = (np.asarray(v, float) for v in (sol.x, sol.s, sol.z))
        primal, _ = row_misfit(P, q, A, b, x, s, z, A.shape[0])
        assert primal <= SOLVED_TOL, f"{kind} seed {seed} {change}: a row misses by {primal:.1e} of its size"
        assert abs(0.5 * x @ P @ x + q @ x - opt) <= 1e-5 * max(1.0, abs(opt))

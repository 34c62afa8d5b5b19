"""Seeded families of random strictly feasible conic problems, solved and judged by residuals
recomputed here from the returned x, s, z (and z_x).

    python3 bench/conic_families.py genpow [--seeds 0:20] [--backend qdldl] [--dim1 4,15,32] [--csv out.csv]
    python3 bench/conic_families.py soc    [--seeds 0:20] [--n 500] [--soc-dims 3-4,5-10] [--optimum] [--with-p]
    python3 bench/conic_families.py sdp    [--seeds 0:20] [--order 20] [--m 60] [--form dual_optimum]

genpow: one generalised power cone of dim1 weights and dim2 tail entries, written as a slack cone
        and as a direct-x cone, for dim1 in --dim1 (default 2,4,8,15,16,24,32,48,64,66,100).
soc:    n variables, a zero block of n/10 rows, a nonnegative block of n/2 rows and second-order
        cones filling n rows, A sparse with 8 entries per column; one run per range of cone
        dimensions in --soc-dims (default 3-4, 5-10, 11-50), slack and direct-x forms. With
        --optimum the generating point is a strictly complementary optimum (iterates end on cone
        boundaries); otherwise s and z are interior points.
sdp:    a dense PSD triangle cone of the given order and m variables with dense A, on both LDL
        backends: --form dual (s = b − Ax, interior points), primal (the standard form with m
        equality rows), optimum / dual_optimum (those two built around a strictly complementary
        optimum with X* of rank r and Z* of rank order − r).

Every row carries the status, the iteration count and the largest of the relative primal
residual, dual residual and gap; "accurate" is that largest value at most 1e-8. The summary
prints, per group, the count of Solved and of accurate problems.
"""

from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))

import common  # noqa: E402
from problems import soc_dims, soc_family_problem  # noqa: E402,F401  (soc_dims: bench/soc_vs_ecos.py)
from quorix_cpu import _cpu_solver as qx  # noqa: E402

SQRT2 = math.sqrt(2.0)


def svec(M):
    n = M.shape[0]
    return np.array([M[i, j] * (1.0 if i == j else SQRT2) for j in range(n) for i in range(j + 1)])


def relative_residuals(P, q, A, b, x, s, z, E=None, zx=None):
    """Relative primal and dual residuals and gap from the returned point (max-abs norms)."""
    x, s, z = (np.asarray(v, float) for v in (x, s, z))
    inf = lambda v: float(np.max(np.abs(v))) if np.size(v) else 0.0  # noqa: E731
    Px = P @ x
    Ax = A @ x
    Atz = A.T @ z
    dual = Px + q + Atz
    bz = float(b @ z)
    Etz = np.zeros_like(dual)
    if E is not None:
        Etz = E.T @ np.asarray(zx, float)
        dual = dual - Etz
    r_prim = inf(Ax + s - b) / (1.0 + max(inf(b), inf(Ax), inf(s)))
    # Eᵀz_x is a term of the dual equation like Aᵀz, so it belongs to the equation's scale.
    r_dual = inf(dual) / (1.0 + max(inf(q), inf(Px), inf(Atz), inf(Etz)))
    xPx = float(x @ Px)
    primal_obj = 0.5 * xPx + float(q @ x)
    dual_obj = -0.5 * xPx - bz
    gap = abs(primal_obj - dual_obj) / (1.0 + min(abs(primal_obj), abs(dual_obj)))
    return r_prim, r_dual, gap


def settings_for(backend, **ipm):
    s = common.solver_settings(backend, 600.0)
    inner = s.ipm
    for k, v in ipm.items():
        setattr(inner, k, v)
    s.ipm = inner
    return s


def row_of(family, group, seed, backend, sol, res):
    worst = max(res)
    return {"family": family, "group": group, "seed": seed, "backend": backend, "status": str(sol.status),
            "iterations": sol.iterations, "solve_time": sol.solve_time, "r_prim": res[0], "r_dual": res[1],
            "gap": res[2],
            "accurate": bool(worst <= 1e-8)}


# ---- generalised power cones ----

def genpow_point(rng, alpha, dim2, dual):
    u = rng.uniform(0.5, 2.0, len(alpha))
    w = rng.standard_normal(dim2)
    bound = math.exp(float(alpha @ np.log(u / (alpha if dual else 1.0))))
    return np.concatenate([u, w / np.linalg.norm(w) * rng.uniform(0.1, 0.9) * bound])


def genpow_problems(seed, dim1, dim2):
    """The same cone, data and optimum-carrying point written as a slack cone and as a direct-x
    cone. Slack: s = b - A x in (R+^2, K). Direct-x: x[idx] in K, A x + s = b with s in R+^m."""
    rng = np.random.default_rng(seed)
    alpha = rng.uniform(0.2, 1.0, dim1)
    alpha /= alpha.sum()
    L = dim1 + dim2
    # slack form
    n = 6
    s0 = np.concatenate([rng.uniform(0.5, 2, 2), genpow_point(rng, alpha, dim2, False)])
    z0 = np.concatenate([rng.uniform(0.5, 2, 2), genpow_point(rng, alpha, dim2, True)])
    A = rng.standard_normal((len(s0), n))
    F = rng.standard_normal((2, n))
    x0 = rng.standard_normal(n)
    P = F.T @ F
    slack = (sp.csr_matrix(np.triu(P)), P, -P @ x0 - A.T @ z0, A, A @ x0 + s0,
             [qx.NonnegativeConeT(2), qx.GenPowerConeT(list(alpha), dim2)])
    # direct-x form: x has L + 4 entries, the cone on a scrambled subset
    n = L + 4
    idx = rng.permutation(n)[:L]
    E = np.zeros((L, n))
    E[np.arange(L), idx] = 1.0
    x0 = rng.standard_normal(n)
    x0[idx] = genpow_point(rng, alpha, dim2, False)
    zx0 = genpow_point(rng, alpha, dim2, True)
    m = 8
    A = rng.standard_normal((m, n))
    s0 = rng.uniform(0.5, 2, m)
    z0 = rng.uniform(0.5, 2, m)
    F = rng.standard_normal((2, n))
    P = F.T @ F
    q = -P @ x0 - A.T @ z0 + E.T @ zx0
    direct = (sp.csr_matrix(np.triu(P)), P, q, A, A @ x0 + s0, [qx.NonnegativeConeT(m)],
              qx.GenPowerXConeT([int(i) for i in idx], list(alpha), dim2), E)
    return slack, direct


def run_genpow(args):
    rows = []
    for dim1 in args.dim1:
        for seed in args.seeds:
            dim2 = 1 + seed % 5
            slack, direct = genpow_problems(1000 * dim1 + seed, dim1, dim2)
            Pu, P, q, A, b, cones = slack
            sol = qx.DefaultSolver(Pu, list(q), sp.csr_matrix(A), list(b), cones,
                                   settings_for(args.backend)).solve()
            res = relative_residuals(P, q, A, b, sol.x, sol.s, sol.z)
            rows.append(row_of("genpow", f"slack dim1={dim1}", seed, args.backend, sol, res))
            Pu, P, q, A, b, cones, xcone, E = direct
            sol = qx.DefaultSolver.new_with_xcones(Pu, list(q), sp.csr_matrix(A), list(b), cones, [xcone],
                                                   settings_for(args.backend)).solve()
            res = relative_residuals(P, q, A, b, sol.x, sol.s, sol.z, E, sol.z_x)
            rows.append(row_of("genpow", f"direct dim1={dim1}", seed, args.backend, sol, res))
    return rows


# ---- second-order cones ----

def soc_problem(seed, n, lo, hi, direct, with_p=False, optimum=False):
    """The seeded family of problems.soc_family_problem with this module's cones."""
    P, q, A, b, nz, nn, dims, idx, E, _ = soc_family_problem(seed, n, lo, hi, direct, with_p, optimum)
    cones = [qx.ZeroConeT(nz), qx.NonnegativeConeT(nn)]
    if idx is None:
        return P, q, A, b, cones + [qx.SecondOrderConeT(d) for d in dims], None, None
    # direct-x: the cones on x itself, at the scrambled entries idx
    xcones, o = [], 0
    for d in dims:
        xcones.append(qx.SecondOrderXConeT([int(i) for i in idx[o:o + d]]))
        o += d
    return P, q, A, b, cones, xcones, E


def run_soc(args):
    rows = []
    for lo, hi in args.soc_dims:
        for direct in (False, True):
            group = f"{'direct' if direct else 'slack'} dims {lo}-{hi}"
            for seed in args.seeds:
                P, q, A, b, cones, xcones, E = soc_problem(100 * hi + seed, args.n, lo, hi, direct,
                                                           args.with_p, args.optimum)
                Pu = sp.triu(P).tocsr()
                st = settings_for(args.backend)
                if xcones is None:
                    sol = qx.DefaultSolver(Pu, list(q), A, list(b), cones, st).solve()
                    res = relative_residuals(P, q, A, b, sol.x, sol.s, sol.z)
                else:
                    sol = qx.DefaultSolver.new_with_xcones(Pu, list(q), A, list(b), cones, xcones, st).solve()
                    res = relative_residuals(P, q, A, b, sol.x, sol.s, sol.z, E, sol.z_x)
                rows.append(row_of("soc", group, seed, args.backend, sol, res))
    return rows


# ---- dense SDPs ----

def complementary_psd_pair(rng, order):
    """Two PSD matrices with common eigenvectors, the first of rank r and the second of rank
    order − r, so that their product is zero: a strictly complementary primal-dual pair."""
    Q, _ = np.linalg.qr(rng.standard_normal((order, order)))
    r = int(rng.integers(1, order))
    lam = np.concatenate([rng.uniform(0.5, 2.0, r), np.zeros(order - r)])
    zet = np.concatenate([np.zeros(r), rng.uniform(0.5, 2.0, order - r)])
    return Q @ np.diag(lam) @ Q.T, Q @ np.diag(zet) @ Q.T


def sdp_problem(seed, order, m, form):
    """form "dual": s = b - A x in the PSD cone, m variables. form "primal": the standard form
    min <C, X> s.t. <A_i, X> = b_i, X PSD, with x = svec(X), m equality rows and s = x."""
    rng = np.random.default_rng(seed)
    k = order * (order + 1) // 2
    if form == "optimum":
        # The standard form with a known, strictly complementary optimum.
        X0, Z0 = complementary_psd_pair(rng, order)
        Aeq = rng.standard_normal((m, k))
        y0 = rng.standard_normal(m)
        A = np.vstack([Aeq, -np.eye(k)])
        b = np.concatenate([Aeq @ svec(X0), np.zeros(k)])
        q = svec(Z0) - Aeq.T @ y0
        return sp.csr_matrix((k, k)), q, A, b, [qx.ZeroConeT(m), qx.PSDTriangleConeT(order)]
    if form == "dual_optimum":
        S0, Z0 = complementary_psd_pair(rng, order)
        A = rng.standard_normal((k, m))
        x0 = rng.standard_normal(m)
        return sp.csr_matrix((m, m)), -A.T @ svec(Z0), A, A @ x0 + svec(S0), [qx.PSDTriangleConeT(order)]
    if form == "primal":
        Aeq = rng.standard_normal((m, k))
        G = rng.standard_normal((order, order))
        X0 = G @ G.T / order + 0.1 * np.eye(order)
        G = rng.standard_normal((order, order))
        Z0 = G @ G.T / order + 0.1 * np.eye(order)
        y0 = rng.standard_normal(m)
        A = np.vstack([Aeq, -np.eye(k)])
        b = np.concatenate([Aeq @ svec(X0), np.zeros(k)])
        q = svec(Z0) - Aeq.T @ y0
        return sp.csr_matrix((k, k)), q, A, b, [qx.ZeroConeT(m), qx.PSDTriangleConeT(order)]
    A = rng.standard_normal((k, m))
    x0 = rng.standard_normal(m)
    G = rng.standard_normal((order, order))
    S0 = G @ G.T / order + 0.1 * np.eye(order)
    G = rng.standard_normal((order, order))
    Z0 = G @ G.T / order + 0.1 * np.eye(order)
    b = A @ x0 + svec(S0)
    q = -A.T @ svec(Z0)
    return sp.csr_matrix((m, m)), q, A, b, [qx.PSDTriangleConeT(order)]


def run_sdp(args):
    rows = []
    for seed in args.seeds:
        P, q, A, b, cones = sdp_problem(7000 + seed, args.order, args.m, args.form)
        for backend in ("qdldl", "sldl"):
            sol = qx.DefaultSolver(P, list(q), sp.csr_matrix(A), list(b), cones, settings_for(backend)).solve()
            res = relative_residuals(P, q, A, b, sol.x, sol.s, sol.z)
            rows.append(row_of("sdp", f"{args.form} order {args.order} m {args.m}", seed, backend, sol, res))
    return rows


def seeds_of(text):
    lo, hi = (int(v) for v in text.split(":"))
    return list(range(lo, hi))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("family", choices=["genpow", "soc", "sdp"])
    ap.add_argument("--seeds", type=seeds_of, default=seeds_of("0:20"))
    ap.add_argument("--backend", default="qdldl")
    ap.add_argument("--csv", default=None)
    ap.add_argument("--dim1", type=lambda t: [int(v) for v in t.split(",")],
                    default=[2, 4, 8, 15, 16, 24, 32, 48, 64, 66, 100])
    ap.add_argument("--n", type=int, default=500)
    ap.add_argument("--with-p", action="store_true", help="soc: a rank-3 quadratic term")
    ap.add_argument("--optimum", action="store_true",
                    help="soc: the generating point is the (strictly complementary) optimum")
    ap.add_argument("--soc-dims", type=lambda t: [tuple(int(v) for v in r.split("-")) for r in t.split(",")],
                    default=[(3, 4), (5, 10), (11, 50)])
    ap.add_argument("--order", type=int, default=20)
    ap.add_argument("--m", type=int, default=60)
    ap.add_argument("--form", choices=["dual", "primal", "optimum", "dual_optimum"], default="primal")
    ap.add_argument("--verbose-rows", action="store_true", help="print every problem's row")
    args = ap.parse_args()
    rows = {"genpow": run_genpow, "soc": run_soc, "sdp": run_sdp}[args.family](args)
    if args.csv:
        common.write_csv(args.csv, rows)
    groups = {}
    for r in rows:
        key = (r["group"], r["backend"])
        g = groups.setdefault(key, {"count": 0, "solved": 0, "accurate": 0, "iterations": 0, "worst": 0.0,
                                    "others": {}})
        g["count"] += 1
        g["solved"] += r["status"] == "Solved"
        g["accurate"] += r["accurate"]
        g["iterations"] += r["iterations"]
        g["worst"] = max(g["worst"], max(r["r_prim"], r["r_dual"], r["gap"]))
        if r["status"] != "Solved":
            g["others"][r["status"]] = g["others"].get(r["status"], 0) + 1
        if args.verbose_rows:
            print(f"  {r['group']:>24s} {r['backend']:>6s} seed {r['seed']:>3} {r['status']:>20s} "
                  f"{r['iterations']:>4} it  {r['r_prim']:.1e} {r['r_dual']:.1e} {r['gap']:.1e}")
    for (group, backend), g in groups.items():
        others = ", ".join(f"{k} {v}" for k, v in sorted(g["others"].items()))
        print(f"{group:>24s} {backend:>6s}: Solved {g['solved']}/{g['count']}, accurate {g['accurate']}/{g['count']}, "
              f"iterations {g['iterations']}, worst {g['worst']:.1e}" + (f" ({others})" if others else ""))


if __name__ == "__main__":
    main()

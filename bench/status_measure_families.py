"""Statuses judged both ways on broad seeded families, per problem, in the caller's units.

Each problem is built around a known optimal triple (x*, s*, z*), strictly complementary, so its truth
is known: an optimum, or (twins) a primal-infeasible problem with a strictly feasible dual ray, or an
unbounded one with an improving ray. Kinds: lp, qp, qpdeg (P of rank 2), socp, exp, pow. Each is restated
in other units (rows, columns, b, cost, bounds). A claim is judged independently of the solver: every
row |Ax + s - b|_i against max(|b_i|, sum_j |A_ij x_j|, |s_i|, sum_j |A_ij| X_j) with X the size of x*
(known by construction), every column |Px + q + A'z|_j against max(|q_j|, sum|P_jk x_k|, sum|A_ij z_i|,
sum_i |A_ij| Z_i + sum_k |P_jk| X_k), the objective against max(|optimum|, unit); a certificate row by row
(A'z = 0; Ax + s = 0 against |A||x| + |s|), divided by the share of its terms its objective keeps
(b'z / sum|b_i z_i|, q'x / sum|q_j x_j|).

Verdicts: true (Solved within 1e-6 rows/columns and 1e-5 objective, or a certificate within 1e-4),
false (a claim that fails: Solved or a certificate beyond those, an Almost status beyond 1e-3, any claim of
the wrong kind), none. held6 / held8: not Solved while the returned point passes the Solved test at
1e-6 (1e-8 rows/columns, 1e-7 objective). Also: KL projections (150 exponential cones) and small QPs
with a nonnegative x-cone (and the same in slack rows), against cvxopt's optimum.

    python bench/status_measure_families.py --seeds 20 --csv out.csv      # one build
    python bench/status_measure_families.py --first 200 --seeds 100 --changes mixed,mixed_tiny --kl 0 --xcone 0
    python bench/status_measure_families.py --compare prev.csv main.csv this.csv
"""

from __future__ import annotations

import argparse
import csv
import math
import sys
from collections import Counter, defaultdict

import numpy as np
import scipy.sparse as sp

KINDS = ["lp", "qp", "qpdeg", "socp", "exp", "pow"]
# change -> (b scale, cost scale, rows: None|"one"|"half", columns: None|"one"|"all", bound)
CHANGES = {
    "none": (1, 1, None, None, None), "onerow": (1, 1, "one", None, None), "btiny": (1e-10, 1, None, None, None),
    "bhuge": (1e10, 1, None, None, None), "bounds_btiny": (1e-6, 1, None, None, 1e12),
    "bounds1e10": (1, 1, None, None, 1e10), "mixed": (1e10, 1, "half", None, None),
    "mixed_tiny": (1e-10, 1, "half", None, None), "cost1e-8": (1, 1e-8, None, None, None),
    "cost1e-12": (1, 1e-12, None, None, None), "bcost": (1e8, 1e-8, None, None, None),
    "onecol": (1, 1, None, "one", None), "cols": (1, 1, None, "all", None),
}


def pair(kind, a, g):
    """A strictly complementary s in K, z in K* (s'z = 0) for one cone."""
    kind, d = kind
    if kind == "z":
        return np.zeros(d), g.standard_normal(d)
    if kind == "l":
        on = g.random(d) < 0.5
        return np.where(on, g.uniform(0.5, 2, d), 0.0), np.where(on, 0.0, g.uniform(0.5, 2, d))
    c1, c2 = g.uniform(0.5, 2, 2)
    if kind == "q":
        u = g.standard_normal(d - 1)
        u /= np.linalg.norm(u)
        return c1 * np.r_[1.0, u], c2 * np.r_[1.0, -u]
    if kind == "e":
        r = g.uniform(-2, 1)
        return c1 * np.array([r, 1.0, math.exp(r)]), c2 * np.array([-math.exp(r), math.exp(r) * (r - 1.0), 1.0])
    u, v = g.uniform(0.5, 2, 2)  # power cone u^a v^(1-a) >= |w|, on its boundary with the normal facing it
    w = u ** a * v ** (1 - a)
    return c1 * np.array([u, v, w]), c2 * np.array([a * w / u, (1 - a) * w / v, -1.0])


def interior(kind, a, g, dual):
    kind, d = kind
    if kind == "z":
        return g.standard_normal(d) if dual else np.zeros(d)
    if kind == "l":
        return g.uniform(0.5, 2, d)
    if kind == "q":
        u = g.standard_normal(d - 1)
        return np.r_[np.linalg.norm(u) + g.uniform(0.2, 1), u]
    if kind == "e":
        if dual:
            u, v = -g.uniform(0.5, 2), g.uniform(-1, 2)
            return np.array([u, v, -u * math.exp(v / u - 1) + g.uniform(0.2, 1)])
        u, v = g.standard_normal(), g.uniform(0.5, 2)
        return np.array([u, v, v * math.exp(u / v) + g.uniform(0.2, 1)])
    u, v = g.uniform(0.5, 2, 2)
    size = (u / a) ** a * (v / (1 - a)) ** (1 - a) if dual else u ** a * v ** (1 - a)
    return np.array([u, v, g.uniform(-0.8, 0.8) * size])


def ray_slack(kind, a, g):
    """A point of K, about half on the boundary, for the rows -A·d of an improving ray."""
    if kind[0] == "z":
        return np.zeros(kind[1])
    if kind[0] == "l":
        return np.where(g.random(kind[1]) < 0.5, g.uniform(0.5, 2, kind[1]), 0.0)
    s = pair(kind, a, g)[0]
    return s + (interior(kind, a, g, False) if g.random() < 0.5 else 0.0)


def base_problem(kind, seed, twin):
    g = np.random.default_rng(seed)
    n = int(g.integers(4, 8))
    cones = [("z", 2), ("l", n + 4)] + {"socp": [("q", 4), ("q", 3)], "exp": [("e", 3), ("e", 3)],
                                        "pow": [("p", 3), ("p", 3)]}.get(kind, [])
    alphas = [float(g.uniform(0.2, 0.8)) for _ in cones]
    m = sum(d for _, d in cones)
    A = g.standard_normal((m, n)) * (g.random((m, n)) < 0.7)
    A[np.arange(n) + 2, np.arange(n)] += 2.0
    P = np.zeros((n, n))
    if kind in ("qp", "qpdeg"):
        M = g.standard_normal((n, n if kind == "qp" else 2))
        P = M @ M.T / n + (0.1 * np.eye(n) if kind == "qp" else 0.0)
    x0 = g.standard_normal(n)
    pairs = [pair(c, a, g) for c, a in zip(cones, alphas)]
    s0, z0 = np.concatenate([p[0] for p in pairs]), np.concatenate([p[1] for p in pairs])
    q, b, opt = -(P @ x0) - A.T @ z0, A @ x0 + s0, None
    if twin == "opt":
        opt = float(0.5 * x0 @ P @ x0 + q @ x0)
    elif twin == "pinf":
        y = np.concatenate([interior(c, a, g, True) for c, a in zip(cones, alphas)])
        A = A - np.outer(y, A.T @ y) / (y @ y)
        q = -(P @ x0) - A.T @ z0
        b = A @ x0 + s0
        b = b - (b @ y + 1.0) / (y @ y) * y
    else:  # unbounded: P·d = 0, -A·d in K, q'd = -1
        d = g.standard_normal(n)
        w = np.concatenate([ray_slack(c, a, g) for c, a in zip(cones, alphas)])
        A = A - np.outer(A @ d + w, d) / (d @ d)
        across = np.eye(n) - np.outer(d, d) / (d @ d)
        P = across @ P @ across
        q = q - (q @ d + 1.0) / (d @ d) * d
        b = A @ g.standard_normal(n) + np.concatenate([interior(c, a, g, False) for c, a in zip(cones, alphas)])
    X = np.full(n, max(1.0, np.abs(x0).max()))
    Z = np.full(m, max(1.0, np.abs(z0).max()))
    return dict(P=P, q=q, A=A, b=b, cones=cones, alphas=alphas, opt=opt, X=X, Z=Z, unit=1.0, rows=m)


def restate(p, change, seed):
    beta, gamma, rows, cols, bound = CHANGES[change]
    g = np.random.default_rng(seed + 7)
    P, q, A, b = p["P"] * gamma / beta, p["q"] * gamma, p["A"].copy(), p["b"] * beta
    m, n = A.shape
    X, Z = p["X"] * beta, p["Z"] * gamma
    lin = 2 + p["cones"][1][1]  # zero and nonnegative rows: a cone's rows stay one constraint
    r = np.ones(m)
    if rows == "one":
        r[int(g.integers(0, lin))] = 1e-12
    elif rows == "half":
        half = g.random(m) < 0.5
        half[lin:] = False
        r[half] = 1e-10
    A, b, Z = A * r[:, None], b * r, Z / r
    c = np.ones(n)
    if cols == "one":
        c[int(g.integers(0, n))] = 1e-8
    elif cols == "all":
        c = 10.0 ** g.uniform(-6, 6, n)
    A, P, q, X = A * c, P * np.outer(c, c), q * c, X / c
    cones = list(p["cones"])
    if bound:
        A = np.vstack([A, np.eye(n), -np.eye(n)])
        b = np.r_[b, np.full(2 * n, bound)]
        cones.append(("l", 2 * n))
        Z = np.r_[Z, np.full(2 * n, Z.max())]
    opt = None if p["opt"] is None else p["opt"] * beta * gamma
    return dict(p, P=P, q=q, A=A, b=b, cones=cones, alphas=p["alphas"] + [0.5], opt=opt, X=X, Z=Z,
                unit=beta * gamma)


def solve(p, qx):
    make = {"z": lambda c, a: qx.ZeroConeT(c[1]), "l": lambda c, a: qx.NonnegativeConeT(c[1]),
            "q": lambda c, a: qx.SecondOrderConeT(c[1]), "e": lambda c, a: qx.ExponentialConeT(),
            "p": lambda c, a: qx.PowerConeT(a)}
    s = qx.DefaultSettings()
    s.verbose = False
    s.time_limit = 30.0
    cones = [make[c[0]](c, a) for c, a in zip(p["cones"], p["alphas"])]
    return qx.DefaultSolver(sp.csr_matrix(np.triu(p["P"])), list(p["q"]), sp.csr_matrix(p["A"]), list(p["b"]), cones,
                            s).solve()


def ratio(num, den):
    return np.where(num == 0, 0.0, num / np.maximum(den, 1e-300))


def solution_errors(p, x, s, z):
    """Worst row, worst column (each against its own size) and the objective's error."""
    P, q, A, b, rows = p["P"], p["q"], p["A"], p["b"], p["rows"]
    aA, aP = np.abs(A), np.abs(P)
    T = np.maximum.reduce([np.abs(b), aA @ np.abs(x), np.abs(s), aA @ p["X"]])
    counted = (aA.max(axis=1) > 0) | (b != 0)  # a row without coefficients and b = 0 only says s = 0
    row = ratio(np.abs(A @ x + s - b), T)[:rows][counted[:rows]].max()
    den = np.maximum.reduce([np.abs(q), aP @ np.abs(x), aA.T @ np.abs(z), aA.T @ p["Z"] + aP @ p["X"]])
    col = ratio(np.abs(P @ x + q + A.T @ z), den).max()
    obj = abs(0.5 * x @ P @ x + q @ x - p["opt"]) / max(abs(p["opt"]), p["unit"])
    return row, col, obj


def certificate_error(p, x, s, z, primal):
    A = p["A"]
    data, ray = (p["b"], z) if primal else (p["q"], x)
    dot = float(data @ ray)
    if not dot < 0:
        return math.inf
    cosine = -dot / float(np.abs(data) @ np.abs(ray))
    if primal:
        w = ratio(np.abs(A.T @ z), np.abs(A.T) @ np.abs(z)).max()
    else:
        rows = p["rows"]
        w = ratio(np.abs(A @ x + s), np.abs(A) @ np.abs(x) + np.abs(s))[:rows].max()
        w = max(w, ratio(np.abs(p["P"] @ x), np.abs(p["P"]) @ np.abs(x)).max())
    return w / cosine


def verdict(p, twin, st, x, s, z):
    """(verdict, held6, held8)."""
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(s)) and np.all(np.isfinite(z))):
        return ("false" if st.startswith(("Solved", "Almost", "Primal", "Dual")) else "none"), 0, 0
    if st in ("PrimalInfeasible", "AlmostPrimalInfeasible", "DualInfeasible", "AlmostDualInfeasible"):
        right = (twin == "pinf") == st.endswith("PrimalInfeasible") and twin != "opt"
        err = certificate_error(p, x, s, z, st.endswith("PrimalInfeasible")) if right else math.inf
        if st.startswith("Almost"):
            return ("false" if err > 1e-3 else "none"), 0, 0
        return ("true" if err <= 1e-4 else "false"), 0, 0
    if twin != "opt":
        return ("false" if st in ("Solved", "AlmostSolved") else "none"), 0, 0
    row, col, obj = solution_errors(p, x, s, z)
    if st == "Solved":
        return ("true" if max(row, col) <= 1e-6 and obj <= 1e-5 else "false"), 0, 0
    held6 = int(max(row, col) <= 1e-6 and obj <= 1e-5)
    held8 = int(max(row, col) <= 1e-8 and obj <= 1e-7)
    if st == "AlmostSolved" and (row > 1e-3 or obj > 1e-3):
        return "false", held6, held8
    return "none", held6, held8


def kl_rows(qx, seeds):
    from problems import kl_projection
    out = []
    for seed in seeds:
        q, A, b, blocks, _ = kl_projection(seed)
        s = qx.DefaultSettings()
        s.verbose = False
        cones = [qx.ZeroConeT(d) if k == "z" else qx.NonnegativeConeT(d) if k == "l" else qx.ExponentialConeT()
                 for k, d in blocks]
        sol = qx.DefaultSolver(sp.csr_matrix((A.shape[1], A.shape[1])), list(q), A, list(b), cones, s).solve()
        tight = qx.DefaultSettings()
        tight.verbose = False
        ipm = tight.ipm
        ipm.tol_gap_abs, ipm.tol_gap_rel, ipm.tol_feas = 1e-11, 1e-11, 1e-11
        tight.ipm = ipm
        ref = qx.DefaultSolver(sp.csr_matrix((A.shape[1], A.shape[1])), list(q), A, list(b), cones, tight).solve()
        st = str(sol.status).split(".")[-1]
        good = st == "Solved" and abs(sol.obj_val - ref.obj_val) <= 2e-7 * max(1.0, abs(ref.obj_val))
        out.append(dict(kind="klproj", change="none", seed=seed, twin="opt", status=st, iterations=sol.iterations,
                        verdict="true" if good else ("false" if st == "Solved" else "none"), held6=0, held8=0))
    return out


def xcone_rows(qx, seeds):
    import cvxopt
    from problems import xcone_qp
    cvxopt.solvers.options["show_progress"] = False
    out = []
    for seed in seeds:
        P, q, A, b, idx = xcone_qp(seed)
        m, n = A.shape
        G = np.zeros((m, n))
        G[np.arange(m), idx] = -1.0
        ref = cvxopt.solvers.qp(*(cvxopt.matrix(v) for v in (P, q, G, np.zeros(m), A, b)))
        if ref["status"] != "optimal":
            continue
        s = qx.DefaultSettings()
        s.verbose = False
        forms = {"xcone": lambda: qx.DefaultSolver.new_with_xcones(
            sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b), [qx.ZeroConeT(m)],
            [qx.NonnegativeXConeT(idx)], s),
            "slackrows": lambda: qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(np.vstack([A, G])),
                                                  list(b) + [0.0] * m, [qx.ZeroConeT(m), qx.NonnegativeConeT(m)], s)}
        for form, build in forms.items():
            sol = build().solve()
            st = str(sol.status).split(".")[-1]
            x = np.asarray(sol.x)
            good = st == "Solved" and abs(0.5 * x @ P @ x + q @ x - ref["primal objective"]) <= 1e-6 * max(
                1.0, abs(ref["primal objective"]))
            out.append(dict(kind="xcone_qp", change=form, seed=seed, twin="opt", status=st, iterations=sol.iterations,
                            verdict="true" if good else ("false" if st == "Solved" else "none"), held6=0, held8=0))
    return out


def run(args):
    from quorix_cpu import _cpu_solver as qx
    out = []
    for kind in KINDS:
        for change in args.changes.split(",") if args.changes else CHANGES:
            for seed in range(args.first, args.first + args.seeds):
                for twin in ("opt", "pinf", "unb"):
                    if twin == "unb" and CHANGES[change][4]:
                        continue  # bounds bound the ray
                    p = restate(base_problem(kind, 700000 + 97 * seed + KINDS.index(kind), twin), change, seed)
                    try:
                        sol = solve(p, qx)
                        st = str(sol.status).split(".")[-1]
                        got = verdict(p, twin, st, *(np.asarray(v, float) for v in (sol.x, sol.s, sol.z)))
                        its = sol.iterations
                    except Exception as exc:  # a refusal is a non-answer
                        st, got, its = f"error {type(exc).__name__}", ("none", 0, 0), 0
                    out.append(dict(kind=kind, change=change, seed=seed, twin=twin, status=st, iterations=its,
                                    verdict=got[0], held6=got[1], held8=got[2]))
    out += kl_rows(qx, range(6000400, 6000400 + args.kl))
    out += xcone_rows(qx, range(6100000, 6100000 + args.xcone))
    with open(args.csv, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(out[0]))
        w.writeheader()
        w.writerows(out)


def compare(paths):
    """Per build: false claims, held back, true answers; per family, what the first build answered right
    and a later one lost; KL iterations."""
    runs = [{(r["kind"], r["change"], r["seed"], r["twin"]): r for r in csv.DictReader(open(p))} for p in paths]
    for path, rows in zip(paths, runs):
        c = Counter(r["verdict"] for r in rows.values())
        h6 = sum(int(r["held6"]) for r in rows.values())
        h8 = sum(int(r["held8"]) for r in rows.values())
        kl = sorted(int(r["iterations"]) for r in rows.values() if r["kind"] == "klproj")
        print(f"{path}: {len(rows)} problems, true {c['true']}, false {c['false']}, none {c['none']}, "
              f"held back {h6} (1e-6) {h8} (1e-8) = {100 * h6 / len(rows):.2f}%, "
              f"KL median iterations {kl[len(kl) // 2] if kl else '-'}")
    base = runs[0]
    for path, rows in zip(paths[1:], runs[1:]):
        lost, won, fam = Counter(), Counter(), defaultdict(int)
        for key, r in base.items():
            family = (key[0], key[1], key[3])
            fam[family] += r["verdict"] == "true"
            other = rows.get(key)
            if other and r["verdict"] == "true" and other["verdict"] != "true":
                lost[family] += 1
            if other and r["verdict"] != "true" and other["verdict"] == "true":
                won[family] += 1
        print(f"{path} against {paths[0]}: lost {sum(lost.values())}, won {sum(won.values())}")
        for family in sorted(lost, key=lambda f: -lost[f] / max(fam[f], 1)):
            print(f"  lost {lost[family]:3d} of {fam[family]:3d} right before ({100 * lost[family] / max(fam[family], 1):.1f}%)"
                  f" {' '.join(family)}")
    for path, rows in zip(paths, runs):
        falses = [k for k, r in rows.items() if r["verdict"] == "false"]
        print(f"{path}: false claims:", " ".join(f"{k[0]}/{k[1]}/{k[2]}/{k[3]}:{rows[k]['status']}" for k in falses[:40]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--kl", type=int, default=8)
    ap.add_argument("--xcone", type=int, default=200)
    ap.add_argument("--changes", default="", help="comma-separated changes of units (default: all)")
    ap.add_argument("--csv", default="status_measure_families.csv")
    ap.add_argument("--compare", nargs="+")
    args = ap.parse_args()
    if args.compare:
        compare(args.compare)
    else:
        sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "..", "tests", "python"))
        run(args)


if __name__ == "__main__":
    main()

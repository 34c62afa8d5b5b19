"""Seeded families of problems with direct-x exponential or power cones and a known optimum, solved
in direct-x form and in slack form (rows -x[indices] + s = 0, s in K) with the same module.

    python3 bench/direct_x_families.py exp [--cones 20] [--n 300] [--with-p] [--seeds 0:40] [--verbose-rows]
    python3 bench/direct_x_families.py pow [--cones 20] [--n 300] [--with-p] [--seeds 0:40]

Each problem: n variables (at least 3·cones + 10), a zero block of n/10 rows and a nonnegative block
of n/2 rows of a sparse A, and `cones` direct-x cones on a scrambled subset of x. The data are built
around a strictly complementary optimum (per cone: x interior and z_x = 0, x = 0 and z_x interior,
or both on the boundary), so the optimal objective is known exactly; --with-p adds a PSD quadratic
term of rank 8. The summary prints, per form, the status counts, the count of Solved answers whose
objective is within 1e-8 (relative to 1 + |optimum|) and the total iteration count.
"""

from __future__ import annotations

import argparse
import math

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx


def exp_pair(g):
    """(x in K_exp, z in K_exp*, x'z = 0) of a random type."""
    t = g.integers(3)
    if t == 0:
        x1, x0 = g.uniform(0.5, 2.0), g.uniform(-2, 1)
        return np.array([x0, x1, x1 * math.exp(x0 / x1) + g.uniform(0.2, 1.0)]), np.zeros(3)
    if t == 1:
        u, v = -g.uniform(0.5, 2.0), g.uniform(-1, 2)
        return np.zeros(3), np.array([u, v, -u * math.exp(v / u - 1) + g.uniform(0.2, 1.0)])
    a, c, rho = g.uniform(0.5, 2.0), g.uniform(0.5, 2.0), g.uniform(-2, 1)
    return (a * np.array([rho, 1, math.exp(rho)]),
            c * np.array([-math.exp(rho), math.exp(rho) * (rho - 1), 1]))


def pow_pair(g, al):
    """(x in K_pow(al), z in its dual, x'z = 0) of a random type."""
    t = g.integers(3)
    if t == 0:
        x0, x1 = g.uniform(0.5, 2.0, 2)
        return np.array([x0, x1, g.uniform(-0.8, 0.8) * x0 ** al * x1 ** (1 - al)]), np.zeros(3)
    if t == 1:
        z0, z1 = g.uniform(0.5, 2.0, 2)
        return np.zeros(3), np.array([z0, z1, g.uniform(-0.8, 0.8) * (z0 / al) ** al * (z1 / (1 - al)) ** (1 - al)])
    x, y = g.uniform(0.5, 2.0, 2)
    c, sg = g.uniform(0.5, 2.0), 1 if g.random() < 0.5 else -1
    s = np.array([x, y, sg * x ** al * y ** (1 - al)])
    return s, c * np.array([al * x ** (al - 1) * y ** (1 - al), (1 - al) * x ** al * y ** (-al), -sg])


def problem(seed, kind, k, n, with_p):
    g = np.random.default_rng(seed)
    n = max(n, 3 * k + 10)
    idx = [int(i) for i in g.permutation(n)[:3 * k]]
    n_zero, n_nonneg = max(2, n // 10), max(10, n // 2)
    m = n_zero + n_nonneg
    A = sp.random(m, n, density=min(0.4, 8.0 / n), random_state=int(g.integers(1 << 31)), format="csr",
                  data_rvs=lambda c: g.standard_normal(c))
    A = sp.csr_matrix(A + sp.csr_matrix((g.standard_normal(m), (np.arange(m), g.permutation(n)[:m])), shape=(m, n)))
    alphas = [float(g.uniform(0.1, 0.9)) for _ in range(k)] if kind == "pow" else [None] * k
    pairs = [exp_pair(g) if kind == "exp" else pow_pair(g, a) for a in alphas]
    x0 = g.standard_normal(n)
    x0[idx] = np.concatenate([p[0] for p in pairs])
    zx = np.concatenate([p[1] for p in pairs])
    mask = g.random(n_nonneg) < 0.5
    s0 = np.concatenate([np.zeros(n_zero), np.where(mask, g.uniform(0.5, 2, n_nonneg), 0.0)])
    z0 = np.concatenate([g.standard_normal(n_zero), np.where(mask, 0.0, g.uniform(0.5, 2, n_nonneg))])
    E = sp.csr_matrix((np.ones(3 * k), (np.arange(3 * k), idx)), shape=(3 * k, n))
    q = -(A.T @ z0) + E.T @ zx
    P = sp.csr_matrix((n, n))
    if with_p:
        F = sp.random(n, 8, density=0.3, random_state=int(g.integers(1 << 31)), data_rvs=lambda c: g.standard_normal(c))
        P = sp.csr_matrix(F @ F.T)
        q = q - P @ x0
    ref = 0.5 * float(x0 @ (P @ x0)) + float(q @ x0)
    return dict(P=P, q=q, A=A, b=A @ x0 + s0, n_zero=n_zero, n_nonneg=n_nonneg, idx=idx, alphas=alphas, ref=ref)


def solve(p, kind, form):
    n = p["A"].shape[1]
    settings = qx.DefaultSettings()
    settings.verbose = False
    Pu = sp.triu(p["P"], format="csr")
    Pu.sort_indices()
    cones = [qx.ZeroConeT(p["n_zero"]), qx.NonnegativeConeT(p["n_nonneg"])]
    triples = [p["idx"][3 * i:3 * i + 3] for i in range(len(p["alphas"]))]
    if form == "direct-x":
        A = p["A"].copy()
        A.sort_indices()
        xcones = [qx.ExponentialXConeT(list(t)) if kind == "exp" else qx.PowerXConeT(list(t), a)
                  for t, a in zip(triples, p["alphas"])]
        s = qx.DefaultSolver.new_with_xcones(Pu, list(map(float, p["q"])), A, list(map(float, p["b"])), cones,
                                             xcones, settings)
    else:
        rows = [p["A"]] + [sp.csr_matrix((-np.ones(3), (np.arange(3), t)), shape=(3, n)) for t in triples]
        A = sp.vstack(rows, format="csr")
        A.sort_indices()
        b = np.concatenate([p["b"], np.zeros(3 * len(triples))])
        cones += [qx.ExponentialConeT() if kind == "exp" else qx.PowerConeT(a) for a in p["alphas"]]
        s = qx.DefaultSolver(Pu, list(map(float, p["q"])), A, list(map(float, b)), cones, settings)
    sol = s.solve()
    x = np.asarray(sol.x)
    obj = 0.5 * float(x @ (p["P"] @ x)) + float(p["q"] @ x)
    return str(sol.status).split(".")[-1], int(sol.iterations), abs(obj - p["ref"]) / (1.0 + abs(p["ref"]))


def seeds_of(text):
    a, b = (int(v) for v in text.split(":"))
    return range(a, b)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("family", choices=["exp", "pow"])
    ap.add_argument("--cones", type=int, default=20)
    ap.add_argument("--n", type=int, default=300)
    ap.add_argument("--with-p", action="store_true")
    ap.add_argument("--seeds", type=seeds_of, default=seeds_of("0:40"))
    ap.add_argument("--verbose-rows", action="store_true")
    args = ap.parse_args()
    print(f"# {args.family}: {args.cones} direct-x cones, n = {args.n}, quadratic term: {args.with_p}, "
          f"seeds {args.seeds.start}:{args.seeds.stop}, quorix_cpu {getattr(qx, '__version__', '?')}")
    for form in ("direct-x", "slack"):
        counts, accurate, iterations = {}, 0, 0
        for seed in args.seeds:
            p = problem(seed, args.family, args.cones, args.n, args.with_p)
            status, it, err = solve(p, args.family, form)
            counts[status] = counts.get(status, 0) + 1
            accurate += status == "Solved" and err <= 1e-8
            iterations += it
            if args.verbose_rows:
                print(f"  {form:8s} seed {seed}: {status} in {it} iterations, objective error {err:.1e}")
        print(f"{form:8s}: {counts} within 1e-8: {accurate} iterations: {iterations}")


if __name__ == "__main__":
    main()

"""Second-order cone families next to ECOS on the same data: accuracy counts and CPU times.

    python3 bench/soc_vs_ecos.py optimum [--seeds 0:40] [--soc-dims 65-150,151-400,401-1000] [--n 500]
    python3 bench/soc_vs_ecos.py banded  [--seeds 0:5] [--sizes 2000,5000] [--soc-dims 3-4,5-10,11-30,31-64]

optimum: the `conic_families.py soc --optimum` problems (slack form; n grows to twice the largest
         cone so that every range fits), built around a strictly complementary optimum.
banded:  min Σt_i + cᵀx s.t. ‖F_i x − g_i‖ ≤ t_i with each F_i on a window of 12 consecutive x's,
         −1 ≤ x ≤ 1 and n/50 local equalities; n/10 cones.

Each problem is solved by DefaultSolver and by ECOS (default settings, one thread); both answers
are judged by the residuals of `conic_families.relative_residuals` (max-abs, relative): "accurate"
is the largest of primal residual, dual residual and gap at most 1e-8. Per group the counts of
accurate answers and the summed CPU times (best of --repeat) are printed, with their ratio.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))

import conic_families as cf  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402

import ecos  # noqa: E402


def banded_problem(seed, n, lo, hi):
    g = np.random.default_rng(seed)
    K = n // 10
    dims = [int(g.integers(lo, hi + 1)) for _ in range(K)]
    rows, cols, vals, b = [], [], [], []
    r = 0
    ne = max(1, n // 50)
    for _ in range(ne):
        c0 = int(g.integers(0, n - 5))
        for j in range(c0, c0 + 5):
            rows.append(r); cols.append(j); vals.append(g.standard_normal())
        b.append(0.0); r += 1
    for j in range(n):
        rows += [r, r + 1]; cols += [j, j]; vals += [1.0, -1.0]; b += [1.0, 1.0]; r += 2
    for i, d in enumerate(dims):
        rows.append(r); cols.append(n + i); vals.append(-1.0); b.append(0.0)
        c0 = int(g.integers(0, n - 12))
        for k in range(1, d):
            for j in g.choice(np.arange(c0, c0 + 12), 3, replace=False):
                rows.append(r + k); cols.append(int(j)); vals.append(g.standard_normal())
            b.append(g.standard_normal())
        r += d
    A = sp.csr_matrix((vals, (rows, cols)), shape=(r, n + K)); A.sum_duplicates(); A.sort_indices()
    q = np.concatenate([0.3 * g.standard_normal(n), np.ones(K)])
    return q, A, np.array(b), ne, 2 * n, dims


def optimum_problem(seed, n, lo, hi):
    n = max(n, 2 * hi)
    P, q, A, b, cones, _, _ = cf.soc_problem(100 * hi + seed, n, lo, hi, False, False, True)
    nz, nn = n // 10, n // 2
    dims = cf.soc_dims(np.random.default_rng(100 * hi + seed), n, lo, hi)  # the generator's first draw
    return q, A, b, nz, nn, dims


def solve_qx(q, A, b, nz, nn, dims, repeat):
    N = A.shape[1]
    best = np.inf
    for _ in range(repeat):
        st = qx.DefaultSettings(); st.verbose = False
        cones = [qx.ZeroConeT(nz), qx.NonnegativeConeT(nn)] + [qx.SecondOrderConeT(d) for d in dims]
        t0 = time.process_time()
        sol = qx.DefaultSolver(sp.csr_matrix((N, N)), list(q), A, list(b), cones, st).solve()
        best = min(best, time.process_time() - t0)
    res = cf.relative_residuals(sp.csr_matrix((N, N)), q, A, b, sol.x, sol.s, sol.z)
    return str(sol.status).split(".")[-1], sol.iterations, max(res), best


def solve_ecos(q, A, b, nz, nn, dims, repeat):
    N = A.shape[1]
    G, h = sp.csc_matrix(A[nz:]), b[nz:]
    Ae, be = sp.csc_matrix(A[:nz]), b[:nz]
    best = np.inf
    for _ in range(repeat):
        t0 = time.process_time()
        r = ecos.solve(q, G, h, {"l": nn, "q": dims}, A=Ae, b=be, verbose=False)
        best = min(best, time.process_time() - t0)
    z = np.concatenate([np.asarray(r["y"]), np.asarray(r["z"])])
    s = np.concatenate([np.zeros(nz), np.asarray(r["s"])])
    res = cf.relative_residuals(sp.csr_matrix((N, N)), q, A, b, np.asarray(r["x"]), s, z)
    return r["info"]["infostring"], r["info"]["iter"], max(res), best


def run(groups, repeat, verbose):
    print("%-26s %6s | %-22s %9s | %-22s %9s | %s" % ("group", "count", "DefaultSolver accurate", "time s",
                                                     "ECOS accurate", "time s", "time ratio"))
    for name, problems in groups:
        acc_q = acc_e = solved_q = 0
        t_q = t_e = 0.0
        it_q = it_e = 0
        count = 0
        for label, data in problems:
            st, it, worst, t = solve_qx(*data, repeat)
            est, eit, eworst, et = solve_ecos(*data, repeat)
            count += 1
            acc_q += worst <= 1e-8; solved_q += st == "Solved"; acc_e += eworst <= 1e-8
            t_q += t; t_e += et; it_q += it; it_e += eit
            if verbose or (worst > 1e-8 and eworst <= 1e-8):
                print("   %s: %s it %d worst %.1e %.3fs | ECOS it %d worst %.1e %.3fs" % (label, st, it, worst, t,
                                                                                       eit, eworst, et))
        print("%-26s %6d | %3d (Solved %3d) it %5d %9.3f | %3d it %5d %14.3f | %.2f"
              % (name, count, acc_q, solved_q, it_q, t_q, acc_e, it_e, t_e, t_q / t_e), flush=True)


def problems_of(make, seeds, n, lo, hi):
    """The group's problems, built one at a time as the run reaches them."""
    for s in seeds:
        yield f"seed {s}", make(s, n, lo, hi)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("family", choices=["optimum", "banded"])
    ap.add_argument("--seeds", type=cf.seeds_of, default=None)
    ap.add_argument("--soc-dims", type=lambda t: [tuple(int(v) for v in r.split("-")) for r in t.split(",")],
                    default=None)
    ap.add_argument("--n", type=int, default=500)
    ap.add_argument("--sizes", type=lambda t: [int(v) for v in t.split(",")], default=[2000, 5000])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--verbose-rows", action="store_true")
    args = ap.parse_args()
    groups = []
    if args.family == "optimum":
        seeds = args.seeds or cf.seeds_of("0:40")
        for lo, hi in args.soc_dims or [(65, 150), (151, 400), (401, 1000)]:
            groups.append((f"optimum dims {lo}-{hi}", problems_of(optimum_problem, seeds, args.n, lo, hi)))
    else:
        seeds = args.seeds or cf.seeds_of("0:5")
        for n in args.sizes:
            for lo, hi in args.soc_dims or [(3, 4), (5, 10), (11, 30), (31, 64)]:
                groups.append((f"banded n {n} dims {lo}-{hi}",
                               problems_of(banded_problem, [1000 * n + s for s in seeds], n, lo, hi)))
    run(groups, args.repeat, args.verbose_rows)


if __name__ == "__main__":
    main()

"""Seeded families of problems that peers answer, each built around a known optimum, with the count
of Solved (and of accurate) answers of this solver next to a peer's count on the same data.

    python3 bench/peer_families.py nonneg_x [--seeds 0:400]
    python3 bench/peer_families.py genpow_apex [--seeds 1:26] [--dim1 32,48,64,80]
    python3 bench/peer_families.py pnorm_scaled [--seeds 7100:7300]

nonneg_x:     strictly convex QPs of 6 variables, one equality row and two inequality rows, with a
              direct-x nonnegative cone on three entries that are all zero at the optimum; the cost is
              scaled by 10^U(-2, 1) (same optimum, smaller or larger multipliers). Peer: SCS with
              the cone written as slack rows.
genpow_apex:  LPs with a direct-x generalised power cone of dim1 weights and dim2 = 1..3 tail entries
              whose optimal x[idx] is the cone's apex, in the direct-x and in the slack form. Peer:
              SCS with the cone written as a chain of three-dimensional power cones and a
              second-order cone.
pnorm_scaled: p-norm regressions (p = 3, 100 three-dimensional power cones) with each cone block's
              rows scaled by 10^U(-3, 3) and the columns by 10^U(-2, 2). Peer: SCS.
exp_scaled:   min sum exp(M x - y) over sum x = 1 with 60 exponential cones, scaled as pnorm_scaled.
              Peer: ECOS.

"accurate" is a relative objective error of at most 1e-6 against the known optimum (nonneg_x and
genpow_apex) or a Newton-type minimisation in SciPy (pnorm_scaled, exp_scaled). SCS runs with eps 1e-9.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections import Counter

import numpy as np
import scipy.sparse as sp
from scipy.optimize import minimize

sys.path.insert(0, os.path.dirname(__file__))

import common  # noqa: E402
from problems import active_nonnegative_problem, apex_problem, scaled_pnorm  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402

try:
    import scs
except ImportError:  # the peer column is left empty
    scs = None


def settings(max_iter=200):
    s = common.solver_settings("auto", 600.0)
    s.max_iter = max_iter
    return s


def status_name(sol):
    return str(sol.status).split(".")[-1]


def rel_err(value, ref):
    return abs(value - ref) / max(1.0, abs(ref))


def scs_solve(P, q, A, b, cone):
    """SCS on min ½x'Px + q'x, Ax + s = b, s in cone; (status, objective) or None without SCS."""
    if scs is None:
        return None
    data = {"P": sp.csc_matrix(P) if P is not None else None, "A": sp.csc_matrix(A), "b": np.asarray(b, float),
            "c": np.asarray(q, float)}
    if data["P"] is None:
        del data["P"]
    sol = scs.SCS(data, cone, verbose=False, eps_abs=1e-9, eps_rel=1e-9, max_iters=100000).solve()
    return sol["info"]["status"], float(sol["info"]["pobj"])


# ---- nonneg_x ----

def nonneg_x_problem(seed):
    P, q, A, b, idx, x = active_nonnegative_problem(seed)
    E = np.zeros((len(idx), len(x)))
    E[np.arange(len(idx)), idx] = 1.0
    return P, q, A, b, idx, E, float(0.5 * x @ P @ x + q @ x)


def run_nonneg_x(args):
    ours, peer, bad = Counter(), Counter(), []
    for seed in args.seeds:
        P, q, A, b, idx, E, f = nonneg_x_problem(seed)
        sol = qx.DefaultSolver.new_with_xcones(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                                               [qx.ZeroConeT(1), qx.NonnegativeConeT(2)],
                                               [qx.NonnegativeXConeT(idx)], settings()).solve()
        x = np.asarray(sol.x)
        st = status_name(sol)
        ours[st] += 1
        ours["accurate"] += st == "Solved" and rel_err(0.5 * x @ P @ x + q @ x, f) <= 1e-6
        if st != "Solved":
            bad.append((seed, st, sol.iterations))
        r = scs_solve(P, q, np.vstack([A, -E]), np.concatenate([b, np.zeros(len(idx))]), {"z": 1, "l": 5})
        if r is not None:
            peer[r[0]] += 1
            peer["accurate"] += r[0] == "solved" and rel_err(r[1], f) <= 1e-6
    return ours, peer, bad


# ---- genpow_apex ----

def genpow_apex_problem(seed, dim1, dim2):
    """min q'x s.t. A x + s = b, s in {0}^2 x R+^10, x[idx] in GP(alpha, dim2), optimum x[idx] = 0."""
    q, A, b, idx, al, f = apex_problem(seed, dim1, dim2)
    E = np.zeros((len(idx), A.shape[1]))
    E[np.arange(len(idx)), idx] = 1.0
    return q, A, b, idx, np.asarray(al), E, f


def genpow_as_power_chain(q, A, b, E, al, dim2):
    """The slack form with GP(al, dim2) written for SCS: u = E[:dim1] x, w = E[dim1:] x, extra
    variables t, v_1 … v_{dim1-2}: ‖w‖ <= t (second-order cone) and t <= u_1^β1 v_1^(1-β1),
    v_{k-1} <= u_k^βk v_k^(1-βk), …, v_{dim1-2} <= u_{dim1-1}^β u_dim1^(1-β), βk = al_k / Σ_{j>=k} al_j."""
    n = A.shape[1]
    dim1 = len(al)
    extra = dim1 - 1                                 # t and v_1 … v_{dim1-2}
    N = n + extra
    col_t = n
    rows_soc, rows_pow = [], []
    # second-order cone rows: (t, w)
    S = np.zeros((1 + dim2, N))
    S[0, col_t] = -1.0
    S[1:, :n] = -E[dim1:]
    rows_soc.append(S)
    betas = []
    tail = np.cumsum(al[::-1])[::-1]
    for k in range(dim1 - 1):
        R = np.zeros((3, N))
        R[0, :n] = -E[k]                             # u_k
        if k < dim1 - 2:
            R[1, n + 1 + k] = -1.0                   # v_{k+1}
        else:
            R[1, :n] = -E[dim1 - 1]                  # the last weight's u
        R[2, col_t if k == 0 else n + k] = -1.0      # t or v_k
        rows_pow.append(R)
        betas.append(float(al[k] / tail[k]))
    A2 = np.vstack([np.hstack([A, np.zeros((A.shape[0], extra))])] + rows_soc + rows_pow)
    b2 = np.concatenate([b, np.zeros(A2.shape[0] - len(b))])
    q2 = np.concatenate([q, np.zeros(extra)])
    cone = {"z": 2, "l": 10, "q": [1 + dim2], "p": betas}
    return q2, A2, b2, cone


def run_genpow_apex(args):
    ours = {"direct-x": Counter(), "slack": Counter()}
    peer, bad = Counter(), []
    for dim1 in args.dim1:
        for seed in args.seeds:
            dim2 = 1 + seed % 3
            q, A, b, idx, al, E, f = genpow_apex_problem(1000 * dim1 + seed, dim1, dim2)
            n = A.shape[1]
            P0 = sp.csr_matrix((n, n))
            for form in ("direct-x", "slack"):
                if form == "direct-x":
                    s = qx.DefaultSolver.new_with_xcones(P0, list(q), sp.csr_matrix(A), list(b),
                                                         [qx.ZeroConeT(2), qx.NonnegativeConeT(10)],
                                                         [qx.GenPowerXConeT(idx, list(al), dim2)], settings())
                else:
                    s = qx.DefaultSolver(P0, list(q), sp.csr_matrix(np.vstack([A, -E])),
                                         list(np.concatenate([b, np.zeros(E.shape[0])])),
                                         [qx.ZeroConeT(2), qx.NonnegativeConeT(10), qx.GenPowerConeT(list(al), dim2)],
                                         settings())
                sol = s.solve()
                st = status_name(sol)
                c = ours[form]
                c[st] += 1
                c["iterations"] += sol.iterations
                c["accurate"] += st == "Solved" and rel_err(float(q @ np.asarray(sol.x)), f) <= 1e-6
                if st != "Solved":
                    bad.append((form, dim1, seed, st, sol.iterations))
            if not args.no_peer:
                q2, A2, b2, cone = genpow_as_power_chain(q, A, b, E, al, dim2)
                r = scs_solve(None, q2, A2, b2, cone)
                if r is not None:
                    peer[r[0]] += 1
                    peer["accurate"] += r[0] == "solved" and rel_err(r[1], f) <= 1e-6
    return ours, peer, bad


# ---- pnorm_scaled ----

def pnorm_problem(seed, m=100, n=50, p=3.0):
    q, A, b, M, y = scaled_pnorm(seed, m, n, p)
    return M, y, q, A, b


def pnorm_optimum(M, y, p=3.0):
    """min ||M x - y||_p over sum x = 1 by a trust-region Newton method on the null space of 1'."""
    n = M.shape[1]
    x0 = np.full(n, 1.0 / n)
    Z = np.linalg.svd(np.ones((1, n)))[2][1:].T
    B, r0 = M @ Z, M @ x0 - y
    f = lambda u: np.sum(np.abs(B @ u + r0) ** p)  # noqa: E731
    gr = lambda u: B.T @ (p * np.abs(B @ u + r0) ** (p - 1) * np.sign(B @ u + r0))  # noqa: E731
    H = lambda u: B.T @ ((p * (p - 1) * np.abs(B @ u + r0) ** (p - 2))[:, None] * B)  # noqa: E731
    u = minimize(f, np.zeros(n - 1), jac=gr, hess=H, method="trust-exact", options={"gtol": 1e-12}).x
    return f(u) ** (1.0 / p)


def run_linear_cone_family(args, problem, optimum, cones, peer_solve):
    """Counts for a family of linear-cost problems min qᵀx over A x + s = b, s in `cones`, whose
    optimal value comes from `optimum(M, y)`; `peer_solve(q, A, b)` gives (status, objective) or None."""
    ours, peer, bad = Counter(), Counter(), []
    for seed in args.seeds:
        M, y, q, A, b = problem(seed)
        f = optimum(M, y)
        n = A.shape[1]
        sol = qx.DefaultSolver(sp.csr_matrix((n, n)), list(q), sp.csr_matrix(A), list(b), cones, settings()).solve()
        st = status_name(sol)
        ours[st] += 1
        ours["accurate"] += st == "Solved" and rel_err(float(q @ np.asarray(sol.x)), f) <= 1e-6
        if st != "Solved":
            bad.append((seed, st, sol.iterations))
        if not args.no_peer:
            r = peer_solve(q, A, b)
            if r is not None:
                peer[r[0]] += 1
                peer["accurate"] += r[0] == "solved" and rel_err(r[1], f) <= 1e-6
    return ours, peer, bad


def run_pnorm_scaled(args, m=100):
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(1)] + [qx.PowerConeT(1.0 / 3.0) for _ in range(m)]
    # SCS's power cone (u, v, w): u^a v^(1-a) >= |w|; ours is the same order with a = 1/3.
    scs_cones = {"z": 1, "l": 1, "p": [1.0 / 3.0] * m}
    return run_linear_cone_family(args, pnorm_problem, pnorm_optimum, cones,
                                  lambda q, A, b: scs_solve(None, q, A, b, scs_cones))


# ---- exp_scaled ----

def exp_problem(seed, m=60, n=30):
    """Variables (x, t): min sum t s.t. sum x = 1, ((M x - y)_i, 1, t_i) in K_exp = {(u, v, w): v e^(u/v) <= w};
    each cone block's rows scaled by one factor 10^U(-3,3), the columns by 10^U(-2,2)."""
    g = np.random.default_rng(seed)
    M = g.standard_normal((m, n)) * (g.random((m, n)) < 8.0 / n) + np.eye(m, n)
    y = g.standard_normal(m)
    N = n + m
    A = np.zeros((1 + 3 * m, N))
    b = np.zeros(1 + 3 * m)
    A[0, :n] = 1.0
    b[0] = 1.0
    for i in range(m):
        r = 1 + 3 * i
        A[r, :n] = -M[i]
        b[r] = -y[i]
        b[r + 1] = 1.0
        A[r + 2, n + i] = -1.0
    q = np.concatenate([np.zeros(n), np.ones(m)])
    g2 = np.random.default_rng(seed + 99991)
    d = np.ones(len(b))
    d[0] = 10 ** g2.uniform(-3, 3)
    for i in range(m):
        d[1 + 3 * i:4 + 3 * i] = 10 ** g2.uniform(-3, 3)
    c = 10 ** g2.uniform(-2, 2, N)
    return M, y, c * q, d[:, None] * A * c[None, :], d * b


def exp_optimum(M, y):
    """min sum exp(M x - y) over sum x = 1 by a trust-region Newton method on the null space of 1'."""
    n = M.shape[1]
    x0 = np.full(n, 1.0 / n)
    Z = np.linalg.svd(np.ones((1, n)))[2][1:].T
    B, r0 = M @ Z, M @ x0 - y
    # log Σ exp has the same minimiser and a gradient of unit size, which the stopping test needs.
    def parts(u):
        r = B @ u + r0
        w = np.exp(r - r.max())
        return r.max() + np.log(w.sum()), w / w.sum()
    f = lambda u: parts(u)[0]  # noqa: E731
    gr = lambda u: B.T @ parts(u)[1]  # noqa: E731

    def H(u):
        p = parts(u)[1]
        Bp = B.T @ p
        return B.T @ (p[:, None] * B) - np.outer(Bp, Bp)
    u = minimize(f, np.zeros(n - 1), jac=gr, hess=H, method="trust-exact", options={"gtol": 1e-10, "maxiter": 200}).x
    return float(np.exp(f(u)))


def ecos_solve(q, A, b, n_zero, n_nonneg, n_exp):
    """ECOS on min q'x, A x + s = b with s in {0}^n_zero x R+^n_nonneg x K_exp^n_exp; ECOS takes the
    zero rows as equalities and orders its cones R+, second-order, exponential."""
    try:
        import ecos
    except ImportError:
        return None
    # ECOS's exponential cone is {(u, v, w): w e^(u/w) <= v}: the last two rows of each block swap.
    order = np.arange(len(b))
    for k in range(n_exp):
        r = n_zero + n_nonneg + 3 * k
        order[r + 1], order[r + 2] = r + 2, r + 1
    A = sp.csc_matrix(np.asarray(A)[order])
    b = np.asarray(b, float)[order]
    G = A[n_zero:]
    h = np.asarray(b[n_zero:], float)
    sol = ecos.solve(np.asarray(q, float), G, h, {"l": n_nonneg, "q": [], "e": n_exp},
                     A=A[:n_zero], b=np.asarray(b[:n_zero], float), verbose=False,
                     abstol=1e-9, reltol=1e-9, feastol=1e-9, max_iters=200)
    return ("solved" if sol["info"]["exitFlag"] == 0 else f"exit {sol['info']['exitFlag']}"), float(sol["info"]["pcost"])


def run_exp_scaled(args, m=60):
    cones = [qx.ZeroConeT(1)] + [qx.ExponentialConeT() for _ in range(m)]
    return run_linear_cone_family(args, exp_problem, exp_optimum, cones, lambda q, A, b: ecos_solve(q, A, b, 1, 0, m))


def seeds_of(text):
    lo, hi = (int(v) for v in text.split(":"))
    return range(lo, hi)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("family", choices=["nonneg_x", "genpow_apex", "pnorm_scaled", "exp_scaled"])
    ap.add_argument("--seeds", type=seeds_of, default=None)
    ap.add_argument("--dim1", type=lambda t: [int(v) for v in t.split(",")], default=[32, 48, 64, 80])
    ap.add_argument("--no-peer", action="store_true", help="skip the peer's column")
    args = ap.parse_args()
    default_seeds = {"nonneg_x": "0:400", "genpow_apex": "1:26", "pnorm_scaled": "7100:7300", "exp_scaled": "0:200"}
    if args.seeds is None:
        args.seeds = seeds_of(default_seeds[args.family])
    run = {"nonneg_x": run_nonneg_x, "genpow_apex": run_genpow_apex, "pnorm_scaled": run_pnorm_scaled,
           "exp_scaled": run_exp_scaled}[args.family]
    ours, peer, bad = run(args)
    print(f"# {args.family}: quorix_cpu {qx.__version__}, seeds {args.seeds.start}:{args.seeds.stop}")
    if isinstance(ours, dict) and "slack" in ours:
        for form, c in ours.items():
            total = sum(v for k, v in c.items() if k not in ("accurate", "iterations"))
            print(f"quorix {form:>8s}: {dict((k, v) for k, v in c.items() if k != 'iterations')} "
                  f"mean iterations {c['iterations'] / max(total, 1):.1f}")
    else:
        print(f"quorix: {dict(ours)}")
    peer_name = "ECOS" if args.family == "exp_scaled" else "SCS"
    print(f"peer ({peer_name}): {dict(peer)}")
    print(f"not Solved: {bad}")


if __name__ == "__main__":
    main()

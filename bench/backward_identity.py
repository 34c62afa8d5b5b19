"""Fingerprints of backward passes, to show that a change to the backward pass's code leaves every
output as it was, bit for bit: a seeded table of cases, each solved and differentiated, its result
(the exact bytes of every gradient array, or the refusal's text) reduced to one hash per case.

Cases: the units family (every cone kind, slack rows and direct-x cones, active/inactive/mixed,
a third of the row blocks ×1, ×10^±4, ×10^±8, equilibration on and off, default and tight
tolerances), the same with one row ×1e±12 and with each LDL backend, active QPs with entries ×1e±6 and rows/cost ×1e±12,
one-cone problems active and inactive, the smoothed and automatic methods, decomposed SDPs (both
at three tolerances), CompiledSolver.backward_flat, the backward benchmark's
problems, and refusals (a non-unique dual).

    python bench/backward_identity.py --out run.json        # with the build to fingerprint
    python bench/backward_identity.py --compare a.json b.json
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
sys.path.insert(0, HERE)

from quorix_cpu import _cpu_solver as qx  # noqa: E402

import backward as bench_backward  # noqa: E402
import test_chordal_gradients as chordal  # noqa: E402
from test_backward import sdp_with_small_multiplier  # noqa: E402
from problems import active_cone_problem, active_qp_problem, gradient_units_problem, inactive_cone_problem  # noqa: E402

KINDS = ["nonneg", "soc", "exp", "pow", "genpow", "psd"]


def settings(equilibrate=True, tight=False, method="exact", **extra):
    st = qx.DefaultSettings()
    st.verbose = False
    st.max_iter = 300
    ipm = st.ipm
    ipm.diff_method = method
    ipm.equilibrate_enable = equilibrate
    if tight:
        ipm.tol_gap_abs = ipm.tol_gap_rel = ipm.tol_feas = 1e-12
        ipm.tol_ktratio = 1e-10
    for k, v in extra.items():
        setattr(ipm, k, v)
    st.ipm = ipm
    return st


def digest(g) -> str:
    h = hashlib.sha256()
    for name in ("dP_values", "dq", "dA_values", "db"):
        h.update(np.asarray(getattr(g, name), dtype=np.float64).tobytes())
    return h.hexdigest()[:24]


def backward(solver, up, xcones=False) -> str:
    sol = solver.solve()
    head = str(sol.status).split(".")[-1]
    if sol.status not in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved):
        return head
    dx, ds, dz = up[:3]
    try:
        g = solver.backward_batch(list(dx), list(ds), list(dz), list(up[3]) if xcones else None)
    except Exception as e:  # noqa: BLE001 — a refusal is an output too
        return head + " ERR " + str(e)
    return head + " " + digest(g)


def default_solver(P, q, A, b, cones, xcones, st):
    Pu = sp.triu(sp.csr_matrix(P), format="csr")
    if xcones:
        return qx.DefaultSolver.new_with_xcones(Pu, list(q), sp.csr_matrix(A), list(b), cones, xcones, st)
    return qx.DefaultSolver(Pu, list(q), sp.csr_matrix(A), list(b), cones, st)


def compiled(P, q, A, b, cones, up, st) -> str:
    Pu, Ar = sp.triu(sp.csr_matrix(P), format="csr"), sp.csr_matrix(A)
    Pu.sort_indices()
    Ar.sort_indices()
    m, n = Ar.shape
    cs = qx.CompiledSolver(n, m, Pu.indptr.astype(np.int64), Pu.indices.astype(np.int64),
                           Ar.indptr.astype(np.int64), Ar.indices.astype(np.int64), cones, st, num_threads=1,
                           enable_grad=True)
    cs.setup_flat(Pu.data.copy(), Ar.data.copy(), 1)
    res = cs.solve_flat(np.asarray(q, float), np.asarray(b, float), 1)
    head = str(int(list(res.status)[0]))
    try:
        g = cs.backward_flat(np.asarray(up[0], float), np.asarray(up[1], float), np.asarray(up[2], float), 1)
    except Exception as e:  # noqa: BLE001
        return head + " ERR " + str(e)
    return head + " " + digest(g)


def cases():
    """(name, thunk) per case."""
    for kind in KINDS:
        for form in ("slack", "x"):
            for activity in ("active", "inactive", "mixed"):
                for scale in (1.0, 1e4, 1e-4, 1e8, 1e-8):
                    for seed in range(2):
                        pr = gradient_units_problem(kind, form, activity, scale, 5700000 + seed)
                        for eq in (True, False):
                            for tight in (False, True):
                                name = f"units {kind} {form} {activity} {scale:g} s{seed} eq{int(eq)} t{int(tight)}"
                                yield name, (lambda pr=pr, eq=eq, tight=tight: backward(
                                    default_solver(pr.P, pr.q, pr.A, pr.b, pr.cones, pr.xcones, settings(eq, tight)),
                                    pr.up, bool(pr.xcones)))
                # one row ×1e±12
                pr = gradient_units_problem(kind, form, activity, 1.0, 5800000)
                for f in (1e12, 1e-12):
                    i = len(pr.b) // 2
                    A, b = pr.A.copy(), pr.b.copy()
                    A[i] *= f
                    b[i] *= f
                    ds, dz = pr.up[1].copy(), pr.up[2].copy()
                    ds[i] /= f
                    dz[i] *= f
                    up = (pr.up[0], ds, dz, pr.up[3])
                    for eq in (True, False):
                        name = f"row1e12 {kind} {form} {activity} {f:g} eq{int(eq)}"
                        yield name, (lambda pr=pr, A=A, b=b, up=up, eq=eq: backward(
                            default_solver(pr.P, pr.q, A, b, pr.cones, pr.xcones, settings(eq)), up, bool(pr.xcones)))
                for backend in ("qdldl", "sldl"):
                    name = f"backend {backend} {kind} {form} {activity}"
                    yield name, (lambda pr=pr, backend=backend: backward(
                        default_solver(pr.P, pr.q, pr.A, pr.b, pr.cones, pr.xcones,
                                       settings(direct_solve_method=backend)), pr.up, bool(pr.xcones)))
                if form == "slack":
                    name = f"compiled {kind} {activity}"
                    yield name, (lambda pr=pr: compiled(pr.P, pr.q, pr.A, pr.b, pr.cones, pr.up, settings()))
    for seed in range(40):
        for small in ((1.0, 1e6, 1e-6) if seed < 4 else (1e6,)):
            for row in (1e-12, 1.0, 1e12):
                for cost in ((1e-12, 1.0, 1e12) if seed < 4 else (1.0, 1e12)):
                    pr = active_qp_problem(seed, small, row, cost)
                    for eq in (True, False):
                        name = f"activeqp s{seed} {small:g} {row:g} {cost:g} eq{int(eq)}"
                        yield name, (lambda pr=pr, eq=eq: backward(
                            default_solver(pr.P, pr.q, pr.A, pr.b, pr.cones, [], settings(eq)), pr.up))
    for kind in KINDS:
        for seed in range(3):
            for small in (1.0, 1e6):
                for row in (1e-12, 1.0, 1e12):
                    for which, gen in (("inactive", inactive_cone_problem), ("active", active_cone_problem)):
                        if which == "active" and kind == "nonneg":
                            continue
                        pr = gen(kind, seed, small, row)
                        for eq in (True, False):
                            name = f"onecone {which} {kind} s{seed} {small:g} {row:g} eq{int(eq)}"
                            yield name, (lambda pr=pr, eq=eq: backward(
                                default_solver(pr.P, pr.q, pr.A, pr.b, pr.cones, [], settings(eq)), pr.up))
    for kind in ("nonneg", "soc"):
        for activity in ("active", "inactive", "mixed"):
            pr = gradient_units_problem(kind, "slack", activity, 1.0, 5900000)
            for method in ("smoothed", "auto"):
                name = f"method {method} {kind} {activity}"
                yield name, (lambda pr=pr, method=method: backward(
                    default_solver(pr.P, pr.q, pr.A, pr.b, pr.cones, [], settings(method=method)), pr.up))
    # PSD pairs barely active: slack and multiplier both small at the default tolerances
    for seed in range(60):
        for t in (3e-4, 1e-3, 1e-2):
            P, q, A, b, dz = sdp_with_small_multiplier(seed, t)
            up = (np.zeros(len(q)), np.zeros(len(b)), dz)
            yield f"psdpair s{seed} {t:g}", (lambda a=(P, q, A, b), up=up: backward(
                default_solver(a[0], a[1], a[2], a[3], [qx.PSDTriangleConeT(8)], [], settings()), up))
    for seed in range(24):
        rng = np.random.default_rng(6100000 + seed)
        kind = ("banded", "block-arrow", "random")[seed % 3]
        k = int(rng.integers(8, 21))
        mask = (chordal.banded(k, w=int(rng.integers(1, 4))) if kind == "banded" else
                chordal.block_arrow(k, block=int(rng.integers(3, 6)), arrow=int(rng.integers(1, 3)))
                if kind == "block-arrow" else chordal.random_chordal(k, rng))
        pr = chordal.make_sdp(mask, rng)
        m, n = pr["A"].shape
        up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * pr["on"])
        up_full = (up[0], up[1], rng.standard_normal(m))
        for tol in (1e-6, 1e-8, 1e-10):
            for u_name, u in (("on", up), ("full", up_full)):
                yield f"chordal {kind} k{k} s{seed} tol{tol:g} {u_name}", (
                    lambda pr=pr, tol=tol, u=u: backward(chordal.default_solver(pr, True, tol), u))
        yield f"chordal undecomposed s{seed}", (lambda pr=pr, up=up: backward(chordal.default_solver(pr, False, 1e-8), up))
    for kind in ("qp", "socp"):
        for n in (10, 20, 50, 100, 200):
            P, q, A, b, cones = bench_backward.problem(kind, n, 1000 + n)
            rng = np.random.default_rng(1001 + n)
            m = A.shape[0]
            up = tuple(rng.standard_normal(k) for k in (n, m, m))
            yield f"bench {kind} {n}", (lambda a=(P, q, A, b, cones), up=up: backward(
                qx.DefaultSolver(a[0], list(a[1]), a[2], list(a[3]), a[4], settings()), up))
    # the QP layer (box and simplex, n = 15): one by one, and as one CompiledSolver batch
    n, u, batch = 15, 0.3, 64
    rng = np.random.default_rng(6000140)
    F = rng.standard_normal((n, n))
    P = sp.triu(sp.csr_matrix(F @ F.T / n + 0.5 * np.eye(n))).tocsr()
    A = sp.vstack([sp.csr_matrix(np.ones((1, n))), -sp.identity(n), sp.identity(n)]).tocsr()
    m = A.shape[0]
    b = np.r_[1.0, np.zeros(n), np.full(n, u)]
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(2 * n)]
    for bi in range(2):
        Q = rng.standard_normal((batch, n)) * [0.5, 1.0, 2.0][bi % 3]
        W = rng.standard_normal((batch, n))
        for k in range(batch):
            up = (W[k], np.zeros(m), np.zeros(m))
            yield f"qplayer {bi} {k}", (lambda q=Q[k], up=up: backward(
                qx.DefaultSolver(P, list(q), A, list(b), cones, settings()), up))

        def layer(Q=Q, W=W):
            cs = qx.CompiledSolver(n, m, P.indptr, P.indices, A.indptr, A.indices, cones, settings(), num_threads=1,
                                   enable_grad=True)
            cs.setup_shared(P.data, A.data, batch)
            res = cs.solve_flat(Q.ravel().copy(), np.tile(b, batch), batch)
            g = cs.backward_flat(W.ravel().copy(), np.zeros(m * batch), np.zeros(m * batch), batch)
            return " ".join(str(int(v)) for v in res.status) + " " + digest(g)
        yield f"qplayer batch {bi}", layer
    # presolve: a row of infinite b removed
    pr = active_qp_problem(7, 1.0)
    A = np.vstack([pr.A, np.ones((1, pr.A.shape[1]))])
    b = np.r_[pr.b, 1e30]
    up = (pr.up[0], np.r_[pr.up[1], 0.5], np.r_[pr.up[2], 0.25])
    cones = pr.cones + [qx.NonnegativeConeT(1)]
    yield "presolve", (lambda: backward(default_solver(pr.P, pr.q, A, b, cones, [], settings()), up))
    # a non-unique dual: refused for an upstream on it, answered on x
    A = sp.csr_matrix([[0.15097042242921035], [1.3729291055544708]])
    for up_name, up in (("x", ([1.0], [0.0, 0.0], [0.0, 0.0])), ("z", ([0.0], [0.0, 0.0], [1.0, 0.0]))):
        yield f"refusal two rows {up_name}", (lambda up=up: backward(qx.DefaultSolver(
            sp.csr_matrix((1, 1)), [1.0], A, [0.2103728075853183, 1.9131360030904334], [qx.ZeroConeT(2)],
            settings(equilibrate=False)), up))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out")
    ap.add_argument("--compare", nargs=2)
    args = ap.parse_args()
    if args.compare:
        a, b = (json.load(open(p)) for p in args.compare)
        diff = [k for k in a if a[k] != b.get(k)] + [k for k in b if k not in a]
        for k in diff[:40]:
            print(f"DIFFERS {k}\n  {a.get(k)}\n  {b.get(k)}")
        print(f"{len(a)} cases, {len(diff)} differ")
        sys.exit(1 if diff else 0)
    out = {}
    for name, thunk in cases():
        assert name not in out, name
        out[name] = thunk()
    refused = sum(" ERR " in v for v in out.values())
    print(f"{len(out)} cases, {refused} refused")
    with open(args.out, "w") as f:
        json.dump(out, f, indent=0, sort_keys=True)


if __name__ == "__main__":
    main()

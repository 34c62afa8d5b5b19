"""Exact gradients on data of mixed and extreme sizes, against closed forms: how many of a seeded
family come out more than `--rtol` (relative) off, per cone kind, with equilibration on and off.

Families (n = 1…3 variables, P positive definite, loss = dx·x + ds·s + dz·z with random upstreams):
- inactive: one cone (nonnegative, second-order, exponential, power, generalised power, PSD) holding
  s strictly inside at x* = −P⁻¹q, so dq = −P⁻¹g (g = dx − Aᵀds), db = ds, dA = −ds·x*ᵀ;
- active QP: zero and nonnegative rows with a chosen active set, the gradients from the active-set
  KKT system [P Aₐᵀ; Aₐ 0] by the adjoint (inactive rows: s = b − Ax, z = 0).
Sizes: a third of A's entries times `small` (1e-6 … 1e6), and the whole problem scaled (A, b by
`row`, P, q by `cost`) over 1e-12 … 1e12. A solve that does not end Solved, or whose x is more than
1e-8 (relative) from x*, is counted apart: the gradients at such an answer measure the forward solve;
so is a backward pass that refuses (its derivative system could not be solved to accuracy).
Run with each build's interpreter for before/after figures.

`--table units` counts instead, per cone kind × form (slack rows or direct-x cone) × activity (the
kind's cones active, inactive, or one of each) × row scale (a third of the rows, a cone's rows
together, times 1e±4 or 1e±6; 1 for reference) × equilibration, the exact gradients (default
settings otherwise) of seeded problems built from a chosen optimum that disagree with central
differences of tightly solved perturbed problems: the loss dx·x + ds·s + dz·z (+ dz_x·z_x) along
random relative perturbations of P, q, A and b, at steps 1e-6 and 1e-5 (a problem whose two
differences disagree by more than 1e-4 is counted as unreliable, not judged). Every solve is tight
(1e-12; Solved or AlmostSolved) and the answer must lie within 1e-6 of the chosen optimum ('x off'
otherwise): its inaccuracy bounds what the comparison can tell, so `wrong` is a relative difference
above `--rtol` (1e-3 by default in this table); `error` a backward pass that refused."""

from __future__ import annotations

import argparse
import itertools
import os
import sys
import types

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

# The tests' polisher of a forward solve (Newton's method on the optimality conditions) and their
# seeded problems of the units table.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from problems import active_qp_problem, gradient_units_problem, inactive_cone_problem  # noqa: E402
from test_backward import polished  # noqa: E402


def inactive_case(kind, seed, small):
    """One cone of `kind` holding s strictly inside at x* = −P⁻¹q (the tests' generator)."""
    pr = inactive_cone_problem(kind, seed, small)
    return pr.P, pr.q, pr.A, pr.b, pr.cones, pr.up, pr.want, pr.x


def active_qp_case(seed, small):
    """Zero rows (2) and nonnegative rows (4, half active) on n = 4: x*, z* chosen, q and b follow
    (the tests' generator)."""
    pr = active_qp_problem(seed, small)
    return pr.P, pr.q, pr.A, pr.b, pr.cones, pr.up, pr.want, pr.x


def gradients(P, q, A, b, cones, up, equilibrate, x_opt):
    s = qx.DefaultSettings()
    s.verbose = False
    ipm = s.ipm
    ipm.diff_method = "exact"
    ipm.equilibrate_enable = equilibrate
    ipm.tol_gap_abs = ipm.tol_gap_rel = ipm.tol_feas = 1e-10
    s.ipm = ipm
    Pu, Ar = sp.csr_matrix(np.triu(P)), sp.csr_matrix(A)
    solver = qx.DefaultSolver(Pu, list(q), Ar, list(b), cones, s)
    sol = solver.solve()
    if sol.status != qx.SolverStatus.Solved:
        return None
    # An answer farther from the optimum than the gradients are checked to would measure the solve.
    if np.abs(np.asarray(sol.x) - x_opt).max() > 1e-8 * max(1.0, np.abs(x_opt).max()):
        return "inaccurate"
    try:
        g = solver.backward_batch(*(list(u) for u in up))
    except Exception as e:  # the pass refused: says so rather than answering
        if "could not be solved to accuracy" in str(e):
            return "refused"
        raise
    Pc, Ac = sp.csc_matrix(Pu), sp.csc_matrix(Ar)
    dP = sp.csc_matrix((np.asarray(g.dP_values), Pc.indices, Pc.indptr), shape=P.shape).toarray()
    dA = sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=A.shape).toarray()
    return dP, np.asarray(g.dq), dA, np.asarray(g.db)


def scaled(case, row, cost):
    """The same problem with A, b times `row` and P, q times `cost`: x* is unchanged, s scales by row,
    z by cost/row; the gradients follow by the chain rule."""
    P, q, A, b, cones, up, want, x = case
    dx, ds, dz = up
    # loss' = dx·x + ds·s' + dz·z' with s' = row·s, z' = (cost/row)·z: the upstreams of the scaled
    # problem that give the same loss are ds/row, dz·row/cost; then d(loss)/d(data') = d(loss)/d(data)/scale.
    up2 = (dx, ds / row, dz * row / cost)
    dP, dq, dA, db = want
    return (cost * P, cost * q, row * A, row * b, cones, up2, (dP / cost, dq / cost, dA / row, db / row), x)


def error(got, want, pattern_A):
    worst = 0.0
    for g, w in zip(got, want):
        w = np.where(pattern_A, w, 0.0) if g.shape == pattern_A.shape else w
        worst = max(worst, np.abs(g - w).max() / max(np.abs(w).max(), 1e-300))
    return worst


# ---- the units table: central differences on a chosen optimum ----

KINDS = ["nonneg", "soc", "exp", "pow", "genpow", "psd"]


def units_case(kind, form, activity, scale, seed):
    """The tests' seeded problem with a chosen optimum (zero and nonnegative rows beside one or two
    cones of `kind`, as slack rows or direct-x cones, a third of the row blocks times `scale`):
    (P, q, A, b, cones, xcones, upstreams, x*, row kinds, direct-x kinds)."""
    pr = gradient_units_problem(kind, form, activity, scale, seed)
    return pr.P, pr.q, pr.A, pr.b, pr.cones, pr.xcones, pr.up, pr.optimum[0], pr.kinds, pr.xkinds


def polish(P, q, A, b, kinds, xkinds, sol):
    """(x, s, z, z_x) of a tight solve refined to rounding level by Newton's method on the optimality
    conditions of the optimum's smooth piece (the tests' polisher), direct-x cones as slack rows."""
    n, m = A.shape[1], A.shape[0]
    rows = [i for _, idx in xkinds for i in idx]
    E = sp.csr_matrix((-np.ones(len(rows)), (np.arange(len(rows)), rows)), shape=(len(rows), n))
    x = np.asarray(sol.x)
    zx = np.asarray(sol.z_x) if xkinds else np.zeros(0)
    slack = types.SimpleNamespace(x=x, s=np.r_[np.asarray(sol.s), x[rows]], z=np.r_[np.asarray(sol.z), zx])
    x2, s2, z2 = polished(sp.csr_matrix(np.triu(P)), q, sp.vstack([sp.csr_matrix(A), E]).tocsr(),
                          np.r_[b, np.zeros(len(rows))], kinds + [k for k, _ in xkinds], slack)
    return x2, s2[:m], z2[:m], z2[m:]


def units_solver(P, q, A, b, cones, xcones, equilibrate, tight):
    st = qx.DefaultSettings()
    st.verbose = False
    st.max_iter = 300
    ipm = st.ipm
    ipm.diff_method = "exact"
    ipm.equilibrate_enable = equilibrate
    if tight:
        ipm.tol_gap_abs = ipm.tol_gap_rel = ipm.tol_feas = 1e-12
        ipm.tol_ktratio = 1e-10
    st.ipm = ipm
    Pu = sp.triu(sp.csr_matrix(P), format="csr")
    Ar = sp.csr_matrix(A)
    if xcones:
        return qx.DefaultSolver.new_with_xcones(Pu, list(q), Ar, list(b), cones, xcones, st)
    return qx.DefaultSolver(Pu, list(q), Ar, list(b), cones, st)


def polished_loss(case, equilibrate, P2, q2, A2, b2):
    """The loss of `case`'s upstreams at the tight solve of the data (P2, q2, A2, b2) in its cones,
    polished; None where the solve or the polish fails."""
    cones, xcones, (dx, ds, dz, dzx), kinds, xkinds = case[4], case[5], case[6], case[8], case[9]
    r = units_solver(P2, q2, A2, b2, cones, xcones, equilibrate, True).solve()
    if r.status not in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved):
        return None
    try:
        x2, s2, z2, zx2 = polish(P2, q2, A2, b2, kinds, xkinds, r)
    except np.linalg.LinAlgError:
        return None
    return dx @ x2 + ds @ s2 + dz @ z2 + (dzx @ zx2 if xcones else 0.0)


def units_verdict(case, equilibrate, rtol, directions=2):
    """'unsolved', 'x off', 'error', 'unreliable', or the worst relative difference."""
    P, q, A, b, cones, xcones, up, x_opt, kinds, xkinds = case
    solver = units_solver(P, q, A, b, cones, xcones, equilibrate, True)
    sol = solver.solve()
    if sol.status not in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved):
        return "unsolved"
    if np.abs(np.asarray(sol.x) - x_opt).max() > 1e-6 * max(1.0, np.abs(x_opt).max()):
        return "x off"
    dx, ds, dz, dzx = up
    try:
        g = solver.backward_batch(list(dx), list(ds), list(dz), list(dzx) if xcones else None)
    except Exception as e:  # the pass refused: says so rather than answering
        if "could not be solved to accuracy" in str(e):
            return "error"
        raise
    Pu = sp.triu(sp.csr_matrix(P)).tocsc()
    Pu.sort_indices()
    Ac = sp.csc_matrix(A)
    Ac.sort_indices()
    GP = sp.csc_matrix((np.asarray(g.dP_values), Pu.indices, Pu.indptr), shape=P.shape).toarray()
    GA = sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=A.shape).toarray()
    Gq, Gb = np.asarray(g.dq), np.asarray(g.db)

    def loss(P2, q2, A2, b2):
        return polished_loss(case, equilibrate, P2, q2, A2, b2)

    rng = np.random.default_rng(7)
    worst = 0.0
    for _ in range(directions):
        DP = np.triu(rng.standard_normal(P.shape)) * np.abs(P)
        DPs = DP + np.triu(DP, 1).T
        DA = rng.standard_normal(A.shape) * np.abs(A)
        Dq = rng.standard_normal(len(q)) * np.abs(q)
        Db = rng.standard_normal(len(b)) * np.abs(b)
        pred = float((GP * DP).sum() + (GA * DA).sum() + Gq @ Dq + Gb @ Db)
        fds = []
        for h in (1e-6, 1e-5):
            lp = loss(P + h * DPs, q + h * Dq, A + h * DA, b + h * Db)
            lm = loss(P - h * DPs, q - h * Dq, A - h * DA, b - h * Db)
            if lp is None or lm is None:
                return "unreliable"
            fds.append((lp - lm) / (2 * h))
        scale = max(abs(fds[0]), 1e-12)
        if abs(fds[0] - fds[1]) > 1e-4 * scale:
            return "unreliable"
        worst = max(worst, abs(pred - fds[0]) / scale)
    return worst


def units_table(seeds, rtol) -> None:
    cols = ["cases", "unsolved", "x off", "unreliable", "error", "wrong"]
    print(f"{'kind':7s} {'form':5s} {'activity':8s} {'scale':>6s} {'equil':5s} " +
          " ".join(f"{c:>10s}" for c in cols) + f" {'worst':>9s}")
    totals = dict.fromkeys(cols, 0)
    for kind, form, activity, scale, equilibrate in itertools.product(
            KINDS, ["slack", "x"], ["active", "inactive", "mixed"], [1.0, 1e4, 1e-4, 1e6, 1e-6], (True, False)):
        count = dict.fromkeys(cols, 0)
        worst = 0.0
        for seed in range(seeds):
            case = units_case(kind, form, activity, scale, 5700000 + seed)
            v = units_verdict(case, equilibrate, rtol)
            count["cases"] += 1
            if isinstance(v, str):
                count[v] += 1
                continue
            worst = max(worst, v)
            count["wrong"] += v > rtol
        for c in cols:
            totals[c] += count[c]
        print(f"{kind:7s} {form:5s} {activity:8s} {scale:6.0e} {str(equilibrate):5s} " +
              " ".join(f"{count[c]:10d}" for c in cols) + f" {worst:9.2e}", flush=True)
    print("total " + " ".join(f"{c} {totals[c]}" for c in cols))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--rtol", type=float, default=None)
    ap.add_argument("--table", choices=["closed-form", "units"], default="closed-form")
    args = ap.parse_args()
    if args.table == "units":
        units_table(args.seeds, 1e-3 if args.rtol is None else args.rtol)
        return
    args.rtol = 1e-6 if args.rtol is None else args.rtol
    kinds = ["nonneg", "soc", "exp", "pow", "genpow", "psd", "active-qp"]
    smalls = [1e-6, 1e-3, 1.0, 1e3, 1e6]
    scales = [(1.0, 1.0), (1e-12, 1.0), (1e12, 1.0), (1.0, 1e-12), (1.0, 1e12), (1e-6, 1e6)]
    print(f"{'kind':10s} {'equil':5s} {'cases':>6s} {'unsolved':>8s} {'x off':>6s} {'refused':>7s} {'wrong':>6s} "
          f"{'worst':>9s}")
    total_wrong = 0
    for kind in kinds:
        for equilibrate in (True, False):
            cases = unsolved = off = refused = wrong = 0
            worst = 0.0
            for seed, small, (row, cost) in itertools.product(range(args.seeds), smalls, scales):
                base = active_qp_case(seed, small) if kind == "active-qp" else inactive_case(kind, seed, small)
                case = scaled(base, row, cost)
                cases += 1
                got = gradients(*case[:6], equilibrate, case[7])
                if got is None:
                    unsolved += 1
                    continue
                if got == "refused":
                    refused += 1
                    continue
                if isinstance(got, str):
                    off += 1
                    continue
                e = error(got, case[6], case[2] != 0)
                worst = max(worst, e)
                wrong += e > args.rtol
            total_wrong += wrong
            print(f"{kind:10s} {str(equilibrate):5s} {cases:6d} {unsolved:8d} {off:6d} {refused:7d} {wrong:6d} "
                  f"{worst:9.2e}")
    print(f"total wrong: {total_wrong}")


if __name__ == "__main__":
    main()

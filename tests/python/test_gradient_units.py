"""Exact gradients whatever the units of the rows: every cone kind, as slack rows and as a direct-x
cone, active, inactive or one of each at the optimum, a third of the row blocks (a cone's rows
together) in other units (×1e±4, ×1e±6), equilibration on and off; DefaultSolver.backward_batch and
CompiledSolver.backward_flat at their answers, and CompiledSolver.backward_with_data_flat at the
optimum, against central differences of forward solves polished to rounding level.

Each problem is built from a chosen optimum (zero rows, nonnegative rows half active, and the
kind's cones beside them), so that it is nondegenerate and its solution map smooth; scaling a row
block by f leaves x* and multiplies s by f and z by 1/f, and the upstream gradients are taken in
each row's own units (ds/f, dz·f) so that every term of the loss counts."""

import types

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from problems import active_cone_problem, active_qp_problem, gradient_units_problem, inactive_cone_problem
from test_backward import polished, svec

# Feasibility to 1e-10 of each row's own terms: the row-by-row status tests give Solved there, where
# 1e-12 lies within the rounding of rows far larger than the rest.
TIGHT = dict(tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-10, tol_ktratio=1e-10)
RTOL = 1e-4


def default_solver(pr, P, q, A, b, equilibrate):
    settings = quiet_settings(diff_method="exact", equilibrate_enable=equilibrate, **TIGHT)
    Pu = sp.triu(sp.csr_matrix(P), format="csr")
    if pr.xcones:
        return qx.DefaultSolver.new_with_xcones(Pu, list(q), sp.csr_matrix(A), list(b), pr.cones, pr.xcones, settings)
    return qx.DefaultSolver(Pu, list(q), sp.csr_matrix(A), list(b), pr.cones, settings)


def polished_loss(pr, P, q, A, b, equilibrate):
    """The loss at the solution of the given data, polished to rounding level (direct-x cones as
    rows −x[idx] + s = 0)."""
    sol = default_solver(pr, P, q, A, b, equilibrate).solve()
    # The polisher, not the status, makes the reference: a solve at these tolerances with equilibration
    # off can stop short of them row by row and still leave the polisher the right cone faces.
    assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved,
                          qx.SolverStatus.InsufficientProgress), sol.status
    n, m = A.shape[1], A.shape[0]
    rows = [i for _, idx in pr.xkinds for i in idx]
    E = sp.csr_matrix((-np.ones(len(rows)), (np.arange(len(rows)), rows)), shape=(len(rows), n))
    x = np.asarray(sol.x)
    zx = np.asarray(sol.z_x) if pr.xcones else np.zeros(0)
    slack = types.SimpleNamespace(x=x, s=np.r_[np.asarray(sol.s), x[rows]], z=np.r_[np.asarray(sol.z), zx])
    x2, s2, z2 = polished(sp.csr_matrix(np.triu(P)), q, sp.vstack([sp.csr_matrix(A), E]).tocsr(),
                          np.r_[b, np.zeros(len(rows))], pr.kinds + [k for k, _ in pr.xkinds], slack)
    dx, ds, dz, dzx = pr.up
    return dx @ x2 + ds @ s2[:m] + dz @ z2[:m] + dzx @ z2[m:]


def gradients(pr, equilibrate):
    """{class: (dP dense upper, dq, dA dense, db)}: backward_with_data_flat at the optimum known by
    construction, and the two classes at their own answers where the solve ends Solved (with
    equilibration off some end AlmostSolved, farther from the optimum than the check here)."""
    dx, ds, dz, dzx = pr.up
    n, m = pr.A.shape[1], pr.A.shape[0]
    Pu = sp.triu(sp.csr_matrix(pr.P), format="csr")
    Pu.sort_indices()
    Ar = sp.csr_matrix(pr.A)
    Ar.sort_indices()
    Pc, Ac = Pu.tocsc(), Ar.tocsc()
    Pc.sort_indices()
    Ac.sort_indices()

    def dense(g, P_pattern, A_pattern, fmt):
        M = sp.csc_matrix if fmt == "csc" else sp.csr_matrix
        return (M((np.asarray(g.dP_values), P_pattern.indices, P_pattern.indptr), shape=pr.P.shape).toarray(),
                np.asarray(g.dq), M((np.asarray(g.dA_values), A_pattern.indices, A_pattern.indptr),
                                    shape=pr.A.shape).toarray(), np.asarray(g.db))

    out = {}
    solver = default_solver(pr, pr.P, pr.q, pr.A, pr.b, equilibrate)
    if solver.solve().status == qx.SolverStatus.Solved:
        g = solver.backward_batch(list(dx), list(ds), list(dz), list(dzx) if pr.xcones else None)
        out["DefaultSolver"] = dense(g, Pc, Ac, "csc")
    settings = quiet_settings(diff_method="exact", equilibrate_enable=equilibrate, **TIGHT)
    cs = qx.CompiledSolver(n, m, Pu.indptr.astype(np.int64), Pu.indices.astype(np.int64), Ar.indptr.astype(np.int64),
                           Ar.indices.astype(np.int64), pr.cones, settings, num_threads=1, enable_grad=True,
                           dir_cones=pr.xcones if pr.xcones else None)
    dzx_flat = np.asarray(dzx) if pr.xcones else None
    x, s, z, zx = pr.optimum
    g = cs.backward_with_data_flat(np.asarray(dx), np.asarray(ds), np.asarray(dz), Pu.data.copy(), Ar.data.copy(),
                                   np.asarray(pr.q), np.asarray(pr.b), x, z, s, 1,
                                   z_x_flat=zx if pr.xcones else None, dz_x_flat=dzx_flat)
    out["CompiledSolver with data"] = dense(g, Pu, Ar, "csr")
    cs.setup_flat(Pu.data.copy(), Ar.data.copy(), 1)
    res = cs.solve_flat(np.asarray(pr.q, dtype=float), np.asarray(pr.b, dtype=float), 1)
    if int(list(res.status)[0]) == int(qx.SolverStatus.Solved):
        g = cs.backward_flat(np.asarray(dx), np.asarray(ds), np.asarray(dz), 1, dz_x_flat=dzx_flat)
        out["CompiledSolver"] = dense(g, Pu, Ar, "csr")
    return out


KINDS = ["nonneg", "soc", "exp", "pow", "genpow", "psd"]
SCALES = [1e4, 1e-4, 1e6, 1e-6]
# kind × form × activity, each with a row scale and an equilibration setting that cycle through
# all four scales and both settings within every kind.
CASES = [(kind, form, activity, SCALES[i % 4], i % 3 != 2)
         for kind in KINDS
         for i, (form, activity) in enumerate((f, a) for f in ("slack", "x") for a in ("active", "inactive", "mixed"))]


@pytest.mark.parametrize("kind,form,activity,scale,equilibrate", CASES,
                         ids=[f"{k}-{f}-{a}-{s:g}-{'eq' if e else 'noeq'}" for k, f, a, s, e in CASES])
def test_exact_gradients_in_any_row_units_match_central_differences(kind, form, activity, scale, equilibrate):
    seed = 5800000 + CASES.index((kind, form, activity, scale, equilibrate))
    pr = gradient_units_problem(kind, form, activity, scale, seed)
    got = gradients(pr, equilibrate)
    rng = np.random.default_rng(11)
    # One relative perturbation of every entry of P (upper triangle, mirrored), q, A and b.
    DP = np.triu(rng.standard_normal(pr.P.shape)) * np.abs(pr.P)
    DA = rng.standard_normal(pr.A.shape) * np.abs(pr.A)
    Dq = rng.standard_normal(len(pr.q)) * np.abs(pr.q)
    Db = rng.standard_normal(len(pr.b)) * np.abs(pr.b)
    h = 1e-6
    sym = DP + np.triu(DP, 1).T
    fd = (polished_loss(pr, pr.P + h * sym, pr.q + h * Dq, pr.A + h * DA, pr.b + h * Db, equilibrate) -
          polished_loss(pr, pr.P - h * sym, pr.q - h * Dq, pr.A - h * DA, pr.b - h * Db, equilibrate)) / (2 * h)
    for cls, (GP, Gq, GA, Gb) in got.items():
        predicted = float((GP * DP).sum() + (GA * DA).sum() + Gq @ Dq + Gb @ Db)
        assert predicted == pytest.approx(fd, rel=RTOL, abs=RTOL), cls


# ---- single faults of rows in mixed units, each against a reference of its own ----

def fd_loss(make, loss, data, direction, h):
    return (loss(make(data + h * direction)) - loss(make(data - h * direction))) / (2 * h)


@pytest.mark.parametrize("factor", [1e3, 1e4, 1e5])
def test_one_inactive_row_far_larger_than_the_rest_with_equilibration(factor):
    """A PSD cone active at the optimum beside one inactive nonnegative row of size `factor`: the
    equilibration scales that row far from the PSD rows, which once biased the gradients by up to
    their own size."""
    rng = np.random.default_rng(5601005)
    pr = gradient_units_problem("psd", "slack", "active", 1.0, 5601005)
    inactive = [i for i, k in enumerate(pr.kinds) if k == ("nonneg", 1) and pr.optimum[1][i] > 0][0]
    pr.A[inactive] *= factor
    pr.b[inactive] *= factor
    pr.optimum[1][inactive] *= factor
    pr.up[1][inactive] /= factor
    g = gradients(pr, True)
    Db = rng.standard_normal(len(pr.b)) * np.abs(pr.b)
    Dq = rng.standard_normal(len(pr.q)) * np.abs(pr.q)
    h = 1e-6
    fd = (polished_loss(pr, pr.P, pr.q + h * Dq, pr.A, pr.b + h * Db, True) -
          polished_loss(pr, pr.P, pr.q - h * Dq, pr.A, pr.b - h * Db, True)) / (2 * h)
    assert "DefaultSolver" in g
    for cls, (_, Gq, _, Gb) in g.items():
        assert float(Gq @ Dq + Gb @ Db) == pytest.approx(fd, rel=RTOL, abs=RTOL), cls


def rows_scaled_qp(seed):
    """A QP (P of rank n − 3, one equality and ten inequalities, five active) with a third of its
    rows scaled by 10^U(−6, 6), default settings: the solver and the active-set adjoint's dq, db."""
    g = np.random.default_rng(seed)
    n, meq, mineq = 8, 1, 10
    B = g.standard_normal((n, n - 3))
    P = B @ B.T / n
    m = meq + mineq
    A = g.standard_normal((m, n))
    x = g.standard_normal(n)
    act = np.zeros(mineq, bool)
    act[g.permutation(mineq)[:5]] = True
    z = np.concatenate([g.standard_normal(meq), np.where(act, g.uniform(0.5, 2, mineq), 0.0)])
    s = np.concatenate([np.zeros(meq), np.where(act, 0.0, g.uniform(0.5, 2, mineq))])
    fac = np.ones(m)
    pick = g.permutation(m)[:m // 3]
    fac[pick] = 10.0 ** g.uniform(-6, 6, len(pick))
    A, z, s = A * fac[:, None], z / fac, s * fac
    q, b = -(P @ x + A.T @ z), A @ x + s
    rows = list(range(meq)) + [meq + i for i in range(mineq) if act[i]]
    u = np.random.default_rng(seed + 17)
    dx, dz, ds = u.standard_normal(n), u.standard_normal(m) * fac, u.standard_normal(m) / fac
    Aa = A[rows]
    K = np.block([[P, Aa.T], [Aa, np.zeros((len(rows), len(rows)))]])
    lam = np.linalg.solve(K.T, np.concatenate([dx - A.T @ ds, dz[rows]]))
    lx, lz = lam[:n], lam[n:]
    want_db = ds.copy()
    want_db[rows] += lz
    solver = qx.DefaultSolver(sp.triu(sp.csr_matrix(P), format="csr"), list(q), sp.csr_matrix(A), list(b),
                              [qx.ZeroConeT(meq), qx.NonnegativeConeT(mineq)], quiet_settings(diff_method="exact"))
    return solver, (dx, ds, dz), {"dq": -lx, "db": want_db}


def tight_solver(pr, equilibrate):
    settings = quiet_settings(diff_method="exact", equilibrate_enable=equilibrate, tol_gap_abs=1e-10,
                              tol_gap_rel=1e-10, tol_feas=1e-10)
    return qx.DefaultSolver(sp.csr_matrix(np.triu(pr.P)), list(pr.q), sp.csr_matrix(pr.A), list(pr.b), pr.cones,
                            settings)


def entries_scaled_qp(seed, small, row, cost, equilibrate):
    """The bench's active QP (a third of A's entries times `small`, then rows times `row` and the
    cost times `cost`) solved to 1e-10: the solver and the adjoint's four gradients (dP and dA
    dense: every entry of P's upper triangle and of A is stored)."""
    pr = active_qp_problem(seed, small, row, cost)
    return tight_solver(pr, equilibrate), pr.up, dict(zip(("dP", "dq", "dA", "db"), pr.want))


def inactive_cone_qp(kind, seed, small, row, cost, equilibrate):
    """The bench's QP with one cone inactive at the optimum (its active set empty), likewise."""
    pr = inactive_cone_problem(kind, seed, small, row, cost)
    return tight_solver(pr, equilibrate), pr.up, dict(zip(("dP", "dq", "dA", "db"), pr.want))


def active_cone_qp(kind, seed, small, row, cost, equilibrate):
    """A QP whose one cone is wholly active at the optimum (s* = 0, z* inside the dual cone), likewise."""
    pr = active_cone_problem(kind, seed, small, row, cost)
    return tight_solver(pr, equilibrate), pr.up, dict(zip(("dP", "dq", "dA", "db"), pr.want))


QP_CASES = [(rows_scaled_qp, (seed,)) for seed in (5501016, 5503027, 5503034)] + [
    # One entry of 1e6 among unit ones per row, equilibration off: moved to that entry's units, the
    # other entries of the row shrank to 1e-6 beside its block's unit ones (2e-3 and 9e-6 off).
    (entries_scaled_qp, (3, 1e6, 1.0, 1.0, False)),
    (entries_scaled_qp, (19, 1e6, 1.0, 1.0, False)),
    # Rows ×1e12 beside entries of 1e6, equilibration on: an inactive row (slack 0.05, multiplier
    # 3e-21 in the solve's units) read active in the units of its largest entry (the pass refused).
    (entries_scaled_qp, (14, 1e6, 1e12, 1.0, True)),
    (entries_scaled_qp, (17, 1e6, 1e12, 1.0, True)),
    # Entries of 1e6 beside unit ones, equilibration on: inactive rows whose slack (1 in the caller's
    # units) is 5e-7 of their terms, with multipliers of 4e-6 left by the solve, read active in every
    # unit (1.9, 1.9 and 0.99 off; two such rows in the second and third, only right together); with
    # the cost x1e12 (0.77 and 1.1 off).
    (entries_scaled_qp, (185, 1e6, 1.0, 1.0, True)),
    (entries_scaled_qp, (93, 1e6, 1.0, 1.0, True)),
    (entries_scaled_qp, (129, 1e6, 1.0, 1.0, True)),
    (entries_scaled_qp, (192, 1e6, 1.0, 1e12, True)),
    # Rows x1e12 beside entries of 1e6 (or of 1e3), equilibration on: solved to a residual of 1e-16
    # relative to its right-hand side, the system left the equations of the active rows' multipliers,
    # whose terms all lie far below the largest, unmet (componentwise backward error 3e-3 to 0.45;
    # 8e-3, 3e-3 and 3e-6 off).
    (entries_scaled_qp, (189, 1e6, 1e12, 1.0, True)),
    (entries_scaled_qp, (265, 1e6, 1e12, 1.0, True)),
    (entries_scaled_qp, (123, 1e3, 1e12, 1.0, True)),
    # Rows x1e12 beside entries of 1e6, equilibration on: the system solved to a residual of 1e-16
    # relative to its right-hand side left the equations of the active rows' multipliers, whose terms
    # all lie far below the largest, unmet, and plain refinement steps left them so (componentwise
    # backward error 0.16 to 0.92: refused; 3e-7 in the last two, gradients 1.6e-4 and 5.6e-4 off);
    # a Krylov correction meets them.
    (entries_scaled_qp, (128, 1e6, 1e12, 1.0, True)),
    (entries_scaled_qp, (182, 1e6, 1e12, 1.0, True)),
    (entries_scaled_qp, (190, 1e6, 1e12, 1.0, True)),
    (entries_scaled_qp, (176, 1e6, 1e12, 1.0, True)),
    (entries_scaled_qp, (278, 1e6, 1e12, 1.0, True)),
    # Entries of 1e6, equilibration on, the cost or the rows x1e12: an active row whose side the units
    # left in doubt, read inactive. Both readings' systems solve to rounding and their gradients differ
    # by 100 % (the pass refused); the answer lies on the face with the row active, far off the other.
    (entries_scaled_qp, (14, 1e6, 1.0, 1e12, True)),
    (entries_scaled_qp, (82, 1e6, 1e12, 1.0, True)),
    # An inactive power cone whose rows the equilibration scaled apart (by one of the cone's own
    # automorphisms): a slack entry of 2.7e-4 beside a multiplier entry of 9e-4 read it active
    # (0.43 off).
    (inactive_cone_qp, ("pow", 21, 1e-6, 1e12, 1.0, True)),
    # An inactive generalised power cone, rows x1e-12 (beyond the equilibration's bounds): slack 133
    # and multiplier 0.01 in the solve's units; brought to units with the slack at 1, the multiplier
    # stood at 1.3 and the cone read on its boundary (0.15 off).
    (inactive_cone_qp, ("genpow", 105, 1e-3, 1e-12, 1.0, True)),
    # Inactive cones beside entries of 1e6, rows x1e-12: a PSD cone with slack 1.7e-8 and multiplier
    # 1.6e-7 in the solve's units (both near 0 there) read active (0.5 off), where its shares and its
    # largest entry read it inactive; a second-order cone read inactive there at a balance of 1e-10,
    # where its shares and largest entry read it weakly active (a balance of 900 and 500); its dA
    # once took the multiplier the solve left on it (3e-5 off).
    (inactive_cone_qp, ("psd", 51, 1e6, 1e-12, 1.0, True)),
    (inactive_cone_qp, ("soc", 126, 1e6, 1e-12, 1.0, True)),
    # An inactive exponential cone whose multiplier the solve left at 5 (caller's units; 0 at the
    # optimum), which entered dA through the computed multiplier (5e-6 off).
    (inactive_cone_qp, ("exp", 138, 1e6, 1e-6, 1e6, True)),
    # Wholly active cones whose slack and multiplier both lie inside their cones with a unit reading
    # their balance weakly, as the inactive cones refused below: their multipliers carry their columns'
    # stationarity terms, so they keep their reading and their gradients.
    (active_cone_qp, ("soc", 0, 1e6, 1e12, 1.0, True)),
    (active_cone_qp, ("psd", 0, 1e3, 1e12, 1.0, True)),
    (active_cone_qp, ("exp", 0, 1e-6, 1e12, 1.0, True)),
    (active_cone_qp, ("pow", 3, 1e3, 1.0, 1e12, True)),
    (active_cone_qp, ("genpow", 14, 1.0, 1e12, 1.0, True)),
    # Equilibration off: cones read on the side the caller's units gave them at a balance their shares
    # and largest entry contradicted by 10^12 and more. Wholly active, entries of 1e6 beside unit ones
    # (slack 1.7e-6 against multiplier 9.5e-7 in the cost's units: read inactive, dq 10^7 times too
    # large), and rows x1e12 (slack 1.5e-9 against 2e-12: 0.8 to 11 off); inactive, rows x1e-12 (slack
    # 1.4e-12 against multiplier 4.4e-12: read active, every gradient half the true one).
    (active_cone_qp, ("soc", 4, 1e6, 1.0, 1.0, False)),
    # entries of 1e6 and rows x1e12: slack 1.9 against multiplier 1.9e-18, inactive by 10^18 in the
    # caller's units against active by 10^19 in the shares' and the largest entry's (10^8 off)
    (active_cone_qp, ("soc", 1, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("exp", 6, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("soc", 0, 1.0, 1e12, 1.0, False)),
    (active_cone_qp, ("exp", 0, 1.0, 1e12, 1.0, False)),
    (active_cone_qp, ("pow", 0, 1.0, 1e12, 1.0, False)),
    (active_cone_qp, ("genpow", 0, 1.0, 1e12, 1.0, False)),
    (active_cone_qp, ("psd", 0, 1.0, 1e12, 1.0, False)),
    (inactive_cone_qp, ("psd", 20, 1e3, 1e-12, 1.0, False)),
    # Wholly active cones, entries of 1e6 and rows x1e12 (entries up to 1e18): a slack of rounding (37
    # to 8e4 beside row terms of 1e18) against a multiplier of 5e-19 in the cost's units, inactive by
    # 10^20 and more in the caller's units, active by 10^15 in the shares' and the largest entry's.
    # Read inactive, the cone's rows dropped out of the system (10^6 to 4e7 off); their multiplier
    # carries its columns' stationarity terms, which settles the reading.
    (active_cone_qp, ("pow", 17, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("pow", 19, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("pow", 33, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("genpow", 4, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("genpow", 20, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("genpow", 26, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("exp", 3, 1e6, 1e12, 1.0, False)),
    # Wholly active PSD cones with entries of 1e6, rows x1 and x1e12: their block, the identity off
    # by the rounding of its eigendecomposition (3e-14), in a system conditioned 4e7 by rows of unit
    # entries beside rows of 1e6 at the cone's one factor (1.2e-6 to 1.5e-5 off).
    (active_cone_qp, ("psd", 21, 1e6, 1.0, 1.0, False)),
    (active_cone_qp, ("psd", 36, 1e6, 1.0, 1.0, False)),
    (active_cone_qp, ("psd", 38, 1e6, 1.0, 1.0, False)),
    (active_cone_qp, ("psd", 4, 1e6, 1e12, 1.0, False)),
    (active_cone_qp, ("psd", 38, 1e6, 1e12, 1.0, False)),
    # the same, the cone in doubt in the caller's units (slack 1.3e-6 against multiplier 3.9e-7)
    # where its multiplier carries its columns' stationarity terms (1.4e-5 off)
    (active_cone_qp, ("psd", 45, 1e6, 1.0, 1.0, False)),
    (active_cone_qp, ("psd", 74, 1e6, 1.0, 1.0, False)),
    # Entries of 1e6 beside unit ones, cost x1e-12: x right to 4e-10, but the multiplier of the row of
    # unit entries 270 times off (within the solve's tolerance: its terms lie 1e6 below the others'),
    # and dA, which reads it, 2.7e-3 off (7e-5 and 6e-5 in the others). The gradients are read at the
    # answer taken one Newton step onto its reading's face.
    (entries_scaled_qp, (63, 1e6, 1.0, 1e-12, True)),
    (entries_scaled_qp, (248, 1e6, 1.0, 1e-12, True)),
    (entries_scaled_qp, (249, 1e6, 1.0, 1e-12, True)),
]


@pytest.mark.parametrize("make,args", QP_CASES, ids=[f.__name__ + "-" + "-".join(a if isinstance(a, str) else f"{a:g}"
                                                                                for a in args) for f, args in QP_CASES])
def test_qps_in_mixed_units_against_the_active_set_adjoint(make, args):
    """QPs whose rows or entries span up to 1e±6 (and rows restated up to ×1e12): the gradients of
    the active-set KKT system at the known optimum."""
    solver, up, want = make(*args)
    assert solver.solve().status == qx.SolverStatus.Solved
    g = solver.backward_batch(*(list(u) for u in up))
    got = {"dq": np.asarray(g.dq), "db": np.asarray(g.db)}
    if "dA" in want:  # dense patterns: P's upper triangle and A, column by column
        m, n = want["dA"].shape
        Pc, Ac = sp.csc_matrix(np.triu(np.ones((n, n)))), sp.csc_matrix(np.ones((m, n)))
        got["dP"] = sp.csc_matrix((np.asarray(g.dP_values), Pc.indices, Pc.indptr), shape=(n, n)).toarray()
        got["dA"] = sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=(m, n)).toarray()
    for name, w in want.items():
        assert np.linalg.norm(got[name] - w) <= 1e-6 * np.linalg.norm(w), name


def test_active_row_read_inactive_against_its_shares_takes_the_face_the_answer_is_on():
    """Entries of 1e6, cost x1e12: an active row read inactive in the solve's units (balance 1/113)
    against its invariant shares (79 the other way, short of the firm dissent); read so, every
    gradient came out 1.4 off. The answer lies 1e-9 (relative) from the face with the row active and
    9e-2 from the other: that reading is taken, right to the accuracy of the answer's multipliers
    (4e-6 off here)."""
    solver, up, want = entries_scaled_qp(302, 1e6, 1.0, 1e12, True)
    assert solver.solve().status == qx.SolverStatus.Solved
    g = solver.backward_batch(*(list(u) for u in up))
    m, n = want["dA"].shape
    Ac = sp.csc_matrix(np.ones((m, n)))
    got = {"dq": np.asarray(g.dq), "db": np.asarray(g.db),
           "dA": sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=(m, n)).toarray()}
    for name, w in got.items():
        assert np.abs(w - want[name]).max() <= 1e-5 * np.abs(want[name]).max(), name


# The same QPs solved only to the default tolerances, a doubtful row whose two readings differ: the
# answer lies near a face with the row on its other side too (3.6e-7 relative, x itself 6e-7 off),
# or the face it lies off is off by other rows as much as by that one. Neither reading is the answer's
# (every gradient 100 % off in either): the pass keeps refusing. (Where one reading's face point is
# the optimum, that reading is the answer's: see test_doubtful_rows_settled_by_the_face_point.)
@pytest.mark.parametrize("seed,small,row,cost", [(12, 1e6, 1.0, 1.0), (153, 1e6, 1e-6, 1e6)])
def test_doubtful_rows_at_the_default_tolerances_stay_refused(seed, small, row, cost):
    pr = active_qp_problem(seed, small, row, cost)
    solver = qx.DefaultSolver(sp.csr_matrix(np.triu(pr.P)), list(pr.q), sp.csr_matrix(pr.A), list(pr.b), pr.cones,
                              quiet_settings(diff_method="exact"))
    assert solver.solve().status == qx.SolverStatus.Solved
    with pytest.raises(Exception, match="could not be solved to accuracy.*ambiguous"):
        solver.backward_batch(*(list(u) for u in pr.up))


def default_tolerance_qp(seed, small, row, cost):
    pr = active_qp_problem(seed, small, row, cost)
    solver = qx.DefaultSolver(sp.csr_matrix(np.triu(pr.P)), list(pr.q), sp.csr_matrix(pr.A), list(pr.b), pr.cones,
                              quiet_settings(diff_method="exact"))
    assert solver.solve().status == qx.SolverStatus.Solved
    return solver, pr


@pytest.mark.parametrize("seed,small,row,cost,rtol", [
    (52, 1e6, 1.0, 1.0, 1e-8), (52, 1e6, 1e-6, 1e6, 1e-8), (299, 1e6, 1.0, 1.0, 1e-8),
    # rows x1e-12, beyond the equilibration's bounds (it leaves them at 1e-8, the size of the
    # derivative system's regularisation): dq 3.5e-4 to 5.8e-3 off in the solve's units
    (270, 1e3, 1e-12, 1.0, 1e-7), (276, 1e3, 1e-12, 1.0, 1e-7), (285, 1e6, 1e-12, 1.0, 1e-7)])
def test_qps_at_the_default_tolerances_are_differentiated_on_their_face(seed, small, row, cost, rtol):
    """Entries of 1e6 beside unit ones, default tolerances: x right to 1e-6 and its multipliers less,
    every gradient 1e-3 to 4e-3 off at the answer as the solve left it; right to rounding one Newton
    step onto the reading's face."""
    solver, pr = default_tolerance_qp(seed, small, row, cost)
    assert_adjoint_gradients(solver, pr, rtol)


def assert_adjoint_gradients(solver, pr, rtol):
    """dq, dA and db of DefaultSolver.backward_batch within rtol of the active-set adjoint's (pr.want)."""
    g = solver.backward_batch(*(list(u) for u in pr.up))
    m, n = pr.A.shape
    Ac = sp.csc_matrix(np.ones((m, n)))
    got = {"dq": np.asarray(g.dq), "db": np.asarray(g.db),
           "dA": sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=(m, n)).toarray()}
    for name, w in zip(("dq", "dA", "db"), pr.want[1:]):
        assert np.abs(got[name] - w).max() <= rtol * np.abs(w).max(), name


@pytest.mark.parametrize("seed,small,row,cost,why", [
    # inactive rows (slack 1, multiplier 1e-3 left by the solve) read active: more active rows than
    # variables, a system met to 6e-7 relative but 1e-6 of its terms: 0.73 and 0.99 off
    (6, 1e6, 1.0, 1.0, "does not hold the answer"), (129, 1e6, 1.0, 1.0, "does not hold the answer")])
def test_qps_whose_answer_is_not_on_its_reading_face_are_refused(seed, small, row, cost, why):
    """Default tolerances, entries of 1e6 beside unit ones: the rows as the pass read them make a face
    the answer does not lie on, whose gradients were returned as accurate. The pass refuses."""
    solver, pr = default_tolerance_qp(seed, small, row, cost)
    with pytest.raises(Exception, match="could not be solved to accuracy.*" + why):
        solver.backward_batch(*(list(u) for u in pr.up))


# Default tolerances, entries of 1e6 beside unit ones, x within 1.5e-6 of x*: rows whose slack is
# 1e-6 of their terms (inactive) or whose multiplier weighs 1e-6 of the others' terms (active) lie
# within the answer's accuracy of both their readings' faces, which differentiate to gradients 100 %
# apart (up to 1.5e4 times off). Each came out as accurate.
# (problem, seed, small, row, cost, equilibrate, tolerances (None: the defaults), outcome)
NEAR_TWO_FACES = [
    # the reading's face puts rows off their cone (an inactive row read active, its multiplier there
    # below 0; an active row read inactive, its face nearly singular in the pass's units and unplaced
    # by its step), the face with those rows on their other side keeps every row in its cone: the
    # optimum's, and its gradients
    ("nonneg", 61, 1e6, 1e-6, 1e6, True, None, "right"), ("nonneg", 69, 1e6, 1e-12, 1.0, True, None, "right"),
    ("nonneg", 131, 1e6, 1e12, 1.0, True, None, "right"), ("qp", 96, 1e6, 1.0, 1e-12, True, None, "right"),
    # a doubtful row read on the wrong side, its face 1e-2 to 0.6 (relative) from the answer with a
    # point off the cone (3e4 to 1e6 times off, refused by the release before), the other reading's
    # face the optimum's
    ("qp", 219, 1e6, 1.0, 1.0, True, None, "right"), ("qp", 29, 1e6, 1e12, 1.0, True, None, "right"),
    ("qp", 70, 1e6, 1.0, 1.0, True, None, "right"), ("qp", 308, 1e6, 1.0, 1e-12, True, None, "right"),
    # more rows read active than the two variables balance: the step onto the face leaves 0.4 to 0.5
    # of its residual unmet (1e-7 of its terms)
    ("nonneg", 70, 1e6, 1.0, 1e-12, True, None, "does not hold the answer"),
    ("nonneg", 218, 1e6, 1.0, 1.0, False, None, "does not hold the answer"),
    # an active row read inactive and an inactive one read active: the face's point leaves a
    # multiplier 5e-7 of the largest below 0, and reading that row inactive leaves the answer 0.4 off
    # (2.6 off)
    ("qp", 318, 1e6, 1.0, 1e-12, True, None, "off its cone"),
    # one cone of another kind holding its slack strictly inside, read active: its multiplier, far above
    # the slack in its own units, carries 8e-8 to 6e-7 of its columns' stationarity terms; read wholly
    # inactive, the face's point holds the slack inside the cone (every gradient 100 % off before)
    ("psd", 1, 1e6, 1e-12, 1.0, True, None, "right"), ("soc", 304, 1e6, 1.0, 1e-12, True, None, "right"),
    ("exp", 103, 1e6, 1.0, 1e-12, True, None, "right"), ("pow", 256, 1e3, 1e-12, 1.0, True, None, "right"),
    # the same with the slack 1e-10 in the pass's units: its projection's derivative read it on the
    # cone's boundary there, with a block that kept the cone active (every gradient 100 % off)
    ("pow", 248, 1e6, 1.0, 1e-12, True, None, "right"), ("genpow", 29, 1e6, 1e-12, 1.0, True, None, "right"),
    ("genpow", 177, 1e6, 1e-6, 1e6, True, None, "right"),
    # solved to 1e-5: every row read active (more than the variables), a face its step does not place,
    # while faces of other readings hold the answer (their points 5e-7 to 6e-6 from it), none of them
    # the answer's, with gradients 100 % apart. In the rows' own units (x1e-12, beyond the
    # equilibration's bounds) the reading's system itself is met only to 1e-5.
    ("qp", 148, 1e6, 1e-12, 1.0, True, 1e-5, "relative residual")]


@pytest.mark.parametrize("problem,seed,small,row,cost,equilibrate,tol,outcome", NEAR_TWO_FACES)
def test_answers_within_their_accuracy_of_two_faces(problem, seed, small, row, cost, equilibrate, tol, outcome):
    if problem == "qp":
        pr = active_qp_problem(seed, small, row, cost)
    else:
        pr = inactive_cone_problem(problem, seed, small, row, cost)
    Ar = sp.csr_matrix(pr.A)
    tols = {} if tol is None else {"tol_gap_abs": tol, "tol_gap_rel": tol, "tol_feas": tol}
    solver = qx.DefaultSolver(sp.csr_matrix(np.triu(pr.P)), list(pr.q), Ar, list(pr.b), pr.cones,
                              quiet_settings(diff_method="exact", equilibrate_enable=equilibrate, **tols))
    assert solver.solve().status == qx.SolverStatus.Solved
    if outcome != "right":
        with pytest.raises(Exception, match="could not be solved to accuracy.*" + outcome):
            solver.backward_batch(*(list(u) for u in pr.up))
        return
    g = solver.backward_batch(*(list(u) for u in pr.up))
    Ac = sp.csc_matrix(Ar)
    got = (np.asarray(g.dq), sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=pr.A.shape).toarray(),
           np.asarray(g.db))
    for name, x, w in zip(("dq", "dA", "db"), got, pr.want[1:]):
        assert np.abs(x - w).max() <= 1e-8 * np.abs(w).max(), name


# Solved QPs whose computed answer leaves an inactive or active nonnegative row's side to weak
# evidence against another unit: rows x1e12 beside entries of 1e6, an inactive row with slack 1e-7
# and multiplier 1e-21 in the solve's units read active in its largest entry's units and by its
# invariant shares (within 2 of each other; 0.26, 0.24 and 7.3 off); cost x1e12, an active row read
# inactive in the solve's units (within 20 of balance) against shares 1e3 the other way (1.0 off).
# Both readings differentiate to different gradients (or the one read has a system singular to the
# answer's accuracy): the pass refuses, the batch engine gives NaN.
UNDECIDED_QP_CASES = [(139, 1e6, 1e12, 1.0), (146, 1e6, 1e12, 1.0),
                      # the other reading's system singular at the answer: the one taken came out 4e5 off
                      (204, 1e6, 1e12, 1.0)]


# A doubtful row whose two readings differ, the answer within its accuracy of both faces by the
# first-order moves, where only one reading's face point meets every optimality condition (its
# multipliers of active rows and slacks of inactive ones at or above 0, its system determined): that
# point is the optimum, and its gradients the answer's. Each was refused as ambiguous. Against the
# adjoint of the optimum's active set; (seed, small, row, cost, solved to 1e-10, rtol).
@pytest.mark.parametrize("seed,small,row,cost,tight,rtol", [
    (256, 1e-6, 1e12, 1.0, False, 1e-4), (24, 1e6, 1e12, 1.0, True, 1e-8), (194, 1e6, 1.0, 1e12, True, 1e-8),
    (199, 1e6, 1.0, 1e12, True, 1e-8)])
def test_doubtful_rows_settled_by_the_face_point(seed, small, row, cost, tight, rtol):
    pr = active_qp_problem(seed, small, row, cost)
    solver = tight_solver(pr, True) if tight else default_tolerance_qp(seed, small, row, cost)[0]
    assert solver.solve().status == qx.SolverStatus.Solved
    assert_adjoint_gradients(solver, pr, rtol)


def test_box_simplex_layer_row_near_its_bound_is_differentiated():
    """min ½x'Px + q'x, 1'x = 1, 0 <= x <= 0.3 (n = 15) at the default tolerances, strictly complementary:
    the row deciding it (x_14 <= 0.3) left at slack 2.3e-6 against multiplier 3.2e-4, read on both
    sides, the answer within its accuracy of both faces. The active reading's face point keeps its
    multiplier at 3.15e-4; the inactive one's breaks the bound. Against the adjoint of the active set
    of a 1e-12 solve, DefaultSolver and the batch engine."""
    n, u = 15, 0.3
    rng = np.random.default_rng(6000140)
    F = rng.standard_normal((n, n))
    Pd = F @ F.T / n + 0.5 * np.eye(n)
    P = sp.triu(sp.csr_matrix(Pd)).tocsr()
    A = sp.vstack([sp.csr_matrix(np.ones((1, n))), -sp.identity(n), sp.identity(n)]).tocsr()
    m = A.shape[0]
    b = np.r_[1.0, np.zeros(n), np.full(n, u)]
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(2 * n)]
    for scale in (0.5, 1.0):
        Q, W = rng.standard_normal((64, n)) * scale, rng.standard_normal((64, n))
    q, w = Q[54], W[54]
    ref = qx.DefaultSolver(P, list(q), A, list(b), cones,
                           quiet_settings(tol_feas=1e-12, tol_gap_abs=1e-12, tol_gap_rel=1e-12)).solve()
    act = [0] + [i for i in range(1, m) if ref.s[i] < ref.z[i]]
    G = A.toarray()[act]
    K = np.block([[Pd, G.T], [G, np.zeros((len(act), len(act)))]])
    want = -np.linalg.solve(K, np.r_[w, np.zeros(len(act))])[:n]
    solver = qx.DefaultSolver(P, list(q), A, list(b), cones, quiet_settings(diff_method="exact"))
    assert solver.solve().status == qx.SolverStatus.Solved
    dq = np.asarray(solver.backward_batch(list(w), [0.0] * m, [0.0] * m).dq)
    assert np.abs(dq - want).max() <= 1e-5 * np.abs(want).max()
    cs = qx.CompiledSolver(n, m, P.indptr, P.indices, A.indptr, A.indices, cones, quiet_settings(diff_method="exact"),
                           num_threads=1, enable_grad=True)
    cs.setup_shared(P.data, A.data, 1)
    cs.solve_flat(q.copy(), b.copy(), 1)
    dq = np.asarray(cs.backward_flat(w.copy(), np.zeros(m), np.zeros(m), 1).dq)
    assert np.abs(dq - want).max() <= 1e-5 * np.abs(want).max()


@pytest.mark.parametrize("seed,small,row,cost", UNDECIDED_QP_CASES)
def test_qps_whose_answer_leaves_a_row_side_undecided_are_refused(seed, small, row, cost):
    assert_refused(seed, small, row, cost, ("ambiguous", "singular to the answer's accuracy"))


# Wholly active cones (slack 0 near the answer, multiplier inside the dual cone) with entries of 1e6,
# whose upstream ds moves no gradient. Rows x1e12 with the equilibration on (beyond its bounds): in
# the units that read the cone (factor 3e-17, multiplier at 1) the upstream ds stood 1e11 to 1e24
# times the rest of the right-hand side and its rounding set the gradients (2e10, 3e8, 1e8 and 1e6
# times off, accurate by every check), or its rows of A stood at 1e-19 beside the unit entries of
# the cone's block (refused, or 3 times off). Then, as rows x1e-6 with the cost x1e6 (on) and rows
# x1e12 (off), whose refinement stalled with the equations of the cone's multipliers unmet to 6e-4
# to 1e-3 of their terms (refused, gradients 5e-3 off). All against the KKT closed form, from the
# single solver and the batch engine alike. Then rows x1e-12 (on): one row of the cone 1e6 below the
# others in units the equilibration's bounds left, solved to a residual of 2.5e-10 with no growth,
# gradients 0.3 to 3 times off (1.5e-5 and 1.4e-6 for PSD cones); and a PSD cone whose dense block was
# the identity only to the rounding of its eigenvectors, against a large upstream ds: 1e-3 off with
# the cost x1e-12, 7e-6 at a unit cost.
ACTIVE_CONE_CASES = [("psd", True, 51, 1e6, 1e12, 1.0), ("psd", True, 137, 1e6, 1e12, 1.0),
                     ("pow", True, 145, 1e6, 1e12, 1.0), ("pow", True, 68, 1e6, 1e12, 1.0),
                     ("pow", True, 105, 1e6, 1e12, 1.0), ("soc", True, 60, 1e6, 1e12, 1.0),
                     ("psd", True, 4, 1e6, 1e12, 1.0), ("soc", True, 22, 1e6, 1e-6, 1e6),
                     ("exp", False, 18, 1e6, 1e12, 1.0),
                     ("soc", True, 18, 1e6, 1e-12, 1.0), ("exp", True, 19, 1e6, 1e-12, 1.0),
                     ("pow", True, 19, 1e6, 1e-12, 1.0), ("pow", True, 27, 1e6, 1e-12, 1.0),
                     ("psd", True, 31, 1e6, 1e-12, 1.0), ("psd", True, 7, 1e6, 1e-12, 1.0),
                     ("psd", True, 23, 1e6, 1.0, 1e-12), ("psd", True, 23, 1e6, 1.0, 1.0)]


@pytest.mark.parametrize("kind,equilibrate,seed,small,row,cost", ACTIVE_CONE_CASES)
def test_wholly_active_cones_in_far_units_against_the_kkt_closed_form(kind, equilibrate, seed, small, row, cost):
    pr = active_cone_problem(kind, seed, small, row, cost)
    solver = tight_solver(pr, equilibrate)
    assert solver.solve().status == qx.SolverStatus.Solved
    m, n = pr.A.shape

    def check(g, layout):  # P's upper triangle and A dense, in the solver's (CSC) or the engine's (CSR) order
        Pl, Al = layout(np.triu(np.ones((n, n)))), layout(np.ones((m, n)))
        got = (layout((np.asarray(g.dP_values), Pl.indices, Pl.indptr), shape=(n, n)).toarray(), np.asarray(g.dq),
               layout((np.asarray(g.dA_values), Al.indices, Al.indptr), shape=(m, n)).toarray(), np.asarray(g.db))
        for name, have, want in zip(("dP", "dq", "dA", "db"), got, pr.want):
            assert np.abs(have - want).max() <= 1e-6 * np.abs(want).max(), name

    check(solver.backward_batch(*(list(u) for u in pr.up)), sp.csc_matrix)
    cs, solved = batch_solve(pr, equilibrate)
    if solved:
        check(cs.backward_flat(*(np.asarray(u, dtype=float) for u in pr.up), 1), sp.csr_matrix)


# Inactive cones (true multiplier 0) whose computed slack and multiplier both lie well inside their
# cones and are read on the multiplier's side, where a unit reads the balance weakly, equilibration
# on: rows x1e-12 (slack 1.6e-8 against multiplier 2.2e-5 in the solve's units, read active by all
# three units, by its shares within 14); an exponential cone read active in its largest entry's units
# (balance 3) against the solve's inactive by 1e5. Read active, every gradient came out half the true
# one (all of them 0 for the exponential cone); read inactive, they are right: the point cannot tell,
# and the pass refuses.
UNDECIDED_CONE_CASES = [("psd", True, 230, 1e6, 1e-12, 1.0), ("exp", True, 234, 1e6, 1e-6, 1e6)]


@pytest.mark.parametrize("kind,equilibrate,seed,small,row,cost", UNDECIDED_CONE_CASES)
def test_inactive_cones_read_active_on_weak_evidence_are_refused(kind, equilibrate, seed, small, row, cost):
    pr = inactive_cone_problem(kind, seed, small, row, cost)
    x = np.asarray(tight_solver(pr, equilibrate).solve().x)  # the answer is accurate: only the reading fails
    assert np.abs(x - pr.x).max() <= 1e-8 * max(1.0, np.abs(pr.x).max())
    # Read active, the cone's upstream ds leaves the system: without it the active reading's system
    # shows itself singular at the answer before its other reading is compared.
    assert_refused(seed, small, row, cost, ("a cone's activity is ambiguous", "singular to the answer's accuracy"),
                   pr=pr, equilibrate=equilibrate)


def batch_solve(pr, equilibrate=True):
    """The batch engine with gradients on, set up with pr's data and its one problem solved at
    1e-10: (solver, whether it ended Solved)."""
    n, m = pr.A.shape[1], pr.A.shape[0]
    Pu, Ar = sp.csr_matrix(np.triu(pr.P)), sp.csr_matrix(pr.A)
    settings = quiet_settings(diff_method="exact", equilibrate_enable=equilibrate, tol_gap_abs=1e-10,
                              tol_gap_rel=1e-10, tol_feas=1e-10)
    cs = qx.CompiledSolver(n, m, Pu.indptr.astype(np.int64), Pu.indices.astype(np.int64), Ar.indptr.astype(np.int64),
                           Ar.indices.astype(np.int64), pr.cones, settings, num_threads=1, enable_grad=True)
    cs.setup_flat(Pu.data.copy(), Ar.data.copy(), 1)
    res = cs.solve_flat(np.asarray(pr.q, dtype=float), np.asarray(pr.b, dtype=float), 1)
    return cs, int(list(res.status)[0]) == int(qx.SolverStatus.Solved)


def assert_refused(seed, small, row, cost, reasons, pr=None, equilibrate=True):
    """The bench's active QP (or the problem `pr`), Solved: DefaultSolver.backward_batch refuses for
    one of `reasons`, and the batch engine gives NaN gradients."""
    pr = active_qp_problem(seed, small, row, cost) if pr is None else pr
    solver = tight_solver(pr, equilibrate)
    assert solver.solve().status == qx.SolverStatus.Solved
    with pytest.raises(Exception) as info:
        solver.backward_batch(*(list(u) for u in pr.up))
    message = str(info.value)
    assert "could not be solved to accuracy" in message
    assert any(reason in message for reason in reasons), message
    cs, solved = batch_solve(pr, equilibrate)
    if solved:
        g = cs.backward_flat(*(np.asarray(u, dtype=float) for u in pr.up), 1)
        assert all(np.isnan(np.asarray(v)).all() for v in (g.dP_values, g.dq, g.dA_values, g.db))


def test_psd_rows_of_mixed_sizes_with_equilibration():
    """PSD(3) on n = 2 with rows of A scaled by 10^U(−2.5, 1): dx/dq once came out 55 times too
    small with the equilibration on (and right with it off)."""
    rng = np.random.default_rng(5610000)
    n, k = 2, 3
    m = k * (k + 1) // 2
    A = rng.standard_normal((m, n)) * (10.0 ** rng.uniform(-2.5, 1.0, (m, 1)))
    F = rng.standard_normal((n, n))
    Pd = F @ F.T / n + 0.05 * np.eye(n)
    x0 = rng.standard_normal(n)
    B = rng.standard_normal((k, k))
    s0 = svec(B @ B.T / k + 0.3 * np.eye(k))
    B = rng.standard_normal((k, k))
    z0 = svec(B @ B.T / k + 0.3 * np.eye(k))
    b = A @ x0 + s0
    q = -Pd @ x0 - A.T @ z0 + 2.0 * rng.standard_normal(n)
    P = sp.csr_matrix(np.triu(Pd))
    make = lambda qq: qx.DefaultSolver(P, list(qq), sp.csr_matrix(A), list(b), [qx.PSDTriangleConeT(3)],
                                       quiet_settings(diff_method="exact", **TIGHT))
    solver = make(q)
    assert solver.solve().status == qx.SolverStatus.Solved
    J = np.array([solver.backward_batch(list(np.eye(n)[i]), [0.0] * m, [0.0] * m).dq for i in range(n)])
    x_of = lambda s: np.asarray(s.solve().x)
    for j in range(n):
        fd = fd_loss(make, x_of, q, np.eye(n)[j], 1e-5)
        np.testing.assert_allclose(J[:, j], fd, rtol=1e-5, atol=1e-6 * np.abs(fd).max())


def test_generalised_power_answer_next_to_its_boundary():
    """A generalised power cone whose answer has one entry of 6e-9 held up by a weight of 0.145: the
    solution map is smooth there (its differences agree to five digits from h = 1e-3 to 1e-6), and
    db once came out 1.4 off, the cone's Jacobian flooring that entry at 1e-8."""
    P = sp.csr_matrix([[0.33522158133834795, -0.002909603952472551], [0.0, 0.011831690828538554]])
    A = sp.csr_matrix([[0.0, 0.42292229754808797], [-0.3489366779729439, 0.16221334809540766],
                       [0.0, 0.7172495622095595], [0.0, 0.0], [0.0, -1.0462741770568214],
                       [-0.20062847356294072, -1.1017635262363659]])
    q = [0.6849997475944734, -0.12806318905640837]
    b = np.array([0.9278736079443791, 2.0578087710791304, -0.21878544621244633, 1.4949745162763841,
                  0.37680513551723993, 2.7251166501435007])
    dx = np.array([-0.3396672355235411, -0.8318580795539591])
    alphas = [0.23176514257578956, 0.2742209618243548, 0.14542457760980607, 0.34858931799004955]
    make = lambda bb: qx.DefaultSolver(P, q, A, list(bb), [qx.GenPowerConeT(alphas, 1), qx.NonnegativeConeT(1)],
                                       quiet_settings())
    solver = make(b)
    sol = solver.solve()
    assert sol.status == qx.SolverStatus.Solved and 0 < sol.s[2] < 1e-8
    db = np.asarray(solver.backward_batch(list(dx), [0.0] * 6, [0.0] * 6).db)
    loss = lambda s: float(dx @ np.asarray(s.solve().x))
    fd = np.array([fd_loss(make, loss, b, e, 1e-5) for e in np.eye(6)])
    np.testing.assert_allclose(db, fd, atol=1e-4)


@pytest.mark.parametrize("seed", [185, 93])
def test_batch_engine_reads_misread_rows_on_their_consistent_side(seed):
    """The batch engine's pass (through its cached factorisation) on the QPs above whose inactive
    rows every unit reads active: the gradients of the active-set KKT system."""
    pr = active_qp_problem(seed, 1e6)
    cs, solved = batch_solve(pr)
    assert solved
    g = cs.backward_flat(*(np.asarray(u, dtype=float) for u in pr.up), 1)
    for got, want in ((g.dq, pr.want[1]), (g.db, pr.want[3])):
        assert np.linalg.norm(np.asarray(got) - want) <= 1e-6 * np.linalg.norm(want)

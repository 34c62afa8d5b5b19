"""Exact gradients at the default tolerances with equilibration on where rows lie beyond its bounds:
a third of the row blocks, or one zero or nonnegative row, times 1e8 or 1e12. The equilibration shrinks
every column such a row reaches, leaving P̂ far below Â there, and the derivative system in the solve's
units nearly singular (its refined solution grown 1e3 to 1e8 times) or unmet equation by equation:
the gradients came out 1e-3 to 0.8 off as accurate, or were refused where the derivative exists. The
same equations in the caller's columns, or wholly in the caller's units, are determined.

Each problem is the units tests' seeded problem with a chosen optimum (tests/python/problems.py); the
reference is central differences of polished solves of its unscaled twin (the rows divided by their
factors, the upstreams mapped so that the loss is the same), at steps 1e-6 and 1e-5 agreeing."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from problems import gradient_units_problem
from test_gradient_units import polished_loss


def one_row_scaled(pr, factor, rng):
    """pr with one zero or nonnegative row times `factor` (s and ds with it, z and dz inversely)."""
    rows, i = [], 0
    for kind, arg in pr.kinds:
        k = {"exp": 3, "pow": 3, "genpow": len(arg[0]) + 2 if kind == "genpow" else 0,
             "psd": arg * (arg + 1) // 2 if kind == "psd" else 0}.get(kind, arg)
        if kind in ("zero", "nonneg"):
            rows += list(range(i, i + k))
        i += k
    f = np.ones(len(pr.b))
    f[rng.choice(rows)] = factor
    dx, ds, dz, dzx = pr.up
    return f, (dx, ds / f, dz * f, dzx)


# (kind, form, activity, rows scaled: "third" of the blocks or "one" row, factor, seed)
CASES = [("nonneg", "slack", "active", "third", 1e12, 5800001), ("nonneg", "x", "mixed", "third", 1e12, 5800002),
         ("soc", "x", "inactive", "third", 1e12, 5800000),
         ("pow", "x", "active", "third", 1e12, 5800000), ("pow", "x", "mixed", "one", 1e8, 5800002),
         ("pow", "x", "mixed", "one", 1e12, 5800002), ("genpow", "slack", "active", "third", 1e12, 5800000),
         ("psd", "x", "inactive", "third", 1e12, 5800000)]


@pytest.mark.parametrize("kind,form,activity,rows,factor,seed", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}-{c[3]}-{c[4]:g}" for c in CASES])
def test_rows_beyond_the_equilibration_bounds_match_central_differences(kind, form, activity, rows, factor, seed):
    twin = gradient_units_problem(kind, form, activity, 1.0, seed)
    if rows == "third":
        pr = gradient_units_problem(kind, form, activity, factor, seed)
        f = np.abs(pr.A).max(1) / np.abs(twin.A).max(1)
        up = pr.up
    else:
        f, up = one_row_scaled(twin, factor, np.random.default_rng(seed))
    A, b = twin.A * f[:, None], twin.b * f
    dx, ds, dz, dzx = up
    twin.up = (dx, ds * f, dz / f, dzx)  # the same loss on the twin
    Pu = sp.triu(sp.csr_matrix(twin.P), format="csr")
    settings = quiet_settings(diff_method="exact")
    solver = (qx.DefaultSolver.new_with_xcones(Pu, list(twin.q), sp.csr_matrix(A), list(b), twin.cones, twin.xcones,
                                               settings) if twin.xcones else
              qx.DefaultSolver(Pu, list(twin.q), sp.csr_matrix(A), list(b), twin.cones, settings))
    assert solver.solve().status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
    g = solver.backward_batch(list(dx), list(ds), list(dz), list(dzx) if twin.xcones else None)
    Pc, Ac = sp.csc_matrix(Pu), sp.csc_matrix(A)
    Pc.sort_indices()
    Ac.sort_indices()
    GP = sp.csc_matrix((np.asarray(g.dP_values), Pc.indices, Pc.indptr), shape=twin.P.shape).toarray()
    GA = sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=A.shape).toarray()
    rng = np.random.default_rng(7)
    for _ in range(2):
        # Relative perturbations: the same on the scaled problem and its twin.
        DP = np.triu(rng.standard_normal(twin.P.shape)) * np.abs(twin.P)
        R = rng.standard_normal(A.shape)
        Dq, rb = rng.standard_normal(len(twin.q)) * np.abs(twin.q), rng.standard_normal(len(b))
        sym = DP + np.triu(DP, 1).T
        fds = [(polished_loss(twin, twin.P + h * sym, twin.q + h * Dq, twin.A + h * R * np.abs(twin.A),
                              twin.b + h * rb * np.abs(twin.b), True) -
                polished_loss(twin, twin.P - h * sym, twin.q - h * Dq, twin.A - h * R * np.abs(twin.A),
                              twin.b - h * rb * np.abs(twin.b), True)) / (2 * h) for h in (1e-6, 1e-5)]
        assert fds[0] == pytest.approx(fds[1], rel=1e-4)
        predicted = float((GP * DP).sum() + (GA * R * np.abs(A)).sum() + np.asarray(g.dq) @ Dq +
                          np.asarray(g.db) @ (rb * np.abs(b)))
        assert predicted == pytest.approx(fds[0], rel=1e-4)


def active_qp_one_row_far(seed):
    """min ½x'Px + q'x over one equality and five inequalities, every row active at x0 with its multiplier
    in (0.5, 2), one inequality row then times 1e12 (its multiplier divided alike)."""
    rng = np.random.default_rng(seed)
    n, m = 8, 6
    M = rng.standard_normal((n, n))
    P = M @ M.T / n + 0.5 * np.eye(n)
    A, x0 = rng.standard_normal((m, n)), rng.standard_normal(n)
    z0 = rng.uniform(0.5, 2.0, m)
    z0[0] = rng.standard_normal()
    f = np.ones(m)
    f[int(rng.integers(1, m))] = 1e12
    A, z0 = A * f[:, None], z0 / f
    return P, -P @ x0 - A.T @ z0, A, A @ x0, tuple(rng.standard_normal(k) for k in (n, m, m))


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 8, 10])
def test_active_qp_with_one_row_far_beyond_the_bounds_against_the_kkt_closed_form(seed):
    """Every row active, one ×1e12, default tolerances, upstreams of unit size in the caller's units: the
    pass refused (35 of 40 seeds) where the solution map is the KKT system [P Aᵀ; A 0]. Its loss
    dx·x + dz·z (s ≡ 0 on the face) has dq = −r_x, db = r_z with [P Aᵀ; A 0]ᵀ·r = (dx, dz)."""
    P, q, A, b, up = active_qp_one_row_far(seed)
    n, m = A.shape[1], A.shape[0]
    solver = qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                              [qx.ZeroConeT(1), qx.NonnegativeConeT(m - 1)], quiet_settings(diff_method="exact"))
    assert solver.solve().status == qx.SolverStatus.Solved
    g = solver.backward_batch(*(list(u) for u in up))
    r = np.linalg.solve(np.block([[P, A.T], [A, np.zeros((m, m))]]).T, np.r_[up[0], up[2]])
    for got, want in ((g.dq, -r[:n]), (g.db, r[n:])):
        assert np.abs(np.asarray(got) - want).max() <= 1e-8 * np.abs(want).max()

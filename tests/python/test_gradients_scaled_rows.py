"""Exact gradients on rows of mixed sizes (a third of A's entries a thousand times smaller), where the
equilibration scales a cone's rows far from 1: every cone kind, its cone active or inactive at the
optimum, equilibration on and off, DefaultSolver.backward_batch and CompiledSolver.backward_flat.

Inactive: a strictly convex QP whose one cone holds s strictly inside (z = 0), so x* = −P⁻¹q and, for
loss = dx·x + ds·s + dz·z with g = dx − Aᵀds, the gradients are closed-form: dq = −P⁻¹g, db = ds,
dA = −ds·x*ᵀ, dP = −sym(P⁻¹g·x*ᵀ). Active: a strictly complementary optimum chosen first, the
gradients against central differences of forward solves polished to rounding level."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from test_backward import optimal_pairs, polished, solved, svec

SMALL = 1e-3  # the size of a third of A's entries
RTOL = 1e-6
TOL = dict(tol_gap_abs=1e-10, tol_gap_rel=1e-10, tol_feas=1e-10)


def mixed_sizes(A, rng):
    A = A.copy()
    A[rng.random(A.shape) < 1.0 / 3.0] *= SMALL
    return A


def interior(kind, rng):
    """A cone and a slack strictly inside it."""
    name, arg = kind
    if name == "nonneg":
        return qx.NonnegativeConeT(3), np.array([1.0, 2.0, 0.5])
    if name == "soc":
        return qx.SecondOrderConeT(4), np.array([2.0, 0.3, -0.4, 0.5])
    if name == "exp":
        return qx.ExponentialConeT(), np.array([-1.0, 1.0, 2.0])  # y·e^(x/y) = e⁻¹ < 2
    if name == "pow":
        return qx.PowerConeT(arg), np.array([1.5, 2.0, 0.5])
    if name == "genpow":
        alpha, dim2 = arg
        return qx.GenPowerConeT(list(alpha), dim2), np.r_[1.0, 1.5, 2.0, 0.3, -0.2][:len(alpha) + dim2]
    if name == "psd":
        Q, _ = np.linalg.qr(rng.standard_normal((arg, arg)))
        return qx.PSDTriangleConeT(arg), svec(Q @ np.diag(rng.uniform(0.5, 2.0, arg)) @ Q.T)
    raise ValueError(name)


def dense_upper(values, pattern, order):
    """Stored-entry values (in the CSC or CSR order of `pattern`) as a dense matrix."""
    M = sp.csc_matrix(pattern) if order == "csc" else sp.csr_matrix(pattern)
    M.sort_indices()
    M = M.copy()
    M.data = np.asarray(values, dtype=float)
    return M.toarray()


def both_classes(P, q, A, b, cones, up, equilibrate):
    """{class: (dP dense upper, dq, dA dense, db)} for loss = up·(x, s, z)."""
    settings = quiet_settings(diff_method="exact", equilibrate_enable=equilibrate, **TOL)
    n, m = A.shape[1], A.shape[0]
    dx, ds, dz = up
    out = {}
    solver = qx.DefaultSolver(P, list(q), A, list(b), cones, settings)
    sol = solver.solve()
    assert sol.status == qx.SolverStatus.Solved, sol.status
    g = solver.backward_batch(list(dx), list(ds), list(dz))
    out["DefaultSolver"] = (dense_upper(g.dP_values, P, "csc"), np.asarray(g.dq),
                            dense_upper(g.dA_values, A, "csc"), np.asarray(g.db))
    cs = qx.CompiledSolver(n, m, P.indptr.astype(np.int64), P.indices.astype(np.int64), A.indptr.astype(np.int64),
                           A.indices.astype(np.int64), cones, settings, num_threads=1, enable_grad=True)
    cs.setup_flat(P.data.copy(), A.data.copy(), 1)
    res = cs.solve_flat(np.asarray(q, dtype=float), np.asarray(b, dtype=float), 1)
    assert int(list(res.status)[0]) == int(qx.SolverStatus.Solved)
    g = cs.backward_flat(np.asarray(dx), np.asarray(ds), np.asarray(dz), 1)
    out["CompiledSolver"] = (dense_upper(g.dP_values, P, "csr"), np.asarray(g.dq),
                             dense_upper(g.dA_values, A, "csr"), np.asarray(g.db))
    return out


def sorted_csr(M):
    M = sp.csr_matrix(M)
    M.sort_indices()
    return M


# ---- inactive: closed form ----

INACTIVE = [("nonneg", None), ("soc", None), ("exp", None), ("pow", 0.6), ("pow", 0.5),
            ("genpow", (np.array([0.2, 0.3, 0.5]), 2)), ("psd", 3)]


@pytest.mark.parametrize("kind", INACTIVE, ids=[f"{k[0]}-{i}" for i, k in enumerate(INACTIVE)])
@pytest.mark.parametrize("seed", range(6))
def test_inactive_cone_gradients_have_the_unconstrained_closed_form(kind, seed):
    rng = np.random.default_rng(1000 * seed + INACTIVE.index(kind))
    cone, s_in = interior(kind, rng)
    n, m = int(rng.integers(1, 4)), len(s_in)
    M = rng.standard_normal((n, n))
    Pd = M @ M.T + 0.3 * np.eye(n)
    q = rng.standard_normal(n)
    A = mixed_sizes(rng.standard_normal((m, n)), rng)
    x = np.linalg.solve(Pd, -q)
    b = A @ x + s_in
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m))
    g = up[0] - A.T @ up[1]
    w = np.linalg.solve(Pd, g)
    G = -np.outer(w, x)
    want = (np.triu(G + G.T) - np.diag(np.diag(G)), -w, -np.outer(up[1], x) * (A != 0), up[1])
    P, Ac = sorted_csr(np.triu(Pd)), sorted_csr(A)
    for equilibrate in (True, False):
        for cls, got in both_classes(P, q, Ac, b, [cone], up, equilibrate).items():
            for name, a, e in zip(("dP", "dq", "dA", "db"), got, want):
                scale = max(np.abs(e).max(), 1e-300)
                assert np.abs(a - e).max() <= RTOL * scale, (cls, equilibrate, name, a, e)


# ---- active: central differences of polished solves ----
# A forward solve at tolerance 1e-10 on rows of mixed sizes ends up to about 1e-5 (relative) from
# the optimum, and the gradients at its answer differ from those at the optimum by as much: the
# backward pass is checked at the optimum itself (polished to rounding level and handed to
# CompiledSolver.backward_with_data_flat), and both classes' passes from their own solves against
# that same pass at the answers they return.

ACTIVE = [
    ("zero", [("zero", 2), ("nonneg", 2)], 4),
    ("nonneg", [("nonneg", 6)], 4),
    ("soc", [("nonneg", 2), ("soc", 4)], 4),
    ("exp", [("nonneg", 2), ("exp", None)], 4),
    ("pow", [("nonneg", 2), ("pow", 0.3)], 4),
    ("genpow", [("nonneg", 2), ("genpow", (np.array([0.2, 0.3, 0.5]), 2))], 5),
    ("psd", [("nonneg", 2), ("psd", 3)], 5),
]


def active_problem(kinds, n, rng):
    cones, s, z = optimal_pairs(kinds, rng)
    m = len(s)
    A = mixed_sizes(rng.standard_normal((m, n)), rng)
    M = rng.standard_normal((n, n))
    Pd = M @ M.T + 0.5 * np.eye(n)
    x = rng.standard_normal(n)
    return sorted_csr(np.triu(Pd)), -Pd @ x - A.T @ z, sorted_csr(A), A @ x + s, cones


def gradients_at(P, q, A, b, cones, up, equilibrate, point):
    """CompiledSolver.backward_with_data_flat at the given answer point = (x, s, z)."""
    n, m = A.shape[1], A.shape[0]
    settings = quiet_settings(diff_method="exact", equilibrate_enable=equilibrate, **TOL)
    cs = qx.CompiledSolver(n, m, P.indptr.astype(np.int64), P.indices.astype(np.int64), A.indptr.astype(np.int64),
                           A.indices.astype(np.int64), cones, settings, num_threads=1, enable_grad=True)
    cs.setup_flat(P.data.copy(), A.data.copy(), 1)
    x, s, z = (np.asarray(v, dtype=float) for v in point)
    g = cs.backward_with_data_flat(*(np.asarray(u) for u in up), P.data.copy(), A.data.copy(),
                                   np.asarray(q, dtype=float), np.asarray(b, dtype=float), x, z, s, 1)
    return (dense_upper(g.dP_values, P, "csr"), np.asarray(g.dq), dense_upper(g.dA_values, A, "csr"),
            np.asarray(g.db))


@pytest.mark.parametrize("case", ACTIVE, ids=[c[0] for c in ACTIVE])
def test_active_cone_gradients_match_central_differences(case):
    _, kinds, n = case
    rng = np.random.default_rng(2026 + ACTIVE.index(case))
    P, q, A, b, cones = active_problem(kinds, n, rng)
    m = A.shape[0]
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m))

    def optimum(P2, q2, A2, b2):
        return polished(P2, q2, A2, b2, kinds, solved(P2, q2, A2, b2, cones)[1])

    def loss(*data):
        x2, s2, z2 = optimum(*data)
        return up[0] @ x2 + up[1] @ s2 + up[2] @ z2

    at_optimum = {eq: gradients_at(P, q, A, b, cones, up, eq, optimum(P, q, A, b)) for eq in (True, False)}
    h = 1e-6
    Pu, Ad = P.toarray(), A.toarray()
    directions = {
        "dP": (0, lambda t, D: loss(sorted_csr(Pu + t * D), q, A, b), np.triu(rng.standard_normal((n, n))) * (Pu != 0)),
        "dq": (1, lambda t, d: loss(P, q + t * d, A, b), rng.standard_normal(n)),
        "dA": (2, lambda t, D: loss(P, q, sorted_csr(Ad + t * D), b), rng.standard_normal((m, n)) * (Ad != 0)),
        "db": (3, lambda t, d: loss(P, q, A, b + t * d), rng.standard_normal(m)),
    }
    for name, (field, f, d) in directions.items():
        fd = (f(h, d) - f(-h, d)) / (2 * h)
        for eq, g in at_optimum.items():
            predicted = float(np.sum(g[field] * d))
            assert predicted == pytest.approx(fd, rel=RTOL, abs=RTOL * max(1.0, abs(fd))), (eq, name)

    for eq in (True, False):
        own = both_classes(P, q, A, b, cones, up, eq)
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones,
                               quiet_settings(diff_method="exact", equilibrate_enable=eq, **TOL)).solve()
        want = gradients_at(P, q, A, b, cones, up, eq, (sol.x, sol.s, sol.z))
        for cls, got in own.items():
            for name, a, e in zip(("dP", "dq", "dA", "db"), got, want):
                assert np.abs(a - e).max() <= 1e-9 * max(np.abs(e).max(), 1.0), (cls, eq, name)

"""Smoothed gradients of both classes (DefaultSolver.backward_batch and CompiledSolver.backward) on
seeded nondegenerate LPs, QPs and SOCPs: close to the exact gradients at the default smoothing μ,
and equal to the derivative of the central path at that μ, computed here from the central-path
equations with numpy alone; finite at degenerate points.

The central path: Px + Aᵀz + q = 0, Ax + s = b, s∘z = μe per cone (Jordan product: s_i z_i for a
nonnegative row, (sᵀz, s₀z̄ + z₀s̄) for a second-order cone, e = (1, 0, …, 0) there), s = 0 on zero
rows. Its derivative follows from the implicit function theorem: with Jᵀλ = (dx, ds, dz) for the
Jacobian J of those equations in (x, s, z), dq = −λ_x, db = λ_s and dA_ij = −(λ_x,j·z_i + λ_s,i·x_j).
Without equilibration the solver's internal scaling is the caller's, so its smoothing target μ is
the caller's too (with it, the target is met in the equilibrated problem, whose central path is
another one of the caller's: only the closeness to the exact gradients is checked then)."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings

MU = 1e-4  # the default diff_smoothing_mu


def socp_blocks(rng, soc_dims, nonneg, zero):
    """Strictly complementary (s, z) pairs: s = a(1, w), z = c(1, −w) with ‖w‖ = 1 per second-order
    cone; nonnegative rows alternately active (s = 0 < z) and inactive; zero rows (s = 0)."""
    cones, S, Z = [], [], []
    if zero:
        cones.append(qx.ZeroConeT(zero))
        S.append(np.zeros(zero))
        Z.append(rng.standard_normal(zero))
    for d in soc_dims:
        w = rng.standard_normal(d - 1)
        w /= np.linalg.norm(w)
        cones.append(qx.SecondOrderConeT(d))
        S.append(rng.uniform(0.5, 2.0) * np.r_[1.0, w])
        Z.append(rng.uniform(0.5, 2.0) * np.r_[1.0, -w])
    if nonneg:
        active = np.arange(nonneg) % 2 == 0
        cones.append(qx.NonnegativeConeT(nonneg))
        S.append(np.where(active, 0.0, rng.uniform(0.5, 2.0, nonneg)))
        Z.append(np.where(active, rng.uniform(0.5, 2.0, nonneg), 0.0))
    return cones, np.concatenate(S), np.concatenate(Z)


CASES = {
    # name: (n, second-order dims, nonnegative rows, zero rows, quadratic objective)
    "socp-linear": (4, (3, 4), 2, 0, False),
    "socp-quadratic": (4, (3, 4), 2, 0, True),
    "lp": (3, (), 6, 0, False),
    "qp": (8, (), 8, 2, True),
}


def problem(name, seed):
    n, soc_dims, nonneg, zero, quadratic = CASES[name]
    rng = np.random.default_rng(seed)
    cones, s, z = socp_blocks(rng, soc_dims, nonneg, zero)
    m = len(s)
    A = rng.standard_normal((m, n))
    x = rng.standard_normal(n)
    M = rng.standard_normal((n, n))
    P = M @ M.T / n + np.eye(n) if quadratic else np.zeros((n, n))
    q, b = -P @ x - A.T @ z, A @ x + s
    up = [rng.standard_normal(k) for k in (n, m, m)]
    return P, q, A, b, cones, up


def cone_layout(cones, m):
    """Per row: ("zero",), ("nonneg",) or ("soc", first row of its cone, cone dimension)."""
    kinds, row = [], 0
    for c in cones:
        d = c.dim
        if isinstance(c, qx.ZeroConeT):
            kinds += [("zero",)] * d
        elif isinstance(c, qx.NonnegativeConeT):
            kinds += [("nonneg",)] * d
        else:
            kinds += [("soc", row, d)] * d
        row += d
    assert row == m
    return kinds


def central_equations(P, A, q, b, cones, mu, x, s, z):
    n, m = A.shape[1], A.shape[0]
    F = np.r_[P @ x + A.T @ z + q, A @ x + s - b, np.zeros(m)]
    J = np.zeros((n + 2 * m, n + 2 * m))
    J[:n, :n], J[:n, n + m:] = P, A.T
    J[n:n + m, :n], J[n:n + m, n:n + m] = A, np.eye(m)
    layout = cone_layout(cones, m)
    i = 0
    while i < m:
        kind = layout[i]
        r = n + m + i
        if kind[0] == "zero":
            F[r], J[r, n + i] = s[i], 1.0
            i += 1
        elif kind[0] == "nonneg":
            F[r] = s[i] * z[i] - mu
            J[r, n + i], J[r, n + m + i] = z[i], s[i]
            i += 1
        else:
            d = kind[2]
            sl = slice(i, i + d)
            sc, zc = s[sl], z[sl]
            F[r:r + d] = np.r_[sc @ zc - mu, sc[0] * zc[1:] + zc[0] * sc[1:]]
            arrow = lambda v: np.block([[v[:1], v[1:][None, :]], [v[1:][:, None], v[0] * np.eye(d - 1)]])
            J[r:r + d, n + i:n + i + d] = arrow(zc)
            J[r:r + d, n + m + i:n + m + i + d] = arrow(sc)
            i += d
    return F, J


def interior_step(cones, m, s, z, ds, dz):
    """Largest step ≤ 1 keeping s and z strictly inside their cones (0.95 of the way to the boundary)."""
    layout = cone_layout(cones, m)
    alpha, i = 1.0, 0
    while i < m:
        kind = layout[i]
        if kind[0] == "zero":
            i += 1
            continue
        d = 1 if kind[0] == "nonneg" else kind[2]
        for v, dv in ((s[i:i + d], ds[i:i + d]), (z[i:i + d], dz[i:i + d])):
            t = 1.0
            while True:
                w = v + t * dv
                inside = w[0] > 0 if d == 1 else w[0] > np.linalg.norm(w[1:])
                if inside:
                    break
                t *= 0.5
            alpha = min(alpha, 0.95 * t if t < 1.0 else 1.0)
        i += d
    return alpha


def central_point(P, A, q, b, cones, mu, x, s, z):
    """Newton's method on the central-path equations from a point pushed into the cones' interior."""
    n, m = A.shape[1], A.shape[0]
    layout = cone_layout(cones, m)
    e = np.array([0.0 if k[0] == "zero" else 1.0 if k[0] == "nonneg" else float(k[1] == i)
                  for i, k in enumerate(layout)])
    s, z = s + 0.1 * e, z + 0.1 * e
    for _ in range(100):
        F, J = central_equations(P, A, q, b, cones, mu, x, s, z)
        if np.abs(F).max() < 1e-15:
            break
        d = np.linalg.solve(J, -F)
        a = interior_step(cones, m, s, z, d[n:n + m], d[n + m:])
        x, s, z = x + a * d[:n], s + a * d[n:n + m], z + a * d[n + m:]
    assert np.abs(F).max() < 1e-12
    return x, s, z, J


def central_path_gradients(P, A, q, b, cones, x, s, z, up):
    n, m = A.shape[1], A.shape[0]
    xc, sc, zc, J = central_point(P, A, q, b, cones, MU, x, s, z)
    lam = np.linalg.solve(J.T, np.concatenate(up))
    lx, ls = lam[:n], lam[n:n + m]
    dA = -(np.outer(zc, lx) + np.outer(ls, xc))
    return -lx, ls, dA


def settings(method, equilibrate):
    return quiet_settings(diff_method=method, equilibrate_enable=equilibrate, tol_gap_abs=1e-10,
                          tol_gap_rel=1e-10, tol_feas=1e-10)


def default_solver_gradients(P, q, A, b, cones, up, method, equilibrate):
    solver = qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b), cones,
                              settings(method, equilibrate))
    sol = solver.solve()
    assert sol.status == qx.SolverStatus.Solved
    g = solver.backward_batch(*(list(u) for u in up))
    Ac = sp.csc_matrix(A)  # dA_values in the CSC order of A
    dA = sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=A.shape).toarray()
    return np.asarray(g.dq), np.asarray(g.db), dA, sol


def compiled_solver_gradients(P, q, A, b, cones, up, method, equilibrate):
    n, m = A.shape[1], A.shape[0]
    Pu, Ar = sp.csr_matrix(np.triu(P)), sp.csr_matrix(A)
    cs = qx.CompiledSolver(n, m, list(Pu.indptr), list(Pu.indices), list(Ar.indptr), list(Ar.indices), cones,
                           settings(method, equilibrate), num_threads=1, enable_grad=True)
    sols = cs.solve_batch_parallel([qx.BatchProblem(list(Pu.data), list(q), list(Ar.data), list(b))])
    assert sols[0].status == qx.SolverStatus.Solved
    g = cs.backward([qx.UpstreamGradients(*(list(u) for u in up))])[0]
    dA = sp.csr_matrix((np.asarray(g.dA_values), Ar.indices, Ar.indptr), shape=A.shape).toarray()
    return np.asarray(g.dq), np.asarray(g.db), dA


def flat(g):
    return np.concatenate([np.ravel(v) for v in g[:3]])


def rel(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


@pytest.mark.parametrize("seed", [11, 12, 13])
@pytest.mark.parametrize("name", list(CASES))
def test_smoothed_gradients_are_the_central_path_derivative(name, seed):
    P, q, A, b, cones, up = problem(name, seed)
    for equilibrate in (True, False):
        dq, db, dA, sol = default_solver_gradients(P, q, A, b, cones, up, "exact", equilibrate)
        exact = flat((dq, db, dA))
        smoothed = [flat(default_solver_gradients(P, q, A, b, cones, up, "smoothed", equilibrate)),
                    flat(compiled_solver_gradients(P, q, A, b, cones, up, "smoothed", equilibrate))]
        for g in smoothed:
            assert rel(g, exact) < 1e-2
        if not equilibrate:
            central = flat(central_path_gradients(P, A, q, b, cones, np.asarray(sol.x), np.asarray(sol.s),
                                                  np.asarray(sol.z), up))
            for g in smoothed:
                assert rel(g, central) < 1e-6


DEGENERATE = {
    # min ½‖x − (1, 0)‖² s.t. x ≤ 1: the first row active with a zero multiplier.
    "qp-weakly-active": (np.eye(2), np.array([-1.0, 0.0]), np.eye(2), np.array([1.0, 1.0]),
                         [qx.NonnegativeConeT(2)]),
    # min x₀ s.t. ‖x‖ ≤ x₀ (a second-order cone at its apex): s = z = 0 in the cone.
    "soc-apex": (np.zeros((3, 3)), np.array([1.0, 0.0, 0.0]), -np.eye(3), np.zeros(3),
                 [qx.SecondOrderConeT(3)]),
}


@pytest.mark.parametrize("name", list(DEGENERATE))
def test_smoothed_gradients_stay_finite_at_degenerate_points(name):
    P, q, A, b, cones = DEGENERATE[name]
    rng = np.random.default_rng(5)
    up = [rng.standard_normal(k) for k in (A.shape[1], A.shape[0], A.shape[0])]
    for fn in (default_solver_gradients, compiled_solver_gradients):
        g = fn(P, q, A, b, cones, up, "smoothed", True)
        assert all(np.all(np.isfinite(v)) for v in g[:3])


def tight(method="smoothed"):
    return quiet_settings(diff_method=method, equilibrate_enable=False, tol_gap_abs=1e-12, tol_gap_rel=1e-12,
                          tol_feas=1e-12, tol_ktratio=1e-10)


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
@pytest.mark.parametrize("name", ["socp-linear", "socp-quadratic"])
def test_smoothed_gradients_after_almost_solved_are_those_of_the_returned_answer(name, seed):
    """At tolerance 1e-12 these solves stop short (AlmostSolved) and return their best iterate, not the
    last one: the smoothed gradients of both classes are the central-path derivative through that
    answer, as backward_with_data_flat computes from it."""
    P, q, A, b, cones, up = problem(name, seed)
    n, m = A.shape[1], A.shape[0]
    Pu, Ar = sp.csr_matrix(np.triu(P)), sp.csr_matrix(A)
    solver = qx.DefaultSolver(Pu, list(q), Ar, list(b), cones, tight())
    sol = solver.solve()
    assert sol.status == qx.SolverStatus.AlmostSolved
    g = solver.backward_batch(*(list(u) for u in up))
    Ac = sp.csc_matrix(A)
    default = flat((np.asarray(g.dq), np.asarray(g.db),
                    sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=A.shape).toarray()))

    cs = qx.CompiledSolver(n, m, Pu.indptr.astype(np.int64), Pu.indices.astype(np.int64), Ar.indptr.astype(np.int64),
                           Ar.indices.astype(np.int64), cones, tight(), num_threads=1, enable_grad=True)
    cs.setup_flat(Pu.data.copy(), Ar.data.copy(), 1)
    out = cs.solve_flat(q.copy(), b.copy(), 1)
    assert int(list(out.status)[0]) == int(qx.SolverStatus.AlmostSolved)
    as_dense = lambda v: sp.csr_matrix((np.asarray(v), Ar.indices, Ar.indptr), shape=A.shape).toarray()
    kept = cs.backward_flat(*(np.asarray(u) for u in up), 1)
    given = cs.backward_with_data_flat(*(np.asarray(u) for u in up), Pu.data.copy(), Ar.data.copy(), q.copy(),
                                       b.copy(), np.asarray(out.x), np.asarray(out.z), np.asarray(out.s), 1)
    compiled, from_answer = (flat((np.asarray(r.dq), np.asarray(r.db), as_dense(r.dA_values))) for r in (kept, given))
    central = flat(central_path_gradients(P, A, q, b, cones, np.asarray(sol.x), np.asarray(sol.s), np.asarray(sol.z),
                                          up))
    for got in (default, compiled):
        assert rel(got, from_answer) < 1e-6
        assert rel(got, central) < 1e-6

"""Second-order cones end to end: closed-form optima (dense blocks below dimension 5, expansion
columns from 5 on) checked through the KKT conditions recomputed from x, s, z; infeasibility
certificates and an unbounded problem; random feasible SOCPs against cvxopt on both LDL backends
and with the natural KKT order."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings, residuals
from problems import soc_family_problem


def soc_margin(v):
    v = np.asarray(v)
    return v[0] - np.linalg.norm(v[1:])


def project_soc(p):
    """Euclidean projection onto the second-order cone."""
    t, u = p[0], p[1:]
    nu = np.linalg.norm(u)
    if nu <= t:
        return p.copy()
    if nu <= -t:
        return np.zeros_like(p)
    a = 0.5 * (t + nu)
    return np.concatenate([[a], a * u / nu])


def linear_over_ball(dim, rng):
    """min qᵀx s.t. ‖x‖ ≤ 1 written as (1, x) ∈ SOC(dim): x = −q/‖q‖, value −‖q‖."""
    n = dim - 1
    q = rng.standard_normal(n)
    A = sp.csr_matrix(np.vstack([np.zeros((1, n)), -np.eye(n)]))
    b = np.concatenate([[1.0], np.zeros(n)])
    return sp.csr_matrix((n, n)), q, A, b, -q / np.linalg.norm(q), -np.linalg.norm(q)


def projection(dim, rng):
    """min ½‖x − p‖² s.t. x ∈ SOC(dim), with p outside both the cone and its negative."""
    p = rng.standard_normal(dim)
    p[0] = 0.3 * np.linalg.norm(p[1:])
    x = project_soc(p)
    P = sp.csr_matrix(np.eye(dim))
    return P, -p, sp.csr_matrix(-np.eye(dim)), np.zeros(dim), x, 0.5 * x @ x - p @ x


@pytest.mark.parametrize("make", [linear_over_ball, projection])
@pytest.mark.parametrize("dim", [3, 8])  # a dense block, and expansion columns
def test_closed_form_optima(make, dim):
    P, q, A, b, x_star, value = make(dim, np.random.default_rng(dim))
    sol = qx.DefaultSolver(P, list(q), A, list(b), [qx.SecondOrderConeT(dim)], quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert sol.obj_val == pytest.approx(value, rel=1e-7, abs=1e-8)
    assert np.allclose(sol.x, x_star, atol=1e-6)
    assert max(residuals(P, q, A, b, sol)) < 1e-7
    assert soc_margin(sol.s) >= -1e-9 and soc_margin(sol.z) >= -1e-9


@pytest.mark.parametrize("dim", [3, 6])
def test_primal_infeasible_certificate(dim):
    # ‖x‖ ≤ 1 and x₀ ≥ 2 cannot both hold.
    n = dim - 1
    A = sp.csr_matrix(np.vstack([np.zeros((1, n)), -np.eye(n), -np.eye(1, n)]))
    b = np.concatenate([[1.0], np.zeros(n), [-2.0]])
    cones = [qx.SecondOrderConeT(dim), qx.NonnegativeConeT(1)]
    sol = qx.DefaultSolver(sp.csr_matrix((n, n)), [0.0] * n, A, list(b), cones, quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.PrimalInfeasible
    assert np.isnan(sol.obj_val)
    # A certificate: Aᵀz = 0, bᵀz < 0, z in the dual cone (scaled so that bᵀz = −1).
    z = np.asarray(sol.z)
    z = z / -(b @ z)
    assert np.linalg.norm(A.toarray().T @ z, np.inf) < 1e-7
    assert soc_margin(z[:dim]) >= -1e-8 and z[dim] >= -1e-8


@pytest.mark.parametrize("dim", [3, 6])
def test_unbounded_problem_is_dual_infeasible(dim):
    # min −x₀ s.t. x ∈ SOC: the ray along e is feasible and the objective falls without bound.
    q = np.zeros(dim)
    q[0] = -1.0
    A = sp.csr_matrix(-np.eye(dim))
    sol = qx.DefaultSolver(sp.csr_matrix((dim, dim)), list(q), A, [0.0] * dim, [qx.SecondOrderConeT(dim)],
                           quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.DualInfeasible
    # A certificate: Ax + s = 0 with s in the cone and qᵀx < 0 (scaled so that qᵀx = −1).
    x, s = np.asarray(sol.x), np.asarray(sol.s)
    scale = -(q @ x)
    assert scale > 0
    x, s = x / scale, s / scale
    assert np.linalg.norm(A.toarray() @ x + s, np.inf) < 1e-7
    assert soc_margin(s) >= -1e-8


def random_socp(rng, n, nonneg, soc_dims):
    """A feasible and bounded conic LP: h = Gx₀ + s₀ with s₀ interior, c = −Gᵀz₀ with z₀ interior."""
    def interior(d):
        v = rng.standard_normal(d)
        v[0] = np.linalg.norm(v[1:]) + rng.uniform(0.1, 1.0)
        return v
    m = nonneg + sum(soc_dims)
    G = rng.standard_normal((m, n))
    s0 = np.concatenate([rng.uniform(0.1, 1.0, nonneg)] + [interior(d) for d in soc_dims])
    z0 = np.concatenate([rng.uniform(0.1, 1.0, nonneg)] + [interior(d) for d in soc_dims])
    h = G @ rng.standard_normal(n) + s0
    c = -G.T @ z0
    return c, G, h


@pytest.mark.parametrize("natural", [False, True])
@pytest.mark.parametrize("backend", ["qdldl", "sldl"])
@pytest.mark.parametrize("seed", range(3))
def test_random_socps_agree_with_cvxopt(seed, backend, natural, monkeypatch):
    cvxopt = pytest.importorskip("cvxopt")
    if natural:
        monkeypatch.setenv("KKT_PERM_NATURAL", "1")
    else:
        monkeypatch.delenv("KKT_PERM_NATURAL", raising=False)
    rng = np.random.default_rng(300 + seed)
    soc_dims = [3, 4, 5, 9]
    c, G, h = random_socp(rng, 12, 4, soc_dims)
    # 1e-8: tighter, cvxopt fails on seed 2 with some BLAS kernels (a square root of a negative); the
    # objective is compared to 1e-6.
    cvxopt.solvers.options.update(show_progress=False, abstol=1e-8, reltol=1e-8, feastol=1e-8)
    ref = cvxopt.solvers.conelp(cvxopt.matrix(c), cvxopt.matrix(G), cvxopt.matrix(h),
                                {"l": 4, "q": soc_dims, "s": []})
    assert ref["status"] == "optimal"
    cones = [qx.NonnegativeConeT(4)] + [qx.SecondOrderConeT(d) for d in soc_dims]
    P = sp.csr_matrix((12, 12))
    sol = qx.DefaultSolver(P, list(c), sp.csr_matrix(G), list(h), cones,
                           quiet_settings(direct_solve_method=backend)).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert sol.obj_val == pytest.approx(ref["primal objective"], rel=1e-6, abs=1e-7)
    assert max(residuals(P, c, sp.csr_matrix(G), h, sol)) < 1e-6


def socp_with_known_optimum(rng, n, dims):
    """n variables, a zero block of n/10 rows, a nonnegative block of n/2 rows and second-order
    cones of the given dimensions, A sparse (8 entries per column). Built around its own optimum
    (x0, s0, z0), strictly complementary: a third of the cones hold s0 and z0 on their boundaries
    with s0 ⟂ z0, the others s0 inside and z0 = 0 or the reverse; half of the nonnegative rows are
    active. The iterates then end on cone boundaries, where ‖w‖² of the scaling grows like 1/μ."""
    nz, nn = n // 10, n // 2
    s_soc, z_soc = [], []
    for d in dims:
        t = rng.standard_normal(d - 1)
        kind = rng.integers(3)
        if kind == 0:
            t /= np.linalg.norm(t)
            s_soc.append(rng.uniform(0.5, 2.0) * np.concatenate([[1.0], t]))
            z_soc.append(rng.uniform(0.5, 2.0) * np.concatenate([[1.0], -t]))
        else:
            inside = np.concatenate([[np.linalg.norm(t) / rng.uniform(0.3, 0.95)], t])
            s_soc.append(inside if kind == 1 else np.zeros(d))
            z_soc.append(np.zeros(d) if kind == 1 else inside)
    active = rng.random(nn) < 0.5
    s_nn, z_nn = rng.uniform(0.5, 2, nn), rng.uniform(0.5, 2, nn)
    s_nn[active], z_nn[~active] = 0.0, 0.0
    m = nz + nn + sum(dims)
    rows = np.concatenate([rng.choice(m, 8, replace=False) for _ in range(n)])
    A = sp.csc_matrix((rng.standard_normal(8 * n), (rows, np.repeat(np.arange(n), 8))), shape=(m, n)).tocsr()
    s0 = np.concatenate([np.zeros(nz), s_nn] + s_soc)
    z0 = np.concatenate([rng.standard_normal(nz), z_nn] + z_soc)
    cones = [qx.ZeroConeT(nz), qx.NonnegativeConeT(nn)] + [qx.SecondOrderConeT(d) for d in dims]
    return sp.csr_matrix((n, n)), -A.T @ z0, A, A @ rng.standard_normal(n) + s0, cones


def dims_filling(rng, total, lo, hi):
    dims = []
    while total > 0:
        d = min(int(rng.integers(lo, hi + 1)), total)
        if 0 < total - d < lo:
            d = total
        dims.append(d)
        total -= d
    return dims


# Expansion columns from dimension 5 on: pivoted after the cone's rows, their factor lost all
# accuracy near the end (the refinement could not recover it), and these ended AlmostSolved with
# residuals up to 1e-5 where dense blocks reach 1e-8. Cones above 64 entries kept that fault until
# the expansion's diagonal stayed the identity; cones on both sides of 64 in one problem stopped the
# construction when only the smaller ones were pivoted first.
@pytest.mark.parametrize("backend", ["qdldl", "sldl"])
@pytest.mark.parametrize("lo, hi, n", [(5, 10, 100), (11, 30, 100), (31, 64, 200), (65, 150, 300)])
def test_cones_with_expansion_columns_reach_full_accuracy(lo, hi, n, backend):
    rng = np.random.default_rng(2300 + hi)
    for _ in range(4):
        P, q, A, b, cones = socp_with_known_optimum(rng, n, dims_filling(rng, n, lo, hi))
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones, quiet_settings(direct_solve_method=backend)).solve()
        assert sol.status == qx.SolverStatus.Solved
        r_prim, r_dual, gap = residuals(P, q, A, b, sol)
        assert r_prim <= 1e-8 * (1 + np.abs(b).max()) and r_dual <= 1e-8 * (1 + np.abs(q).max())
        assert gap <= 1e-7 * (1 + abs(sol.obj_val))


# Problems of the seeded family of bench/conic_families.py whose cones end on their boundary, with
# the backend on which each one failed. With a cone's expansion columns pivoted before its rows, the
# rows' block lost its pivot signs to rounding near the end and refinement stalled far above
# rounding (the first five ended AlmostSolved, gaps 2e-9 to 5e-6, until such a solve was retried
# with a larger static regularisation). The last one, in AMD's order, ended AlmostSolved with its
# dual residual growing over the last iterations; its dense-block factor is 3.2 times AMD's.
@pytest.mark.parametrize("seed, lo, hi, direct, with_p, backend", [
    (134, 5, 10, False, False, "qdldl"),
    (53, 65, 150, False, False, "qdldl"),
    (288, 65, 150, False, False, "sldl"),
    (8, 11, 50, True, True, "qdldl"),
    (24, 5, 10, True, True, "qdldl"),
    (117, 11, 50, True, False, "sldl"),
])
def test_seeded_problems_with_cones_ending_on_their_boundary_are_solved(seed, lo, hi, direct, with_p, backend):
    P, q, A, b, nz, nn, dims, idx, E, value = soc_family_problem(100 * hi + seed, 500, lo, hi, direct, with_p,
                                                                 optimum=True)
    cones = [qx.ZeroConeT(nz), qx.NonnegativeConeT(nn)]
    st = quiet_settings(direct_solve_method=backend)
    Pu = sp.triu(P).tocsr()
    if direct:
        xcones = np.split(idx, np.cumsum(dims)[:-1])
        sol = qx.DefaultSolver.new_with_xcones(Pu, list(q), A, list(b), cones,
                                               [qx.SecondOrderXConeT([int(i) for i in c]) for c in xcones],
                                               st).solve()
        ex = E.T @ np.asarray(sol.z_x)
    else:
        sol = qx.DefaultSolver(Pu, list(q), A, list(b), cones + [qx.SecondOrderConeT(d) for d in dims],
                               st).solve()
        ex = 0.0
    assert sol.status == qx.SolverStatus.Solved
    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    assert np.abs(A @ x + s - b).max() <= 1e-8 * (1 + np.abs(b).max())
    assert np.abs(P @ x + q + A.T @ z - ex).max() <= 1e-8 * (1 + np.abs(q).max())
    assert sol.obj_val == pytest.approx(value, rel=1e-7)


# Direct-x cones with a quadratic term whose duals z_x started at unit size while the slack cones'
# pairs started at the size of the start solve's answer (μ ~ 1e4): every pair was asked to reach
# that μ at once, and the first step, 7e-5 long, ended the solve InsufficientProgress.
@pytest.mark.parametrize("seed, lo, hi", [(61, 5, 10), (8, 31, 64)])
def test_direct_x_cones_with_a_quadratic_term_start_in_balance(seed, lo, hi):
    P, q, A, b, nz, nn, dims, idx, E, value = soc_family_problem(100 * hi + seed, 500, lo, hi, True, True,
                                                                 optimum=True)
    xcones = [qx.SecondOrderXConeT([int(i) for i in c]) for c in np.split(idx, np.cumsum(dims)[:-1])]
    sol = qx.DefaultSolver.new_with_xcones(sp.triu(P).tocsr(), list(q), A, list(b),
                                           [qx.ZeroConeT(nz), qx.NonnegativeConeT(nn)], xcones, quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    assert np.abs(A @ x + s - b).max() <= 1e-8 * (1 + np.abs(b).max())
    assert np.abs(P @ x + q + A.T @ z - E.T @ np.asarray(sol.z_x)).max() <= 1e-7 * (1 + np.abs(q).max())
    assert sol.obj_val == pytest.approx(value, rel=1e-7)


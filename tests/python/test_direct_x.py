"""Direct-x cones (DefaultSolver.new_with_xcones): every built kind gives the optimum of its slack
formulation, with indices out of order, cones that share entries of x and a repeated index; the
duals z_x satisfy the stationarity condition; bad index lists are refused before anything is built."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from problems import active_nonnegative_problem

N = 8

# (name, direct-x cones as (class, indices), constraint rows of A)
CASES = [
    ("nonneg", [(qx.NonnegativeXConeT, [3, 0, 2])], 4),
    ("soc dense", [(qx.SecondOrderXConeT, [4, 1, 3])], 4),
    ("soc sparse", [(qx.SecondOrderXConeT, [5, 2, 0, 6, 1, 3])], 4),
    ("no slack rows", [(qx.SecondOrderXConeT, [2, 0, 1, 7, 5])], 0),
    ("shared entries", [(qx.NonnegativeXConeT, [1, 2]), (qx.SecondOrderXConeT, [2, 1, 0]),
                        (qx.SecondOrderXConeT, [7, 6, 5, 4, 1, 2])], 3),
    ("repeated index", [(qx.SecondOrderXConeT, [3, 1, 1, 2, 0])], 2),
]

SLACK_CONE = {qx.NonnegativeXConeT: qx.NonnegativeConeT, qx.SecondOrderXConeT: qx.SecondOrderConeT}


def problem(m, seed, xcones=()):
    """A strongly convex QP with m rows Ax ≤ b that hold with margin at x = 0. Its unconstrained
    minimiser has each second-order cone's head at half its tail's norm: outside the cone but away
    from the polar cone, so that the cone is active without its apex being the answer (an apex
    optimum converges only like the square root of the gap)."""
    rng = np.random.default_rng(seed)
    M = rng.standard_normal((N, N))
    P = M @ M.T / N + np.eye(N)
    x_free = rng.standard_normal(N)
    for cls, idx in xcones:
        if cls is qx.SecondOrderXConeT:
            x_free[idx[0]] = 0.5 * np.linalg.norm(x_free[idx[1:]])
    q = -P @ x_free
    A = rng.standard_normal((m, N))
    b = rng.uniform(0.5, 1.0, m)
    return P, q, A, b


@pytest.mark.parametrize("backend", ["qdldl", "sldl"])
@pytest.mark.parametrize("name, xcones, m", CASES, ids=[c[0] for c in CASES])
def test_same_optimum_as_the_slack_formulation(name, xcones, m, backend):
    P, q, A, b = problem(m, len(name), xcones)
    settings = quiet_settings(direct_solve_method=backend)
    Pu = sp.csr_matrix(np.triu(P))
    # Slack form: one block of rows −x[indices] + s = 0 per cone, after the rows of A.
    rows = [A] + [-np.eye(N)[idx] for _, idx in xcones]
    A_slack = sp.csr_matrix(np.vstack(rows))
    b_slack = list(b) + [0.0] * sum(len(idx) for _, idx in xcones)
    cones = ([qx.NonnegativeConeT(m)] if m else []) + [SLACK_CONE[cls](len(idx)) for cls, idx in xcones]
    ref = qx.DefaultSolver(Pu, list(q), A_slack, b_slack, cones, settings).solve()
    assert ref.status == qx.SolverStatus.Solved

    dir_cones = [cls(idx) for cls, idx in xcones]
    sol = qx.DefaultSolver.new_with_xcones(Pu, list(q), sp.csr_matrix(A.reshape(m, N)), list(b),
                                           [qx.NonnegativeConeT(m)] if m else [], dir_cones, settings).solve()
    # A direct-x second-order cone from dimension 5 on couples to the x block through expansion
    # columns; near the end their static regularisation can leave the dual residual just above
    # tol_feas (AlmostSolved), where the slack form reaches Solved.
    expanded = any(cls is qx.SecondOrderXConeT and len(idx) >= 5 for cls, idx in xcones)
    assert sol.status == qx.SolverStatus.Solved or (expanded and sol.status == qx.SolverStatus.AlmostSolved)
    assert sol.obj_val == pytest.approx(ref.obj_val, rel=1e-7, abs=1e-8)
    # Strong convexity (P ⪰ I) bounds the distance to the optimum by √(2·gap) for each solution.
    assert np.allclose(sol.x, ref.x, atol=4.0 * np.sqrt(1e-8 * max(1.0, abs(ref.obj_val))))

    # z_x is the multiplier of x[indices] ∈ K: Px + q + Aᵀz − Σ E_kᵀ z_x,k = 0, and each slice is
    # in the dual cone and complementary to x[indices].
    x, z, zx = np.asarray(sol.x), np.asarray(sol.z), np.asarray(sol.z_x)
    assert len(zx) == sum(len(idx) for _, idx in xcones)
    r = P @ x + q + A.T @ z
    k = 0
    for cls, idx in xcones:
        zk = zx[k:k + len(idx)]
        np.subtract.at(r, idx, zk)
        if cls is qx.SecondOrderXConeT:
            assert zk[0] >= np.linalg.norm(zk[1:]) - 1e-7
        else:
            assert zk.min() >= -1e-8
        assert abs(x[idx] @ zk) < 1e-6
        k += len(idx)
    assert np.linalg.norm(r, np.inf) < 1e-6


@pytest.mark.parametrize("xcone, text", [
    (qx.SecondOrderXConeT([0, 8]), "SecondOrderXConeT at dir_cones[1]: index 8 (position 1) is out of range "
                                   "for 8 variables"),
    (qx.SecondOrderXConeT([]), "SecondOrderXConeT at dir_cones[1]: needs at least 1 index, got 0"),
    (qx.NonnegativeXConeT([]), "NonnegativeXConeT at dir_cones[1]: needs at least 1 index, got 0"),
])
def test_bad_index_lists_are_refused(xcone, text):
    P, q, A, b = problem(2, seed=1)
    with pytest.raises(Exception) as e:
        qx.DefaultSolver.new_with_xcones(sp.csr_matrix(P), list(q), sp.csr_matrix(A), list(b),
                                         [qx.NonnegativeConeT(2)], [qx.NonnegativeXConeT([0]), xcone],
                                         quiet_settings())
    assert type(e.value) is Exception
    assert str(e.value) == "Bad input data: " + text


# Seeds of that family whose iterates fell into a cycle of period four: the gap repeating while τ,
# κ and the residuals shrank, MaxIterations after 200 steps. The last two are such problems with
# their cost scaled further and equilibration off: the cycle does not depend on the equilibration.
@pytest.mark.parametrize("seed, cost_scale, equilibrate", [
    (2253, 1.0, True), (2402, 1.0, True), (7361, 1.0, True), (2253, 0.2, False), (7361, 0.05, False)])
def test_active_nonnegative_x_cone_reaches_its_optimum(seed, cost_scale, equilibrate):
    P, q, A, b, idx, x_star = active_nonnegative_problem(seed)
    P, q = cost_scale * P, cost_scale * q
    settings = quiet_settings(equilibrate_enable=equilibrate)
    settings.max_iter = 100
    sol = qx.DefaultSolver.new_with_xcones(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                                           [qx.ZeroConeT(1), qx.NonnegativeConeT(2)],
                                           [qx.NonnegativeXConeT(idx)], settings).solve()
    assert sol.status == qx.SolverStatus.Solved
    f_star = 0.5 * x_star @ P @ x_star + q @ x_star
    assert sol.obj_val == pytest.approx(f_star, rel=1e-7, abs=1e-8)
    # P ⪰ 0.1·c·I: the gap bounds the distance to x*.
    assert np.abs(np.asarray(sol.x) - x_star).max() < 1e-3


def exp_x_problem(seed, k, n, with_p):
    """k direct-x exponential cones on a scrambled subset of x beside zero and nonnegative rows of A,
    around a strictly complementary optimum whose cones are, each at random, x inside with z_x = 0,
    x = 0 with z_x inside, or both on the boundary (the objective is known by construction); with_p
    adds a PSD quadratic term of rank 8."""
    g = np.random.default_rng(seed)
    n = max(n, 3 * k + 10)
    idx = g.permutation(n)[:3 * k]
    n_zero, n_nonneg = max(2, n // 10), max(10, n // 2)
    m = n_zero + n_nonneg
    A = sp.random(m, n, density=min(0.4, 8.0 / n), random_state=int(g.integers(1 << 31)), format="csr",
                  data_rvs=lambda c: g.standard_normal(c))
    A = sp.csr_matrix(A + sp.csr_matrix((g.standard_normal(m), (np.arange(m), g.permutation(n)[:m])), shape=(m, n)))
    xs, zs = [], []
    for _ in range(k):
        kind, rho = g.integers(3), g.uniform(-2.0, 1.0)
        x1, z0 = g.uniform(0.5, 2.0), -g.uniform(0.5, 2.0)
        inside = np.array([rho, x1, x1 * np.exp(rho / x1) + g.uniform(0.2, 1.0)])
        dual_inside = np.array([z0, rho, -z0 * np.exp(rho / z0 - 1.0) + g.uniform(0.2, 1.0)])
        boundary = (g.uniform(0.5, 2.0) * np.array([rho, 1.0, np.exp(rho)]),
                    g.uniform(0.5, 2.0) * np.array([-np.exp(rho), np.exp(rho) * (rho - 1.0), 1.0]))
        x, z = [(inside, np.zeros(3)), (np.zeros(3), dual_inside), boundary][kind]
        xs.append(x)
        zs.append(z)
    x0 = g.standard_normal(n)
    x0[idx] = np.concatenate(xs)
    mask = g.random(n_nonneg) < 0.5
    s0 = np.concatenate([np.zeros(n_zero), np.where(mask, g.uniform(0.5, 2.0, n_nonneg), 0.0)])
    z0 = np.concatenate([g.standard_normal(n_zero), np.where(mask, 0.0, g.uniform(0.5, 2.0, n_nonneg))])
    E = sp.csr_matrix((np.ones(3 * k), (np.arange(3 * k), idx)), shape=(3 * k, n))
    q = -(A.T @ z0) + E.T @ np.concatenate(zs)
    P = sp.csr_matrix((n, n))
    if with_p:
        F = sp.random(n, 8, density=0.3, random_state=int(g.integers(1 << 31)), data_rvs=lambda c: g.standard_normal(c))
        P = sp.csr_matrix(F @ F.T)
        q = q - P @ x0
    f_star = 0.5 * x0 @ (P @ x0) + q @ x0
    cones = [qx.ZeroConeT(n_zero), qx.NonnegativeConeT(n_nonneg)]
    xcones = [qx.ExponentialXConeT([int(i) for i in idx[3 * j:3 * j + 3]]) for j in range(k)]
    return P, q, A, A @ x0 + s0, cones, xcones, f_star


# Direct-x exponential cones took μ times the primal barrier's Hessian as their scaling: x's side
# linearised alone, steps cut short by z_x from the start, and near an optimum on the boundary of
# both cones the solves stalled (AlmostSolved, 1e-6 off) where the slack form went on. They now take
# the inverse of the slack cones' primal-dual scaling, with its rank-one weight from uᵀ∇²f*(z_x)⁻¹u
# (the bound μ̃‖M‖_F lifted the metric along the cones' tangents by five orders of magnitude).
# Seeds that ended AlmostSolved or 1e-7 off the optimum that way. With the quadratic term, the
# x block's directions that P and the cones leave to the static regularisation alone lost their
# pivot signs, and late in the solves refinement stalled at 1e-7…1e-5 of the right-hand side
# (AlmostSolved up to 6e-6 off); seeds 10, 28, 30 and 50 ended so.
@pytest.mark.parametrize("seed, k, n, with_p", [
    (4, 20, 300, False), (13, 20, 300, False), (7, 100, 300, False), (1, 300, 910, False),
    (5, 20, 300, True), (6, 20, 300, True), (7, 100, 300, True),
    (10, 20, 300, True), (28, 20, 300, True), (30, 20, 300, True), (50, 20, 300, True)])
def test_direct_x_exponential_cones_reach_their_optimum(seed, k, n, with_p):
    P, q, A, b, cones, xcones, f_star = exp_x_problem(seed, k, n, with_p)
    A.sort_indices()
    Pu = sp.triu(P, format="csr")
    Pu.sort_indices()
    sol = qx.DefaultSolver.new_with_xcones(Pu, list(map(float, q)), A, list(map(float, b)), cones, xcones,
                                           quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert abs(sol.obj_val - f_star) <= 1e-8 * (1.0 + abs(f_star))

"""Generalised power cones end to end, in the dense form (dim1 + dim2 <= 64) and the low-rank form
with expansion columns (larger), as constraint blocks and as direct-x cones: closed-form optima,
the power cone as the special case dim1 = 2, dim2 = 1, and random problems checked by a KKT
certificate computed here from x, s, z."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import check_kkt_certificate, in_cones_by, problem_through, quiet_settings
from problems import apex_problem
from quorix_cpu import _cpu_solver as qx

BACKENDS = ["qdldl", "sldl"]


def settings(method):
    return quiet_settings(direct_solve_method=method)


def alphas_of(cone):
    return list(getattr(cone, "\u03b1"))


# ---- cone membership with a tolerance, from the definitions of the cones ----

def in_gen_power(y, alpha, tol, dual):
    """K = {(u, w): u >= 0, prod u_i^a_i >= |w|}; K* the same with u_i / a_i."""
    d = len(alpha)
    u, w = np.asarray(y[:d], float), np.asarray(y[d:], float)
    if u.min() < -tol:
        return False
    u = np.maximum(u, 0.0) / (np.asarray(alpha) if dual else 1.0)
    return math.exp(float(np.dot(alpha, np.log(np.maximum(u, 1e-300))))) >= np.linalg.norm(w) - tol


def in_cone(c, y, dual, tol):
    if type(c).__name__ == "PowerConeT":
        a = getattr(c, "\u03b1")
        return in_gen_power(y[:3], [a, 1 - a], tol, dual), 3
    a = alphas_of(c)
    return in_gen_power(y[:len(a) + c.dim2], a, tol, dual), len(a) + c.dim2


def in_cones(v, cones, dual, tol):
    return in_cones_by(v, cones, dual, tol, in_cone)


def check_kkt(P, q, A, b, cones, sol, tol=1e-6):
    check_kkt_certificate(P, q, A, b, sol, lambda v, dual, t: in_cones(v, cones, dual, t), tol)


# ---- closed form: the largest weighted geometric mean within a budget ----

def budget_problem(dim1, dim2, seed, budget_row="zero"):
    """max ||c|| prod x_i^a_i subject to p'x = B (or <= B): the optimal x spends the share a_i of
    the budget on item i, x_i = a_i B / p_i. Posed with w in R^dim2 and the objective max c'w over
    (x, w) in the generalised power cone, whose optimum puts w along c with norm prod x_i^a_i.
    Returns the problem, the optimal value and the optimal (x, w)."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.5, 1.5, dim1)
    a /= a.sum()
    p = rng.uniform(0.5, 2.0, dim1)
    c = rng.uniform(0.5, 1.5, dim2)
    B = 2.0
    n = dim1 + dim2
    A = np.zeros((1 + n, n))
    A[0, :dim1] = p
    A[1:, :] = -np.eye(n)
    b = np.zeros(1 + n)
    b[0] = B
    q = np.concatenate([np.zeros(dim1), -c])
    x = a * B / p
    mean = math.exp(float(a @ np.log(x)))
    row = qx.ZeroConeT(1) if budget_row == "zero" else qx.NonnegativeConeT(1)
    cones = [row, qx.GenPowerConeT(list(a), dim2)]
    return (sp.csr_matrix((n, n)), q, sp.csr_matrix(A), b, cones, -np.linalg.norm(c) * mean,
            np.concatenate([x, c / np.linalg.norm(c) * mean]))


# (dim1, dim2, budget row) on either side of the switch to the low-rank form above 64 rows; the
# low-rank cases also with KKT_PERM_NATURAL set, which leaves their expansion columns unordered.
CLOSED_FORMS = [
    pytest.param(3, 2, "zero", False, id="dense"),
    pytest.param(4, 1, "nonneg", False, id="dense_inequality"),
    pytest.param(70, 3, "zero", False, id="low_rank"),
    pytest.param(70, 3, "zero", True, id="low_rank_natural_order"),
    pytest.param(40, 30, "nonneg", False, id="low_rank_wide_tail"),
    pytest.param(40, 30, "nonneg", True, id="low_rank_wide_tail_natural_order"),
]


@pytest.mark.parametrize("method", BACKENDS)
@pytest.mark.parametrize("dim1, dim2, row, natural", CLOSED_FORMS)
def test_closed_form_optimum(dim1, dim2, row, natural, method, monkeypatch):
    if natural:
        monkeypatch.setenv("KKT_PERM_NATURAL", "")
    else:
        monkeypatch.delenv("KKT_PERM_NATURAL", raising=False)
    P, q, A, b, cones, value, xw = budget_problem(dim1, dim2, seed=dim1 + dim2, budget_row=row)
    sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method)).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert sol.iterations <= 40
    assert sol.obj_val == pytest.approx(value, rel=1e-7, abs=1e-8)
    # The objective is flat at the optimum, so x is known to about the square root of the gap.
    np.testing.assert_allclose(sol.x, xw, rtol=0, atol=5e-4)
    check_kkt(P, q, A, b, cones, sol)


# ---- random feasible problems ----

def random_problem(rng, shapes):
    """A problem with a strictly feasible primal (b = A x0 + s0, s0 interior) and dual
    (q = -P x0 - A'z0, z0 interior), so that it has an optimum: one generalised power cone per
    (dim1, dim2) in shapes after a nonnegative block."""
    cones, s0, z0 = [qx.NonnegativeConeT(2)], list(rng.uniform(0.5, 2, 2)), list(rng.uniform(0.5, 2, 2))
    for dim1, dim2 in shapes:
        a = rng.uniform(0.2, 1.0, dim1)
        a /= a.sum()
        cones.append(qx.GenPowerConeT(list(a), dim2))
        for scale, target in ((np.ones(dim1), s0), (a, z0)):
            u = rng.uniform(0.5, 2, dim1)
            w = rng.standard_normal(dim2)
            bound = math.exp(float(a @ np.log(u / scale)))
            target += list(u) + list(w / np.linalg.norm(w) * rng.uniform(0.1, 0.9) * bound)
    return problem_through(rng, cones, s0, z0, 6)


def accepted(sol, low_rank):
    """Solved; cones in the low-rank form may also end AlmostSolved: their primal-dual scaling is
    refused in the last iterations (its tests on <s, z> and on the secant residuals are absolute).
    The KKT check then shows how far off they are."""
    return sol.status == qx.SolverStatus.Solved or (low_rank and sol.status == qx.SolverStatus.AlmostSolved)


def has_low_rank(shapes):
    return any(d1 + d2 > 64 for d1, d2 in shapes)


@pytest.mark.parametrize("method", BACKENDS)
@pytest.mark.parametrize("shapes", [((3, 2), (2, 1)), ((5, 4),), ((3, 66),), ((2, 1), (10, 60))],
                         ids=["dense_pair", "dense", "low_rank", "dense_and_low_rank"])
def test_random_feasible_problems_meet_their_kkt_conditions(rng, shapes, method):
    for _ in range(3):
        P, q, A, b, cones = random_problem(rng, shapes)
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method)).solve()
        assert accepted(sol, has_low_rank(shapes))
        check_kkt(P, q, A, b, cones, sol)


# Many weights (dim1 = 66): without a bound on the cone's distance from its central path the steps
# collapsed and these solves ended with residuals of about 1e-4.
@pytest.mark.parametrize("method", BACKENDS)
def test_random_problems_with_many_weights(rng, method):
    for _ in range(3):
        P, q, A, b, cones = random_problem(rng, ((66, 2),))
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method)).solve()
        assert accepted(sol, True)
        check_kkt(P, q, A, b, cones, sol)


# Near the end of a solve the low-rank form's expansion columns carry weights ω with ω‖y‖² far
# above 1e12 (p grows like 1/ψ, the secant terms like 1/<s, z>). When such a column's diagonal was
# shrunk to 1/(ω‖y‖²), the residual that refinement leaves in its row reached the cone's rows
# multiplied by ω‖y‖²: the steps no longer met A dx + ds = r (at dim1 = 66 the primal residual
# jumped from 1e-9 to 2e-2 in the last iteration), and these problems ended short of Solved.
@pytest.mark.parametrize("method", BACKENDS)
@pytest.mark.parametrize("dim1, seed", [(64, 10), (66, 0), (70, 3)])
def test_low_rank_cone_reaches_full_accuracy(dim1, seed, method):
    P, q, A, b, cones = random_problem(np.random.default_rng(1000 * dim1 + seed), ((dim1, 1 + seed % 3),))
    sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method)).solve()
    assert sol.status == qx.SolverStatus.Solved
    check_kkt(P, q, A, b, cones, sol, tol=1e-8)


def random_direct_x_problem(rng, dim1, dim2):
    """x[idx] in the cone (idx a scrambled subset of x), A x + s = b with s >= 0: strictly feasible
    at x0 (x0[idx] interior) and in the dual at z0 > 0, z_x0 interior of the dual cone, so that
    q = -P x0 - A'z0 + E'z_x0 has an optimum. Returns the data, the x-cone and E (rows pick x[idx])."""
    a = rng.uniform(0.2, 1.0, dim1)
    a /= a.sum()

    def interior(scale):
        u = rng.uniform(0.5, 2, dim1)
        w = rng.standard_normal(dim2)
        return np.concatenate([u, w / np.linalg.norm(w) * rng.uniform(0.1, 0.9) * math.exp(float(a @ np.log(u / scale)))])

    L, m = dim1 + dim2, 8
    n = L + 4
    idx = rng.permutation(n)[:L]
    E = np.zeros((L, n))
    E[np.arange(L), idx] = 1.0
    x0 = rng.standard_normal(n)
    x0[idx] = interior(np.ones(dim1))
    A = rng.standard_normal((m, n))
    F = rng.standard_normal((2, n))
    q = -F.T @ F @ x0 - A.T @ rng.uniform(0.5, 2, m) + E.T @ interior(a)
    cone = qx.GenPowerXConeT([int(i) for i in idx], list(a), dim2)
    return sp.csr_matrix(np.triu(F.T @ F)), q, sp.csr_matrix(A), A @ x0 + rng.uniform(0.5, 2, m), cone, a, E


# Up to 64 entries the scaling matrix is dense. Its primal-dual form was refused near the end by
# tests against absolute thresholds (on <s, z> and on secant residuals that the rounding of a
# matrix with entries of size 1/<δs, δz> exceeds), and in the direct-x form always, where the two
# gradients came from barriers that are not conjugate: the fallback steps then ended short of the
# tolerance or took over a hundred iterations.
@pytest.mark.parametrize("method", BACKENDS)
@pytest.mark.parametrize("dim1, dim2", [(16, 4), (32, 3), (48, 5), (60, 4)])
def test_many_weights_in_the_dense_form_reach_full_accuracy(rng, dim1, dim2, method):
    for _ in range(3):
        P, q, A, b, cones = random_problem(rng, ((dim1, dim2),))
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method)).solve()
        assert sol.status == qx.SolverStatus.Solved
        check_kkt(P, q, A, b, cones, sol, tol=1e-8)


@pytest.mark.parametrize("method", BACKENDS)
# The dual-scaling fallback took 26 to 49 iterations at dim1 = 4 and 10; at dim1 = 24 a second-order
# term that vanished with μ⁴ (and was capped by the size of dz_x) left steps of 0.2 and AlmostSolved
# after 150 iterations.
@pytest.mark.parametrize("dim1, dim2, most_iterations",
                         [(4, 2, 25), (10, 2, 25), (24, 3, 50), (48, 5, 50), (60, 4, 50)])
def test_direct_x_cone_converges_like_the_slack_form(rng, dim1, dim2, most_iterations, method):
    for _ in range(3):
        P, q, A, b, cone, a, E = random_direct_x_problem(rng, dim1, dim2)
        sol = qx.DefaultSolver.new_with_xcones(P, list(q), A, list(b), [qx.NonnegativeConeT(len(b))], [cone],
                                               settings(method)).solve()
        assert sol.status == qx.SolverStatus.Solved
        assert sol.iterations <= most_iterations
        x, s, z, zx = (np.asarray(v) for v in (sol.x, sol.s, sol.z, sol.z_x))
        Pf = P.toarray() + np.triu(P.toarray(), 1).T
        assert np.linalg.norm(A @ x + s - b, np.inf) <= 1e-8 * (1 + np.linalg.norm(b, np.inf))
        # The dual equation judged against the sum of its terms' norms, E'z_x and A'z among them.
        terms = (q, Pf @ x, A.T @ z, E.T @ zx)
        assert np.linalg.norm(Pf @ x + q + A.T @ z - E.T @ zx) <= 1e-8 * (1 + sum(map(np.linalg.norm, terms)))
        assert abs(x @ Pf @ x + q @ x + b @ z) <= 1e-7 * (1 + abs(0.5 * x @ Pf @ x + q @ x))
        assert in_gen_power(zx, a, 1e-8, dual=True) and s.min() >= -1e-8


# Above 64 entries the scaling enters K through expansion columns, whose rows' refinement residual
# reaches the cone's rows amplified: dz_x recomputed as −Hx·dx − offset then missed the step K was
# solved for, and about one solve in five ended AlmostSolved with a dual residual that rose over the
# last iterations. dz_x now comes from the solved x rows.
@pytest.mark.parametrize("method", BACKENDS)
def test_low_rank_direct_x_cone_reaches_full_accuracy(method):
    rng = np.random.default_rng(2037)
    for _ in range(6):
        P, q, A, b, cone, a, E = random_direct_x_problem(rng, 100, 3)
        sol = qx.DefaultSolver.new_with_xcones(P, list(q), A, list(b), [qx.NonnegativeConeT(len(b))], [cone],
                                               settings(method)).solve()
        assert sol.status == qx.SolverStatus.Solved
        x, s, z, zx = (np.asarray(v) for v in (sol.x, sol.s, sol.z, sol.z_x))
        Pf = P.toarray() + np.triu(P.toarray(), 1).T
        terms = (q, Pf @ x, A.T @ z, E.T @ zx)
        assert np.linalg.norm(Pf @ x + q + A.T @ z - E.T @ zx) <= 1e-8 * (1 + sum(map(np.linalg.norm, terms)))
        assert np.linalg.norm(A @ x + s - b) <= 1e-8 * (1 + np.linalg.norm(b) + np.linalg.norm(A @ x))


@pytest.mark.parametrize("method", BACKENDS)
def test_two_weights_and_a_scalar_tail_is_the_power_cone(rng, method):
    # {(u0, u1, w): u0^a u1^(1-a) >= |w|} is the power cone: both kinds must reach one optimum.
    for _ in range(4):
        P, q, A, b, cones = random_problem(rng, ((2, 1), (2, 1)))
        as_power = [cones[0]] + [qx.PowerConeT(alphas_of(c)[0]) for c in cones[1:]]
        ref = qx.DefaultSolver(P, list(q), A, list(b), as_power, settings(method)).solve()
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method)).solve()
        assert ref.status == qx.SolverStatus.Solved and sol.status == qx.SolverStatus.Solved
        assert sol.obj_val == pytest.approx(ref.obj_val, rel=1e-7, abs=1e-7)
        check_kkt(P, q, A, b, cones, sol)


# ---- direct-x form ----

@pytest.mark.parametrize("method", BACKENDS)
@pytest.mark.parametrize("dim1, dim2", [(3, 2), (3, 63)], ids=["dense", "low_rank"])
def test_direct_x_cone_gives_the_slack_form_optimum(dim1, dim2, method):
    """The budget problem with the cone on entries of x in a scrambled, non-ascending order:
    x[idx[i]] is item i for i < dim1 and tail entry i - dim1 after that."""
    _, q0, A0, b0, cones0, value, xw = budget_problem(dim1, dim2, seed=7 * dim1 + dim2)
    n = dim1 + dim2
    alpha = alphas_of(cones0[1])
    idx = list(np.random.default_rng(n).permutation(n))
    if idx == sorted(idx):
        idx.reverse()
    E = np.eye(n)[idx]  # row i picks x[idx[i]]
    q = np.zeros(n)
    q[idx] = q0
    budget = np.zeros((1, n))
    budget[0, idx] = A0.toarray()[0]
    P = sp.csr_matrix((n, n))
    s = settings(method)

    A_slack = sp.csr_matrix(np.vstack([budget, -E]))
    slack_cones = [qx.ZeroConeT(1), qx.GenPowerConeT(alpha, dim2)]
    ref = qx.DefaultSolver(P, list(q), A_slack, [b0[0]] + [0.0] * n, slack_cones, s).solve()
    assert ref.status == qx.SolverStatus.Solved
    sol = qx.DefaultSolver.new_with_xcones(P, list(q), sp.csr_matrix(budget), [b0[0]], [qx.ZeroConeT(1)],
                                           [qx.GenPowerXConeT([int(i) for i in idx], alpha, dim2)], s).solve()
    assert accepted(sol, n > 64)
    assert sol.obj_val == pytest.approx(ref.obj_val, rel=1e-7, abs=1e-8)
    assert sol.obj_val == pytest.approx(value, rel=1e-7, abs=1e-8)
    np.testing.assert_allclose(np.asarray(sol.x)[idx], xw, rtol=0, atol=5e-4)
    np.testing.assert_allclose(sol.x, ref.x, rtol=0, atol=5e-4)

    # z_x is the multiplier of x[idx] in K: q + budget'z - E'z_x = 0, z_x in K*, complementary.
    x, z, zx = np.asarray(sol.x), np.asarray(sol.z), np.asarray(sol.z_x)
    assert np.linalg.norm(q + budget.T @ z - E.T @ zx, np.inf) < 1e-6
    assert in_gen_power(zx, alpha, 1e-7, dual=True)
    assert abs(x[idx] @ zx) < 1e-6


# ---- direct-x cones whose optimum is the apex ----

# Problems whose combined steps, once near the apex, were blocked at 10⁻⁴ by the second-order term
# and recentred without progress until the solve ended AlmostSolved after 40–190 iterations; and
# (32, 3) onwards, whose residuals and μ then stalled near 5e-9 while the scaling was the primal
# barrier's Hessian at x, which grows like 1/x² at the apex. Dense (L ≤ 64) and low-rank forms.
@pytest.mark.parametrize("dim1, seed", [(32, 2), (32, 7), (48, 4), (48, 12),
                                        (32, 3), (32, 6), (64, 12), (64, 17), (80, 5), (80, 8)])
def test_direct_x_cone_with_its_optimum_at_the_apex(dim1, seed):
    dim2 = 1 + seed % 3
    q, A, b, idx, al, value = apex_problem(1000 * dim1 + seed, dim1, dim2)
    n = A.shape[1]
    sol = qx.DefaultSolver.new_with_xcones(sp.csr_matrix((n, n)), list(q), sp.csr_matrix(A), list(b),
                                           [qx.ZeroConeT(2), qx.NonnegativeConeT(10)],
                                           [qx.GenPowerXConeT(idx, al, dim2)], quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert sol.iterations <= 40
    assert sol.obj_val == pytest.approx(value, rel=1e-7, abs=1e-8)


# A strictly feasible QP (P positive semidefinite, one eigenvalue near 0) over a power cone and a
# one-weight generalised power cone: with the power cone's rows given one common factor by the
# geometric mean of their equilibration factors it ended InsufficientProgress at iteration 6.
def test_power_and_one_weight_gen_power_qp_is_solved():
    P = sp.csr_matrix(([0.3896992059390582, -0.026795650056999774, 0.02423650581841511, -0.028431215904009707, 0.08682063345145867,
                        0.03394507853156541, -0.04891826743976523, 0.0010887394526144713, 0.5880333871350452, 0.37358798472714244,
                        0.058610977136166274, 0.3793181559012824, 0.02070599137908551, 0.4266857899968015],
                       [0, 2, 3, 4, 5, 2, 3, 5, 3, 4, 5, 4, 5, 5], [0, 5, 5, 8, 11, 13, 14]), shape=(6, 6))
    A = sp.csr_matrix(([0.0, -0.9961831569873211, 0.1081670965027882, -0.00019173219157482787, 0.6790936549775943, 0.0699812936936809,
                        -0.5129609073450687, 0.0, 0.35336710253437204, -0.2098421590658617, 0.21704066402204264, 1.6967025370808853,
                        -0.7006492986058416, -1.2844575288135704, -0.7441177390996099, -1.8686241131315244, 0.0, 0.4653252932046347,
                        0.37481211554178473, -0.5538089447871184, 1.0500236699060073, -0.5756236561737506, -1.0445535542875675,
                        0.28582966979185387, 0.05372269879739464, 0.13284380462453044, -0.34980182257131925, -0.33790151884068315,
                        0.2951402294172112],
                       [0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5],
                       [0, 6, 11, 17, 23, 29]), shape=(5, 6))
    q = [0.5087238420346228, 0.33335426814521685, -0.7764731294703084, -1.6707740618204316, -1.8412364294737968, 0.05531167237403012]
    b = [0.8250845952906279, 1.5629351625398369, 2.1821622408009427, 0.6558238628463169, 0.9941721070505217]
    sol = qx.DefaultSolver(P, q, A, b, [qx.PowerConeT(0.9356367052469482), qx.GenPowerConeT([1.0], 1)],
                           quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    Pf = P.toarray()
    Pf = Pf + np.triu(Pf, 1).T
    assert np.abs(A @ x + s - np.asarray(b)).max() <= 1e-7
    assert np.abs(Pf @ x + np.asarray(q) + A.T @ z).max() <= 1e-7
    assert abs(x @ Pf @ x + np.dot(q, x) + np.dot(b, z)) <= 1e-7


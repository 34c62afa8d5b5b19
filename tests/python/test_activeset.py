"""The dense active-set QP solver from Python: solutions against cvxopt and the KKT conditions,
warm starts, batches on any number of threads, the backward pass against finite differences, and
every status, error and text of the classes."""

import math

import cvxopt
import numpy as np
import pytest

from problems import (activeset_gradients, activeset_optimum, activeset_rounding_move, activeset_twin, far_box_lp,
                      far_optimum_qp, unbounded_qp)
from quorix_cpu import _cpu_solver as qx

cvxopt.solvers.options.update(show_progress=False, abstol=1e-10, reltol=1e-10, feastol=1e-10, maxiters=200)

UNSOLVED, SOLVED, INFEASIBLE, MAX_ITER, MAX_TIME, NUMERICAL = 0, 1, 2, 7, 8, 9


# ---- helpers -------------------------------------------------------------------------------------

def pattern(M, upper=False):
    """CSR pattern and values of every entry of M (the upper triangle with upper=True)."""
    offsets, cols, vals = [0], [], []
    for r in range(M.shape[0]):
        for c in range(M.shape[1]):
            if (not upper or c >= r) and M[r, c] != 0.0:
                cols.append(c)
                vals.append(M[r, c])
        offsets.append(len(cols))
    return offsets, cols, np.array(vals, dtype=float)


class Problem:
    def __init__(self, P, q, A, b, n_eq):
        self.P, self.q, self.A, self.b, self.n_eq = P, q, A, b, n_eq

    @property
    def n(self):
        return self.P.shape[0]

    @property
    def m(self):
        return self.A.shape[0]


def make_solver(prob, batch=1, upper=True, **kw):
    """A solver for prob's patterns (dense: every entry of P's upper triangle or of both, all of A)."""
    Pp = np.where(np.abs(prob.P) > 0, 1.0, 0.0) + np.eye(prob.n)
    Ap = np.ones_like(prob.A)
    Pro, Pci, _ = pattern(Pp, upper)
    Aro, Aci, _ = pattern(Ap)
    solver = qx.ActiveSetSolver(prob.n, prob.m, batch, Pro, Pci, len(Pci), Aro, Aci, len(Aci), prob.n_eq,
                                prob.m - prob.n_eq, **kw)
    return solver, (Pro, Pci), (Aro, Aci)


def values(M, pat):
    ro, ci = pat
    return np.array([M[r, ci[k]] for r in range(len(ro) - 1) for k in range(ro[r], ro[r + 1])], dtype=float)


def solve(prob, upper=True, warm=None, **kw):
    solver, Ppat, Apat = make_solver(prob, upper=upper, **kw)
    solver.setup(values(prob.P, Ppat), values(prob.A, Apat), True)
    return solver, solver.solve(prob.q, prob.b, *(warm or ()))


def random_problem(rng, n, m_eq, m_ineq, degenerate=False, scale_cols=None):
    """Strongly convex QP with a known feasible point: half the inequality rows are tight there."""
    B = rng.standard_normal((n, n))
    P = B @ B.T / n + 0.1 * np.eye(n)
    A = rng.standard_normal((m_eq + m_ineq, n))
    if degenerate and m_ineq >= 2:
        A[m_eq + 1] = A[m_eq]  # a duplicated row: dependent when active
    x0 = rng.standard_normal(n)
    slack = np.concatenate([np.zeros(m_eq), np.where(rng.random(m_ineq) < 0.5, 0.0, rng.random(m_ineq))])
    b = A @ x0 + slack
    q = 3.0 * rng.standard_normal(n)
    if scale_cols is not None:
        D = np.diag(scale_cols)
        P, A, q = D @ P @ D, A @ D, D @ q
    return Problem(P, q, A, b, m_eq)


def cvxopt_reference(prob):
    """cvxopt's solution, polished: its active set, then the equality-constrained KKT system solved
    by least squares (dependent active rows allowed)."""
    n, k = prob.n, prob.n_eq
    G, h = prob.A[k:], prob.b[k:]
    args = [cvxopt.matrix(prob.P), cvxopt.matrix(prob.q), cvxopt.matrix(G), cvxopt.matrix(h)]
    if k:
        args += [cvxopt.matrix(prob.A[:k]), cvxopt.matrix(prob.b[:k])]
    r = cvxopt.solvers.qp(*args)
    if r["status"] != "optimal" and not (r["status"] == "unknown" and r["primal infeasibility"] < 1e-8):
        return r["status"], None
    x = np.array(r["x"]).ravel()
    zi = np.array(r["z"]).ravel()
    active = list(range(k)) + [k + i for i in range(len(h)) if zi[i] > h[i] - G[i] @ x]
    Aw = prob.A[active]
    K = np.block([[prob.P, Aw.T], [Aw, np.zeros((len(active), len(active)))]])
    sol = np.linalg.lstsq(K, np.concatenate([-prob.q, prob.b[active]]), rcond=None)[0]
    return "optimal", sol[:n]


def kkt_residual(prob, x, z, s):
    x, z, s = map(np.asarray, (x, z, s))
    return max(np.max(np.abs(prob.P @ x + prob.q + prob.A.T @ z)), np.max(np.abs(prob.A @ x + s - prob.b)),
               np.max(np.abs(z[prob.n_eq:] * s[prob.n_eq:]), initial=0.0))


# ---- solutions -----------------------------------------------------------------------------------

@pytest.mark.parametrize("n, m_eq, m_ineq, degenerate",
                         [(5, 0, 10, False), (5, 2, 8, True), (20, 3, 40, False), (50, 5, 100, True),
                          (100, 0, 200, False), (200, 10, 300, False)])
def test_solution_matches_cvxopt(n, m_eq, m_ineq, degenerate):
    rng = np.random.default_rng(n + m_eq)
    prob = random_problem(rng, n, m_eq, m_ineq, degenerate)
    _, r = solve(prob)
    status, ref = cvxopt_reference(prob)
    assert status == "optimal" and r["status"] == [SOLVED]
    x = np.array(r["x"])
    np.testing.assert_allclose(x, ref, rtol=0, atol=1e-8 * (1 + np.max(np.abs(ref))))
    assert kkt_residual(prob, x, r["z"], r["s"]) < 1e-8 * (1 + np.max(np.abs(prob.q)))
    assert min(r["z"][m_eq:]) >= 0.0
    assert r["obj_val"] == r["dual_obj_val"] == [pytest.approx(0.5 * x @ prob.P @ x + prob.q @ x, rel=1e-12)]


def test_infeasible_problem_as_cvxopt_says():
    rng = np.random.default_rng(3)
    prob = random_problem(rng, 6, 1, 6)
    a = rng.standard_normal(6)
    prob.A = np.vstack([prob.A, a, -a])  # a·x ≤ −1 and a·x ≥ 1
    prob.b = np.concatenate([prob.b, [-1.0, -1.0]])
    assert cvxopt_reference(prob)[0] != "optimal"
    _, r = solve(prob)
    assert r["status"] == [INFEASIBLE]
    assert r["x"] == [0.0] * 6 and r["obj_val"] == [0.0]


def test_equality_rows_keep_their_multiplier_sign():
    """Nearly dependent equality rows with negative multipliers: z = λ on equality rows, so the
    stationarity condition holds with the z returned."""
    n = 4
    P = np.eye(n)
    A = np.array([[1.0, 1.0, 0.0, 0.0], [1.0, 1.0 + 3e-5, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0],
                  [-1.0, 0.0, 0.0, 0.0], [0.0, -1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]])
    # x4 ≤ 0.5 enters after the equality rows, so the negative multipliers reach the bound flags when
    # the ill-conditioned factor is rebuilt at the optimum.
    prob = Problem(P, np.array([5.0, 5.0, 3.0, -1.0]), A, np.array([1.0, 1.0, 2.0, 10.0, 10.0, 0.5]), 3)
    solver, r = solve(prob, enable_grad=True)
    assert r["status"] == [SOLVED]
    z = np.array(r["z"])
    assert z[0] < 0 and z[2] < 0 and z[5] > 0
    assert kkt_residual(prob, r["x"], z, r["s"]) < 1e-7
    # The exact backward pass takes the same sign: gradients with respect to q and b against central
    # differences (the solution is linear in them on this active set). The working-set Schur
    # complement has an eigenvalue near 2e-10 here, so its 1e-12 shift alone moves them by ~0.5%.
    rng = np.random.default_rng(2)
    dx, dz, ds = rng.standard_normal(4), rng.standard_normal(6), rng.standard_normal(6)
    g = solver.backward(dx, dz, ds)

    def loss(q, b):
        out = solver.solve(q, b)
        return dx @ out["x"] + dz @ out["z"] + ds @ out["s"]

    h = 1e-6
    for i in range(4):
        e = h * np.eye(4)[i]
        assert g["dq"][i] == pytest.approx((loss(prob.q + e, prob.b) - loss(prob.q - e, prob.b)) / (2 * h), rel=1e-2)
    for j in range(6):
        e = h * np.eye(6)[j]
        assert g["db"][j] == pytest.approx((loss(prob.q, prob.b + e) - loss(prob.q, prob.b - e)) / (2 * h), rel=1e-2)


def test_warm_start_gives_the_same_answer_in_fewer_iterations():
    rng = np.random.default_rng(11)
    prob = random_problem(rng, 30, 2, 60)
    solver, Ppat, Apat = make_solver(prob)
    solver.setup(values(prob.P, Ppat), values(prob.A, Apat), True)
    first = solver.solve(prob.q, prob.b)
    q2 = prob.q + 1e-6 * rng.standard_normal(prob.n)
    cold = solver.solve(q2, prob.b)
    warm = solver.solve(q2, prob.b, *(np.array(first[k]) for k in ("x", "z", "s")))
    assert warm["status"] == cold["status"] == [SOLVED]
    np.testing.assert_allclose(warm["x"], cold["x"], rtol=0, atol=1e-10)
    assert warm["iterations"][0] < cold["iterations"][0]


def test_warm_start_skips_rows_set_aside():
    """A nonnegative row of zeros is set aside by the kernel; a warm start naming it must not put it
    into the factor."""
    P, A = np.eye(2), np.array([[0.0, 0.0], [1.0, 1.0]])
    prob = Problem(P, np.array([-1.0, -1.0]), A, np.array([0.0, 1.0]), 0)
    solver, Ppat, Apat = make_solver(prob)
    solver.setup(values(P, Ppat), values(A, Apat), True)
    r = solver.solve(prob.q, prob.b, np.zeros(2), np.array([1.0, 1.0]), np.array([0.0, 0.0]))
    assert r["status"] == [SOLVED]
    np.testing.assert_allclose(r["x"], [0.5, 0.5], atol=1e-12)


@pytest.mark.parametrize("shared", [True, False])
def test_batch_equals_single_solves_bitwise_for_any_thread_count(shared):
    rng = np.random.default_rng(5)
    probs = [random_problem(rng, 12, 2, 24) for _ in range(16)]
    if shared:
        for p in probs:
            p.P, p.A = probs[0].P, probs[0].A
            p.b = p.A @ rng.standard_normal(12) + np.abs(rng.standard_normal(26)) * (np.arange(26) >= 2)
    singles = []
    for p in probs:
        singles.append(solve(p)[1])
    for batch in (1, 2, 3, 5, 16):  # thread counts min(cpus, batch): serial, 2, 3, 5, all
        solver, Ppat, Apat = make_solver(probs[0], batch=batch)
        group = probs[:batch]
        if shared:
            solver.setup(values(group[0].P, Ppat), values(group[0].A, Apat), True)
        else:
            solver.setup(np.concatenate([values(p.P, Ppat) for p in group]),
                         np.concatenate([values(p.A, Apat) for p in group]), False)
        r = solver.solve(np.concatenate([p.q for p in group]), np.concatenate([p.b for p in group]))
        for i, single in enumerate(singles[:batch]):
            for key, per in (("x", 12), ("z", 26), ("s", 26)):
                assert r[key][i * per:(i + 1) * per] == single[key]
            assert r["status"][i] == single["status"][0] and r["iterations"][i] == single["iterations"][0]


# ---- statuses ------------------------------------------------------------------------------------

def lp(q, A, b, n_eq=0):
    return Problem(np.zeros((len(q), len(q))), np.asarray(q, float), np.asarray(A, float), np.asarray(b, float), n_eq)


@pytest.mark.parametrize("prob, settings, status", [
    # x ≥ 0 only, minimise −x: unbounded along a direction without curvature.
    (lp([-1.0, 0.0], [[-1.0, 0.0], [0.0, -1.0]], [0.0, 0.0]), {}, NUMERICAL),
    # The same with x ≤ 3: bounded, the regularised direction stays moderate.
    (lp([-1.0, 0.0], [[-1.0, 0.0], [0.0, -1.0], [1.0, 0.0]], [0.0, 0.0, 3.0]), {}, SOLVED),
    # NaN data: the problem is refused, not solved (every entry of its answer NaN).
    (Problem(np.eye(2), np.array([math.nan, 0.0]), np.eye(2), np.ones(2), 0), {}, UNSOLVED),
    (Problem(np.eye(2), np.zeros(2), np.array([[math.nan, 0.0], [0.0, 1.0]]), np.ones(2), 0), {}, UNSOLVED),
    (Problem(np.eye(2), np.array([1.0, 1.0]), -np.eye(2), np.array([-1.0, -1.0]), 0), {"iter_limit": 1}, MAX_ITER),
    (Problem(np.eye(100), np.zeros(100), -np.eye(100), -np.ones(100), 0), {"time_limit": 0.0}, MAX_TIME),
    # Repeated equality rows: consistent (x = 1 twice, and x = 1 with 3x = 3) is solved,
    # inconsistent (x₁ = 1 and x₁ = 2) is infeasible.
    (Problem(np.eye(2), np.zeros(2), np.vstack([np.eye(2), np.eye(2)]), np.ones(4), 4), {}, SOLVED),
    (Problem(np.eye(2), np.zeros(2), np.vstack([np.eye(2), 3 * np.eye(2)]), np.array([1.0, 1, 3, 3]), 4), {}, SOLVED),
    (Problem(np.eye(2), np.zeros(2), np.vstack([np.eye(2), np.eye(2)]), np.array([1.0, 1, 2, 1]), 4), {}, INFEASIBLE),
])
def test_statuses(prob, settings, status):
    _, r = solve(prob, settings=qx.ActiveSetSettings(**settings))
    assert r["status"] == [status]


@pytest.mark.parametrize("factor", [1e6, 1e-6, 2.0 ** -20, 3.0])
def test_a_row_divided_by_a_constant_keeps_its_verdict(factor):
    """min ½x² − 1e-11·x s.t. f·x ≤ 0: the same status and x whatever f (a row of size 1e6 once ended
    NumericalError at the x that f = 1 calls Solved), a violation within primal_tol of the row's own
    size, and f·z the same."""
    def run(f):
        _, r = solve(Problem(np.eye(1), np.array([-1e-11]), np.array([[f]]), np.array([0.0]), 0))
        return r
    base, r = run(1.0), run(factor)
    assert base["status"] == r["status"] == [SOLVED]
    assert r["x"] == [pytest.approx(base["x"][0], rel=1e-12, abs=1e-300)]
    assert factor * r["x"][0] <= 1e-6 * factor
    assert factor * r["z"][0] == pytest.approx(base["z"][0], rel=1e-12, abs=1e-300)


def kkt_violation(prob, x, z, s):
    """The largest KKT residual of (x, z, s), each relative to the magnitudes it is made of:
    stationarity per column, feasibility and complementarity per row, z's sign against max(1, |z|)."""
    x, z, s = map(np.asarray, (x, z, s))
    k = prob.n_eq
    stat = np.abs(prob.P @ x + prob.q + prob.A.T @ z) / (
        np.abs(prob.q) + np.abs(prob.P) @ np.abs(x) + np.abs(prob.A.T) @ np.abs(z) + 1e-300)
    row = np.maximum(max(1.0, np.max(np.abs(prob.b))), np.abs(prob.A) @ np.abs(x))
    prim = np.concatenate([np.abs(s[:k]), np.maximum(-s[k:], 0.0), np.where(z[k:] > 0, np.abs(s[k:]), 0.0)])
    return max(np.max(stat, initial=0.0), np.max(prim / np.concatenate([row[:k], row[k:], row[k:]]), initial=0.0),
               np.max(-z[k:], initial=0.0) / max(1.0, np.max(np.abs(z), initial=0.0)))


def singular_problem(rng, n_end=30):
    """A feasible QP (x0 feasible by construction) with P = BBᵀ/n of rank 1 … n−1 (5 ≤ n < n_end), n/4
    equality and 3n inequality rows, q over three decades."""
    n = int(rng.integers(5, n_end))
    k = int(rng.integers(1, n))
    B = rng.standard_normal((n, n - k))
    A = rng.standard_normal((n // 4 + 3 * n, n))
    x0 = rng.standard_normal(n)
    b = A @ x0 + np.concatenate([np.zeros(n // 4), rng.random(3 * n)])
    return Problem(B @ B.T / n, rng.standard_normal(n) * 10.0 ** rng.uniform(-1, 2), A, b, n // 4)


def test_singular_P_feasible_problems_are_solved_and_every_claim_holds():
    """Singular PSD P of many ranks: never PrimalInfeasible (every problem is feasible), every Solved
    point passes the KKT conditions of P itself and reaches cvxopt's objective, and at least 90 %
    are Solved."""
    rng = np.random.default_rng(2026)
    statuses = []
    for _ in range(40):
        prob = singular_problem(rng)
        _, r = solve(prob)
        statuses.append(r["status"][0])
        assert r["status"] != [INFEASIBLE]
        if r["status"] == [SOLVED]:
            assert kkt_violation(prob, r["x"], r["z"], r["s"]) < 1e-6
            ref = cvxopt.solvers.qp(*(cvxopt.matrix(v) for v in (prob.P, prob.q, prob.A[prob.n_eq:],
                                                                   prob.b[prob.n_eq:], prob.A[:prob.n_eq],
                                                                   prob.b[:prob.n_eq])))
            if ref["status"] == "optimal":
                assert r["obj_val"][0] == pytest.approx(ref["primal objective"], rel=1e-6, abs=1e-6)
    assert statuses.count(SOLVED) >= 0.9 * len(statuses)


def once_misreported_singular():
    """The 5th problem of singular_problem's kind with n < 40 and seed 99 (n = 8, rank 1), once reported
    PrimalInfeasible; cvxopt's optimum is 58.9568."""
    rng = np.random.default_rng(99)
    for _ in range(5):
        prob = singular_problem(rng, n_end=40)
    return prob


INF = math.inf


@pytest.mark.parametrize("prob, status, x, z", [
    # Rank-1 P: once a false infeasibility claim.
    (once_misreported_singular(), SOLVED, None, None),
    # P = 0 through the range-test scaling: the regularisation once biased z to (11.08, 1.0000046).
    (lp([1.0, 1.0], [[-0.1, 0.0], [0.0, -1.0]], [-5e4, -1.0]), SOLVED, [5e5, 1.0], [10.0, 1.0]),
    # A correct x of 1e6 was refused for its size.
    (lp([1.0], [[-1e-6]], [-1.0]), SOLVED, [1e6], [1e6]),
    # A +inf bound never binds (its slack is inf), while −inf on a nonnegative row or inf on a zero row
    # cannot be met.
    (Problem(np.eye(2), np.array([1.0, -1.0]), np.eye(2), np.array([INF, 0.5]), 0), SOLVED, [-1.0, 0.5], [0.0, 0.5]),
    (Problem(np.eye(2), np.zeros(2), np.eye(2), np.array([1.0, -INF]), 0), INFEASIBLE, [0.0, 0.0], [0.0, 0.0]),
    (Problem(np.eye(2), np.zeros(2), np.eye(2), np.array([INF, 1.0]), 1), INFEASIBLE, [0.0, 0.0], [0.0, 0.0]),
    # x1 ≤ −1 and −x1 + 1e-6·x2 ≤ −1 are met by x2 ≤ −2e6: the kernel's dependent-row claim has no
    # certificate, so it is not reported.
    (Problem(np.eye(2), np.zeros(2), np.array([[1.0, 0.0], [-1.0, 1e-6]]), np.array([-1.0, -1.0]), 0),
     NUMERICAL, None, None),
    # Unbounded below along a direction without curvature: no optimum to report.
    (lp([-1.0, 0.0], [[-1.0, 0.0], [0.0, -1.0]], [0.0, 0.0]), NUMERICAL, None, None),
])
def test_every_status_is_true(prob, status, x, z):
    _, r = solve(prob)
    assert r["status"] == [status]
    if status == SOLVED:
        assert kkt_violation(prob, r["x"], r["z"], r["s"]) < 1e-9
    if x is not None:
        np.testing.assert_allclose(r["x"], x, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(r["z"], z, rtol=1e-9, atol=1e-9)


def test_a_solve_stopped_by_its_iteration_limit_ends_max_iterations():
    prob = Problem(np.eye(2), np.zeros(2), np.eye(2), np.array([-1.0, -1.0]), 0)  # two rows to add
    _, r = solve(prob, settings=qx.ActiveSetSettings(iter_limit=1))
    assert r["status"] == [int(qx.SolverStatus.MaxIterations)] and r["iterations"] == [1]


def test_infinite_bound_row_has_infinite_slack():
    _, r = solve(Problem(np.eye(2), np.array([1.0, -1.0]), np.eye(2), np.array([INF, 0.5]), 0))
    assert r["s"] == [INF, 0.0] and r["obj_val"] == [pytest.approx(0.5 + 0.125 - 1.0 - 0.5)]


# ---- backward ------------------------------------------------------------------------------------

def nondegenerate_problem(rng, n=6, m_eq=1, m_ineq=6, scale=None):
    """Active rows with multipliers ≥ 0.5 and inactive rows with slack ≥ 0.5 at a known optimum."""
    B = rng.standard_normal((n, n))
    P = B @ B.T / n + 0.5 * np.eye(n)
    A = rng.standard_normal((m_eq + m_ineq, n))
    x = rng.standard_normal(n)
    active = np.arange(m_ineq) < m_ineq // 2
    z = np.concatenate([rng.standard_normal(m_eq), np.where(active, 0.5 + rng.random(m_ineq), 0.0)])
    s = np.concatenate([np.zeros(m_eq), np.where(active, 0.0, 0.5 + rng.random(m_ineq))])
    q = -(P @ x + A.T @ z)
    b = A @ x + s
    if scale is not None:  # spread the magnitudes so that the range test equilibrates
        D = np.diag(scale)
        P, A, q = D @ P @ D, A @ D, D @ q
    return Problem(P, q, A, b, m_eq)


def loss_and_grads(prob, upper, method, mu=None):
    kw = {"diff_method": method} if mu is None else {"diff_method": method, "diff_smoothing_mu": mu}
    solver, Ppat, Apat = make_solver(prob, upper=upper, enable_grad=True, settings=qx.ActiveSetSettings(**kw))
    rng = np.random.default_rng(99)
    dx, dz, ds = rng.standard_normal(prob.n), rng.standard_normal(prob.m), rng.standard_normal(prob.m)

    def loss(P, q, A, b):
        solver.setup(values(P, Ppat), values(A, Apat), True)
        r = solver.solve(q, b)
        assert r["status"] == [SOLVED]
        return dx @ r["x"] + dz @ r["z"] + ds @ r["s"]

    loss(prob.P, prob.q, prob.A, prob.b)
    return solver, Ppat, Apat, loss, solver.backward(dx, dz, ds)


@pytest.mark.parametrize("upper", [True, False])
@pytest.mark.parametrize("scaled", [False, True])
def test_exact_backward_matches_central_differences(upper, scaled):
    rng = np.random.default_rng(21)
    scale = np.array([1.0, 1e3, 1.0, 1e-2, 1.0, 1.0]) if scaled else None
    prob = nondegenerate_problem(rng, scale=scale)
    solver, Ppat, Apat, loss, g = loss_and_grads(prob, upper, "exact")

    def fd(perturb, h):
        return (loss(*perturb(h)) - loss(*perturb(-h))) / (2 * h)

    P, q, A, b = prob.P, prob.q, prob.A, prob.b
    checks = []
    for i in range(prob.n):
        e = np.eye(prob.n)[i]
        checks.append((g["dq"][i], lambda h, e=e: (P, q + h * e, A, b), 1e-6 * (1 + abs(q[i]))))
    for j in range(prob.m):
        e = np.eye(prob.m)[j]
        checks.append((g["db"][j], lambda h, e=e: (P, q, A, b + h * e), 1e-6 * (1 + abs(b[j]))))
    ro, ci = Ppat
    for r in range(prob.n):
        for k in range(ro[r], ro[r + 1]):
            c = ci[k]
            E = np.zeros_like(P)
            E[r, c] = E[c, r] = 1.0
            if not upper and r != c:
                E *= 0.5  # both mirrored entries are values of their own: each moves half
            checks.append((g["dP_values"][k], lambda h, E=E: (P + h * E, q, A, b), 1e-6 * abs(P[r, c])))
    for k in range(len(Apat[1])):
        r = next(i for i in range(prob.m) if Apat[0][i] <= k < Apat[0][i + 1])
        E = np.zeros_like(A)
        E[r, Apat[1][k]] = 1.0
        checks.append((g["dA_values"][k], lambda h, E=E: (P, q, A + h * E, b), 1e-6 * abs(A[r, Apat[1][k]])))
    # Steps relative to each entry: the solution is rational in P and A, and some entries are tiny.
    for analytic, perturb, h in checks:
        assert analytic == pytest.approx(fd(perturb, h), rel=1e-5, abs=1e-5)


def test_smoothed_backward_agrees_with_exact_on_nondegenerate_problems():
    rng = np.random.default_rng(8)
    prob = nondegenerate_problem(rng, n=8, m_eq=2, m_ineq=10)
    ge = loss_and_grads(prob, True, "exact")[4]
    gs = loss_and_grads(prob, True, "smoothed", mu=1e-9)[4]
    for key in ("dP_values", "dA_values", "dq", "db"):
        np.testing.assert_allclose(gs[key], ge[key], rtol=1e-4, atol=1e-4)


def test_backward_with_data_from_flat_state_equals_backward():
    rng = np.random.default_rng(4)
    probs = [nondegenerate_problem(rng) for _ in range(3)]
    solver, Ppat, Apat = make_solver(probs[0], batch=3, enable_grad=True)
    Pv = np.concatenate([values(p.P, Ppat) for p in probs])
    Av = np.concatenate([values(p.A, Apat) for p in probs])
    q, b = np.concatenate([p.q for p in probs]), np.concatenate([p.b for p in probs])
    solver.setup(Pv, Av, False)
    r = solver.solve(q, b)
    dx, dz, ds = rng.standard_normal(18), rng.standard_normal(21), rng.standard_normal(21)
    g = solver.backward(dx, dz, ds)
    flat = solver.get_backward_state()._to_flat_dict()
    state = solver._make_backward_state_from_flat(
        *(np.array(flat[k]) if k in ("rinv", "rinv_diag", "lam_star") else flat[k]
          for k in ("rinv", "rinv_diag", "use_rinv_diag", "n_active", "ws", "sense", "lam_star")))
    other, _, _ = make_solver(probs[0], batch=3, enable_grad=True)  # never set up nor solved
    g2 = other.backward_with_data_flat(dx, ds, dz, Pv, Av, q, b, *(np.array(r[k]) for k in ("x", "z", "s")), state,
                                       False)
    assert g2 == g


def test_backward_marks_failed_problems():
    P, A = np.eye(1), np.array([[1.0], [-1.0]])
    solver, Ppat, Apat = make_solver(Problem(P, np.zeros(1), A, np.zeros(2), 0), batch=2, enable_grad=True)
    solver.setup(values(P, Ppat), values(A, Apat), True)
    r = solver.solve(np.array([-1.0, -1.0]), np.array([1.0, 1.0, -1.0, -1.0]))  # second: x ≤ −1, x ≥ 1
    assert r["status"] == [SOLVED, INFEASIBLE]
    g = solver.backward(np.ones(2), np.zeros(4), np.zeros(4))
    assert g["dq"][0] == pytest.approx(-1.0) and math.isnan(g["dq"][1]) and all(map(math.isnan, g["db"][2:]))


def test_backward_state_lifecycle():
    prob = Problem(np.eye(2), np.array([-1.0, -1.0]), np.array([[1.0, 1.0]]), np.array([1.0]), 0)
    solver, Ppat, Apat = make_solver(prob, batch=2, enable_grad=True)
    empty = solver.get_backward_state()._to_flat_dict()  # before any solve: empty entries
    assert empty == {"rinv": [], "rinv_diag": [], "use_rinv_diag": [0, 0], "n_active": [0, 0], "ws": [],
                     "sense": [], "lam_star": []}
    Pv, Av = values(prob.P, Ppat), values(prob.A, Apat)
    solver.setup(Pv, Av, True)
    solver.solve(np.tile(prob.q, 2), np.tile(prob.b, 2))
    flat = solver.get_backward_state()._to_flat_dict()
    assert len(flat["rinv"]) == 6 and len(flat["rinv_diag"]) == 4 and flat["n_active"] == [1, 1]
    solver.setup(Pv, Av, True)  # new values: the old solution no longer counts
    with pytest.raises(RuntimeError, match=r"^ActiveSetSolver::backward\(\) called before solve\(\)\.$"):
        solver.backward(np.zeros(4), np.zeros(2), np.zeros(2))


# ---- errors and texts ----------------------------------------------------------------------------

def tiny(batch=1, **kw):
    return qx.ActiveSetSolver(1, 1, batch, [0, 1], [0], 1, [0, 1], [0], 1, 0, 1, **kw)


def test_settings_errors():
    with pytest.raises(ValueError, match=r"^Invalid diff_method 'Exact'\. Must be 'exact' or 'smoothed'\.$"):
        qx.ActiveSetSettings(diff_method="Exact")
    for mu, text in ((0.0, "0.0"), (-1e-5, "-1e-05"), (math.nan, "nan")):
        with pytest.raises(ValueError) as e:
            qx.ActiveSetSettings(diff_smoothing_mu=mu)
        assert str(e.value) == f"diff_smoothing_mu must be positive, got {text}"
    with pytest.raises(TypeError, match=r"^argument 'primal_tol': "):
        qx.ActiveSetSettings(primal_tol="x")
    with pytest.raises(TypeError, match=r"^argument 'settings': "):
        tiny(settings=1)


@pytest.mark.parametrize("key, value, text", [
    ("primal_tol", math.inf, "primal_tol must lie in [1e-09, 0.001], got inf"),  # once Solved with Ax ≤ b off by 1
    ("primal_tol", 1e300, "primal_tol must lie in [1e-09, 0.001], got 1e+300"),  # once Solved with x₁ ≤ −1 off by 2
    ("primal_tol", 1e-2, "primal_tol must lie in [1e-09, 0.001], got 0.01"),
    ("primal_tol", math.nan, "primal_tol must lie in [1e-09, 0.001], got nan"),
    ("primal_tol", 1e-300, "primal_tol must lie in [1e-09, 0.001], got 1e-300"),  # once PrimalInfeasible
    ("primal_tol", -1.0, "primal_tol must lie in [1e-09, 0.001], got -1.0"),
    ("dual_tol", -1.0, "dual_tol must lie in [0.0, 0.001], got -1.0"),
    ("dual_tol", 1.0, "dual_tol must lie in [0.0, 0.001], got 1.0"),
    ("zero_tol", 1e-6, "zero_tol must lie in [0.0, 1e-06), got 1e-06"),
    ("pivot_tol", -1e-6, "pivot_tol must be finite and non-negative, got -1e-06"),
    ("progress_tol", math.inf, "progress_tol must be finite and non-negative, got inf"),
    ("fval_bound", 1e-12, "fval_bound must be finite and at least 1e+20, got 1e-12"),  # once PrimalInfeasible
    ("iter_limit", -1, "iter_limit must be non-negative, got -1"),
    ("time_limit", math.nan, "time_limit must be non-negative, got nan"),
    ("cycle_tol", -1, "cycle_tol must be non-negative, got -1"),
    ("diff_smoothing_mu", math.inf, "diff_smoothing_mu must be finite, got inf"),
])
def test_settings_outside_their_working_range_are_refused(key, value, text):
    with pytest.raises(ValueError) as e:
        qx.ActiveSetSettings(**{key: value})
    assert str(e.value) == text


@pytest.mark.parametrize("key, value", [("iter_limit", 2**31), ("iter_limit", 2**40), ("cycle_tol", 2**40),
                                        ("cycle_tol", -2**40)])
def test_integers_beyond_32_bits_name_their_key(key, value):
    with pytest.raises(OverflowError) as e:
        qx.ActiveSetSettings(**{key: value})
    assert str(e.value) == f"argument '{key}': out of range integral type conversion attempted"


@pytest.mark.parametrize("value", [-1e5, -1e-4, -1.5e-4, -9.5e-5, -1e15, -9999999999999998.0, -1e16, -123.25])
def test_refused_values_are_written_as_python_writes_them(value):
    for key in ("pivot_tol", "diff_smoothing_mu"):
        with pytest.raises(ValueError) as e:
            qx.ActiveSetSettings(**{key: value})
        assert str(e.value).endswith(f", got {value!r}"), key


def test_settings_at_the_ends_of_their_range_solve():
    prob = Problem(np.eye(2), np.zeros(2), np.eye(2), np.array([-1.0, -1.0]), 0)  # x ≤ −1: x = (−1, −1)
    for kw in ({"primal_tol": 1e-9}, {"dual_tol": 0.0}, {"dual_tol": 1e-3}, {"fval_bound": 1e20},
               {"time_limit": math.inf}, {"zero_tol": 0.0}):
        _, r = solve(prob, settings=qx.ActiveSetSettings(**kw))
        assert r["status"] == [SOLVED] and r["x"] == [pytest.approx(-1.0)] * 2, kw


def test_a_batch_that_cannot_fit_is_refused_before_it_is_allocated():
    with pytest.raises(RuntimeError, match=r"^Out of memory: ActiveSetSolver: batch_size = 134217728 with n = 1, "
                                           r"m = 1 needs [0-9.]+ GB, more than the [0-9.e+]+ GB this process can "
                                           r"allocate$"):
        tiny(batch=2**27)


def test_backward_docstring_names_its_argument_order_first():
    doc = qx.ActiveSetSolver.backward.__doc__
    assert doc.splitlines()[0].startswith("Compute backward pass from dx, dz, ds in this order: dz before ds")


@pytest.mark.parametrize("args, exc, text", [
    ((1, 2, 1, [0, 1], [0], 1, [0, 1, 2], [0, 0], 2, 1, 0), RuntimeError,
     "ActiveSetSolver: Total cone dimensions must equal m. Got 1 + 0 = 1, expected 2"),
    ((-1, 1, 1, [0], [], 0, [0, 0], [], 0, 0, 1), ValueError, "n must lie in [0, 2147483646], got -1"),
    ((1, 1, -2, [0, 1], [0], 1, [0, 1], [0], 1, 0, 1), ValueError, "batch_size must be non-negative, got -2"),
    ((2**31, 2**31, 2**40, [0], [], 0, [0], [], 0, 0, 2**31), ValueError,
     "n must lie in [0, 2147483646], got 2147483648"),
    ((2**20, 2**20, 2**30, [0] * (2**20 + 1), [], 0, [0] * (2**20 + 1), [], 0, 0, 2**20), ValueError,
     "problem sizes too large: n = 1048576, m = 1048576, batch_size = 1073741824, nnz_P = 0, nnz_A = 0"),
    ((1, 1, 1, [0], [0], 1, [0, 1], [0], 1, 0, 1), ValueError, "P_row_offsets has 1 elements, expected 2"),
    ((1, 1, 1, [0, 1], [0, 0], 1, [0, 1], [0], 1, 0, 1), ValueError, "P_col_indices has 2 elements, expected 1"),
    ((1, 1, 1, [1, 1], [0], 1, [0, 1], [0], 1, 0, 1), ValueError, "P_row_offsets must start at 0, got 1"),
    ((2, 1, 1, [0, 2, 1], [0], 1, [0, 1], [0], 1, 0, 1), ValueError,
     "P_row_offsets must be non-decreasing: entry 2 is 1 after 2"),
    ((1, 1, 1, [0, 1], [0], 1, [0, 0], [0], 1, 0, 1), ValueError, "A_row_offsets must end at nnz_A = 1, got 0"),
    ((1, 1, 1, [0, 1], [0], 1, [0, 1], [3], 1, 0, 1), ValueError, "A_col_indices[0] = 3 is outside [0, 1)"),
    ((1, 1, 1, [0, 1], [0], 1, [0, 1], [0], 1, -1, 2), ValueError, "num_zero_cones must be non-negative, got -1"),
])
def test_constructor_errors(args, exc, text):
    with pytest.raises(exc) as e:
        qx.ActiveSetSolver(*args)
    assert str(e.value) == text


def f64(n):
    return np.zeros(n)


def test_method_errors():
    s = tiny(batch=2)
    with pytest.raises(RuntimeError, match=r"^ActiveSetSolver::solve\(\) called before setup\(\)$"):
        s.solve(f64(2), f64(2))
    with pytest.raises(RuntimeError, match=r"^ActiveSetSolver::solve_warm_start\(\) called before setup\(\)$"):
        s.solve(f64(2), f64(2), f64(2), f64(2), f64(2))
    with pytest.raises(RuntimeError, match=r"^ActiveSetSolver::backward\(\) requires enable_grad=True at construction\.$"):
        s.backward(f64(2), f64(2), f64(2))
    state = tiny(batch=2)._make_backward_state_from_flat(f64(2), np.ones(2), [1, 1], [0, 0], [0, 0], [0, 0], f64(2))
    args = [f64(2)] * 10 + [state, False]
    with pytest.raises(RuntimeError, match=r"^ActiveSetSolver::backward_with_data\(\) requires enable_grad=True"):
        s.backward_with_data_flat(*args)
    g = tiny(batch=2, enable_grad=True)
    with pytest.raises(RuntimeError, match=r"^ActiveSetSolver::backward\(\) called before solve\(\)\.$"):
        g.backward(f64(2), f64(2), f64(2))
    assert g.backward_with_data_flat(*args)["dq"] == [0.0, 0.0]  # no set-up nor solve needed
    cases = [
        (lambda: s.setup(f64(3), f64(1), True), "P_values has 3 elements, expected 1"),
        (lambda: s.setup(f64(2), f64(1), False), "A_values has 1 elements, expected 2"),
        (lambda: s.solve(f64(1), f64(2)), "q has 1 elements, expected 2"),
        (lambda: s.solve(f64(2), f64(3)), "b has 3 elements, expected 2"),
        (lambda: s.solve(f64(2), f64(2), f64(1), f64(2), f64(2)),
         "warm start arrays have wrong dimensions: warm_x has 1 elements, expected 2"),
        # A warm array given without the other two is checked too, though the solve is then cold.
        (lambda: s.solve(f64(2), f64(2), f64(2), None, f64(1)),
         "warm start arrays have wrong dimensions: warm_s has 1 elements, expected 2"),
        (lambda: s.backward(f64(1), f64(2), f64(2)), "dx has 1 elements, expected 2"),
        (lambda: s.backward(f64(2), f64(2), f64(1)), "ds has 1 elements, expected 2"),
        (lambda: g.backward_with_data_flat(*[f64(2)] * 10, tiny(batch=3).get_backward_state()),
         "backward_state has 3 batch elements, expected 2"),
        (lambda: g.backward_with_data_flat(f64(2), f64(1), *[f64(2)] * 8, state), "ds_flat has 1 elements, expected 2"),
        (lambda: g.backward_with_data_flat(*[f64(2)] * 3, f64(2), *[f64(2)] * 6, state, True),
         "P_values_flat has 2 elements, expected 1"),
        (lambda: g.backward_with_data_flat(*args[:10], g.get_backward_state(), False),
         "state_rinv_flat has 0 elements, expected 2"),
        (lambda: g._make_backward_state_from_flat(f64(2), f64(2), [1], [0, 0], [0, 0], [0, 0], f64(2)),
         "flat backward-state arrays have inconsistent dimensions"),
        (lambda: g._make_backward_state_from_flat(f64(2), f64(2), [1, 1], [0, 2], [0, 0], [0, 0], f64(2)),
         "backward state 1: n_active = 2 is outside [0, min(m, n) = 1]"),
        (lambda: g._make_backward_state_from_flat(f64(2), f64(2), [1, 1], [0, 0], [0, 5], [0, 0], f64(2)),
         "backward state 1: ws[0] = 5 is outside [0, m = 1)"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    # A None among the warm arrays means a cold solve; the others are still checked (above).
    with pytest.raises(RuntimeError, match=r"^ActiveSetSolver::solve\(\) called before setup\(\)$"):
        s.solve(f64(2), f64(2), f64(2), None, f64(2))


@pytest.mark.parametrize("method, args, name", [
    ("solve", (np.zeros(2, dtype=np.float32), f64(2)), "q"),
    ("solve", (f64(2), np.zeros(2, dtype=np.int64)), "b"),
    ("solve", (f64(2), f64(2), f64(2), f64(2), np.zeros(2, dtype=np.float32)), "warm_s"),
    ("setup", (np.zeros(1, dtype=np.int64), f64(1), True), "P_values"),
    ("setup", (f64(1), np.zeros(1, dtype=np.float32), True), "A_values"),
    ("backward", (f64(2), f64(2), np.zeros(2, dtype=np.int32)), "ds"),
    ("backward_with_data_flat", (*[f64(2)] * 7, np.zeros(2, dtype=np.float32), f64(2), f64(2), None), "x_flat"),
    ("_make_backward_state_from_flat", (f64(2), f64(2), [1, 1], [0, 0], [0, 0], [0, 0],
                                        np.zeros(2, dtype=np.int64)), "state_lam_star_flat"),
])
@pytest.mark.parametrize("kind", ["list", "dtype"])
def test_buffer_errors_name_their_argument(method, args, name, kind):
    """A list (not a buffer) or an array of another dtype: TypeError "argument '{name}': …" with the
    conversion's own text ("Expected float64 buffer" for a wrong dtype)."""
    s = tiny(batch=2, enable_grad=True)
    args = list(args)
    pos = [k for k, a in enumerate(args) if isinstance(a, np.ndarray) and a.dtype != np.float64][0]
    if kind == "list":
        args[pos] = [0.0] * len(args[pos])
    if method == "backward_with_data_flat":
        args[10] = s.get_backward_state()
    with pytest.raises(TypeError) as e:
        getattr(s, method)(*args)
    text = str(e.value)
    assert text.startswith(f"argument '{name}': ")
    if kind == "dtype":
        assert text == f"argument '{name}': Expected float64 buffer"


def test_verbose_text(capfd):
    s = tiny(verbose=True, enable_grad=True,
             settings=qx.ActiveSetSettings(diff_method="smoothed", diff_smoothing_mu=2e-5))
    s.setup(np.array([1.0]), np.array([-1.0]), True)
    s.solve(np.array([1.0]), np.array([-1.0]))  # x ≥ 1 with the minimiser at −1
    out = capfd.readouterr().out
    assert out.startswith("┌" + "─" * 59 + "┐\n│        Quorix  ─  Active-Set QP Solver (CPU)              │\n")
    assert ("\nproblem:\n  variables     = 1\n  constraints   = 1\n  nnz(P)        = 1\n  nnz(A)        = 1\n"
            "  cones (total) = 1\n    Nonnegative : 1\n\nsettings:\n  linear algebra: dense\n"
            "  max iter = 10000, primal_tol = 1.0e-06, dual_tol = 1.0e-12\n"
            "  parallelism: 1 threads (std::thread)\n  differentiation: smoothed (μ=2.0e-05)\n\n") in out
    assert "iter  active        fval   changes\n" + "─" * 39 + "\n   1       1           ---   +1\n" in out
    assert "\n" + "─" * 61 + "\n  solve time    = " in out
    assert out.endswith(" ms\n  iterations    = 2.0 avg, 2 max\n  status        = 1 solved\n")
    empty = qx.ActiveSetSolver(1, 1, 0, [0, 1], [0], 1, [0, 1], [0], 1, 0, 1, verbose=True)
    empty.setup(np.array([1.0]), np.array([1.0]), True)
    assert empty.solve(f64(0), f64(0))["x"] == []
    out = capfd.readouterr().out
    assert "solving 0 problems...\n" in out and "  iterations    = 0.0 avg, 0 max\n  status        = 0 solved\n" in out


# ---- rows of any scale, singular P, repeated equalities, far optima ------------------------------

def row_size(prob, x):
    """Each row's own size at x: max(‖A_k‖∞, |b_k|, Σ|A_kj·x_j|), unchanged in meaning when a row and
    its bound are multiplied by a constant."""
    return np.maximum(np.abs(prob.A).max(axis=1), np.maximum(np.abs(prob.b), np.abs(prob.A) @ np.abs(x)))


def cvxopt_on_unit_rows(prob):
    """cvxopt's optimum of the same problem with every row divided by its norm (an equivalent problem
    in units cvxopt handles), or None when cvxopt does not end optimal."""
    rn = np.linalg.norm(prob.A, axis=1)
    A, b, k = prob.A / rn[:, None], prob.b / rn, prob.n_eq
    args = [cvxopt.matrix(prob.P), cvxopt.matrix(prob.q), cvxopt.matrix(A[k:]), cvxopt.matrix(b[k:])]
    if k:
        args += [cvxopt.matrix(A[:k]), cvxopt.matrix(b[:k])]
    r = cvxopt.solvers.qp(*args)
    return np.array(r["x"]).ravel() if r["status"] == "optimal" else None


def scaled_rows_problem(rng, kind, decades=6):
    """A feasible QP whose rows (with their bounds) are multiplied by 10^U(−decades, decades).
    strict: P ≻ 0; singular: P of rank n − 2 in a box; degenerate: P ≻ 0 and an optimum x0 at which
    some rows are tight with z = 0 and one tight row is repeated."""
    n = int(rng.integers(3, 8))
    m = int(rng.integers(n, 2 * n + 1))
    B = rng.standard_normal((n, n - 2 if kind == "singular" else n))
    P = B @ B.T + (0.0 if kind == "singular" else 0.1 * np.eye(n))
    A = rng.standard_normal((m, n))
    x0 = rng.standard_normal(n)
    if kind == "degenerate":
        A = np.vstack([A, A[:1]])
        b = A @ x0
        z0 = np.where(rng.random(m + 1) < 0.5, 0.0, rng.random(m + 1))
        q = -P @ x0 - A.T @ z0
    else:
        b = A @ x0 + np.where(rng.random(m) < 0.5, 0.0, rng.random(m))
        q = 3.0 * rng.standard_normal(n)
    if kind == "singular":
        A = np.vstack([A, np.eye(n), -np.eye(n)])
        b = np.concatenate([b, 3.0 + np.abs(x0), 3.0 + np.abs(x0)])
    f = 10.0 ** rng.uniform(-decades, decades, len(b))
    # The degenerate problem's optimum is x0 itself (b = A·x0, q = −P·x0 − Aᵀz0 with z0 ≥ 0).
    return Problem(P, q, A * f[:, None], b * f, 0), x0 if kind == "degenerate" else None


@pytest.mark.parametrize("kind", ["strict", "singular", "degenerate"])
def test_rows_scaled_by_ten_to_the_six_are_solved_at_the_optimum(kind):
    """Every problem Solved, no row violated beyond 1e-6 of its own size, and the optimum reached (the
    known optimum of the degenerate problems, else cvxopt's on the rows divided by their norms): x
    itself where it is unique, the objective where it need not be (singular P)."""
    rng = np.random.default_rng({"strict": 301, "singular": 302, "degenerate": 303}[kind])
    for _ in range(12):
        prob, ref = scaled_rows_problem(rng, kind)
        ref = cvxopt_on_unit_rows(prob) if ref is None else ref
        if ref is None:
            continue
        _, r = solve(prob)
        x = np.array(r["x"])
        assert r["status"] == [SOLVED]
        assert np.all(np.maximum(prob.A @ x - prob.b, 0.0) <= 1e-6 * row_size(prob, x))
        if kind == "singular":
            f = lambda v: 0.5 * v @ prob.P @ v + prob.q @ v  # noqa: E731
            assert f(x) <= f(ref) + 1e-6 * (1 + abs(f(ref)))
        else:
            assert np.abs(x - ref).max() <= 1e-6 * (1 + np.abs(ref).max())


@pytest.mark.parametrize("decades", [0, 3, 6])
def test_gradients_on_scaled_rows_equal_central_differences(decades):
    """dq, db and dA of L = dxᵀx + dzᵀz + dsᵀs against central differences of the solver's own
    solutions, on a nondegenerate QP whose rows are multiplied by 10^U(−decades, decades) (the
    backward pass once lost 29 % of dq to rows in different units). dz_k and ds_k are taken in row
    k's units, so that every term of L has the same size."""
    rng = np.random.default_rng(40 + decades)
    base = nondegenerate_problem(rng, n=6, m_eq=2, m_ineq=8)
    f = 10.0 ** rng.uniform(-decades, decades, base.m)
    prob = Problem(base.P, base.q, base.A * f[:, None], base.b * f, base.n_eq)
    solver, Ppat, Apat = make_solver(prob, enable_grad=True)
    dx, dz, ds = rng.standard_normal(prob.n), f * rng.standard_normal(prob.m), rng.standard_normal(prob.m) / f

    def loss(A, b):
        solver.setup(values(prob.P, Ppat), values(A, Apat), True)
        r = solver.solve(prob.q, b)
        assert r["status"] == [SOLVED]
        return dx @ r["x"] + dz @ r["z"] + ds @ r["s"]

    def loss_q(q):
        r = solver.solve(q, prob.b)
        assert r["status"] == [SOLVED]
        return dx @ r["x"] + dz @ r["z"] + ds @ r["s"]

    loss(prob.A, prob.b)
    g = solver.backward(dx, dz, ds)
    A, b, q = prob.A, prob.b, prob.q
    h = 1e-6
    fd_q = [(loss_q(q + h * e) - loss_q(q - h * e)) / (2 * h) for e in np.eye(prob.n)]
    fd_b = [(loss(A, b + h * f[k] * e) - loss(A, b - h * f[k] * e)) / (2 * h * f[k])
            for k, e in enumerate(np.eye(prob.m))]
    fd_A = []
    for k in range(len(Apat[1])):
        r = next(i for i in range(prob.m) if Apat[0][i] <= k < Apat[0][i + 1])
        E = np.zeros_like(A)
        E[r, Apat[1][k]] = h * f[r]
        fd_A.append((loss(A + E, b) - loss(A - E, b)) / (2 * h * f[r]))
    # Each gradient entry in its row's units (db_k·f_k, dA_kj·f_k) within 1e-5 of the largest.
    fd_q, fd_b, fd_A = np.array(fd_q), np.array(fd_b) * f, np.array(fd_A).reshape(prob.m, prob.n) * f[:, None]
    db, dA = np.array(g["db"]) * f, np.array(g["dA_values"]).reshape(prob.m, prob.n) * f[:, None]
    assert np.abs(np.array(g["dq"]) - fd_q).max() <= 1e-5 * np.abs(fd_q).max()
    assert np.abs(db - fd_b).max() <= 1e-5 * np.abs(fd_b).max()
    assert np.abs(dA - fd_A).max() <= 1e-5 * np.abs(fd_A).max()


def singular_with_equalities(seed=51):
    """n = 16, P of rank 14, 7 equality and 25 inequality rows, feasible by construction (once x = 0
    and NumericalError)."""
    rng = np.random.default_rng(seed)
    B = rng.standard_normal((16, 14))
    A = rng.standard_normal((32, 16))
    x0 = rng.standard_normal(16)
    b = A @ x0 + np.concatenate([np.zeros(7), rng.random(25)])
    return Problem(B @ B.T / 16, rng.standard_normal(16), A, b, 7)


SCALED_ROWS_QP = Problem(  # rows of sizes 8e3, 13 and 1e-5, all active at the unique optimum
    np.array([[1.149103718217932, -0.3634530520606103, 0.7985001831918995],
              [-0.3634530520606103, 0.7147828327614763, -0.5584540734603594],
              [0.7985001831918995, -0.5584540734603594, 1.4947791886609212]]),
    np.array([0.980802429545605, -0.7414139171419053, 0.06080758808781561]),
    np.array([[2819.152272645586, -8406.804712240717, 523.958060937168],
              [-12.478100616829822, 3.7079839337141967, -2.9269147647237084],
              [2.444506846355198e-06, 9.300703275358086e-06, 2.026280392770262e-06]]),
    np.array([-8186.392417223884, -9.026437826408833, 1.531810604911316e-05]), 0)

ROW_NORMS_LP = lp([1.803106829539688, -1.579341332843425],  # rows of norms 0.28 … 7e4
                  [[-32356.342981432612, 32388.10211985051], [-0.22457230645811593, 0.17319084080820765],
                   [31478.382845476666, -65291.52753357069]],
                  [-17538.50828555067, -0.11788461739003446, 58676.65904450007])


def box_lp(U, n=4):
    return lp(-np.ones(n), np.vstack([np.eye(n), -np.eye(n)]), np.concatenate([np.full(n, U), np.zeros(n)]))


def vertex_optimum(prob):
    """The LP's optimum by scipy's HiGHS on the rows divided by their norms."""
    from scipy.optimize import linprog
    rn = np.linalg.norm(prob.A, axis=1)
    r = linprog(prob.q, A_ub=prob.A / rn[:, None], b_ub=prob.b / rn, bounds=[(None, None)] * prob.n,
                method="highs", options={"primal_feasibility_tolerance": 1e-10, "dual_feasibility_tolerance": 1e-10})
    return r.x


@pytest.mark.parametrize("prob, x", [
    (SCALED_ROWS_QP, None),  # once Solved 0.18 away, its third row violated by 0.75 % of itself
    (Problem(np.eye(2), np.zeros(2), np.array([[1.0, 1.0], [3.0, 3.0]]), np.array([1.0, 3.0]), 2), [0.5, 0.5]),
    (Problem(np.eye(2), np.zeros(2), np.array([[1.0, 1.0], [1.0, 1.0], [1.0, 0.0]]), np.array([1.0, 1.0, 0.2]), 2),
     [0.2, 0.8]),
    (ROW_NORMS_LP, "vertex"),
    (box_lp(2e5), [2e5] * 4),  # once 20 proximal steps of 1e4 each fell short
    (box_lp(1e6), [1e6] * 4),
    (Problem(1e-12 * np.eye(2), -np.ones(2), -np.eye(2), np.zeros(2), 0), [1e12, 1e12]),  # once stopped at 2e5
    # A cost times 1e-12 once looked singular to the kernel; an optimum at 2e12 once needed a P shrunk
    # below the kernel's pivot floor; box LPs with a cost entry of 1e-3, or a vertex at 1e11, once
    # stopped where the proximal steps ran out (near 1.5e10·|c_j|).
    (Problem(1e-12 * np.array([[2.0, 0.5], [0.5, 1.0]]), np.array([-1e-12, -1e-12]),
             np.array([[1.0, 1.0], [1.0, -1.0]]), np.array([0.5, 0.2]), 0), [0.125, 0.375]),
    (Problem(np.eye(2), np.array([-1e12, -2e12]), np.array([[1.0, 0.0]]), np.array([5e11]), 0), [5e11, 2e12]),
    (lp([1.0, -1e-3], np.vstack([np.eye(2), -np.eye(2)]), [4e7] * 4), [-4e7, 4e7]),
    (lp([0.313, 1.467], np.vstack([np.eye(2), -np.eye(2)]), [1.177e11, 1.231e11, 5.643e10, 1.187e11]),
     [-5.643e10, -1.187e11]),
    (singular_with_equalities(), None),
])
def test_problems_once_without_an_answer_are_solved(prob, x):
    """Solved at the closed-form optimum, the LP vertex of HiGHS, or cvxopt's optimum (x where P ≻ 0,
    the objective for a singular P), with no row violated beyond 1e-6 of its own size."""
    _, r = solve(prob)
    got = np.array(r["x"])
    assert r["status"] == [SOLVED]
    assert np.all(np.maximum(prob.A[prob.n_eq:] @ got - prob.b[prob.n_eq:], 0.0)
                  <= 1e-6 * row_size(prob, got)[prob.n_eq:])
    assert np.all(np.abs(prob.A[:prob.n_eq] @ got - prob.b[:prob.n_eq]) <= 1e-6 * row_size(prob, got)[:prob.n_eq])
    if x == "vertex":
        x = vertex_optimum(prob)
    if x is not None:
        assert got == pytest.approx(x, rel=1e-8, abs=1e-9)
        return
    ref = cvxopt_on_unit_rows(prob)
    if np.linalg.eigvalsh(prob.P).min() > 1e-9:
        assert got == pytest.approx(ref, rel=1e-6, abs=1e-6)
    else:
        f = lambda v: 0.5 * v @ prob.P @ v + prob.q @ v  # noqa: E731
        assert f(got) == pytest.approx(f(ref), rel=1e-7, abs=1e-7)


def pinned_singular_problem(seed):
    """P of rank n − 2 with na ≥ 2 active rows of multiplier ≥ 0.5 that pin the flat directions, four
    inactive rows: the optimum x0 is unique and nondegenerate."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(4, 8))
    B = rng.standard_normal((n, n - 2))
    na = int(rng.integers(2, n))
    A = rng.standard_normal((na + 4, n))
    x0 = rng.standard_normal(n)
    z0 = np.concatenate([0.5 + rng.random(na), np.zeros(4)])
    return Problem(B @ B.T, -B @ B.T @ x0 - A.T @ z0, A,
                   A @ x0 + np.concatenate([np.zeros(na), 0.5 + rng.random(4)]), 0), na


def closed_form_dq(prob, active, dx):
    """dq of L = dxᵀx on a fixed active set: −u with [P A_aᵀ; A_a 0][u; v] = [dx; 0]."""
    Aa = prob.A[active]
    K = np.block([[prob.P, Aa.T], [Aa, np.zeros((len(active), len(active)))]])
    return -np.linalg.solve(K, np.concatenate([dx, np.zeros(len(active))]))[:prob.n]


def curvature_fixture(eps):
    """min ½(x₁² + ε·x₂²) + qᵀx s.t. x₃ = 0, x₃ ≤ 5: x₂ = −q₂/ε, so dx₂/dq₂ = −1/ε exactly."""
    return Problem(np.diag([1.0, eps, 0.0]), np.array([0.3, -0.2, 0.7]), np.array([[0.0, 0.0, 1.0]] * 2),
                   np.array([0.0, 5.0]), 1), [1]


@pytest.mark.parametrize("fixture", [
    lambda: curvature_fixture(1.0), lambda: curvature_fixture(1e-3), lambda: curvature_fixture(1e-4),
    lambda: pinned_singular_problem(1), lambda: pinned_singular_problem(2), lambda: pinned_singular_problem(3),
])
def test_singular_P_gradients_are_those_of_P_itself(fixture):
    """Where the final working set makes the solution unique, dq equals the closed form with P itself
    (once off by ρ/ε: 50 % at ε = 1e-4), from backward and from backward_with_data_flat alike."""
    prob, active = fixture()
    if not isinstance(active, list):
        active = list(range(active))
    solver, Ppat, Apat = make_solver(prob, enable_grad=True)
    Pv, Av = values(prob.P, Ppat), values(prob.A, Apat)
    solver.setup(Pv, Av, True)
    r = solver.solve(prob.q, prob.b)
    assert r["status"] == [SOLVED]
    dx = np.linspace(-1.0, 1.0, prob.n) if prob.n > 3 else np.array([0.0, 1.0, 0.0])
    if prob.n == 3:
        active = [0]  # x₃ = 0 pins the flat direction; x₃ ≤ 5 is inactive
    expected = closed_form_dq(prob, active, dx)
    g = solver.backward(dx, np.zeros(prob.m), np.zeros(prob.m))
    assert g["dq"] == pytest.approx(expected, rel=1e-8, abs=1e-8 * np.abs(expected).max())
    flat = solver.backward_with_data_flat(dx, np.zeros(prob.m), np.zeros(prob.m), Pv, Av, prob.q, prob.b,
                                          np.array(r["x"]), np.array(r["z"]), np.array(r["s"]),
                                          solver.get_backward_state())
    assert flat["dq"] == g["dq"]


@pytest.mark.parametrize("method", ["exact", "smoothed"])
def test_singular_P_without_a_unique_solution_has_no_gradient(method):
    """min x₁ s.t. x₁ ≥ 0, 0 ≤ x₂ ≤ 1: Solved, but every x₂ in [0, 1] is optimal. The exact method
    says so with NaN gradients; the smoothed method, whose system moves every row onto z·s = μ, has
    a unique smoothed gradient and gives numbers."""
    prob = lp([1.0, 0.0], [[-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]], [0.0, 1.0, 0.0])
    solver, Ppat, Apat = make_solver(prob, enable_grad=True, settings=qx.ActiveSetSettings(diff_method=method))
    solver.setup(values(prob.P, Ppat), values(prob.A, Apat), True)
    r = solver.solve(prob.q, prob.b)
    assert r["status"] == [SOLVED] and r["x"][0] == pytest.approx(0.0, abs=1e-9) and -1e-9 <= r["x"][1] <= 1 + 1e-9
    g = solver.backward(np.ones(2), np.zeros(3), np.zeros(3))
    values_out = np.concatenate([g[k] for k in ("dP_values", "dq", "dA_values", "db")])
    if method == "exact":
        assert np.isnan(values_out).all()
    else:
        assert np.isfinite(values_out).all()


# ---- unbounded problems, costs of any units, far optima ------------------------------------------

def reproduced_rank_one_ray():
    """n = 3, P of rank 1, three inequality rows that all recede along the ray: once Solved at |x| = 4.7e8
    with a stationarity residual as large as q."""
    rng = np.random.default_rng(5_000_777)
    v = rng.standard_normal(3)
    d = rng.standard_normal(3)
    d -= (d @ v) / (v @ v) * v
    d /= np.linalg.norm(d)
    A = rng.standard_normal((3, 3))
    A[A @ d > 0] *= -1
    q = rng.standard_normal(3)
    q -= (q @ d + 0.5) * d
    return np.outer(v, v), q, A, A @ rng.standard_normal(3) + 0.5, 0, d


@pytest.mark.parametrize("curvature", ["none", "low", "dense"])
@pytest.mark.parametrize("along", ["free", "equality", "inequality"])
def test_unbounded_problems_are_never_solved(curvature, along):
    """Feasible QPs without a minimiser (a ray d with P d = 0, A d = 0 on equality rows, A d ≤ 0 on the
    others, qᵀd < 0, checked here), cost and rows in units from 1e-6 to 1e6: no optimum to report and
    nothing infeasible, so every one ends NumericalError."""
    rng = np.random.default_rng(3600 + 10 * ["none", "low", "dense"].index(curvature) + len(along))
    cases = [unbounded_qp(rng, curvature, along) for _ in range(8)]
    if (curvature, along) == ("low", "free"):
        cases.append(reproduced_rank_one_ray())
    for P, q, A, b, n_eq, d in cases:
        Ad = A @ d
        assert np.abs(P @ d).max(initial=0) <= 1e-12 * max(1.0, np.abs(P).max()) and q @ d < 0
        assert np.abs(Ad[:n_eq]).max(initial=0) <= 1e-12 and Ad[n_eq:].max() <= 1e-12
        fc, fr = 10.0 ** rng.uniform(-6, 6, 2)
        _, r = solve(Problem(P * fc, q * fc, A * fr, b * fr, n_eq))
        assert r["status"] == [NUMERICAL]


def closed_form_cases():
    rng = np.random.default_rng(3601)
    out = []
    for c in (1e-14, 1e-12, 1e-11, 1e-8, 1e8, 1e12):  # the cost (P, q) times c: x* stays
        P, q, A, b, n_eq, xs = far_optimum_qp(rng, 1.0)
        out.append(pytest.param(Problem(c * P, c * q, A, b, n_eq), xs, id=f"cost x {c:g}"))
    for distance in (1e6, 1e9, 1e11, 1e12, 1e13):
        P, q, A, b, n_eq, xs = far_optimum_qp(rng, distance)
        out.append(pytest.param(Problem(P, q, A, b, n_eq), xs, id=f"optimum at {distance:g}"))
    for k in range(6):
        P, q, A, b, n_eq, xs = far_box_lp(rng, 3.0 * (k % 3 + 1))
        out.append(pytest.param(Problem(P, q, A, b, n_eq), xs, id=f"box LP {k}"))
    return out


@pytest.mark.parametrize("warm", [False, True])
@pytest.mark.parametrize("prob, xs", closed_form_cases())
def test_costs_of_any_units_and_far_optima_are_solved(prob, xs, warm):
    """Strictly convex QPs built around a known KKT point (the cost times 1e-14 … 1e12, or the optimum
    1e6 … 1e13 from the origin) and box LPs with cost entries over three to nine decades and bounds up to
    1e11 (the vertex known): Solved at the known optimum, with the KKT conditions met, also from a warm
    start that names the rows active there."""
    guess = None
    if warm:
        active = np.abs(prob.A @ xs - prob.b) <= 1e-9 * (np.abs(prob.A) @ np.abs(xs) + np.abs(prob.b))
        guess = (np.zeros(prob.n), active.astype(float), (~active).astype(float))
    _, r = solve(prob, warm=guess)
    assert r["status"] == [SOLVED]
    assert np.array(r["x"]) == pytest.approx(xs, rel=1e-8, abs=1e-8 * np.abs(xs).max())
    assert kkt_violation(prob, r["x"], r["z"], r["s"]) < 1e-6


# ---- statuses and gradients in the caller's units --------------------------------------------------

def almost_balanced_equality_lp(seed, eps):
    """min qᵀx s.t. E x = b (13 × 14, singular values 1e-2 … 3): q lies eps·|q| off E's row space, along
    E's null vector, so the LP is unbounded; balancing the rest of q takes multipliers of ~30·|q|."""
    rng = np.random.default_rng(seed)
    n, m = 14, 13
    U = np.linalg.qr(rng.standard_normal((m, m)))[0]
    V = np.linalg.qr(rng.standard_normal((n, n)))[0]
    E = U @ np.diag(np.logspace(0.5, -2, m)) @ V[:, :m].T
    q = V[:, :m] @ rng.standard_normal(m)
    q -= eps * np.linalg.norm(q) * V[:, m]
    return Problem(np.zeros((n, n)), q, E, E @ rng.standard_normal(n), m)


@pytest.mark.parametrize("eps, tol", [(1e-5, 1e-6), (1e-2, 1e-3)])
def test_unbounded_lp_whose_multipliers_cancel_is_never_solved(eps, tol):
    for seed in range(8):
        _, r = solve(almost_balanced_equality_lp(seed, eps), settings=qx.ActiveSetSettings(primal_tol=tol))
        assert r["status"][0] != SOLVED, seed


def test_infeasible_qp_with_rows_in_other_units_is_certified():
    # singular P, a Farkas row appended, rows times 10^U(-8, 8); seed 14 once ended NumericalError (the
    # kernel's certificate carried entries below its sign tolerance, far from zero in the rows' units)
    for seed in range(30):
        rng = np.random.default_rng([seed, 4, 10, 7])
        P, q, A, b, nz, _ = activeset_twin(rng, "sing", "infeasible")
        r = 10 ** rng.uniform(-8, 8, len(b))
        _, res = solve(Problem(P, q, r[:, None] * A, r * b, nz))
        assert res["status"][0] == INFEASIBLE, seed


@pytest.mark.parametrize("kind, cost, tol", [("qp", c, 1e-7) for c in (1e-14, 1e-12, 1e-10, 1e-8, 1e-6, 1.0, 1e8, 1e14)]
                         + [("sing", c, 1e-7) for c in (1e-14, 1e-12, 1e-10, 1.0, 1e8)]
                         + [("sing", 1e14, 1e-3)])
def test_gradients_at_any_cost_scale_equal_the_closed_form(kind, cost, tol):
    # strictly complementary QPs with a unique optimum (P positive definite, or of rank n − 2 with the
    # active rows pinning its null space), P and q times cost: dq and dP were 1e-3 … 1e3 off below a
    # cost of 1e-6 (P⁻¹ amplified the Schur shift), and NaN with the singular P below 1e-8. With the
    # singular P at 1e14, db is read from P·v along P's null space, where P holds only the rounding of
    # its entries: one unit in their last place moves db by 1e-3 … 1.5 (seeds 0, 5, 11), and db came out
    # 4e-3 off there; such gradients are refused (NaN throughout), the others given to tol.
    for seed in range(12):
        rng = np.random.default_rng([seed, 77] + ([] if kind == "qp" else [len(kind)]))
        P, q, A, b, nz, x, z = activeset_optimum(rng, kind)
        w = rng.standard_normal(len(q)), rng.standard_normal(len(b)), rng.standard_normal(len(b))
        solver, r = solve(Problem(cost * P, cost * q, A, b, nz), enable_grad=True)
        assert r["status"][0] == SOLVED
        g = solver.backward(dx=w[0], dz=w[1], ds=w[2])
        ref = activeset_gradients(cost * P, A, nz, x, cost * z, w)  # dense patterns: the same order
        got = [np.array(g[name]) for name in ("dP_values", "dq", "dA_values", "db")]
        if np.isnan(np.concatenate(got)).any():
            assert np.isnan(np.concatenate(got)).all(), seed
            assert activeset_rounding_move(cost * P, A, nz, x, cost * z, w, ref) >= 1e-3, seed
            continue
        for name, have, want in zip(("dP", "dq", "dA", "db"), got, ref):
            assert np.linalg.norm(have - want) <= tol * np.linalg.norm(want), (seed, name)


@pytest.mark.parametrize("which", ["feasible", "infeasible"])
@pytest.mark.parametrize("units", [1e-14, 1e-8, 1e8, 1e12])
def test_x_in_other_units_gets_the_status_of_its_problem(which, units):
    # b and q times `units`, so x* too: the kernel's tolerances are absolute, and with b of size 1e-8 a
    # row violated by 100 times its own terms at the answer once passed as Solved (infeasible QPs too)
    for seed in range(10):
        rng = np.random.default_rng([seed, 5])
        P, q, A, b, nz, x = activeset_twin(rng, "qp", which)
        _, r = solve(Problem(P, units * q, A, units * b, nz))
        if which == "infeasible":
            assert r["status"] == [INFEASIBLE], seed
        else:
            assert r["status"] == [SOLVED], seed
            assert np.array(r["x"]) == pytest.approx(units * x, rel=1e-6, abs=1e-6 * units * np.abs(x).max()), seed


@pytest.mark.parametrize("which, units, status", [
    ("infeasible", "none", INFEASIBLE),   # a certificate's rounding entries on the sum row failed its columns
    ("infeasible", "cols", INFEASIBLE),
    ("unbounded", "cols", NUMERICAL),     # Solved with negative multipliers judged against 40 times the cost
    ("feasible", "none", SOLVED),         # bounds x_j >= 0 met at x_j = -1e-17 beside x of unit size
])
def test_box_qps_get_the_status_of_their_problem(which, units, status):
    # strictly convex QPs on 0 <= x <= u with a sum row, and their twins; columns x10^U(-4, 4)
    for seed in range(12):
        rng = np.random.default_rng([seed, 6])
        P, q, A, b, nz, _ = activeset_twin(rng, "box", which)
        d = 10 ** rng.uniform(-4, 4, len(q)) if units == "cols" else np.ones(len(q))
        _, r = solve(Problem(d[:, None] * P * d, d * q, A * d, b, nz))
        assert r["status"] == [status], seed

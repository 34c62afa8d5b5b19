"""Every reported status is true: Solved and AlmostSolved only with a point that solves the problem,
an infeasibility status only with a certificate that checks. Fixtures that used to be reported
wrongly, a seeded stream of tiny LPs and QPs with a known status, the settings refused because they
break every solve, and settings that could make a solve run on without end."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings, small_qp

BACKENDS = ["qdldl", "sldl"]
SOLVED = {"Solved", "AlmostSolved"}
PRIMAL_INF = {"PrimalInfeasible", "AlmostPrimalInfeasible"}
DUAL_INF = {"DualInfeasible", "AlmostDualInfeasible"}
NO_ANSWER = {"MaxIterations", "MaxTime", "NumericalError", "InsufficientProgress"}


def solve(P, q, A, b, n_zero, n_nonneg, backend, **ipm):
    settings = quiet_settings(direct_solve_method=backend, **ipm)
    cones = ([qx.ZeroConeT(n_zero)] if n_zero else []) + ([qx.NonnegativeConeT(n_nonneg)] if n_nonneg else [])
    return qx.DefaultSolver(sp.csr_matrix(P), list(q), sp.csr_matrix(A), list(b), cones, settings).solve()


def lp_with_price(c, P):
    """min c·x₁ + x₂ (+ x'Px/2) s.t. x₁ + x₂ = 1, x ≥ 0: the optimum is x = (0, 1)."""
    return P, [c, 1.0], [[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]], [1.0, 0.0, 0.0], 1, 2


def duplicated_row_system():
    """Nine equality rows in eight free variables, one row twice; feasible, with a unique x."""
    r = np.random.default_rng(17)
    A = r.normal(size=(8, 8))
    j = r.integers(0, 8)
    A = np.insert(A, r.integers(0, 9), A[j], axis=0)
    b = A @ r.normal(size=8)
    return np.zeros((8, 8)), r.normal(size=8), A, b, 9, 0


def lp_with_a_changed_row(change):
    """A bounded LP in free variables, min cᵀx s.t. Ax ≤ b, with one row changed by `change`
    (A, b, rng) → (A, b) in a way that keeps its optimum; the optimum comes from HiGHS."""
    r = np.random.default_rng(0)
    A = r.normal(size=(7, 4))
    b = A @ r.normal(size=4) + r.uniform(0.1, 1.0, 7)
    c = -A.T @ r.uniform(0.1, 1.0, 7)  # c = −Aᵀy with y > 0: bounded below
    x = linprog(c, A_ub=A, b_ub=b, bounds=[(None, None)] * 4, method="highs").x
    A, b = change(A, b, r)
    return np.zeros((4, 4)), c, A, b, 0, len(b), x


def scale_row(factor):
    def change(A, b, r):
        A, b = A.copy(), b.copy()
        A[3] *= factor
        b[3] *= factor
        return A, b
    return change


def add_far_row(A, b, r):
    """A row whose bound, 1e19, is finite but far beyond the rest of the data: never active."""
    return np.vstack([A, r.normal(size=A.shape[1])]), np.r_[b, 1e19]


FIXTURES = {
    # Iterates that run off to infinity used to pass the convergence test. The free LP's KKT matrix
    # is singular, with a right-hand side it cannot reach: refinement steps along its null space
    # then held the solve at MaxIterations.
    "unbounded free LP": (np.zeros((3, 3)), [1.05, 0.38, -1.28], [[-0.47, 0.2, -0.02]], [-2.05], 1, 0),
    "infeasible LP": (
        np.zeros((3, 3)), [-3.169198802691284, 0.8247661301279392, 1.5061561528540373],
        [[0.0, 0.029493218210473505, 0.0],
         [-1.255268441370704, 0.6061211185778623, -0.7106921103272097],
         [1.255268441370704, -0.6061211185778623, 0.7106921103272097]],
        [-0.005977361845807369, -1.0, -1.0], 1, 2),
    # A large price made any dual vector look like a certificate.
    "LP, price 1e11": lp_with_price(1e11, np.zeros((2, 2))),
    "LP, price 1e16": lp_with_price(1e16, np.zeros((2, 2))),
    "strictly convex QP, price 1e16": lp_with_price(1e16, 2.0 * np.eye(2)),
    "strictly convex QP, price 1e17": lp_with_price(1e17, 2.0 * np.eye(2)),
    # Rows far out of scale with the rest made diverging iterates look converged.
    "LP, row scaled by 1e11": lp_with_a_changed_row(scale_row(1e11)),
    "LP, row scaled by 1e-11": lp_with_a_changed_row(scale_row(1e-11)),
    "LP, a bound of 1e19": lp_with_a_changed_row(add_far_row),
    # P = 0 beside a dependent row: pivots of the size of the static regularisation lost their sign
    # to rounding, and z took a 1e15 component.
    "duplicated equality row": duplicated_row_system(),
    # Unbounded along d with Pd = 0, but the iterate drifts across d as well: Px and Aᵀz grew to
    # 1.7e4 and cancelled, leaving a dual residual of the size of q that passed against them.
    "unbounded QP, drifting iterate": (
        [[0.058694219575262246, -0.15956997365280604, 0.267593384461748, 0.38715399314696003],
         [-0.15956997365280604, 0.4541027954051118, -0.7472706730139861, -1.0685203593174692],
         [0.267593384461748, -0.7472706730139861, 1.2392624711652942, 1.7806524784592517],
         [0.38715399314696003, -1.0685203593174692, 1.7806524784592517, 2.5662986507030805]],
        [-0.23170578296563132, 1.3442267548620321, 1.044688132801635, -0.24836701328564176],
        [[-0.528209283168224, -2.445096168404543, 1.375579222691568, -0.4273297581550322],
         [-0.19650286741165282, 1.2159438322949996, -1.0609431204645643, 0.4141201502231909],
         [-0.5078533952419004, -0.7002224608071116, 0.43656141545933863, -0.9525994102375084]],
        [-1.9435799509513474, 1.1702718766643034, -1.2754891198114686], 1, 2),
}
# The true status, and whether the solver reaches it on both backends (otherwise it must end with
# that status at the reduced accuracy, or with a status that claims nothing).
TRUTH = {
    "unbounded free LP": ("DualInfeasible", True),
    "infeasible LP": ("PrimalInfeasible", True),
    "LP, price 1e11": ("Solved", True),
    "LP, price 1e16": ("Solved", True),
    "strictly convex QP, price 1e16": ("Solved", True),
    "strictly convex QP, price 1e17": ("Solved", True),
    "LP, row scaled by 1e11": ("Solved", True),
    "LP, row scaled by 1e-11": ("Solved", False),
    "LP, a bound of 1e19": ("Solved", False),
    "duplicated equality row": ("Solved", True),
    "unbounded QP, drifting iterate": ("DualInfeasible", False),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(FIXTURES))
def test_fixture_status_is_true(name, backend):
    truth, reached = TRUTH[name]
    P, q, A, b, n_zero, n_nonneg, *optimum = FIXTURES[name]
    sol = solve(P, q, A, b, n_zero, n_nonneg, backend)
    status = str(sol.status)
    if reached:
        assert status == truth
    else:
        assert status in {truth, "Almost" + truth} | NO_ANSWER
    if status in SOLVED and name.startswith(("LP", "strictly")):
        x = optimum[0] if optimum else [0.0, 1.0]
        np.testing.assert_allclose(sol.x, x, atol=1e-6 if status == "Solved" else 1e-3)
    if status in PRIMAL_INF:
        assert certifies_primal_infeasibility(np.asarray(A), np.asarray(b), sol.z, n_zero)
    if status in DUAL_INF:
        assert certifies_unboundedness(np.asarray(P), np.asarray(q), np.asarray(A), sol.x, sol.s, n_zero)


@pytest.mark.parametrize("equilibrate", [True, False])
def test_equality_systems_with_a_dependent_row_are_solved(equilibrate):
    """Square systems in free variables with one row repeated and P = 0: the KKT factor loses its
    pivots to rounding on some of them, and the solve must still find the unique x."""
    failures = []
    for seed in range(40):
        r = np.random.default_rng(seed)
        n = int(r.integers(3, 9))
        A = r.normal(size=(n, n))
        A = np.insert(A, int(r.integers(0, n + 1)), A[int(r.integers(0, n))], axis=0)
        x = r.normal(size=n)
        q = r.normal(size=n)
        for backend in BACKENDS:
            sol = solve(np.zeros((n, n)), q, A, A @ x, n + 1, 0, backend, equilibrate_enable=equilibrate)
            if str(sol.status) != "Solved" or not np.allclose(sol.x, x, atol=1e-6):
                failures.append((seed, backend, str(sol.status)))
    assert failures == []


# ---- seeded stream of tiny problems ----

def certifies_primal_infeasibility(A, b, z, n_zero):
    z = np.asarray(z)
    return (np.all(z[n_zero:] >= -1e-9 * np.linalg.norm(z)) and b @ z < 0
            and np.linalg.norm(A.T @ z) <= 1e-6 * np.linalg.norm(A) * np.linalg.norm(z))


def certifies_unboundedness(P, q, A, x, s, n_zero):
    x, s = np.asarray(x), np.asarray(s)
    scale = np.linalg.norm(x)
    return (q @ x < 0 and np.all(s[n_zero:] >= -1e-9 * scale) and np.linalg.norm(s[:n_zero]) <= 1e-6 * scale
            and np.linalg.norm(A @ x + s) <= 1e-6 * np.linalg.norm(A) * scale
            and np.linalg.norm(P @ x) <= 1e-6 * max(np.linalg.norm(P), 1.0) * scale)


def check_claim(status, truth, optimum, sol, P, q, A, b, n_zero):
    """None when the reported status is true, else a description of the false claim."""
    if status in NO_ANSWER:
        return None
    if status in SOLVED:
        tol = 1e-5 if status == "Solved" else 1e-3
        if truth == "Solved" and abs(sol.obj_val - optimum) <= tol * (1.0 + abs(optimum)):
            return None
    elif status in PRIMAL_INF:
        if truth == "PrimalInfeasible" and certifies_primal_infeasibility(A, b, sol.z, n_zero):
            return None
    elif status in DUAL_INF:
        # A problem can be infeasible both ways; then a checked unbounded direction is true as well.
        if truth != "Solved" and certifies_unboundedness(P, q, A, sol.x, sol.s, n_zero):
            return None
    return f"{status} reported, truth {truth}"


def random_lp(rng):
    """A tiny LP with free variables; SciPy's HiGHS decides its status."""
    n, m_eq, m_ub = int(rng.integers(1, 9)), int(rng.integers(0, 3)), int(rng.integers(1, 6))
    c = np.round(rng.normal(size=n), 2)
    A = np.round(rng.normal(size=(m_eq + m_ub, n)), 2)
    b = np.round(rng.normal(size=m_eq + m_ub), 2)
    ref = linprog(c, A_ub=A[m_eq:], b_ub=b[m_eq:], A_eq=A[:m_eq] if m_eq else None, b_eq=b[:m_eq] if m_eq else None,
                  bounds=[(None, None)] * n, method="highs")
    truth = {0: "Solved", 2: "PrimalInfeasible", 3: "DualInfeasible"}.get(ref.status)
    return np.zeros((n, n)), c, A, b, m_eq, m_ub, truth, ref.fun


def random_qp(rng):
    """A tiny QP whose status is known by construction: an optimal primal-dual pair, two contradictory
    rows (with P positive definite, so that only the primal side fails), or a direction of recession."""
    n, m_eq, m_ub = int(rng.integers(2, 7)), int(rng.integers(0, 3)), int(rng.integers(1, 5))
    kind = rng.choice(["optimal", "infeasible", "unbounded"])
    M = rng.normal(size=(n, int(rng.integers(1, n + 1))))
    A = rng.normal(size=(m_eq + m_ub, n))
    if kind == "optimal":
        P = M @ M.T
        x = rng.normal(size=n)
        active = rng.random(m_ub) < 0.5
        s = np.concatenate([np.zeros(m_eq), np.where(active, 0.0, rng.uniform(0.1, 2.0, m_ub))])
        z = np.concatenate([rng.normal(size=m_eq), np.where(active, rng.uniform(0.1, 2.0, m_ub), 0.0)])
        b = A @ x + s
        q = -P @ x - A.T @ z
        return P, q, A, b, m_eq, m_ub, "Solved", 0.5 * x @ P @ x + q @ x
    if kind == "infeasible":
        P = M @ M.T + np.eye(n)
        a = rng.normal(size=n)
        A = np.vstack([A, a, -a])
        b = np.concatenate([A[:-2] @ rng.normal(size=n) + np.r_[np.zeros(m_eq), rng.uniform(0, 1, m_ub)],
                            [1.0, -1.0 - rng.uniform(0.1, 2.0)]])
        return P, rng.normal(size=n), A, b, m_eq, m_ub + 2, "PrimalInfeasible", math.nan
    d = rng.normal(size=n)
    d /= np.linalg.norm(d)
    M -= np.outer(d, d @ M)  # P d = 0
    A[:m_eq] -= np.outer(A[:m_eq] @ d, d)  # equality rows keep d
    A[m_eq:] *= np.where(A[m_eq:] @ d > 0, -1.0, 1.0)[:, None]  # inequality rows allow it
    q = rng.normal(size=n)
    q -= (q @ d + rng.uniform(0.1, 1.0)) * d  # qᵀd < 0
    b = A @ rng.normal(size=n) + np.r_[np.zeros(m_eq), rng.uniform(0, 1, m_ub)]
    return M @ M.T, q, A, b, m_eq, m_ub, "DualInfeasible", math.nan


def test_no_false_claim_on_thousands_of_tiny_problems():
    rng = np.random.default_rng(20261214)
    false_claims = []
    for k in range(3000):
        P, q, A, b, m_eq, m_ub, truth, optimum = (random_lp if k % 2 else random_qp)(rng)
        if truth is None:
            continue
        backend = BACKENDS[(k // 2) % 2]
        sol = solve(P, q, A, b, m_eq, m_ub, backend)
        claim = check_claim(str(sol.status), truth, optimum, sol, P, q, A, b, m_eq)
        if claim:
            false_claims.append((k, backend, claim))
    assert false_claims == []


# ---- settings that would spoil every solve ----

@pytest.mark.parametrize("key, value", [
    ("max_step_fraction", 0.0), ("max_step_fraction", 1.5), ("max_step_fraction", math.nan),
    ("equilibrate_max_scaling", 0.0), ("equilibrate_max_scaling", -1e4), ("equilibrate_max_scaling", math.nan),
    ("equilibrate_min_scaling", 2e4), ("equilibrate_min_scaling", math.nan),
    ("equilibrate_max_iter", 1001), ("equilibrate_max_iter", 2 ** 32 - 1),
    ("static_regularization_constant", -1e-8), ("static_regularization_constant", math.nan),
    ("static_regularization_proportional", -1.0), ("static_regularization_proportional", math.nan),
    ("dynamic_regularization_eps", -1e-13), ("dynamic_regularization_eps", math.nan),
    ("dynamic_regularization_delta", -2e-7), ("dynamic_regularization_delta", math.nan),
    ("iterative_refinement_reltol", -1e-13), ("iterative_refinement_reltol", math.nan),
    ("iterative_refinement_abstol", -1e-12), ("iterative_refinement_abstol", math.nan),
    ("iterative_refinement_stop_ratio", math.nan),
    # A negative tolerance is never met and a NaN one makes its test false: the statuses lose their
    # meaning (tol_feas = −1 gave AlmostSolved, tol_gap_abs = NaN still Solved).
    *[(key, value) for key in ["tol_gap_abs", "tol_gap_rel", "tol_feas", "tol_infeas_abs", "tol_infeas_rel",
                               "tol_ktratio", "reduced_tol_gap_abs", "reduced_tol_gap_rel", "reduced_tol_feas",
                               "reduced_tol_infeas_abs", "reduced_tol_infeas_rel", "reduced_tol_ktratio"]
      for value in (-1.0, math.nan)],
    # +∞ is met by every iterate: an LP was Solved at its starting point, 69 % off its optimum.
    *[(key, math.inf) for key in ["tol_gap_abs", "tol_gap_rel", "tol_feas", "tol_infeas_abs", "tol_infeas_rel",
                                  "reduced_tol_gap_abs", "reduced_tol_gap_rel", "reduced_tol_feas",
                                  "reduced_tol_infeas_abs", "reduced_tol_infeas_rel", "reduced_tol_ktratio"]],
])
def test_settings_that_break_every_solve_are_refused(key, value):
    P, q, A, b, cones = small_qp()
    with pytest.raises(Exception) as e:
        qx.DefaultSolver(P, q, A, b, cones, quiet_settings(**{key: value}))
    assert str(e.value) == f'Bad settings: Bad value for field "{key}"'


@pytest.mark.parametrize("key, value", [("tol_feas", -1.0), ("tol_gap_abs", math.nan), ("diff_method", "bogus"),
                                        ("tol_gap_rel", math.inf)])
def test_compiled_solver_refuses_the_same_settings(key, value):
    with pytest.raises(Exception) as e:
        qx.CompiledSolver(1, 1, [0, 0], [], [0, 1], [0], [qx.ZeroConeT(1)], quiet_settings(**{key: value}),
                          num_threads=1)
    assert str(e.value) == f'Bad settings: Bad value for field "{key}"'


@pytest.mark.parametrize("ipm", [
    {"max_step_fraction": 1.0}, {"equilibrate_min_scaling": 1e4}, {"equilibrate_max_iter": 1000},
    {"static_regularization_constant": 0.0, "dynamic_regularization_eps": 0.0},
    {"iterative_refinement_reltol": 0.0, "iterative_refinement_abstol": 0.0, "iterative_refinement_stop_ratio": 0.0},
    {"tol_gap_abs": 0.0, "reduced_tol_infeas_abs": 0.0, "tol_ktratio": math.inf},
])
def test_boundary_settings_are_accepted(ipm):
    P, q, A, b, cones = small_qp()
    assert qx.DefaultSolver(P, q, A, b, cones, quiet_settings(**ipm)).solve().status == qx.SolverStatus.Solved


# ---- settings that could keep a solve running ----

def test_endless_yolo_ends_at_the_time_limit():
    settings = quiet_settings()
    settings.yolo, settings.yolo_num_iters, settings.time_limit = True, 2 ** 32 - 1, 0.05
    P, q, A, b, cones = small_qp()
    assert qx.DefaultSolver(P, q, A, b, cones, settings).solve().status == qx.SolverStatus.MaxTime


def test_endless_iterative_refinement_ends_at_the_time_limit():
    # Zero tolerances and a stop ratio no step can fall below: only the iteration limit or the
    # clock ends each refinement.
    settings = quiet_settings(iterative_refinement_max_iter=2 ** 32 - 1, iterative_refinement_stop_ratio=-1.0,
                              iterative_refinement_reltol=0.0, iterative_refinement_abstol=0.0)
    settings.time_limit = 0.05
    P, q, A, b, cones = small_qp()
    assert qx.DefaultSolver(P, q, A, b, cones, settings).solve().status == qx.SolverStatus.MaxTime

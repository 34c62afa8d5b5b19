"""A change of units never changes the answer: the same problem with b in other units (x scaled
with it) and the cost in other units solves to the same point, and a status is only claimed for a
point that is right in every unit. Rows whose bound lies beyond the infinity bound are dropped only
where they are inequalities."""

import math

import cvxopt
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings

BACKENDS = ["auto", "qdldl"]
BETAS = [1.0, 1e2, 1e4, 1e6, 1e10]
SQ2 = math.sqrt(2.0)


def simplex_lp(beta):
    """min cᵀx s.t. x₁ + x₂ + x₃ = β, x ≥ 0 with c = (0.3, −0.7, 0.1)/β: the optimum is −0.7 at
    x = (0, β, 0) for every β."""
    c = np.array([0.3, -0.7, 0.1]) / beta
    A = np.vstack([np.ones(3), -np.eye(3)])
    return sp.csr_matrix((3, 3)), c, A, np.array([beta, 0.0, 0.0, 0.0]), [qx.ZeroConeT(1), qx.NonnegativeConeT(3)]


C_PSD = np.array([[0.3, 0.8], [0.8, -0.6]])


def trace_sdp(beta):
    """min ⟨C, X⟩/β s.t. trace X = β, X ⪰ 0 (order 2, X in svec form as x): the optimum is the least
    eigenvalue of C for every β."""
    c = np.array([C_PSD[0, 0], SQ2 * C_PSD[0, 1], C_PSD[1, 1]]) / beta
    A = np.vstack([[1.0, 0.0, 1.0], -np.eye(3)])
    return sp.csr_matrix((3, 3)), c, A, np.array([beta, 0.0, 0.0, 0.0]), [qx.ZeroConeT(1), qx.PSDTriangleConeT(2)]


FIXTURES = {"LP": (simplex_lp, -0.7), "PSD": (trace_sdp, float(np.linalg.eigvalsh(C_PSD)[0]))}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("beta", BETAS)
@pytest.mark.parametrize("kind", list(FIXTURES))
def test_fixture_solves_in_every_unit(kind, beta, backend):
    build, optimum = FIXTURES[kind]
    P, q, A, b, cones = build(beta)
    sol = qx.DefaultSolver(P, list(q), sp.csr_matrix(A), list(b), cones,
                           quiet_settings(direct_solve_method=backend)).solve()
    assert str(sol.status) == "Solved"
    assert sol.obj_val == pytest.approx(optimum, rel=1e-7)
    x = np.asarray(sol.x)
    assert np.linalg.norm(A @ x + np.asarray(sol.s) - b) <= 1e-7 * beta


# ---- seeded problems in many units ----

B_EXPONENTS = [-6, -4, -2, 0, 2, 4, 6]
COST_EXPONENTS = [-2, 0, 2, 4, 6]


def random_problem(seed):
    """A bounded problem with a unique optimum: an LP in inequality form, a strictly convex QP, or
    an LP in standard form (Ax = b, x ≥ 0), with its number of equality rows."""
    r = np.random.default_rng(seed)
    if seed % 3 == 2:
        n = int(r.integers(4, 10))
        me = int(r.integers(1, n))
        Ae = r.normal(size=(me, n))
        q = Ae.T @ r.normal(size=me) + r.uniform(0.05, 1.0, n)  # c − Aᵀy > 0: bounded
        A = np.vstack([Ae, -np.eye(n)])
        return np.zeros((n, n)), q, A, np.r_[Ae @ r.uniform(0.1, 1.0, n), np.zeros(n)], me
    n = int(r.integers(3, 9))
    m = int(r.integers(n + 1, 2 * n + 3))
    A = r.normal(size=(m, n))
    b = A @ r.normal(size=n) + r.uniform(0.1, 1.0, m)
    q = -A.T @ (r.uniform(0.1, 1.0, m) * (r.random(m) < 0.7) + 0.05)  # a positive combination of rows
    if seed % 2:
        M = r.normal(size=(n, n))
        return M @ M.T + 0.1 * np.eye(n), q, A, b, 0
    return np.zeros((n, n)), q, A, b, 0


def reference(P, q, A, b, me):
    """The optimum at unit scale: HiGHS for LPs, cvxopt for QPs."""
    if not P.any():
        res = linprog(q, A_ub=A[me:], b_ub=b[me:], A_eq=A[:me] if me else None, b_eq=b[:me] if me else None,
                      bounds=[(None, None)] * len(q), method="highs")
        assert res.status == 0
        return res.x, res.fun
    sol = cvxopt.solvers.qp(cvxopt.matrix(P), cvxopt.matrix(q), cvxopt.matrix(A), cvxopt.matrix(b),
                            options={"show_progress": False, "abstol": 1e-12, "reltol": 1e-12, "feastol": 1e-12})
    assert sol["status"] == "optimal"
    x = np.array(sol["x"]).ravel()
    return x, 0.5 * x @ P @ x + q @ x


def cvxopt_answers(P, q, A, b, me):
    g, h = cvxopt.matrix(A[me:]), cvxopt.matrix(b[me:])
    eq = (cvxopt.matrix(A[:me]), cvxopt.matrix(b[:me])) if me else ()
    options = {"show_progress": False}
    try:
        if not P.any():
            return cvxopt.solvers.lp(cvxopt.matrix(q), g, h, *eq, options=options)["status"] == "optimal"
        return cvxopt.solvers.qp(cvxopt.matrix(P), cvxopt.matrix(q), g, h, *eq, options=options)["status"] == "optimal"
    except (ValueError, ArithmeticError):
        return False


@pytest.mark.parametrize("backend", BACKENDS)
def test_scaled_problems_keep_their_answer(backend):
    """Each problem with b scaled by β = 10^kb and the cost by γ = 10^kc (P by γ/β, so that the
    optimum is x = β·x₁ with the objective β·γ·f₁ exactly): a claimed answer is right wherever the
    objective is not below 1e-2 of its unit size (below, the absolute gap tolerance of 1e-8 decides),
    and no more problems go unanswered than cvxopt leaves unanswered."""
    wrong, unanswered, cvxopt_unanswered = [], [], 0
    for seed in range(12):
        P, q, A, b, me = random_problem(seed)
        x1, f1 = reference(P, q, A, b, me)
        cones = ([qx.ZeroConeT(me)] if me else []) + [qx.NonnegativeConeT(len(b) - me)]
        for kb in B_EXPONENTS:
            for kc in COST_EXPONENTS:
                beta, gamma = 10.0 ** kb, 10.0 ** kc
                Ps, qs, bs = gamma / beta * P, gamma * q, beta * b
                sol = qx.DefaultSolver(sp.csr_matrix(np.triu(Ps)), list(qs), sp.csr_matrix(A), list(bs), cones,
                                       quiet_settings(direct_solve_method=backend)).solve()
                status = str(sol.status)
                cvxopt_unanswered += not cvxopt_answers(Ps, qs, A, bs, me)
                if status not in ("Solved", "AlmostSolved"):
                    unanswered.append((seed, kb, kc, status))
                    continue
                if kb + kc < -2:
                    continue
                x_error = np.linalg.norm(np.asarray(sol.x) / beta - x1) / max(1.0, np.linalg.norm(x1))
                f_error = abs(sol.obj_val / (beta * gamma) - f1) / max(1.0, abs(f1))
                if max(x_error, f_error) > 1e-5:
                    wrong.append((seed, kb, kc, status, x_error, f_error))
    assert wrong == []
    assert len(unanswered) <= cvxopt_unanswered, unanswered


# ---- rows beyond the infinity bound ----

def refused_text(row, cone):
    article = "an" if cone[0] in "AEIOU" else "a"
    return (f"Bad input data: b[{row}] lies beyond the infinity bound in a row of {article} {cone}; "
            "only rows of a nonnegative cone may be infinite")


@pytest.mark.parametrize("value", [3e20, 1e150, -1e150, math.inf])
def test_default_solver_refuses_an_infinite_equality_or_cone_row(value):
    s = quiet_settings()
    with pytest.raises(Exception) as e:
        qx.DefaultSolver(sp.csr_matrix((1, 1)), [0.0], sp.csr_matrix([[1.0]]), [value], [qx.ZeroConeT(1)], s)
    assert str(e.value) == refused_text(0, "ZeroCone")
    # min −x s.t. (b₀ − x, b₁) ∈ SOC(2), after a nonnegative row: the row is named in the caller's numbering.
    A = sp.csr_matrix([[1.0], [1.0], [0.0]])
    with pytest.raises(Exception) as e:
        qx.DefaultSolver(sp.csr_matrix((1, 1)), [-1.0], A, [5.0, value, 0.0],
                         [qx.NonnegativeConeT(1), qx.SecondOrderConeT(2)], s)
    assert str(e.value) == refused_text(1, "SecondOrderCone")
    with pytest.raises(Exception) as e:
        qx.DefaultSolver(sp.csr_matrix((1, 1)), [0.0], sp.csr_matrix([[0.0], [0.0], [1.0]]), [0.0, 1.0, value],
                         [qx.ExponentialConeT()], s)
    assert str(e.value) == refused_text(2, "ExponentialCone")
    assert "in a row of an ExponentialCone" in str(e.value)


def test_rows_within_the_bound_and_infinite_inequalities_are_solved():
    s = quiet_settings()
    sol = qx.DefaultSolver(sp.csr_matrix((1, 1)), [0.0], sp.csr_matrix([[1.0]]), [5e19], [qx.ZeroConeT(1)], s).solve()
    assert str(sol.status) == "Solved" and sol.x[0] == pytest.approx(5e19, rel=1e-9)
    # x ≤ 3e20 as an inequality is no bound at all: max x − x² gives x = 1/2.
    sol = qx.DefaultSolver(sp.csr_matrix([[2.0]]), [-1.0], sp.csr_matrix([[1.0]]), [3e20],
                           [qx.NonnegativeConeT(1)], s).solve()
    assert str(sol.status) == "Solved" and sol.x[0] == pytest.approx(0.5, rel=1e-7)


@pytest.mark.parametrize("b, x, answered", [([3e20, 1.0, 2.0], 3e20 - math.sqrt(5.0), True),
                                            ([1e150, 5e149, 0.0], 5e149, True),
                                            # entries 25 orders apart: the solve may give up, never clip
                                            ([1e25, 1e24, 1.0], 9e24, False)])
def test_compiled_solver_solves_cone_rows_beyond_the_bound_as_given(b, x, answered):
    """In a batch the values arrive per problem; a cone row is solved as given, never clipped: max x
    s.t. (b₀ − x, b₁, b₂) ∈ SOC(3), so x = b₀ − ‖(b₁, b₂)‖."""
    A = sp.csr_matrix(np.array([[1.0], [0.0], [0.0]]))
    cs = qx.CompiledSolver(1, 3, [0, 0], [], A.indptr, A.indices, [qx.SecondOrderConeT(3)], quiet_settings(),
                           num_threads=1)
    (r,) = cs.solve_batch_parallel([qx.BatchProblem([], [-1.0], list(A.data), b)])
    if answered:
        assert str(r.status) == "Solved"
    if str(r.status) in ("Solved", "AlmostSolved"):
        assert r.x[0] == pytest.approx(x, rel=1e-7)
    else:
        assert str(r.status) in ("NumericalError", "InsufficientProgress", "MaxIterations")
    zero = qx.CompiledSolver(1, 1, [0, 0], [], [0, 1], [0], [qx.ZeroConeT(1)], quiet_settings(), num_threads=1)
    (r,) = zero.solve_batch_parallel([qx.BatchProblem([], [0.0], [1.0], [3e20])])
    assert str(r.status) == "Solved" and r.x[0] == pytest.approx(3e20, rel=1e-9)

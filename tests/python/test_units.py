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
from problems import complementary_qp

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
    """The optimum at unit scale: HiGHS for LPs, cvxopt for QPs (to 1e-10: at 1e-12 cvxopt stops short on seed 1
    with some BLAS kernels; answers are compared to 1e-5)."""
    if not P.any():
        res = linprog(q, A_ub=A[me:], b_ub=b[me:], A_eq=A[:me] if me else None, b_eq=b[:me] if me else None,
                      bounds=[(None, None)] * len(q), method="highs")
        assert res.status == 0
        return res.x, res.fun
    sol = cvxopt.solvers.qp(cvxopt.matrix(P), cvxopt.matrix(q), cvxopt.matrix(A), cvxopt.matrix(b),
                            options={"show_progress": False, "abstol": 1e-10, "reltol": 1e-10, "feastol": 1e-10})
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


# ---- right-hand sides far from unit size, the answer set by the cost or by b ----

def known_optimum(kind, regime, beta, seed):
    """A problem built around an optimal (x*, s*, z*) with s*, z* strictly complementary, and b of
    size β ("mixed": each row its own size 10^U(-12, 12)). Regime "b" is the unit problem in other
    units (x* = β·x₁, s* = β·s₁, P/β); regime "cost" keeps x* of unit size: the rows at their bound
    are made orthogonal to x* up to β, so that P and q put x where it is, and with β > 1 every row
    is a remote bound. Kinds: LP, QP (with two equalities), SOCP (a second-order cone of
    dimension 4 after the inequalities; with P in regime "cost"). Returns P, q, A, b, cones, x*,
    the optimum and the size of its terms."""
    g = np.random.default_rng(seed)
    n = int(g.integers(4, 9))
    remote = regime == "cost" and beta != "mixed" and beta > 1
    nz = 2 if kind == "QP" and not remote else 0
    nl = int(g.integers(n + 2, 2 * n + 3))
    soc = 4 if kind == "SOCP" else 0
    m = nz + nl + soc
    A = g.standard_normal((m, n))
    M = g.standard_normal((n, n))
    P = M @ M.T / n + 0.1 * np.eye(n) if (kind == "QP" or regime == "cost") else np.zeros((n, n))
    sizes = 10.0 ** g.uniform(-12, 12, m) if beta == "mixed" else np.full(m, float(beta))
    at_bound = np.r_[np.ones(nz, bool), g.random(nl) < 0.5, np.zeros(soc, bool)] & (not remote)
    z = np.r_[g.standard_normal(nz), np.where(at_bound[nz:nz + nl], g.uniform(0.5, 2, nl), 0.0), np.zeros(soc)]
    s1 = np.where(at_bound, 0.0, g.uniform(0.5, 2, m))
    u = g.standard_normal(3)
    u /= np.linalg.norm(u)
    if regime == "b":
        if soc:  # s and z on the cone's boundary, orthogonal to each other
            r, t = g.uniform(0.5, 2, 2)
            s1[-soc:], z[-soc:] = np.r_[r, r * u], np.r_[t, -t * u]
        P = P / beta
        x = beta * g.standard_normal(n)
        b = A @ x + beta * s1
    else:
        x = g.standard_normal(n)
        if soc and not remote:  # s at the apex, z inside: the cone pins A·x = b on its rows
            at_bound[-soc:], s1[-soc:] = True, 0.0
            z[-soc:] = np.r_[2.0, g.uniform(-0.5, 0.5, 3)]
        if beta == "mixed":
            sizes = np.where(at_bound, np.fmin(sizes, 1.0), sizes)
        target = sizes * g.uniform(0.5, 2, m) * np.where(g.random(m) < 0.5, -1.0, 1.0)
        for i in np.flatnonzero(at_bound):
            A[i] += (target[i] - A[i] @ x) / (x @ x) * x
        s = np.where(at_bound, 0.0, np.fmax(s1, sizes * g.uniform(0.5, 2, m)))
        if soc and remote:
            s[-soc:] = sizes[-1] * np.r_[2.0, 0.5 * u]
        b = np.where(at_bound, target, A @ x + s)
    q = -P @ x - A.T @ z
    cones = ([qx.ZeroConeT(nz)] if nz else []) + [qx.NonnegativeConeT(nl)] + ([qx.SecondOrderConeT(soc)] if soc else [])
    # P·x first: with P of size 1/β and x of size β, x·x alone would underflow.
    terms = np.abs(q) @ np.abs(x) + 0.5 * (np.abs(P) @ np.abs(x)) @ np.abs(x)
    return P, q, A, b, cones, x, q @ x + 0.5 * (P @ x) @ x, terms


@pytest.mark.parametrize("kind, regime, beta", [
    ("QP", "cost", 1e-300), ("QP", "cost", 1e-15), ("QP", "cost", 1e-9), ("QP", "cost", 1e12), ("QP", "cost", "mixed"),
    ("QP", "b", 1e-12), ("QP", "b", 1e9), ("LP", "b", 1e-300), ("LP", "b", 1e15),
    ("SOCP", "cost", 1e-12), ("SOCP", "cost", 1e9), ("SOCP", "b", 1e-100), ("SOCP", "b", 1e12),
])
def test_right_hand_sides_far_from_unit_size_are_answered_as_at_unit_size(kind, regime, beta):
    for seed in range(3):
        P, q, A, b, cones, x_star, f_star, terms = known_optimum(kind, regime, beta, seed)
        sol = qx.DefaultSolver(sp.triu(sp.csr_matrix(P), format="csr"), list(q), sp.csr_matrix(A), list(b), cones,
                               quiet_settings()).solve()
        assert str(sol.status) == "Solved", (seed, str(sol.status))
        assert abs(sol.obj_val - f_star) <= 1e-6 * terms, seed
        if P.any():  # x* is the only answer
            unit = np.abs(x_star).max()
            assert np.linalg.norm((np.asarray(sol.x) - x_star) / unit) <= 1e-5 * np.linalg.norm(x_star / unit), seed


P4 = np.array([[1.0, 0.2, 0, 0], [0.2, 0.5, 0.1, 0], [0, 0.1, 0.8, 0.3], [0, 0, 0.3, 0.2]])  # positive definite
A4 = np.array([[1.0, -1.0, 0.5, 0.0], [0.0, 1.0, -1.0, 2.0]])
Q4 = np.array([-1.0, 0.5, 0.3, -0.7])


@pytest.mark.parametrize("beta", [1e-300, 1e-100, 1e-12, 1e-15])
def test_strictly_convex_qp_with_right_hand_side_at_rounding_level(beta):
    """min x'Px/2 + q'x s.t. Ax ≤ (β, β): P and q put x at unit size, and the optimum moves by O(β)
    from that at b = 0 (cvxopt). A positive definite P leaves no ray: DualInfeasible is impossible."""
    ref = cvxopt.solvers.qp(cvxopt.matrix(P4), cvxopt.matrix(Q4), cvxopt.matrix(A4), cvxopt.matrix(np.zeros(2)),
                            options={"show_progress": False, "abstol": 1e-12, "reltol": 1e-12, "feastol": 1e-12})
    x0 = np.array(ref["x"]).ravel()
    sol = qx.DefaultSolver(sp.csr_matrix(np.triu(P4)), list(Q4), sp.csr_matrix(A4), [beta, beta],
                           [qx.NonnegativeConeT(2)], quiet_settings()).solve()
    assert str(sol.status) == "Solved"
    assert sol.obj_val == pytest.approx(0.5 * x0 @ P4 @ x0 + Q4 @ x0, abs=1e-9)
    assert np.asarray(sol.x) == pytest.approx(x0, abs=1e-6)


# ---- rows in units of their own ----

@pytest.mark.parametrize("bound", [1e6, 1e12, 1e14, 1e16, 1e19])
def test_remote_inequality_bound_leaves_the_answer(bound):
    """min x'Px/2 + x₁ + x₂ (P = [[2, 1], [1, 2]]) s.t. x₁ + x₂ = 1, x₁ ≥ 0, x₂ ≥ −bound: the bound
    is inactive, so the optimum is x = (1/2, 1/2) with objective 7/4 for every bound."""
    sol = qx.DefaultSolver(sp.csr_matrix([[2.0, 1.0], [0.0, 2.0]]), [1.0, 1.0],
                           sp.csr_matrix([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]]), [1.0, 0.0, bound],
                           [qx.ZeroConeT(1), qx.NonnegativeConeT(2)], quiet_settings()).solve()
    assert str(sol.status) == "Solved"
    assert np.asarray(sol.x) == pytest.approx([0.5, 0.5], abs=1e-7)
    assert sol.obj_val == pytest.approx(1.75, rel=1e-9)


@pytest.mark.parametrize("seed", [93016, 3, 8])
def test_one_row_in_other_units_leaves_the_answer(seed):
    """A QP in units where x is 1e8 times larger (b·1e8, P·1e-8), with one row (its entries and b_i)
    written in units 1e8 times smaller again: the same problem, optimum 1e8·f* (f* by construction)."""
    g = np.random.default_rng(seed)
    P, q, A, b, nz, f_star = complementary_qp(g)
    m = len(b)
    nl = m - nz
    units = np.where(np.arange(m) == g.integers(m), 1e-8, 1.0)
    for r in (np.ones(m), units):
        sol = qx.DefaultSolver(sp.triu(sp.csr_matrix(P * 1e-8), format="csr"), list(q), sp.csr_matrix(r[:, None] * A),
                               list(1e8 * r * b), [qx.ZeroConeT(nz), qx.NonnegativeConeT(nl)], quiet_settings()).solve()
        assert str(sol.status) == "Solved"
        assert sol.obj_val / 1e8 == pytest.approx(f_star, rel=1e-7)


# ---- one rule for bounds on both roads ----

def one_row_problem(road, b_row):
    """min x² − x (P = [[2]], q = [−1]) s.t. x ≤ b_row, as a DefaultSolver or a CompiledSolver solve."""
    if road == "DefaultSolver":
        return qx.DefaultSolver(sp.csr_matrix([[2.0]]), [-1.0], sp.csr_matrix([[1.0]]), [b_row],
                                [qx.NonnegativeConeT(1)], quiet_settings()).solve()
    cs = qx.CompiledSolver(1, 1, [0, 1], [0], [0, 1], [0], [qx.NonnegativeConeT(1)], quiet_settings(), num_threads=1)
    (r,) = cs.solve_batch_parallel([qx.BatchProblem([2.0], [-1.0], [1.0], [b_row])])
    return r


@pytest.mark.parametrize("road", ["DefaultSolver", "CompiledSolver"])
def test_minus_infinite_inequality_bound_is_primal_infeasible(road):
    # x + s = −∞ with s ≥ 0 holds for no x.
    r = one_row_problem(road, -math.inf)
    assert str(r.status) == "PrimalInfeasible" and r.iterations == 0
    assert math.isnan(r.x[0]) and math.isnan(r.obj_val)


@pytest.mark.parametrize("road", ["DefaultSolver", "CompiledSolver"])
@pytest.mark.parametrize("bound", [1e20, 3e20, 1e300])
def test_inequality_bound_at_infinity_is_dropped_on_both_roads(road, bound):
    """A bound at or beyond the infinity bound is no bound: the solve is the one with b = +∞, step
    for step (a kept row of size 1e20 took 26 iterations where the dropped one takes 4)."""
    r, free = one_row_problem(road, bound), one_row_problem(road, math.inf)
    assert str(r.status) == str(free.status) == "Solved" and r.x[0] == pytest.approx(0.5, rel=1e-8)
    assert r.iterations == free.iterations and r.x[0] == free.x[0]

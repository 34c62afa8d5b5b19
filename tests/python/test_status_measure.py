"""The measure a status is decided by, end to end: an objective of small units is Solved only where it
is met in those units, plain exponential-cone problems whose rows include constants fixed by the
data (KL projections) are Solved in the iterations their answers take, small QPs whose constraints
x >= 0 are all inactive (every multiplier zero) are Solved, and problems in other units are Solved
exactly where every row and column of the caller's problem is met."""

import json
import os

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from problems import kl_projection, restate_units, status_rows_problem, xcone_qp


def solve(P, q, A, b, cones, settings=None):
    make = {"z": qx.ZeroConeT, "l": qx.NonnegativeConeT, "q": qx.SecondOrderConeT, "e": lambda d: qx.ExponentialConeT()}
    return qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                            [make[k](d) for k, d in cones], settings or quiet_settings()).solve()


@pytest.mark.parametrize("kind", ["qp", "qpdeg"])
@pytest.mark.parametrize("seed", [0, 2, 3])
def test_objective_of_small_units_is_met_in_them(kind, seed):
    """b of size 1e-6 beside bounds |x| <= 1e12: the objective is of size 1e-5, so the absolute gap
    tolerance 1e-8 alone let answers 2e-5..4e-4 off the optimum (relative) be called Solved. A Solved
    answer is within 1e-5 of the optimum in the objective's own units, every row within 1e-6."""
    P, q, A, b, cones, opt, rows, unit = restate_units(status_rows_problem(kind, seed), "bounds_btiny", seed)
    sol = solve(P, q, A, b, cones)
    assert str(sol.status).split(".")[-1] in ("Solved", "AlmostSolved")
    if sol.status == qx.SolverStatus.Solved:
        x, s = np.asarray(sol.x), np.asarray(sol.s)
        assert abs(0.5 * x @ P @ x + q @ x - opt) <= 1e-5 * max(abs(opt), unit)
        terms = np.maximum.reduce([np.abs(b), np.abs(A) @ np.abs(x), np.abs(s)])[:rows]
        assert np.all(np.abs(A @ x + s - b)[:rows] <= 1e-6 * terms)


@pytest.mark.parametrize("kind,seed", [("lp", 1), ("lp", 10), ("lp", 15), ("socp", 8), ("socp", 21), ("socp", 30),
                                       ("socp", 35)])
def test_rows_still_closing_are_not_given_up(kind, seed):
    """b of size 1e-6 beside bounds |x| <= 1e12: once the loop's own test passes, the residual norms
    move at their rounding (1e-16) while each step still halves the rows' misfit in their own units.
    A rise of a norm by a few ulps counted as lost progress, and the iterate before, its rows 2e-8 to
    1e-7 off their own terms, ended AlmostSolved. These are Solved, every row within 1e-6 of its own
    terms and the objective within 1e-5 in its units (the optimum is known by construction)."""
    P, q, A, b, cones, opt, rows, unit = restate_units(status_rows_problem(kind, seed), "bounds_btiny", seed)
    sol = solve(P, q, A, b, cones)
    assert sol.status == qx.SolverStatus.Solved
    x, s = np.asarray(sol.x), np.asarray(sol.s)
    assert abs(0.5 * x @ P @ x + q @ x - opt) <= 1e-5 * max(abs(opt), unit)
    terms = np.maximum.reduce([np.abs(b), np.abs(A) @ np.abs(x), np.abs(s)])[:rows]
    assert np.all(np.abs(A @ x + s - b)[:rows] <= 1e-6 * terms)


@pytest.mark.parametrize("kind,seed", [("qp", 31), ("qp", 34), ("qp", 37), ("qp", 44), ("qpdeg", 2), ("qpdeg", 20),
                                       ("qpdeg", 27), ("qpdeg", 47)])
def test_dual_norm_at_its_rounding_is_met(kind, seed):
    """A cost restated ×1e-12 beside x of unit size: every column's residual lies within the rounding
    of its coefficients times the answer's largest entry, but their norm summed it to 1.1e-8–2e-8
    beside the tolerance 1e-8, and answers within 1e-7 of every column's own terms (most exact to
    rounding) ended AlmostSolved. They are Solved, every column within 1e-6 of its own terms and the
    objective within 1e-5 in its units (the optimum is known by construction)."""
    P, q, A, b, cones, opt = status_rows_problem(kind, seed)
    P, q, opt = P * 1e-12, q * 1e-12, opt * 1e-12
    sol = solve(P, q, A, b, cones)
    assert sol.status == qx.SolverStatus.Solved
    x, z = np.asarray(sol.x), np.asarray(sol.z)
    terms = np.maximum.reduce([np.abs(q), np.abs(P) @ np.abs(x), np.abs(A.T) @ np.abs(z)])
    assert np.all(np.abs(P @ x + q + A.T @ z) <= 1e-6 * terms)
    assert abs(0.5 * x @ P @ x + q @ x - opt) <= 1e-5 * max(abs(opt), 1e-12)


def test_kl_projections_are_solved_in_the_iterations_they_need():
    """min Σ x log(x/p) over 150 exponential cones, no scaling: each cone's third row is the constant
    pᵢ (1e-3..1e-1), which the steps meet to the accuracy of the whole cone, not of its own size.
    Held to its own size, 7 of 8 ended AlmostSolved in 20-37 iterations; with the exponential cones'
    scaling weighed by the bound μ̃·‖M‖_F, two of eight stalled at μ ≈ 5e-9 (AlmostSolved, 20 and 22
    iterations, with OpenBLAS's Haswell kernels). Every one is Solved, within 2e-7 of a tight solve, in
    at most 20 iterations (median)."""
    iterations = []
    for seed in range(6000400, 6000408):
        q, A, b, blocks, _ = kl_projection(seed)
        P = sp.csr_matrix((A.shape[1], A.shape[1]))
        cones = [qx.ZeroConeT(d) if k == "z" else qx.NonnegativeConeT(d) if k == "l" else qx.ExponentialConeT()
                 for k, d in blocks]
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones, quiet_settings()).solve()
        tight = quiet_settings()
        ipm = tight.ipm
        ipm.tol_gap_abs = ipm.tol_gap_rel = ipm.tol_feas = 1e-11
        tight.ipm = ipm
        ref = qx.DefaultSolver(P, list(q), A, list(b), cones, tight).solve()
        assert sol.status == qx.SolverStatus.Solved, f"seed {seed}: {sol.status}"
        assert abs(sol.obj_val - ref.obj_val) <= 2e-7 * max(1.0, abs(ref.obj_val))
        iterations.append(sol.iterations)
    assert np.median(iterations) <= 20, iterations


@pytest.mark.parametrize("form", ["xcone", "slack"])
@pytest.mark.parametrize("seed", [6100005, 6100071, 6100227, 6100974, 6100992])
def test_qps_whose_bounds_are_all_inactive_are_solved(seed, form):
    """Every x ≥ 0 is inactive at the optimum, so every multiplier is zero there: a column with q_j = 0
    has only the multipliers' leftover as its terms, which shrinks with the iterate and leaves a
    residual of its own size (InsufficientProgress, NumericalError or AlmostSolved, whether the bounds
    are a nonnegative x-cone or slack rows). Three of these have a nearly singular P and x of size
    1e2–2e3 with b lost beside the rows' terms: x'Px holds the objective there, and the point is no
    improving ray. The optimum is the equality-constrained KKT system's solution, which keeps x > 0."""
    P, q, A, b, idx = xcone_qp(seed)
    n, m = A.shape[1], A.shape[0]
    kkt = np.linalg.solve(np.block([[P, A.T], [A, np.zeros((m, m))]]), np.r_[-q, b])
    assert kkt[idx].min() > 0.1  # the fixture: every bound inactive
    opt = 0.5 * kkt[:n] @ P @ kkt[:n] + q @ kkt[:n]
    if form == "xcone":
        sol = qx.DefaultSolver.new_with_xcones(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                                              [qx.ZeroConeT(m)], [qx.NonnegativeXConeT(idx)], quiet_settings()).solve()
    else:
        G = -np.eye(n)[idx]
        sol = solve(P, q, np.vstack([A, G]), np.r_[b, np.zeros(m)], [("z", m), ("l", m)])
    assert sol.status == qx.SolverStatus.Solved, f"seed {seed} {form}: {sol.status}"
    x = np.asarray(sol.x)
    assert abs(0.5 * x @ P @ x + q @ x - opt) <= 1e-7 * max(1.0, abs(opt))


# Problems built around a known optimum and restated in other units (a column ×1e8, half the rows in
# units 1e-10 beside b of 1e10, the cost ×1e-12), with X and Z the sizes
# of x* and z* per column and row in those units (from the construction).
with open(os.path.join(os.path.dirname(__file__), "data", "status_measure_cases.json")) as f:
    UNIT_CASES = json.load(f)


def caller_misfits(case, sol):
    """Worst row |Ax + s - b| and column |Px + q + A'z| of the caller's problem against their own
    terms, or what their coefficients give at the construction's sizes X, Z; and the objective's
    error against max(|optimum|, unit)."""
    A, P = np.array(case["A"]), np.array(case["P"])
    q, b, X, Z = (np.array(case[k]) for k in ("q", "b", "X", "Z"))
    x, s, z = (np.asarray(v, float) for v in (sol.x, sol.s, sol.z))
    rows = np.maximum.reduce([np.abs(b), np.abs(A) @ np.abs(x), np.abs(s), np.abs(A) @ X])
    cols = np.maximum.reduce([np.abs(q), np.abs(P) @ np.abs(x), np.abs(A).T @ np.abs(z), np.abs(A).T @ Z + np.abs(P) @ X])
    objective = abs(0.5 * x @ P @ x + q @ x - case["optimum"]) / max(abs(case["optimum"]), case["unit"])
    return np.max(np.abs(A @ x + s - b) / rows), np.max(np.abs(P @ x + q + A.T @ z) / cols), objective


def solve_case(case):
    make = {"z": lambda c: qx.ZeroConeT(c[1]), "l": lambda c: qx.NonnegativeConeT(c[1]),
            "e": lambda c: qx.ExponentialConeT(), "p": lambda c: qx.PowerConeT(c[1])}
    return qx.DefaultSolver(sp.csr_matrix(np.triu(case["P"])), case["q"], sp.csr_matrix(case["A"]), case["b"],
                            [make[c[0]](c) for c in case["cones"]], quiet_settings()).solve()


ANSWER_CASES = sorted(k for k, v in UNIT_CASES.items() if v["expect"] in ("solved", "an_answer", "no_false_solved"))
CERTIFICATE_CASES = sorted(k for k, v in UNIT_CASES.items() if k not in ANSWER_CASES)


@pytest.mark.parametrize("name", ANSWER_CASES)
def test_solved_exactly_where_the_callers_rows_and_columns_are_met(name):
    """A column restated ×1e8 (its own x of 1e-8 beside the others' 1) and half the rows in units 1e-10
    beside b of 1e10: a floor of the row's largest coefficient times the largest x̂ anywhere (or a
    column's times the largest ẑ, or P's times the largest x̂) let answers 1e-5…3e-5 off a row or
    column of their own be called Solved. A power cone's column restated ×1e8, the cost ×1e-12:
    answers that meet every row and column within 1e-8 ended AlmostSolved,
    held to more than the rounding of the iterate gives (a column's residual of 1e-15 beside x of
    size 1 and terms of 1e-8) or a cone row to its own terms alone."""
    case = UNIT_CASES[name]
    sol = solve_case(case)
    status = str(sol.status).split(".")[-1]
    if case["expect"] == "solved":
        assert status == "Solved", status
    if case["expect"] == "an_answer":
        # The wide-scaling retry after a solve that gave up ends AlmostSolved 5e-8 off the optimum,
        # its rows 6e-5 off their terms: the stronger claim stands, as an Almost one.
        assert status in ("Solved", "AlmostSolved"), status
        row, col, objective = caller_misfits(case, sol)
        assert row <= 1e-3 and col <= 1e-3 and objective <= 1e-6, (row, col, objective)
    if status == "Solved":
        row, col, objective = caller_misfits(case, sol)
        assert row <= 1e-6 and col <= 1e-6 and objective <= 1e-5, (row, col, objective)


def caller_certificate_misfit(case, sol, primal):
    """A ray's worst row (Ax + s = 0) or column (A'z = 0; and Px = 0) of the caller's problem against
    its own terms, divided by the share of its terms that its objective keeps (b'z or q'x)."""
    A, P = np.array(case["A"]), np.array(case["P"])
    data, ray = (np.array(case["b"]), np.asarray(sol.z, float)) if primal else (np.array(case["q"]), np.asarray(sol.x, float))
    dot = float(data @ ray)
    assert dot < 0, dot
    cosine = -dot / float(np.abs(data) @ np.abs(ray))
    if primal:
        worst = np.max(np.abs(A.T @ ray) / (np.abs(A.T) @ np.abs(ray)))
    else:
        s = np.asarray(sol.s, float)
        worst = max(np.max(np.abs(A @ ray + s) / (np.abs(A) @ np.abs(ray) + np.abs(s))),
                    np.max(np.abs(P @ ray) / np.maximum(np.abs(P) @ np.abs(ray), 1e-300), initial=0.0))
    return worst / cosine


@pytest.mark.parametrize("name", CERTIFICATE_CASES)
def test_certificate_is_full_where_its_ray_meets_the_callers_rows(name):
    """Unbounded and infeasible twins with columns restated by 1e-6…1e6 or b ×1e-10: rays that meet
    every row and column of the caller's problem within 1e-8 of their terms ended
    AlmostDualInfeasible (AlmostPrimalInfeasible), held to the loop's norm test in the working
    units, which the equilibration's factors weigh."""
    case = UNIT_CASES[name]
    sol = solve_case(case)
    status = str(sol.status).split(".")[-1]
    primal = case["expect"] == "primal_infeasible"
    assert status == ("PrimalInfeasible" if primal else "DualInfeasible"), status
    assert caller_certificate_misfit(case, sol, primal) <= 1e-6

"""The measure a status is decided by, end to end: an objective of small units is Solved only where it
is met in those units, and plain exponential-cone problems whose rows include constants fixed by the
data (KL projections) are Solved in the iterations their answers take."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from problems import kl_projection, restate_units, status_rows_problem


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

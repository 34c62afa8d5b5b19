"""A status holds row by row, in the caller's units: no Solved answer and no certificate that a row
in other units contradicts, whatever the units of the rows. Problems are built around an optimal
triple (x*, s*, z*) with s* and z* strictly complementary, so the optimum is known; an infeasible
twin gets a right-hand side that a strictly feasible dual ray separates. Each is then restated:
one row divided by 1e12, bounds |x_j| <= 1e12 appended to a b of size 1e-6, b of size 1e-10 or
1e10 (the answer in other units), and half the rows restated in units 1e-10 with b of size 1e10."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from problems import (STATUS_ROWS_CHANGES as CHANGES, STATUS_ROWS_KINDS as KINDS, claim_verdict,
                      restate_units, row_misfit, small_rows_lp, status_rows_problem, status_rows_unbounded,
                      unbounded_claim_verdict)


def status_rows_cones(cones):
    make = {"z": qx.ZeroConeT, "l": qx.NonnegativeConeT, "q": qx.SecondOrderConeT, "e": lambda d: qx.ExponentialConeT()}
    return [make[k](d) for k, d in cones]


def solve(P, q, A, b, cones):
    settings = quiet_settings()
    return qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b), status_rows_cones(cones),
                            settings).solve()


CASES = [(kind, change, seed) for kind in KINDS for change in CHANGES for seed in (11, 12)]


@pytest.mark.parametrize("kind,change,seed", CASES)
def test_no_false_claim_in_other_units(kind, change, seed):
    """No Solved answer that a row of the problem contradicts in its own units, no certificate of
    infeasibility where the problem has an optimum, and no Solved or DualInfeasible where it is
    primal infeasible. Without a change of units, with b all tiny or all huge, with one row in
    units 1e-12 (which the equilibration's usual bounds leave small: a solve at wider bounds meets
    it), and with half the rows in units 1e-10 beside b of size 1e10 (every row asks for an x of
    that size, which the rescaling of b has to see through the rows' own units) the true status is
    reported."""
    for infeasible in (False, True):
        problem = restate_units(status_rows_problem(kind, 1000 * seed + KINDS.index(kind), infeasible), change, seed)
        sol = solve(*problem[:5])
        got = claim_verdict(problem, sol)
        assert got != "false", f"{kind} {change} seed {seed} infeasible={infeasible}: {sol.status}"
        if change in ("none", "onerow", "btiny", "bhuge", "mixed"):
            assert got == "true", f"{kind} {change} seed {seed} infeasible={infeasible}: {sol.status}"


@pytest.mark.parametrize("problem_seed,seed", [(100018, 18), (100044, 44)])
def test_rows_the_equilibration_leaves_small_are_met_at_wide_scaling(problem_seed, seed):
    """Half the rows in units 1e-10 beside b of size 1e10, over second-order cones: the equilibration's
    bounds (1e-4..1e4) leave those rows with entries of 1e-6 beside unit ones, which the steps move
    only through the regularisation. The norms were met with those rows unmet and μ stalled, and the
    solve crawled to MaxIterations; it ends there for the solve at wide scaling, which meets them."""
    problem = restate_units(status_rows_problem("socp", problem_seed), "mixed", seed)
    sol = solve(*problem[:5])
    assert claim_verdict(problem, sol) == "true", f"seed {problem_seed}: {sol.status}"


@pytest.mark.parametrize("kind", ["e", "q"])
@pytest.mark.parametrize("seed", [0, 3, 4])
def test_columns_in_small_rows_alone_are_met_at_wide_scaling(kind, seed):
    """An LP whose middle columns lie only in rows in units 1e-10, beside b of size 1e10, over
    exponential or second-order cones: at wide scaling those columns take factors far beyond the
    rest, and the cost, left with their spread, put multipliers near 1e7 on rows of unit size,
    where the regularisation held those rows off by 1e-5 of their terms (AlmostSolved, or no answer).
    It is Solved, every row and column met and the optimum found."""
    problem = small_rows_lp(seed, kind)
    sol = solve(*problem[:5])
    assert claim_verdict(problem, sol) == "true", f"{kind} seed {seed}: {sol.status}"


@pytest.mark.parametrize("kind", ["lp", "qp", "socp"])
@pytest.mark.parametrize("seed", [21, 22, 23])
def test_units_of_a_row_never_make_a_wrong_point_solved(kind, seed):
    """A problem, the same with one row divided by 1e12, and the same with bounds 1e12 appended:
    each is Solved, at a point that meets every row to tolerance in that row's own size (tol_feas =
    1e-8 against the sum of the row's terms, so at most 3e-8 against the largest), and at the
    optimum."""
    base = status_rows_problem(kind, seed)
    for change in ("none", "onerow", "bounds"):
        P, q, A, b, cones, opt, rows, unit = restate_units(base, change, seed)
        sol = solve(P, q, A, b, cones)
        assert str(sol.status).split(".")[-1] == "Solved", f"{kind} seed {seed} {change}: {sol.status}"
        x, s, z = (np.asarray(v, float) for v in (sol.x, sol.s, sol.z))
        primal, _ = row_misfit(P, q, A, b, x, s, z, A.shape[0])
        assert primal <= 3e-8, f"{kind} seed {seed} {change}: a row misses by {primal:.1e} of its size"
        assert abs(0.5 * x @ P @ x + q @ x - opt) <= 1e-6 * max(1.0, abs(opt))


# (kind, change, seed, the generator's seed). The last: bench/status_rows.py --unbounded's exp seed 41,
# whose iterates, with the exponential cones' rows at the arithmetic mean of their factors, met a
# direction across a cone's boundary a step before the ray (κ/τ 1e7, a step of 0.02) and ended
# AlmostDualInfeasible.
UNBOUNDED_CASES = [(kind, change, seed, 1000 * seed + KINDS.index(kind)) for kind in KINDS for change in CHANGES
                   if change != "bounds_btiny" for seed in (11, 12)] + [("exp", "none", 41, 100041)]


@pytest.mark.parametrize("kind,change,seed,problem_seed", UNBOUNDED_CASES)
def test_unbounded_ray_holds_row_by_row(kind, change, seed, problem_seed):
    """An unbounded problem (an improving ray by construction), restated in other units: no claim
    but DualInfeasible, and that one only with a ray that meets every row with coefficients to
    1e-5 of the row's own terms in the caller's units (qᵀx < 0, A·x + s ≈ 0, P·x ≈ 0). Without a
    change of units, with one row in units 1e-12, and with b of size 1e10 beside half the rows
    restated in units 1e-10 (where the static regularisation at b's size outweighed the cost and
    the iterate never became the ray) the ray is found, except for the degenerate QPs, whose ray
    meets P·x ≈ 0 on some seeds only to the reduced tolerance (AlmostDualInfeasible)."""
    problem = restate_units(status_rows_unbounded(kind, problem_seed), change, seed)
    sol = solve(*problem[:5])
    got = unbounded_claim_verdict(problem, sol)
    assert got != "false", f"{kind} {change} seed {seed}: {sol.status}"
    if change in ("none", "onerow", "mixed") and kind != "qpdeg":
        assert got == "true", f"{kind} {change} seed {seed}: {sol.status}"


@pytest.mark.parametrize("b_size", [1.0, 1e10, 1e-10])
@pytest.mark.parametrize("coupled_row", [False, True])
def test_ray_meets_a_row_without_coefficients(b_size, coupled_row):
    """An unbounded LP (min −x₁ − x₂ over x ≥ 0) with a nonnegative row 0·x + s = b that no
    variable enters: the ray's slack there is −A·x = 0 exactly, so a DualInfeasible ray has s = 0 in
    that row, as in every other row to its own terms (it carried the remnant of τ·b of the point it
    ran off from, 1e-25…1e-8 of x, a row 100 % off)."""
    A = np.array([[-1.0, 0.0], [0.0, -1.0], [0.0, 0.0], [1.0, -2.0]])[: 3 + coupled_row]
    b = np.array([0.0, 0.0, b_size, 3.0 * b_size])[: 3 + coupled_row]
    sol = solve(np.zeros((2, 2)), np.array([-1.0, -1.0]), A, b, [("l", len(b))])
    assert str(sol.status).split(".")[-1] == "DualInfeasible"
    x, s = np.asarray(sol.x), np.asarray(sol.s)
    assert x.sum() > 0
    assert np.all(np.abs(A @ x + s) <= 1e-8 * (np.abs(A) @ np.abs(x) + np.abs(s)))


def test_an_answer_at_zero_is_solved():
    """A seeded problem whose answer is x = 0 beside rows with b = 0: the iterate goes to 0 along a
    direction that misses those rows by a fixed fraction of their shrinking terms, which is
    rounding of the unit-size data. It is Solved (it ended InsufficientProgress while the rows were
    judged against those terms alone), and the answer is 0 to rounding."""
    from problems import soc_family_problem
    P, q, A, b, nz, nn, dims, idx, _, _ = soc_family_problem(100 * 150 + 72, 500, 65, 150, True, True, True)
    xcones, o = [], 0
    for d in dims:
        xcones.append(qx.SecondOrderXConeT([int(i) for i in idx[o:o + d]]))
        o += d
    settings = quiet_settings()
    ipm = settings.ipm
    ipm.direct_solve_method = "qdldl"
    settings.ipm = ipm
    sol = qx.DefaultSolver.new_with_xcones(sp.triu(P).tocsr(), list(q), sp.csr_matrix(A), list(b),
                                           [qx.ZeroConeT(nz), qx.NonnegativeConeT(nn)], xcones, settings).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert np.abs(np.asarray(sol.x)).max() <= 1e-10

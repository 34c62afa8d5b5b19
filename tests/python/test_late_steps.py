"""Late iterations of the homogeneous embedding. The step's dτ divides by a bracket that equals
κ/τ + z1ᵀH·z1 + (ξ − x1)ᵀP(ξ − x1) ≥ 0 but is summed from qᵀx1 and bᵀz1, both near the objective
close to an answer. An SOCP with one column in units 1e8 met that bracket at −2.4e-9 (in place of
1.3e-7) one step from Solved: dτ of −20τ, a step of 0, and the solve ended AlmostSolved. The answer
is checked by its own optimality conditions, row by row in the caller's units."""

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

import pytest

from conftest import quiet_settings
from problems import direct_x_family_problem, direct_x_family_solver, gradient_units_problem, row_misfit

# A seeded SOCP with an optimum built in (objective 0.8619431487633332) whose fourth column is then
# restated in units 1e8.
A = np.array([
    [-0.36196235876705246, 0.7829441352365452, 0.0, 111994799.36975707, -0.6563917104969377, -0.6927139269173271],
    [0.9693103821338067, 0.0, 0.18658954130891078, 0.0, 0.6016249324004708, -0.6389166947628392],
    [0.3587436397444369, 0.0, 0.0, 106456950.33499949, 1.2382192782075585, -0.965028610159847],
    [0.0, 1.586695209746811, 0.0, 0.0, 0.0, 0.0],
    [-0.5855215235201863, 0.0, 0.0, 0.0, 0.0, -0.2676355971912248],
    [-0.7253302786524215, 1.302361727366842, 0.0, -34228047.792063795, 0.0, -0.3102661734933163],
    [-0.07786504359370018, -0.1669661381894505, 1.1009438589111467, 16778430.050943382, 0.0, 0.3975231145648308],
    [0.2958620497652192, 0.23947536045582546, -1.672151264351088, -50477383.24705343, 0.8603821952972706, 0.0],
    [0.22198187613689493, -1.1960936387401309, -0.2864729752102391, -187717403.1489331, 0.41088625162222053, 0.0],
    [-0.616297725162043, -0.3560558153972798, -0.17940648518242788, 100883303.65251987, -0.13468228283830372, 0.0],
    [0.0, 0.0, 0.33974179428218476, 36453461.71870925, -0.798917827804091, 0.0],
    [-1.681066431052064, 0.0, -0.2637894490643583, -30809804.182476424, 0.3260979710558244, 0.0],
    [0.0, 0.0, 0.007313221372139976, 0.0, 0.0, 1.1055195250678789],
    [-0.8650360007331629, -0.563390420318893, 0.0, 63928340.12649119, -0.7998949552975244, -0.6706268991696059],
    [0.0, -0.5113373598205728, 0.5612971658026626, -24185850.603254072, -1.266244812818043, -0.9350979841007749],
    [1.0767502674528597, -1.5040909359327042, 0.0, 0.0, -2.388011509473375, 0.9010377568878417],
])
Q = np.array([0.5178710016888368, 0.1499515614745897, -0.5051001253259783, 2225690.167003258, 0.40700067708674487, 0.29605476152197047])
B = np.array([-0.8279752070886616, 1.7930563120645884, 2.565608251359875, -2.06945126719382, -0.2438160444418467, -1.7076365480230327, 0.5040868991879608, 1.5903879620829555, 0.018837502696200215, 1.9141161661895467, -1.6353553361994562, 3.0925783457248652, -0.6276647755975056, -1.3121141446165148, -1.2763277568444458, 3.106484977114255])
OPTIMUM = 0.8619431487633332


def soc_margin(v):
    return v[0] - np.linalg.norm(v[1:])


def test_one_column_in_other_units_is_solved_to_its_optimum():
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(5), qx.SecondOrderConeT(5), qx.SecondOrderConeT(5)]
    n = A.shape[1]
    sol = qx.DefaultSolver(sp.csr_matrix((n, n)), list(Q), sp.csr_matrix(A), list(B), cones, quiet_settings()).solve()
    assert str(sol.status).endswith("Solved") and not str(sol.status).endswith("AlmostSolved"), sol.status
    x, s, z = (np.asarray(v, float) for v in (sol.x, sol.s, sol.z))
    primal, dual = row_misfit(np.zeros((n, n)), Q, A, B, x, s, z, A.shape[0])
    assert primal <= 1e-7 and dual <= 1e-7, (primal, dual)
    # s in the cone, z in its dual (self-dual here), to rounding of their size.
    assert s[0] == 0.0 or abs(s[0]) <= 1e-9 * np.abs(s).max()
    assert np.all(s[1:6] >= -1e-12 * np.abs(s).max()) and np.all(z[1:6] >= -1e-12 * np.abs(z).max())
    for r in (slice(6, 11), slice(11, 16)):
        assert soc_margin(s[r]) >= -1e-10 * np.abs(s).max() and soc_margin(z[r]) >= -1e-10 * np.abs(z).max()
    # Weak duality then bounds the objective's distance to the optimum by the gap.
    primal_obj, dual_obj = Q @ x, -B @ z
    assert abs(primal_obj - dual_obj) <= 1e-7 * max(1.0, abs(primal_obj))
    assert abs(primal_obj - OPTIMUM) <= 1e-6 * max(1.0, abs(OPTIMUM))


# Tight solves (1e-12) of seeded problems with exponential or power cones and a built-in optimum
# (kind, form, activity, scale of a third of the row blocks, equilibration, seed). Near their
# answers the dτ bracket is lost to cancellation, its sign at random: the steps collapsed with τ long
# settled, and the solves ended AlmostSolved 1.5e-6 to 2.4e-5 from the optimum (the first after its
# exponential cone's rows' equilibration moved by 1%). Holding τ once the steps have collapsed so
# carries them on to within 1e-6, or to Solved.
@pytest.mark.parametrize("kind, form, activity, scale, equilibrate, seed", [
    ("exp", "slack", "active", 1.0, True, 5700003),
    ("exp", "x", "mixed", 1.0, True, 5700007),
    ("exp", "slack", "mixed", 1e6, True, 5700005),
    ("exp", "x", "mixed", 1e4, True, 5700092),
    ("exp", "slack", "mixed", 1e4, False, 5700014),
    ("pow", "slack", "active", 1.0, True, 5700058),
])
def test_tight_nonsymmetric_solves_end_at_their_optimum(kind, form, activity, scale, equilibrate, seed):
    pr = gradient_units_problem(kind, form, activity, scale, seed)
    settings = quiet_settings(tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12, tol_ktratio=1e-10,
                              equilibrate_enable=equilibrate)
    settings.max_iter = 300
    Pu, A = sp.triu(sp.csr_matrix(pr.P), format="csr"), sp.csr_matrix(pr.A)
    if pr.xcones:
        solver = qx.DefaultSolver.new_with_xcones(Pu, list(pr.q), A, list(pr.b), pr.cones, pr.xcones, settings)
    else:
        solver = qx.DefaultSolver(Pu, list(pr.q), A, list(pr.b), pr.cones, settings)
    sol = solver.solve()
    assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved), sol.status
    x_opt = pr.optimum[0]
    assert np.abs(np.asarray(sol.x) - x_opt).max() <= 1e-6 * max(1.0, np.abs(x_opt).max())


# Seeded direct-x problems without a quadratic term (20 exponential or power cones on x, an optimum
# on the cones' boundaries built in), where refinement late in the solve stalls at 1e-8…1e-6 of the
# right-hand side on factors with pivots of the wrong sign. Retries with a raised regularisation are
# skipped below 4e-8 of it and near one declined before; on these seeds a retry that would have
# been kept is skipped (pow 45, 52) or most retries are (pow 2, 65; exp 76), and each still ends
# Solved at the known optimum.
@pytest.mark.parametrize("kind,seed", [("pow", 45), ("pow", 52), ("pow", 2), ("pow", 65), ("exp", 76)])
def test_direct_x_cones_without_p_solve_with_fewer_raised_retries(kind, seed):
    p = direct_x_family_problem(seed, kind, 20, 300, with_p=False)
    sol = direct_x_family_solver(p, kind, "direct-x", quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved, sol.status
    x = np.asarray(sol.x)
    assert abs(p["q"] @ x - p["ref"]) <= 1e-8 * (1.0 + abs(p["ref"]))


# Seeded power-cone QPs in slack form (20 cones, P of rank 8, an optimum on the cones' boundaries
# built in). Late in each solve a long step left an iterate whose next steps were cut short, with
# the primal-dual scaling and with the Dual one after it, and the solves ended AlmostSolved near
# μ = 1e-8, up to 6.5e-7 from the optimum. The collapsed Dual step, taken again as a centring
# direction, carries them on to Solved.
@pytest.mark.parametrize("seed", [17, 25, 28, 38])
def test_slack_power_cone_qps_go_on_past_a_collapsed_step(seed):
    p = direct_x_family_problem(seed, "pow", 20, 300, with_p=True)
    sol = direct_x_family_solver(p, "pow", "slack", quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved, sol.status
    x = np.asarray(sol.x)
    objective = 0.5 * x @ (p["P"] @ x) + p["q"] @ x
    assert abs(objective - p["ref"]) <= 1e-8 * (1.0 + abs(p["ref"]))

"""Small Maros–Meszaros QPs through DefaultSolver, checked against cvxopt on the same conic form."""

import numpy as np
import pytest

from conftest import require_data
from problems import MAROS_MESZAROS_DIR, load_maros_meszaros, symmetric_from_upper
from quorix_cpu import _cpu_solver as qx

require_data(MAROS_MESZAROS_DIR)


def cvxopt_objective(P, q, A, b, n_eq):
    cvxopt = pytest.importorskip("cvxopt")
    cvxopt.solvers.options.update(show_progress=False, abstol=1e-10, reltol=1e-10, feastol=1e-10, maxiters=200)
    m = lambda M: cvxopt.matrix(np.asarray(M, dtype=float))  # noqa: E731
    Ad = A.toarray()
    res = cvxopt.solvers.qp(m(P.toarray()), m(q), m(Ad[n_eq:]), m(b[n_eq:]),
                            *( (m(Ad[:n_eq]), m(b[:n_eq])) if n_eq else ()))
    assert res["status"] == "optimal"
    return res["primal objective"]


@pytest.mark.parametrize("name", ["HS21", "HS35", "HS35MOD", "HS76", "HS118", "DUALC1"])
@pytest.mark.parametrize("method", ["auto", "qdldl"])
def test_small_problems_agree_with_cvxopt(name, method):
    prob = load_maros_meszaros(MAROS_MESZAROS_DIR / f"{name}.mat")
    P, q, A, b, n_eq = symmetric_from_upper(prob.P), prob.q, prob.A, prob.b, prob.n_zero
    settings = qx.DefaultSettings()
    settings.verbose = False
    ipm = settings.ipm
    ipm.direct_solve_method = method
    settings.ipm = ipm
    cones = ([qx.ZeroConeT(n_eq)] if n_eq else []) + [qx.NonnegativeConeT(A.shape[0] - n_eq)]
    sol = qx.DefaultSolver(prob.P, list(q), A, list(b), cones, settings).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert 0 < sol.iterations < 50

    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    scale = 1.0 + max(np.abs(b).max(), np.abs(q).max())
    assert np.abs(A @ x + s - b).max() <= 1e-6 * scale
    assert np.abs(P @ x + q + A.T @ z).max() <= 1e-6 * scale
    assert s[n_eq:].min() >= -1e-9 and z[n_eq:].min() >= -1e-9 and np.all(s[:n_eq] == 0)

    ref = cvxopt_objective(P, q, A, b, n_eq)
    assert sol.obj_val == pytest.approx(ref, rel=1e-6, abs=1e-6)

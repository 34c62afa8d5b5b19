"""Small Maros–Meszaros QPs through DefaultSolver, checked against cvxopt on the same conic form."""

import os
import pathlib

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

SHARED = pathlib.Path(os.environ.get("QX_SHARED_DIR") or pathlib.Path(__file__).resolve().parents[3] / "shared")
DATA = SHARED / "data" / "maros_meszaros"
NO_BOUND = 1e19

pytestmark = pytest.mark.skipif(not DATA.is_dir(), reason="Maros–Meszaros data not present")


def conic_form(name):
    """l <= Ax <= u becomes zero rows (l == u) and nonnegative rows u - Ax >= 0, Ax - l >= 0."""
    d = scipy.io.loadmat(DATA / f"{name}.mat")
    P = sp.csc_matrix(d["P"], dtype=float)
    q = np.asarray(d["q"], dtype=float).ravel()
    A = sp.csr_matrix(d["A"], dtype=float)
    lo, hi = (np.asarray(d[k], dtype=float).ravel() for k in ("l", "u"))
    eq = np.flatnonzero(lo == hi)
    upper = np.flatnonzero((lo != hi) & (hi < NO_BOUND))
    lower = np.flatnonzero((lo != hi) & (lo > -NO_BOUND))
    Ac = sp.vstack([A[eq], A[upper], -A[lower]], format="csr")
    b = np.concatenate([hi[eq], hi[upper], -lo[lower]])
    return P, q, Ac, b, len(eq)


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
    P, q, A, b, n_eq = conic_form(name)
    settings = qx.DefaultSettings()
    settings.verbose = False
    ipm = settings.ipm
    ipm.direct_solve_method = method
    settings.ipm = ipm
    cones = ([qx.ZeroConeT(n_eq)] if n_eq else []) + [qx.NonnegativeConeT(A.shape[0] - n_eq)]
    sol = qx.DefaultSolver(sp.triu(P, format="csr"), list(q), A, list(b), cones, settings).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert 0 < sol.iterations < 50

    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    scale = 1.0 + max(np.abs(b).max(), np.abs(q).max())
    assert np.abs(A @ x + s - b).max() <= 1e-6 * scale
    assert np.abs(P @ x + q + A.T @ z).max() <= 1e-6 * scale
    assert s[n_eq:].min() >= -1e-9 and z[n_eq:].min() >= -1e-9 and np.all(s[:n_eq] == 0)

    ref = cvxopt_objective(P, q, A, b, n_eq)
    assert sol.obj_val == pytest.approx(ref, rel=1e-6, abs=1e-6)

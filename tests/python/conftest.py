"""Shared helpers for the binding tests: the module, small problems and seeded generators."""

import os

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx


def require_data(path):
    """Call at the top of a test module that reads `path` (a directory of shared data). Missing data
    fails the run, so that a CI machine without it cannot pass by skipping; with
    QX_ALLOW_MISSING_DATA=1 (a local checkout without the data) the module is skipped instead."""
    if path.is_dir():
        return
    if os.environ.get("QX_ALLOW_MISSING_DATA") == "1":
        pytest.skip(f"{path} is missing (QX_ALLOW_MISSING_DATA=1)", allow_module_level=True)
    pytest.fail(f"test data {path} is missing: set QX_SHARED_DIR to the shared directory, or "
                f"QX_ALLOW_MISSING_DATA=1 to skip the tests that need it", pytrace=False)


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


def quiet_settings(**ipm):
    s = qx.DefaultSettings()
    s.verbose = False
    if ipm:
        inner = s.ipm
        for k, v in ipm.items():
            setattr(inner, k, v)
        s.ipm = inner
    return s


def residuals(P, q, A, b, sol):
    """Primal and dual residuals and the duality gap of a solution, recomputed from x, s, z."""
    x, s, z = map(np.asarray, (sol.x, sol.s, sol.z))
    Pd, Ad = P.toarray(), A.toarray()
    r_prim = np.linalg.norm(Ad @ x + s - b, np.inf)
    r_dual = np.linalg.norm(Pd @ x + q + Ad.T @ z, np.inf)
    gap = abs(x @ Pd @ x + q @ x + b @ z)
    return r_prim, r_dual, gap


def small_qp():
    """min x1^2 + x2^2 - 2 x1 - 2 x2  s.t.  x1 + x2 = 1, x >= 0: optimum x = (0.5, 0.5), value -1.5."""
    P = sp.csr_matrix(np.array([[2.0, 0.0], [0.0, 2.0]]))
    q = [-2.0, -2.0]
    A = sp.csr_matrix(np.array([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]]))
    b = [1.0, 0.0, 0.0]
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(2)]
    return P, q, A, b, cones


def solver_for(problem=None, settings=None):
    P, q, A, b, cones = problem or small_qp()
    return qx.DefaultSolver(P, q, A, b, cones, settings or quiet_settings())

"""Shared helpers for the binding tests: the module, small problems and seeded generators."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx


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

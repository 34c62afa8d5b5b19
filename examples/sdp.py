"""The max-cut semidefinite relaxation of the 5-cycle, against its closed form (5/2)(1 + cos(π/5)).

    maximise ½ Σ_{edges ij} (1 − X_ij)  subject to  X_ii = 1,  X positive semidefinite

The variable is x = svec(X), the packing a PSDTriangleConeT(k) uses for a symmetric k × k matrix
(k is the matrix order: the cone has k(k+1)/2 rows): the upper triangle column by column,
X00, X01, X11, X02, X12, X22, ..., off-diagonal entries multiplied by √2, so that svec(X)·svec(Y)
= trace(XY).
"""

import os

# The small eigen-decompositions of a PSD cone are far slower on OpenBLAS's thread pool than on one
# thread. The variable is read when NumPy loads, so it is set before the first import of NumPy.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import math  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from quorix_cpu import _cpu_solver as qx  # noqa: E402


def svec_index(i, j):
    """Position of X_ij (any order of i, j) in svec(X)."""
    i, j = min(i, j), max(i, j)
    return j * (j + 1) // 2 + i


def smat(v, k):
    """The symmetric matrix of a packed vector v."""
    X = np.zeros((k, k))
    for j in range(k):
        for i in range(j + 1):
            X[i, j] = X[j, i] = v[svec_index(i, j)] / (1.0 if i == j else math.sqrt(2.0))
    return X


k = 5
edges = [(i, (i + 1) % k) for i in range(k)]
numel = k * (k + 1) // 2

# minimise Σ_edges ½ X_ij = Σ_edges x_p / (2√2); the constant ½·|edges| is added back below.
q = np.zeros(numel)
for i, j in edges:
    q[svec_index(i, j)] = 1.0 / (2.0 * math.sqrt(2.0))
# Rows: X_jj = 1 (zero cone), then s = x in the PSD cone.
diag = [svec_index(j, j) for j in range(k)]
A = sp.vstack([sp.csr_matrix((np.ones(k), (range(k), diag)), shape=(k, numel)), -sp.identity(numel)]).tocsr()
b = [1.0] * k + [0.0] * numel
cones = [qx.ZeroConeT(k), qx.PSDTriangleConeT(k)]

settings = qx.DefaultSettings()
settings.verbose = False
solution = qx.DefaultSolver(sp.csr_matrix((numel, numel)), q.tolist(), A, b, cones, settings).solve()

value = 0.5 * len(edges) - solution.obj_val
closed_form = k / 2 * (1 + math.cos(math.pi / k))
X = smat(solution.x, k)
print("status:", solution.status, " SDP value:", round(value, 6), " closed form:", round(closed_form, 6))
print("X on the edges:", [round(float(X[i, j]), 6) for i, j in edges], " cos(4π/5):", round(math.cos(4 * math.pi / 5), 6))
assert solution.status == qx.SolverStatus.Solved
assert abs(value - closed_form) <= 1e-6 * closed_form
assert np.allclose(np.diag(X), 1.0, atol=1e-7) and np.linalg.eigvalsh(X)[0] >= -1e-7

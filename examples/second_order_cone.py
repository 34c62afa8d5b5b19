"""Nonnegative least squares as a second-order-cone problem, checked against SciPy's nnls.

    minimise ‖F x − g‖₂ subject to x ≥ 0    becomes    minimise t  subject to  ‖F x − g‖₂ ≤ t,  x ≥ 0

over the variables v = (x, t). A SecondOrderConeT(d) block holds (t, w) with t its FIRST entry and
t ≥ ‖w‖₂; here its rows give s = (t, F x − g), and a NonnegativeConeT block gives s = x.
"""

import numpy as np
import scipy.optimize
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

rng = np.random.default_rng(3)
F = rng.standard_normal((8, 4))
g = rng.standard_normal(8)
n = F.shape[1]

# Rows of A v + s = b: s = (t, F x − g) in the second-order cone, then s = x nonnegative.
A = np.zeros((1 + len(g) + n, n + 1))
b = np.zeros(1 + len(g) + n)
A[0, n] = -1.0                # s0 = t
A[1:1 + len(g), :n] = -F      # s1.. = F x − g
b[1:1 + len(g)] = -g
A[1 + len(g):, :n] = -np.eye(n)  # x ≥ 0
cones = [qx.SecondOrderConeT(1 + len(g)), qx.NonnegativeConeT(n)]
q = np.zeros(n + 1)
q[n] = 1.0                    # minimise t

settings = qx.DefaultSettings()
settings.verbose = False
solver = qx.DefaultSolver(sp.csr_matrix((n + 1, n + 1)), q.tolist(), sp.csr_matrix(A), b.tolist(), cones, settings)
solution = solver.solve()
x, t = np.asarray(solution.x[:n]), solution.x[n]

x_ref, norm_ref = scipy.optimize.nnls(F, g)
print("status:", solution.status, " ‖Fx − g‖:", round(t, 6), " nnls:", round(norm_ref, 6))
print("x:", np.round(x, 6).tolist())
assert solution.status == qx.SolverStatus.Solved
assert abs(t - norm_ref) <= 1e-6 * (1.0 + norm_ref)
assert np.allclose(x, x_ref, atol=1e-5)

"""Solves a small quadratic program and prints its solution.

    minimise    x0^2 + x1^2 + x0 x1 + x0 + x1   (that is 0.5 x'Px + q'x with P = [[2, 1], [1, 2]])
    subject to  x0 + x1 = 1,  x0 >= 0,  x1 >= 0.7
"""

import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

P = sp.csr_matrix([[2.0, 1.0], [0.0, 2.0]])  # upper triangle
q = [1.0, 1.0]
A = sp.csr_matrix([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
b = [1.0, 0.0, -0.7]
cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(2)]

settings = qx.DefaultSettings()
settings.verbose = False
solution = qx.DefaultSolver(P, q, A, b, cones, settings).solve()

print("status:   ", solution.status)
print("x:        ", [round(v, 6) for v in solution.x])
print("objective:", round(solution.obj_val, 6))

# On x0 + x1 = 1 the objective is 2 − x0·x1, largest product with x1 ≥ 0.7 at x = (0.3, 0.7): 1.79.
assert solution.status == qx.SolverStatus.Solved
assert abs(solution.obj_val - 1.79) <= 1e-6 and max(abs(solution.x[0] - 0.3), abs(solution.x[1] - 0.7)) <= 1e-6

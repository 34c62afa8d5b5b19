"""Differentiates a small quadratic program: gradients of a loss of the solution with respect to
P, q, A and b, mapped onto the caller's own CSR entries.

    minimise    0.5 x'Px + q'x   subject to  x0 + x1 = 1,  x >= 0
    loss        = x0   (so dx = (1, 0), ds = dz = 0)

backward_batch returns dq and db in the order of q and b, and dP_values, dA_values in the solver's
storage order: the CSC (column-major) order of triu(P) and of A. A caller keeps one position map
per matrix from its CSR entries to that order.
"""

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx


def csc_positions(M):
    """Per stored entry of the CSR matrix M (in its order): the position of that entry in the CSC
    order of M, and its (row, column)."""
    M = M.tocsr()
    rows = np.repeat(np.arange(M.shape[0]), np.diff(M.indptr))
    cols = M.indices
    order = np.lexsort((rows, cols))  # CSC order: by column, then row
    pos = np.empty(len(order), dtype=int)
    pos[order] = np.arange(len(order))
    return pos, rows, cols


P = sp.csr_matrix([[2.0, 0.5], [0.5, 1.0]])  # full symmetric: both halves stored
q = [-1.0, -1.0]
A = sp.csr_matrix([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
b = [1.0, 0.0, 0.0]
cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(2)]

settings = qx.DefaultSettings()
settings.verbose = False
solver = qx.DefaultSolver(P, q, A, b, cones, settings)
solution = solver.solve()
grads = solver.backward_batch([1.0, 0.0], [0.0] * 3, [0.0] * 3)

# P: the solver keeps triu(P); each stored upper entry's gradient already covers its mirror. A caller
# that stores both halves splits it: each half of an off-diagonal pair gets one half.
upper = sp.triu(P).tocsr()
pos_upper, _, _ = csc_positions(upper)
dP_upper = np.asarray(grads.dP_values)[pos_upper]  # in the CSR order of triu(P)
index = {(r, c): k for k, (r, c) in enumerate(zip(*upper.nonzero()))}
rows, cols = P.nonzero()
dP_caller = np.array([dP_upper[index[min(r, c), max(r, c)]] * (1.0 if r == c else 0.5) for r, c in zip(rows, cols)])

# A: a plain reordering.
pos_A, _, _ = csc_positions(A)
dA_caller = np.asarray(grads.dA_values)[pos_A]

print("status:", solution.status)
print("x:     ", [round(v, 6) for v in solution.x])
print("dq:    ", (np.round(grads.dq, 6) + 0.0).tolist())
print("db:    ", (np.round(grads.db, 6) + 0.0).tolist())
print("dP (caller's CSR entries):", (np.round(dP_caller, 6) + 0.0).tolist())
print("dA (caller's CSR entries):", (np.round(dA_caller, 6) + 0.0).tolist())

# Closed form: x > 0 here, so only the equality row is active and the solution solves the KKT system
# K (x, ν) = (−q, 1), K = [[P, a], [aᵀ, 0]], a = (1, 1). With ρ = K⁻¹ e₀ (the loss is x0):
# dq = −ρ_x, db0 = ρ_ν, dP_ij = −(ρ_i x_j + ρ_j x_i)/2 per entry, dA_0j = −(ρ_j ν + ρ_ν x_j).
Pd = P.toarray()
K = np.block([[Pd, np.ones((2, 1))], [np.ones((1, 2)), np.zeros((1, 1))]])
x = np.linalg.solve(K, np.concatenate([-np.asarray(q), [1.0]]))[:2]
nu = -(Pd @ x + q)[0]  # stationarity: P x + q + a ν = 0
rho = np.linalg.solve(K, [1.0, 0.0, 0.0])
assert solution.status == qx.SolverStatus.Solved and np.allclose(solution.x, x, atol=1e-7)
assert np.allclose(grads.dq, -rho[:2], atol=1e-6) and np.allclose(grads.db, [rho[2], 0.0, 0.0], atol=1e-6)
assert np.allclose(dP_caller, [-(rho[r] * x[c] + rho[c] * x[r]) / 2 for r, c in zip(rows, cols)], atol=1e-6)
assert np.allclose(dA_caller, [-(rho[0] * nu + rho[2] * x[0]), -(rho[1] * nu + rho[2] * x[1]), 0.0, 0.0], atol=1e-6)

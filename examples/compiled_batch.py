"""A CompiledSolver batch: Euclidean projections of many points onto the probability simplex, then a
neighbouring batch warm-started from the first, then gradients — all against the closed form.

    minimise ½‖x − y‖²  subject to  Σ x = 1,  x ≥ 0        (P = I, q = −y)

The projection is x = max(y − τ, 0) with τ chosen so that Σ x = 1; on its support S, ∂x/∂y is
I − 11ᵀ/|S| (and 0 off S), so the gradient of the loss wᵀx with respect to q = −y is −(∂x/∂y)ᵀw.
"""

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx


def project(y):
    """Projection onto the simplex by sorting."""
    u = np.sort(y)[::-1]
    css = np.cumsum(u) - 1.0
    r = np.nonzero(u - css / np.arange(1, len(y) + 1) > 0)[0][-1]
    return np.maximum(y - css[r] / (r + 1), 0.0)


n, batch = 6, 32
P = sp.identity(n, format="csr")
A = sp.vstack([np.ones((1, n)), -sp.identity(n)]).tocsr()
m = A.shape[0]
b = np.concatenate([[1.0], np.zeros(n)])
cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(n)]

settings = qx.DefaultSettings()
settings.verbose = False  # a CompiledSolver prints its log, banner and summary unless told not to
solver = qx.CompiledSolver(n, m, P.indptr, P.indices, A.indptr, A.indices, cones, settings,
                           num_threads=4, enable_grad=True)
# Every problem shares P and A here; values are given in the CSR order of the patterns above.
solver.setup_shared(P.data, A.data, batch)

rng = np.random.default_rng(7)
Y = rng.standard_normal((batch, n))
b_flat = np.tile(b, batch)
first = solver.solve_flat(-Y.ravel(), b_flat, batch)  # flat arrays: problem after problem
X = np.asarray(first.x).reshape(batch, n)
assert all(s == qx.SolverStatus.Solved for s in first.status)
assert np.allclose(X, [project(y) for y in Y], atol=1e-6)

# A neighbouring batch, warm-started from the first batch's x, z and s.
Y2 = Y + 1e-3 * rng.standard_normal(Y.shape)
cold = solver.solve_flat(-Y2.ravel(), b_flat, batch)
warm = solver.solve_flat(-Y2.ravel(), b_flat, batch, warm_x_flat=np.asarray(first.x),
                         warm_z_flat=np.asarray(first.z), warm_s_flat=np.asarray(first.s))
X2 = np.asarray(warm.x).reshape(batch, n)
assert all(s == qx.SolverStatus.Solved for s in warm.status)
assert np.allclose(X2, [project(y) for y in Y2], atol=1e-6)
print("iterations: cold", sum(cold.iterations), " warm", sum(warm.iterations))
assert sum(warm.iterations) < sum(cold.iterations)

# Gradients of the loss Σ_k w_kᵀ x_k for the last solve (the warm-started one).
W = rng.standard_normal((batch, n))
grads = solver.backward_flat(W.ravel(), np.zeros(batch * m), np.zeros(batch * m), batch)
dq = np.asarray(grads.dq).reshape(batch, n)
for k in range(batch):
    support = X2[k] > 1e-6
    J = np.where(np.outer(support, support), np.eye(n) - 1.0 / support.sum(), 0.0)
    assert np.allclose(dq[k], -J.T @ W[k], atol=1e-6)
print("dq of the first problem:", (np.round(dq[0], 6) + 0.0).tolist())

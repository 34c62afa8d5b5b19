"""An ActiveSetSolver batch: small dense QPs (projections onto a box-constrained simplex) solved on
threads, then differentiated by the backward pass — against the closed form.

    minimise ½‖x − y‖²  subject to  Σ x = 1,  0 ≤ x ≤ 0.4       (P = I, q = −y)

Only zero rows (first) and nonnegative rows are allowed. The answer is x = clip(y − τ, 0, 0.4) with
τ found by bisection; on the free entries F (strictly between the bounds) ∂x/∂y = I − 11ᵀ/|F|, and 0
elsewhere, so the gradient of wᵀx with respect to q = −y is −(∂x/∂y)ᵀw.
"""

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

n, batch, cap = 5, 16, 0.4
P = sp.identity(n, format="csr")
A = sp.vstack([np.ones((1, n)), -sp.identity(n), sp.identity(n)]).tocsr()
m = A.shape[0]
b = np.concatenate([[1.0], np.zeros(n), np.full(n, cap)])


def project(y):
    lo, hi = y.min() - 1.0, y.max()
    for _ in range(200):
        tau = 0.5 * (lo + hi)
        lo, hi = (tau, hi) if np.clip(y - tau, 0.0, cap).sum() > 1.0 else (lo, tau)
    return np.clip(y - 0.5 * (lo + hi), 0.0, cap)


solver = qx.ActiveSetSolver(n, m, batch, P.indptr, P.indices, P.nnz, A.indptr, A.indices, A.nnz,
                            1, m - 1, enable_grad=True)  # 1 zero row, then m − 1 nonnegative rows
solver.setup(P.data, A.data, True)  # shared=True: one P and one A for every problem of the batch

rng = np.random.default_rng(5)
Y = rng.standard_normal((batch, n))
result = solver.solve(-Y.ravel(), np.tile(b, batch))  # a dict of flat lists: x, z, s, status, ...
X = np.asarray(result["x"]).reshape(batch, n)
assert all(s == int(qx.SolverStatus.Solved) for s in result["status"])
assert np.allclose(X, [project(y) for y in Y], atol=1e-9)

# The loss Σ_k w_kᵀ x_k. This backward takes dz before ds (backward(dx, dz, ds)): pass them by keyword.
W = rng.standard_normal((batch, n))
grads = solver.backward(dx=W.ravel(), dz=np.zeros(batch * m), ds=np.zeros(batch * m))
dq = np.asarray(grads["dq"]).reshape(batch, n)
for k in range(batch):
    free = (X[k] > 1e-9) & (X[k] < cap - 1e-9)
    J = np.where(np.outer(free, free), np.eye(n) - 1.0 / max(free.sum(), 1), 0.0)
    assert np.allclose(dq[k], -J.T @ W[k], atol=1e-9)
k = int(np.argmax([((x > 1e-9) & (x < cap - 1e-9)).sum() for x in X]))  # the one with most free entries
print(f"x of problem {k}: ", np.round(X[k], 6).tolist())
print(f"dq of problem {k}:", (np.round(dq[k], 6) + 0.0).tolist())

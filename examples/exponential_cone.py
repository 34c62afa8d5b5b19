"""Entropy-regularised choice over the exponential cone, against its closed form: the maximiser of
cᵀx + Σ −x_i log x_i over the probability simplex is softmax(c), and the maximum is log Σ exp(c_i).

An ExponentialConeT() block holds three rows (x, y, z) in that order and constrains them to the
closure of {y > 0, y·exp(x/y) ≤ z}. With (x, y, z) = (t_i, p_i, 1) that reads t_i ≤ −p_i log p_i,
so maximising Σ t_i maximises the entropy. Variables v = (p_1..p_k, t_1..t_k).
"""

import numpy as np
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

c = np.array([0.5, -1.0, 2.0, 0.0])
k = len(c)

rows, b = [np.concatenate([np.ones(k), np.zeros(k)])], [1.0]  # Σ p = 1 (zero cone)
cones = [qx.ZeroConeT(1)]
for i in range(k):
    # s = (t_i, p_i, 1) = b − A v: rows −e_{t_i}, −e_{p_i}, 0 with b = (0, 0, 1).
    rows += [-np.eye(2 * k)[k + i], -np.eye(2 * k)[i], np.zeros(2 * k)]
    b += [0.0, 0.0, 1.0]
    cones.append(qx.ExponentialConeT())
q = np.concatenate([-c, -np.ones(k)])  # minimise −cᵀp − Σ t

settings = qx.DefaultSettings()
settings.verbose = False
solution = qx.DefaultSolver(sp.csr_matrix((2 * k, 2 * k)), q.tolist(), sp.csr_matrix(np.array(rows)), b, cones,
                            settings).solve()
p = np.asarray(solution.x[:k])

softmax = np.exp(c - c.max()) / np.exp(c - c.max()).sum()
log_sum_exp = c.max() + np.log(np.exp(c - c.max()).sum())
print("status:", solution.status, " maximum:", round(-solution.obj_val, 6), " log Σ exp(c):", round(log_sum_exp, 6))
print("p:", np.round(p, 6).tolist(), " softmax(c):", np.round(softmax, 6).tolist())
assert solution.status == qx.SolverStatus.Solved
assert abs(-solution.obj_val - log_sum_exp) <= 1e-6 * (1.0 + abs(log_sum_exp))
# The objective is flat to second order at the maximiser: p is as accurate as the square root of
# the objective's tolerance.
assert np.allclose(p, softmax, atol=1e-4)

"""Gradients of chordally decomposed SDPs: min ½yᵀPy + qᵀy s.t. b − Ay = svec(S) ⪰ 0, S and the data on a
chordal pattern (banded, block-arrow, random), built around a strictly complementary optimum (S* of rank
k − 1, Z* = c·vvᵀ dense), so that the answer and its dual, off the pattern too, are unique. The
backward pass of a decomposed solve must be the undecomposed problem's at the same answer, and agree with
central differences of polished undecomposed solves: for DefaultSolver on every row of b (an entry off
the pattern is data too); for CompiledSolver on the rows of its b_sparsity_pattern, with db 0 on rows
whose entry lies in no clique (their b is never read). Also: decomposed answers at tolerance 1e-9 return
a dual inside the PSD cone."""

import math
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings
from test_psd import smat

SQ2 = math.sqrt(2.0)


def svec(M):
    k = M.shape[0]
    return np.array([M[i, j] * (1.0 if i == j else SQ2) for j in range(k) for i in range(j + 1)])


def banded(k, w=2):
    return np.abs(np.subtract.outer(np.arange(k), np.arange(k))) <= w


def block_arrow(k, block=4, arrow=2):
    idx = np.arange(k)
    mask = (idx[:, None] // block == idx[None, :] // block) & (idx[:, None] < k - arrow) & (idx[None, :] < k - arrow)
    mask[k - arrow:, :] = mask[:, k - arrow:] = True
    return mask


def random_chordal(k, rng):
    """Each vertex joined to a random clique of earlier ones (a random earlier vertex u with up to two of
    u's own earlier neighbours): the reversed order eliminates without fill, so the pattern is chordal."""
    mask = np.eye(k, dtype=bool)
    earlier = [[] for _ in range(k)]
    for j in range(1, k):
        u = int(rng.integers(j))
        extra = list(rng.permutation(earlier[u])[:int(rng.integers(3))])
        earlier[j] = [u] + [int(v) for v in extra]
        for v in earlier[j]:
            mask[v, j] = mask[j, v] = True
    return mask


def make_sdp(mask, rng, p=8):
    k = mask.shape[0]

    def on_pattern():
        B = rng.standard_normal((k, k))
        B = (B + B.T) / 2
        B[~mask] = 0.0
        return B

    M = on_pattern() + 0.5 * k * np.eye(k)
    lam, V = np.linalg.eigh(M)
    S0 = M - lam[0] * np.eye(k)
    S0[~mask] = 0.0
    Z0 = rng.uniform(0.5, 2.0) * np.outer(V[:, 0], V[:, 0])
    A = -np.array([svec(on_pattern()) for _ in range(p)]).T
    y0 = rng.standard_normal(p)
    B = rng.standard_normal((p, p)) / math.sqrt(p)
    P = B @ B.T + 0.2 * np.eye(p)
    on = np.array([mask[i, j] for j in range(k) for i in range(j + 1)])
    return {"P": P, "q": -(P @ y0) - A.T @ svec(Z0), "A": A, "b": A @ y0 + svec(S0), "k": k, "on": on}


def settings(decompose, tol):
    s = quiet_settings(chordal_decomposition_enable=decompose, diff_method="exact", tol_gap_abs=tol,
                       tol_gap_rel=tol, tol_feas=tol, tol_ktratio=1e-10)
    s.max_iter = 300
    return s


def csr(M):
    out = sp.csr_matrix(M)
    out.sort_indices()
    return out


def default_solver(pr, decompose, tol, q=None, A=None, b=None):
    q, A, b = (pr[key] if v is None else v for key, v in (("q", q), ("A", A), ("b", b)))
    return qx.DefaultSolver(csr(np.triu(pr["P"])), list(q), csr(A), list(b), [qx.PSDTriangleConeT(pr["k"])],
                            settings(decompose, tol))


def compiled(pr, decompose, pattern=None):
    Pu, A = csr(np.triu(pr["P"])), csr(pr["A"])
    m, n = A.shape
    return qx.CompiledSolver(n, m, Pu.indptr, Pu.indices, A.indptr, A.indices, [qx.PSDTriangleConeT(pr["k"])],
                             settings(decompose, 1e-10), num_threads=1, enable_grad=True,
                             b_sparsity_pattern=None if pattern is None else [bool(v) for v in pattern])


def batch_problem(pr):
    return qx.BatchProblem(list(csr(np.triu(pr["P"])).data), list(pr["q"]), list(csr(pr["A"]).data), list(pr["b"]))


def compiled_with_pattern_gradients(pr, up):
    """A CompiledSolver with b's pattern declared: its answer (Solved or AlmostSolved) and its gradients
    at that answer, dense."""
    cs = compiled(pr, True, pattern=pr["on"])
    (csol,) = cs.solve_batch_parallel([batch_problem(pr)])
    assert csol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
    (cg,) = cs.backward([qx.UpstreamGradients(*(list(u) for u in up))])
    return csol, dense_grads(pr, cg, "csr")


def dense_grads(pr, g, order):
    """dP (upper triangle) and dA as dense matrices, dq, db: from CSC value order (DefaultSolver) or CSR."""
    Pu, A = csr(np.triu(pr["P"])), csr(pr["A"])
    if order == "csc":
        Pu, A = Pu.tocsc(), A.tocsc()
        Pu.sort_indices(), A.sort_indices()
    dP, dA = Pu.copy(), A.copy()
    dP.data, dA.data = np.asarray(g.dP_values, dtype=float), np.asarray(g.dA_values, dtype=float)
    return {"dP": dP.toarray(), "dq": np.asarray(g.dq), "dA": dA.toarray(), "db": np.asarray(g.db)}


def at_answer(pr, sol, up):
    """The undecomposed problem's gradients at the answer `sol` (backward_with_data of an undecomposed
    CompiledSolver), in CSR order."""
    Pu, A = csr(np.triu(pr["P"])), csr(pr["A"])
    f = lambda v: np.ascontiguousarray(v, dtype=float)  # noqa: E731
    return compiled(pr, False).backward_with_data_flat(f(up[0]), f(up[1]), f(up[2]), f(Pu.data), f(A.data),
                                                       f(pr["q"]), f(pr["b"]), f(sol.x), f(sol.z), f(sol.s), 1)


def dual_fixed_by_slack(k, s, z, on):
    """The dual z of a PSD(k) block with its entries off the pattern `on` (packed) as the slack fixes
    them: V·W·Vᵀ, V the eigenvectors of S on which the dual outweighs the slack, W fitted by least
    squares to the entries on the pattern (the dual the decomposed backward pass reads); z itself where
    the pattern does not fix W or V·W·Vᵀ misses the entries on it by more than 1e-6 of Z's size."""
    S, Z = smat(np.asarray(s, dtype=float), k), smat(np.asarray(z, dtype=float), k)
    w, U = np.linalg.eigh(S)
    V = U[:, w < np.einsum("ij,ik,kj->j", U, Z, U)]
    basis = [np.outer(V[:, a], V[:, b]) + (np.outer(V[:, b], V[:, a]) if a != b else 0.0)
             for b in range(V.shape[1]) for a in range(b + 1)]
    if not basis:
        return np.asarray(z, dtype=float)
    M = np.array([svec(B) for B in basis]).T
    sv = np.linalg.svd(M[on], compute_uv=False)
    if len(basis) > on.sum() or sv.min() <= 1e-6 * sv.max():
        return np.asarray(z, dtype=float)  # the pattern leaves the dual free off it
    W = np.linalg.lstsq(M[on], np.asarray(z)[on], rcond=None)[0]
    if np.abs(M[on] @ W - np.asarray(z)[on]).max() > 1e-6 * np.abs(Z).max():
        return np.asarray(z, dtype=float)  # V is not known to the answer's accuracy
    return np.where(on, z, M @ W)


def rel(a, b):
    return np.linalg.norm(a - b) / max(np.linalg.norm(b), 1e-300)


def polished(pr, q, A, b, y, z):
    """The answer of the problem (q, A, b) near (y, z) to rounding level: Newton's method on its optimality
    conditions in the form the optimum has here (S of rank k − 1, Z = c·vvᵀ): Py + q + Aᵀsvec(c·vvᵀ) = 0,
    S(y)·v = 0, vᵀv = 1, with S(y) = smat(b − Ay)."""
    k, P = pr["k"], pr["P"]
    n = len(y)
    lam, U = np.linalg.eigh(smat(np.asarray(z), k))
    c, v, y = lam[-1], U[:, -1], np.asarray(y, dtype=float).copy()
    for _ in range(30):
        S = smat(b - A @ y, k)
        F = np.concatenate([P @ y + q + A.T @ svec(c * np.outer(v, v)), S @ v, [v @ v - 1.0]])
        J = np.zeros((n + k + 1, n + 1 + k))
        J[:n, :n] = P
        J[:n, n] = A.T @ svec(np.outer(v, v))
        for i in range(k):
            e = np.zeros(k)
            e[i] = 1.0
            J[:n, n + 1 + i] = c * (A.T @ svec(np.outer(e, v) + np.outer(v, e)))
        for j in range(n):
            J[n:n + k, j] = -smat(A[:, j], k) @ v
        J[n:n + k, n + 1:] = S
        J[n + k, n + 1:] = 2.0 * v
        step = np.linalg.solve(J, -F)
        y, c, v = y + step[:n], c + step[n], v + step[n + 1:]
        if np.abs(step).max() <= 1e-15 * (1.0 + np.abs(y).max()):
            break
    return y, b - A @ y, svec(c * np.outer(v, v))


def central_difference(pr, up, direction, h=1e-6):
    """d/dt of the loss dxᵀx + dsᵀs + dzᵀz along direction (dq, dA, db), through polished undecomposed solves."""
    def loss(t):
        dq, dA, db = direction
        q, A, b = pr["q"] + t * dq, pr["A"] + t * dA, pr["b"] + t * db
        sol = default_solver(pr, False, 1e-10, q, A, b).solve()
        assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
        return sum(float(u @ w) for u, w in zip(up, polished(pr, q, A, b, sol.x, sol.z)))
    return (loss(h) - loss(-h)) / (2 * h)


# Orders 20 to 40 here (an undecomposed solve of order 60 takes seconds); bench/chordal_gradients.py
# scans orders 20 to 60.
CASES = {"banded-20": lambda rng: banded(20), "random-chordal-30": lambda rng: random_chordal(30, rng),
         "block-arrow-40": lambda rng: block_arrow(40)}


@pytest.mark.parametrize("case", sorted(CASES))
def test_decomposed_gradients_are_the_undecomposed_ones(case, rng):
    pr = make_sdp(CASES[case](rng), rng)
    m, n = pr["A"].shape
    on = pr["on"]
    assert (~on).sum() > 0
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * on)
    direction = (rng.standard_normal(n), rng.standard_normal((m, n)) * (pr["A"] != 0), rng.standard_normal(m))

    # DefaultSolver: the problem as given, b off the pattern included.
    solver = default_solver(pr, True, 1e-10)
    sol = solver.solve()
    assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
    got = dense_grads(pr, solver.backward_batch(*(list(u) for u in up)), "csc")
    fixed = SimpleNamespace(x=sol.x, s=sol.s, z=dual_fixed_by_slack(pr["k"], sol.s, sol.z, on))
    want = dense_grads(pr, at_answer(pr, fixed, up), "csr")
    for key in ("dP", "dq", "dA", "db"):
        assert rel(got[key], want[key]) < 1e-6, key
    assert np.abs(got["db"][~on]).max() > 1e-3  # off the pattern b is data: its gradient is not 0
    dq, dA, db = direction
    slope = np.sum(got["dq"] * dq) + np.sum(got["dA"] * dA) + np.sum(got["db"] * db)
    assert slope == pytest.approx(central_difference(pr, up, direction), rel=1e-5)

    # CompiledSolver with the pattern declared: the same on it; off it 0 where no clique holds the entry.
    csol, got = compiled_with_pattern_gradients(pr, up)
    want = dense_grads(pr, at_answer(pr, csol, up), "csr")
    zero = got["db"] == 0.0
    assert zero.sum() > 0 and not np.any(zero & on)  # only rows off the pattern are unread
    for key in ("dP", "dq", "dA"):
        assert rel(got[key], want[key]) < 1e-6, key
    assert rel(got["db"][~zero], want["db"][~zero]) < 1e-6
    direction = (dq, dA, db * on)
    slope = np.sum(got["dq"] * dq) + np.sum(got["dA"] * dA) + np.sum(got["db"] * db * on)
    assert slope == pytest.approx(central_difference(pr, up, direction), rel=1e-5)


# Seeds of banded order-30 problems solved at tolerance 1e-9. 64401 once ended AlmostSolved with a dual of
# eigenvalue −1.8e-2 relative to its largest (0.21 from the unique optimal dual), 64403 Solved with −2.4e-9.
# A dual may leave the cone by the feasibility tolerance of its status, relative to its size.
@pytest.mark.parametrize("seed", [64400, 64401, 64402, 64403])
def test_decomposed_dual_is_in_the_cone(seed):
    pr = make_sdp(banded(30), np.random.default_rng(seed))
    single = default_solver(pr, True, 1e-9)
    batch = compiled(pr, True, pattern=pr["on"])
    (batch_sol,) = batch.solve_batch_parallel([batch_problem(pr)])
    for sol, tol in ((single.solve(), 1e-9), (batch_sol, 1e-10)):
        assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
        allowed = tol if sol.status == qx.SolverStatus.Solved else qx.IPMSettings().reduced_tol_feas
        eig = np.linalg.eigvalsh(smat(np.asarray(sol.z), pr["k"]))
        assert eig[0] >= -allowed * np.abs(eig).max()


@pytest.mark.parametrize("seed", [13, 33])
def test_completion_of_a_rank_one_dual_stays_in_the_cone(seed):
    """Z* of rank 1 makes every separator block of the completion nearly singular (eigenvalues 1e-13),
    far below the 1e-9 by which the cliques' copies of an entry disagree at tolerance 1e-9: inverting
    them multiplied that disagreement into a completed dual 1e-7 outside the cone. It must stay within
    the copies' disagreement of the cone, and near the undecomposed dual off the pattern (whose entries
    there, products of tiny eigenvector entries, move by 1e-4 for 1e-7 on the pattern)."""
    pr = make_sdp(banded(30), np.random.default_rng(seed))
    z = np.asarray(default_solver(pr, True, 1e-9).solve().z)
    eig = np.linalg.eigvalsh(smat(z, pr["k"]))
    assert eig[0] >= -1e-8 * np.abs(eig).max()
    whole = np.asarray(default_solver(pr, False, 1e-11).solve().z)
    assert np.abs(z - whole).max() <= 5e-4 * np.abs(whole).max()  # 1e-7 on the pattern, amplified off it


@pytest.mark.parametrize("seed", [9100252, 9100267])
def test_gradients_read_a_rank_one_dual_off_the_cliques_as_the_slack_fixes_it(seed):
    """At the default tolerances the completed dual is 1e-5 off outside the cliques (its clique entries
    1e-8): the pass read it there and gave gradients 1.4e-3 and 2.5e-3 off. The slack's null space fixes
    those entries from the clique ones; the gradients then agree with polished differences."""
    rng = np.random.default_rng(seed)
    k = int(rng.integers(10, 31))
    mask = banded(k, w=int(rng.integers(1, 4)))
    random_chordal(k, rng)  # the seeded family draws one it does not use here
    pr = make_sdp(mask, rng)
    m, n = pr["A"].shape
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * pr["on"])
    direction = (rng.standard_normal(n), rng.standard_normal((m, n)) * (pr["A"] != 0), rng.standard_normal(m))
    s = qx.DefaultSolver(csr(np.triu(pr["P"])), list(pr["q"]), csr(pr["A"]), list(pr["b"]),
                         [qx.PSDTriangleConeT(k)], quiet_settings(chordal_decomposition_enable=True, diff_method="exact"))
    sol = s.solve()
    got = dense_grads(pr, s.backward_batch(*(list(u) for u in up)), "csc")
    slope = sum(np.sum(got[g] * dv) for g, dv in zip(("dq", "dA", "db"), direction))
    fd = polished_slope(pr, up, sol, direction)
    assert abs(slope - fd) <= 1e-4 * abs(fd)


def test_completion_through_nearly_singular_separators_stays_in_the_cone():
    """A PSD(6) problem on a tree pattern with one zero-cost variable: its clique duals are PSD but nearly
    singular, and their completion once left the cone (eigenvalue −0.26) with status Solved."""
    n, m = 8, 22
    indptr = [0, 1, 2, 3, 4, 4, 5, 5, 5, 6, 7, 7, 7, 7, 7, 8, 8, 8, 8, 9, 10, 11, 12]
    indices = [0, 6, 1, 7, 2, 7, 3, 4, 6, 6, 5, 0]
    values = [-1.0821327144230968, -1.1651446548223268, -0.863414864301603, -1.6618765655154242,
              -1.1483642385990536, -1.9580568822486653, -1.0584014449379566, -0.9409617157891117,
              -1.0489002170419888, -1.9161244134743132, -0.916614276304425, 0.8197580978655414]
    q = [1.7364490248519504, 1.8591349859049491, 1.3724766288901982, 0.0, 2.0707854025382204, 1.6418061649836631,
         0.085623933504551913, 0.016880348420742302]
    b = [-0.9031520953468352, -0.4080384294251301, -0.9867007732937872, -0.44650316901665627, 0.0,
         -0.35482718716254935, 0.0, 0.0, 0.26148487569611456, -0.3384252792792808, 0.0, 0.0, 0.0, 0.0,
         -0.4112805987140148, 0.0, 0.0, 0.0, -1.3490195962592981, -0.10281418478439237, -0.2981383920406031, 50.0]
    A = sp.csr_matrix((values, indices, indptr), shape=(m, n))
    cones = [qx.PSDTriangleConeT(6), qx.NonnegativeConeT(1)]
    single = qx.DefaultSolver(sp.csr_matrix((n, n)), q, A, b, cones, quiet_settings()).solve()
    cs = qx.CompiledSolver(n, m, [0] * (n + 1), [], indptr, indices, cones, quiet_settings(), num_threads=1,
                           b_sparsity_pattern=[v != 0 for v in b])
    (batch,) = cs.solve_batch_parallel([qx.BatchProblem([], q, values, b)])
    for sol in (single, batch):
        assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
        eig = np.linalg.eigvalsh(smat(np.asarray(sol.z)[:21], 6))
        assert eig[0] >= -1e-8 * np.abs(eig).max()


# Above order 60: the decomposed backward pass is the problem's own derivative there too. The reference is
# a central difference of answers polished by Newton's method on the optimality conditions (vectorised
# below: undecomposed solves of these orders would take seconds each).
def packed_index(k):
    """Row and column of every packed entry, in svec order."""
    j, i = np.triu_indices(k)[::-1]
    order = np.lexsort((i, j))
    return i[order], j[order]


def svec_fast(M, idx):
    i, j = idx
    return M[..., i, j] * np.where(i == j, 1.0, SQ2)


def smat_fast(v, k, idx):
    i, j = idx
    M = np.zeros(v.shape[1:] + (k, k))
    w = np.moveaxis(v, 0, -1) * np.where(i == j, 1.0, 1.0 / SQ2)
    M[..., i, j] = w
    M[..., j, i] = w
    return M


def gauss_solve(J, F):
    """J⁻¹F by Gaussian elimination with partial pivoting in NumPy row operations: LAPACK through a threaded
    BLAS can take seconds on these small systems when the machine is busy."""
    M = np.hstack([J, F[:, None]]).astype(float)
    n = len(F)
    for p in range(n):
        piv = p + int(np.argmax(np.abs(M[p:, p])))
        M[[p, piv]] = M[[piv, p]]
        M[p + 1:] -= np.outer(M[p + 1:, p] / M[p, p], M[p])
    x = np.zeros(n)
    for p in range(n - 1, -1, -1):
        x[p] = (M[p, n] - np.sum(M[p, p + 1:n] * x[p + 1:])) / M[p, p]
    return x


def polished_fast(pr, q, A, b, y, z):
    """`polished` of this file, vectorised: the answer of (q, A, b) near (y, z) to rounding level."""
    k, P = pr["k"], pr["P"]
    idx = packed_index(k)
    n = len(y)
    Z = smat_fast(np.asarray(z)[:, None], k, idx)[0]
    v = Z[:, int(np.argmax(np.diag(Z)))]  # Z is c·vvᵀ up to the solve's accuracy
    v = v / np.linalg.norm(v)
    c, y = float(np.einsum("i,ij,j->", v, Z, v)), np.asarray(y, dtype=float).copy()
    Amat = smat_fast(A, k, idx)  # n × k × k
    eye = np.eye(k)
    for _ in range(20):
        S = smat_fast((b - np.einsum("mn,n->m", A, y))[:, None], k, idx)[0]
        # einsum, not BLAS: see gauss_solve.
        F = np.concatenate([P @ y + q + np.einsum("mn,m->n", A, svec_fast(c * np.outer(v, v), idx)),
                            np.einsum("ij,j->i", S, v), [v @ v - 1.0]])
        J = np.zeros((n + k + 1, n + 1 + k))
        J[:n, :n] = P
        J[:n, n] = np.einsum("mn,m->n", A, svec_fast(np.outer(v, v), idx))
        sym = eye[:, :, None] * v[None, None, :] + v[None, :, None] * eye[:, None, :]  # e_i vᵀ + v e_iᵀ
        J[:n, n + 1:] = c * np.einsum("mn,im->ni", A, svec_fast(sym, idx))
        J[n:n + k, :n] = -np.einsum("nij,j->in", Amat, v)
        J[n:n + k, n + 1:] = S
        J[n + k, n + 1:] = 2.0 * v
        step = gauss_solve(J, -F)
        y, c, v = y + step[:n], c + step[n], v + step[n + 1:]
        if np.abs(step).max() <= 1e-15 * (1.0 + np.abs(y).max()):
            break
    return y, b - np.einsum("mn,n->m", A, y), svec_fast(c * np.outer(v, v), idx)


def polished_slope(pr, up, sol, direction, h=1e-6):
    def loss(t):
        dq, dA, db = direction
        ans = polished_fast(pr, pr["q"] + t * dq, pr["A"] + t * dA, pr["b"] + t * db, sol.x, sol.z)
        return sum(float(u @ w) for u, w in zip(up, ans))
    return (loss(h) - loss(-h)) / (2 * h)


HIGH_ORDER = {"banded-80": lambda rng: banded(80), "block-arrow-90": lambda rng: block_arrow(90, block=5),
              "random-chordal-100": lambda rng: random_chordal(100, rng)}


@pytest.mark.parametrize("case", sorted(HIGH_ORDER))
def test_decomposed_gradients_above_order_60(case, rng):
    pr = make_sdp(HIGH_ORDER[case](rng), rng)
    m, n = pr["A"].shape
    on = pr["on"]
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * on)
    dq, dA = rng.standard_normal(n), rng.standard_normal((m, n)) * (pr["A"] != 0)
    on_pattern, off_pattern = rng.standard_normal(m) * on, rng.standard_normal(m) * ~on

    solver = default_solver(pr, True, 1e-10)
    sol = solver.solve()
    assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
    got = dense_grads(pr, solver.backward_batch(*(list(u) for u in up)), "csc")
    # Off the pattern b is data (DefaultSolver reads every row): its gradient alone, then everything.
    for direction in ((0 * dq, 0 * dA, off_pattern), (dq, dA, on_pattern + off_pattern)):
        slope = np.sum(got["dq"] * direction[0]) + np.sum(got["dA"] * direction[1]) + np.sum(got["db"] * direction[2])
        assert slope == pytest.approx(polished_slope(pr, up, sol, direction), rel=1e-5)

    # CompiledSolver with the pattern declared: db is 0 exactly on rows no clique holds (never read).
    csol, cgot = compiled_with_pattern_gradients(pr, up)
    zero = cgot["db"] == 0.0
    assert zero.sum() > 0 and not np.any(zero & on)
    direction = (dq, dA, on_pattern)
    slope = np.sum(cgot["dq"] * dq) + np.sum(cgot["dA"] * dA) + np.sum(cgot["db"] * on_pattern)
    assert slope == pytest.approx(polished_slope(pr, up, csol, direction), rel=1e-5)


# Undecomposed PSD cones take the eigenbasis form too. Two seeded problems at data scale 1e-3 whose
# derivative system is nearly singular at the regularisation's scale (dual of rank k/4): there the form's
# refined residual stayed far above rounding and the gradient came out 8% and 100% off; the pass is
# taken again with dense blocks. Reference: central differences of tightly solved problems.
@pytest.mark.parametrize("k, seed", [(24, 9203), (32, 9227)])
def test_dense_psd_gradients_where_the_derivative_system_is_nearly_singular(k, seed):
    rng = np.random.default_rng(seed)
    r, scale = k // 4, 1e-3
    V, _ = np.linalg.qr(rng.standard_normal((k, k)))
    S0 = V @ np.diag([0.0] * r + list(rng.uniform(0.5, 2.0, k - r))) @ V.T
    Z0 = V @ np.diag(list(rng.uniform(0.5, 2.0, r)) + [0.0] * (k - r)) @ V.T
    p = r * (r + 1) // 2 + 3
    m = k * (k + 1) // 2
    A = rng.standard_normal((m, p))
    y0 = rng.standard_normal(p)
    B = rng.standard_normal((p, p)) / math.sqrt(p)
    P = B @ B.T + 0.2 * np.eye(p)
    b, q = A @ y0 + svec(S0), -(P @ y0) - A.T @ svec(Z0)
    P, q, A, b = P * scale, q * scale, A * scale, b * scale
    u = np.random.default_rng(seed + 1)
    up = [u.standard_normal(p), u.standard_normal(m), u.standard_normal(m)]

    def solver(q, A, b, tol):
        s = quiet_settings(diff_method="exact", tol_gap_abs=tol, tol_gap_rel=tol, tol_feas=tol)
        s.max_iter = 400
        return qx.DefaultSolver(csr(np.triu(P)), list(q), csr(A), list(b), [qx.PSDTriangleConeT(k)], s)

    s = solver(q, A, b, 1e-10)
    assert s.solve().status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
    g = s.backward_batch(*(list(v) for v in up))
    w = np.random.default_rng(seed + 7)
    dq, dA, db = (scale * w.standard_normal(p), scale * w.standard_normal(A.shape), scale * w.standard_normal(m))
    Ac = sp.csc_matrix(A)
    Ac.sort_indices()
    GA = sp.csc_matrix((np.asarray(g.dA_values), Ac.indices, Ac.indptr), shape=A.shape).toarray()
    slope = float(np.asarray(g.dq) @ dq + (GA * dA).sum() + np.asarray(g.db) @ db)

    def loss(t):
        r = solver(q + t * dq, A + t * dA, b + t * db, 1e-13).solve()
        return float(up[0] @ np.asarray(r.x) + up[1] @ np.asarray(r.s) + up[2] @ np.asarray(r.z))
    h = 1e-5
    assert slope == pytest.approx((loss(h) - loss(-h)) / (2 * h), rel=5e-3)


@pytest.mark.parametrize("seed", [7151, 7199, 7211])
def test_decomposed_solves_waiting_on_the_copies_disagreement_end_solved(seed):
    """Banded decomposed SDPs at tolerance 1e-9 (orders 20 to 40) whose iterates met the residual norms but
    waited on a column unmet in its own units: the variables the decomposition adds are free, and
    with the static regularisation of the rest the refinement left most of their dual residual (the
    cliques' copies' disagreement) in place at each step, and the wait ran out AlmostSolved. With
    their regularisation lowered then, Solved at the undecomposed optimum, by DefaultSolver and
    CompiledSolver alike, with every dual residual column within the tolerance on the problem as
    given."""
    rng = np.random.default_rng(seed)
    k = int(rng.integers(20, 41))
    pr = make_sdp(banded(k, w=int(rng.integers(1, 4))), rng)
    tol = 1e-9
    whole = default_solver(pr, False, tol).solve()
    Pu, A = csr(np.triu(pr["P"])), csr(pr["A"])
    m, n = A.shape
    cs = qx.CompiledSolver(n, m, Pu.indptr, Pu.indices, A.indptr, A.indices, [qx.PSDTriangleConeT(k)],
                           settings(True, tol), num_threads=1, b_sparsity_pattern=[bool(v) for v in pr["on"]])
    (batch,) = cs.solve_batch_parallel([batch_problem(pr)])
    for sol in (default_solver(pr, True, tol).solve(), batch):
        assert sol.status == qx.SolverStatus.Solved
        assert sol.obj_val == pytest.approx(whole.obj_val, rel=1e-7, abs=1e-7)
        z = np.asarray(sol.z)
        dual = pr["P"] @ np.asarray(sol.x) + pr["q"] + pr["A"].T @ z
        assert np.abs(dual).max() <= 10 * tol * max(1.0, np.abs(pr["q"]).max(), np.abs(pr["A"].T @ z).max())

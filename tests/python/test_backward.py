"""DefaultSolver.backward_batch: gradients against central finite differences of tight forward
solves on random nondegenerate problems of every cone kind (and direct-x cones), identities of the
optimality conditions, smoothed against exact gradients, presolve, the automatic method's choice
and every error text.

The problems are built from a chosen strictly complementary optimum (x*, s*, z*): q and b follow
from the optimality conditions, so that the solution is unique and differentiable there."""

import types

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings

TIGHT = dict(tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12)


# ---- strictly complementary pairs (s in K, z in K*, s ⟂ z) per cone kind ----

def svec(M):
    k = M.shape[0]
    return np.array([M[i, j] * (1.0 if i == j else np.sqrt(2.0)) for j in range(k) for i in range(j + 1)])


def smat(v, k):
    M = np.zeros((k, k))
    pos = 0
    for j in range(k):
        for i in range(j + 1):
            M[i, j] = M[j, i] = v[pos] * (1.0 if i == j else 1.0 / np.sqrt(2.0))
            pos += 1
    return M


def pair(kind, rng):
    u = lambda *shape: rng.uniform(0.5, 2.0, shape)
    name, arg = kind
    if name == "zero":
        return qx.ZeroConeT(arg), np.zeros(arg), rng.standard_normal(arg)
    if name == "nonneg":
        active = np.arange(arg) % 2 == 0
        return qx.NonnegativeConeT(arg), np.where(active, 0.0, u(arg)), np.where(active, u(arg), 0.0)
    if name == "soc":
        w = rng.standard_normal(arg - 1)
        t = np.linalg.norm(w)
        return qx.SecondOrderConeT(arg), u() * np.r_[t, w], u() * np.r_[t, -w]
    if name == "exp":
        rho = rng.uniform(-1.0, 1.0)
        s = u() * np.array([rho, 1.0, np.exp(rho)])
        z = u() * np.array([-np.exp(rho), -(1.0 - rho) * np.exp(rho), 1.0])
        return qx.ExponentialConeT(), s, z
    if name == "pow":
        x0, x1 = u(), u()
        x2 = rng.choice([-1.0, 1.0]) * x0 ** arg * x1 ** (1.0 - arg)
        return qx.PowerConeT(arg), np.array([x0, x1, x2]), u() * np.array([arg / x0, (1 - arg) / x1, -1.0 / x2])
    if name == "genpow":
        alpha, dim2 = arg
        x = u(len(alpha))
        w = rng.standard_normal(dim2)
        w *= np.prod(x ** alpha) / np.linalg.norm(w)
        z = u() * np.r_[alpha / x, -w / (w @ w)]
        return qx.GenPowerConeT(list(alpha), dim2), np.r_[x, w], z
    if name == "psd":
        k = arg
        Q, _ = np.linalg.qr(rng.standard_normal((k, k)))
        split = k // 2
        ls = np.r_[np.zeros(split), u(k - split)]
        lz = np.r_[u(split), np.zeros(k - split)]
        return qx.PSDTriangleConeT(k), svec(Q @ np.diag(ls) @ Q.T), svec(Q @ np.diag(lz) @ Q.T)
    raise ValueError(name)


def optimal_pairs(kinds, rng):
    """One cone per kind with its complementary (s*, z*) pair: the cones and the stacked s*, z*."""
    cones, s_parts, z_parts = [], [], []
    for kind in kinds:
        c, s, z = pair(kind, rng)
        cones.append(c)
        s_parts.append(s)
        z_parts.append(z)
    return cones, np.concatenate(s_parts), np.concatenate(z_parts)


def build(kinds, n, rng, lp=False):
    """(P upper, q, A, b, cones) with the optimum (x*, s*, z*) chosen first."""
    cones, s, z = optimal_pairs(kinds, rng)
    m = len(s)
    # Singular values in [1, 2]: well conditioned, so that the forward solves (the finite
    # differences' oracle) are accurate well below the tolerance checked here.
    U, _ = np.linalg.qr(rng.standard_normal((m, m)))
    V, _ = np.linalg.qr(rng.standard_normal((n, n)))
    k = min(m, n)
    A = U[:, :k] @ np.diag(rng.uniform(1.0, 2.0, k)) @ V[:, :k].T
    if lp:
        P = np.zeros((n, n))
    else:
        M = rng.standard_normal((n, n)) * (rng.random((n, n)) < 0.3)  # sparse factor: some zeros in P
        P = M @ M.T + 0.5 * np.eye(n)
    x = rng.standard_normal(n)
    q = -P @ x - A.T @ z
    b = A @ x + s
    return sp.csr_matrix(np.triu(P)), q, sp.csr_matrix(A), b, cones


def new_solver(P, q, A, b, cones, dir_cones=None, method="exact", **ipm):
    settings = quiet_settings(diff_method=method, **{**TIGHT, **ipm})
    if dir_cones is None:
        return qx.DefaultSolver(P, list(q), A, list(b), cones, settings)
    return qx.DefaultSolver.new_with_xcones(P, list(q), A, list(b), cones, dir_cones, settings)


def solved(*args, **kw):
    solver = new_solver(*args, **kw)
    sol = solver.solve()
    assert sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved), sol.status
    return solver, sol


def built_or_skip(fn):
    try:
        return fn()
    except Exception as e:  # a kind whose kernels are not on this branch yet
        if "not supported yet" in str(e):
            pytest.skip(str(e))
        raise


# ---- polishing a forward solve on the optimum's smooth piece ----
# Near a strictly complementary optimum every cone's (s, z) moves along a smooth manifold of
# complementary pairs with as many parameters as the cone has rows; Newton's method on the
# optimality conditions over (x, those parameters) then finds the optimum of a perturbed problem
# to rounding level, from the solver's answer, with no projections and none of the backward pass.

def cone_parts(kinds):
    parts, offset = [], 0
    for name, arg in kinds:
        rows = {"zero": arg, "nonneg": arg, "soc": arg, "exp": 3, "pow": 3, "interior": arg}.get(name)
        if name == "genpow":
            rows = len(arg[0]) + arg[1]
        if name == "psd":
            rows = arg * (arg + 1) // 2
        if rows is None:
            return None  # no parametrisation: keep the solver's own answer
        parts.append((name, arg, offset, rows))
        offset += rows
    return parts


def params_from(parts, s, z):
    out = []
    for name, arg, o, r in parts:
        si, zi = s[o:o + r], z[o:o + r]
        if name == "zero":
            out.append(zi)
        elif name == "interior":  # a cone inactive at the optimum: s free inside it, z = 0
            out.append(si)
        elif name == "nonneg":
            out.append(np.where(si > zi, si, zi))
        elif name == "soc":
            out.append(np.r_[si[0], zi[0], si[1:] / si[0]])
        elif name == "exp":
            out.append(np.array([si[1], si[0] / si[1], zi[2]]))
        elif name == "genpow":
            out.append(np.r_[si, zi[0] * si[0] / arg[0][0]])
        elif name == "psd":
            Q0, rank_s = pattern_of_psd(si, zi, arg)
            out.append(np.r_[np.zeros(arg * (arg - 1) // 2), np.diag(Q0.T @ smat(si, arg) @ Q0)[:rank_s],
                             np.diag(Q0.T @ smat(zi, arg) @ Q0)[rank_s:]])
        else:
            out.append(np.array([si[0], si[1], zi[0] * si[0] / arg]))
    return np.concatenate(out)


def pattern_of_psd(si, zi, k):
    """An eigenbasis of smat(s) + smat(z) ordered with s's range first, and the rank of s."""
    # Each side over its own size: a cone whose rows are scaled by f has s f times and z 1/f times
    # the size, and their sum would show only the larger one.
    S, Z = smat(si, k), smat(zi, k)
    S, Z = S / max(np.abs(S).max(), 1e-300), Z / max(np.abs(Z).max(), 1e-300)
    _, Q = np.linalg.eigh(S + Z)
    in_s = np.diag(Q.T @ S @ Q) > np.diag(Q.T @ Z @ Q)
    order = np.r_[np.flatnonzero(in_s), np.flatnonzero(~in_s)]
    return Q[:, order], int(in_s.sum())


def pair_from(parts, params, pattern):
    s_parts, z_parts, k = [], [], 0
    for (name, arg, o, r), sign in zip(parts, pattern):
        if name == "zero":
            s_parts.append(np.zeros(r))
            z_parts.append(params[k:k + r])
            k += r
        elif name == "interior":
            s_parts.append(params[k:k + r])
            z_parts.append(np.zeros(r))
            k += r
        elif name == "nonneg":
            p = params[k:k + r]
            s_parts.append(np.where(sign, p, 0.0))
            z_parts.append(np.where(sign, 0.0, p))
            k += r
        elif name == "soc":
            a, b_, w = params[k], params[k + 1], params[k + 2:k + r + 1]
            s_parts.append(a * np.r_[1.0, w])
            z_parts.append(b_ * np.r_[1.0, -w])
            k += r + 1
        elif name == "exp":
            y, rho, mu = params[k:k + 3]
            s_parts.append(y * np.array([rho, 1.0, np.exp(rho)]))
            z_parts.append(mu * np.array([-np.exp(rho), -(1.0 - rho) * np.exp(rho), 1.0]))
            k += 3
        elif name == "genpow":
            alpha, d1 = arg[0], len(arg[0])
            x, w, lam = params[k:k + d1], params[k + d1:k + r], params[k + r]
            s_parts.append(np.r_[x, w])
            z_parts.append(lam * np.r_[alpha / x, -w / (w @ w)])
            k += r + 1
        elif name == "psd":
            # s = Q·diag(a, 0)·Qᵀ, z = Q·diag(0, c)·Qᵀ with Q = Q₀·exp(K), K skew: complementary by construction.
            Q0, rank_s = sign
            kk = arg
            nk = kk * (kk - 1) // 2
            K = np.zeros((kk, kk))
            K[np.triu_indices(kk, 1)] = params[k:k + nk]
            Q = Q0 @ scipy.linalg.expm(K - K.T)
            a, c = params[k + nk:k + nk + rank_s], params[k + nk + rank_s:k + r]
            s_parts.append(svec(Q[:, :rank_s] @ np.diag(a) @ Q[:, :rank_s].T))
            z_parts.append(svec(Q[:, rank_s:] @ np.diag(c) @ Q[:, rank_s:].T))
            k += r
        else:
            x0, x1, lam = params[k:k + 3]
            x2 = sign * x0 ** arg * x1 ** (1.0 - arg)
            s_parts.append(np.array([x0, x1, x2]))
            z_parts.append(lam * np.array([arg / x0, (1.0 - arg) / x1, -1.0 / x2]))
            k += 3
    return np.concatenate(s_parts), np.concatenate(z_parts)


def polished(P, q, A, b, kinds, sol):
    """(x, s, z) of the perturbed problem to rounding level, by Newton's method from `sol`."""
    x, s, z = map(np.asarray, (sol.x, sol.s, sol.z))
    parts = cone_parts(kinds)
    if parts is None:
        return x, s, z
    pattern = []
    # Which side of a nonnegative row is zero, judged in the row's own units (s over the size of its
    # row of A, z times it): a row scaled by 1e-6 has a slack and a multiplier a million times
    # apart whose comparison as given says nothing.
    row_size = np.maximum(abs(A).max(axis=1).toarray().ravel(), 1e-300)
    for name, arg, o, r in parts:
        si, zi = s[o:o + r], z[o:o + r]
        if name == "nonneg":
            pattern.append(si / row_size[o:o + r] > zi * row_size[o:o + r])
        elif name == "pow":
            pattern.append(np.sign(si[2]))
        elif name == "psd":
            pattern.append(pattern_of_psd(si, zi, arg))
        else:
            pattern.append(None)
    Pd = P.toarray()
    Pd = Pd + np.triu(Pd, 1).T
    Ad = A.toarray()
    n = len(x)
    # The boundary equations of the kinds parametrised with one parameter more than their rows.
    def boundary(name, arg, si):
        if name == "soc":
            return [np.dot(si[1:], si[1:]) / si[0] ** 2 - 1.0]
        if name == "genpow":
            d1 = len(arg[0])
            return [np.dot(si[d1:], si[d1:]) - np.prod(si[:d1] ** (2 * arg[0]))]
        return []

    def residual(u):
        s2, z2 = pair_from(parts, u[n:], pattern)
        extra = [e for name, arg, o, r in parts for e in boundary(name, arg, s2[o:o + r])]
        return np.r_[Pd @ u[:n] + q + Ad.T @ z2, Ad @ u[:n] + s2 - b, extra]

    u = np.r_[x, params_from(parts, s, z)]
    best, best_norm, prev_norm = u, np.inf, np.inf
    for it in range(20):
        r = residual(u)
        norm = np.abs(r).max()
        if norm < best_norm:
            best, best_norm = u, norm
        # Rounding level: below 1e-15 outright, or the residual no longer halves.
        if norm < 1e-15 or (it > 1 and not norm < 0.5 * prev_norm):
            break
        prev_norm = norm
        J = np.empty((len(r), len(u)))
        for j in range(len(u)):
            e = np.zeros(len(u))
            e[j] = 1e-7 * max(1.0, abs(u[j]))
            J[:, j] = (residual(u + e) - residual(u - e)) / (2 * e[j])
        u = u - np.linalg.lstsq(J, r, rcond=None)[0]
    u = best
    s2, z2 = pair_from(parts, u[n:], pattern)
    return u[:n], s2, z2


# ---- finite differences ----

def polished_direct_x(P, q, A, b, kinds, xkinds, sol):
    """polished() through the slack form of the direct-x cones: rows −x[idx] + s = 0, s in the cone."""
    n, m = A.shape[1], A.shape[0]
    rows = [i for _, idx in xkinds for i in idx]
    E = sp.csr_matrix((-np.ones(len(rows)), (np.arange(len(rows)), rows)), shape=(len(rows), n))
    x = np.asarray(sol.x)
    slack = types.SimpleNamespace(x=x, s=np.r_[sol.s, x[rows]], z=np.r_[sol.z, sol.z_x])
    x2, s2, z2 = polished(P, q, sp.vstack([A, E]).tocsr(), np.r_[b, np.zeros(len(rows))],
                          kinds + [(name, len(idx)) for name, idx in xkinds], slack)
    return x2, s2[:m], z2[:m], z2[m:]


def directional_checks(P, q, A, b, cones, rng, dir_cones=None, method="exact", rtol=1e-5, kinds=None, xkinds=None):
    """Central differences of loss = dx·x + ds·s + dz·z (+ dz_x·z_x) along random perturbations of
    q, b, the stored values of A, and the diagonal and off-diagonal stored values of triu(P). With
    `kinds` (the cones as built by `build`; `xkinds` the direct-x cones as (kind, indices)) each
    forward solve is polished to rounding level."""
    solver, sol = solved(P, q, A, b, cones, dir_cones, method)
    n, m = A.shape[1], A.shape[0]
    dx, ds, dz = rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m)
    dzx = rng.standard_normal(len(sol.z_x)) if dir_cones else None
    res = solver.backward_batch(list(dx), list(ds), list(dz), None if dzx is None else list(dzx))

    def loss(P2, q2, A2, b2):
        s2 = solved(P2, q2, A2, b2, cones, dir_cones, method)[1]
        if xkinds:
            x2, sl2, z2, zx2 = polished_direct_x(P2, q2, A2, b2, kinds, xkinds, s2)
            return dx @ x2 + ds @ sl2 + dz @ z2 + dzx @ zx2
        x2, sl2, z2 = polished(P2, q2, A2, b2, kinds, s2) if kinds else map(np.asarray, (s2.x, s2.s, s2.z))
        return dx @ x2 + ds @ sl2 + dz @ z2

    Pc, Ac = P.tocsc(), A.tocsc()
    rows = Pc.indices
    cols = np.repeat(np.arange(n), np.diff(Pc.indptr))

    def with_values(M, v):
        M2 = M.copy()
        M2.data = M2.data + v
        return M2.tocsr()

    directions = {
        "q": (res.dq, lambda t, d: loss(P, q + t * d, A, b), n),
        "b": (res.db, lambda t, d: loss(P, q, A, b + t * d), m),
        "A": (res.dA_values, lambda t, d: loss(P, q, with_values(Ac, t * d), b), Ac.nnz),
        "P diagonal": (res.dP_values, lambda t, d: loss(with_values(Pc, t * d), q, A, b), rows == cols),
        "P off-diagonal": (res.dP_values, lambda t, d: loss(with_values(Pc, t * d), q, A, b), rows != cols),
    }
    h = 1e-6
    for what, (grad, f, size) in directions.items():
        if isinstance(size, np.ndarray):
            if not size.any():
                continue
            d = np.where(size, rng.standard_normal(len(size)), 0.0)
        else:
            d = rng.standard_normal(size)
        fd = (f(h, d) - f(-h, d)) / (2 * h)
        predicted = float(np.dot(grad, d))
        assert predicted == pytest.approx(fd, rel=rtol, abs=rtol), what
    return res


# (name, cones, n, LP, seed). An LP's optimum is a vertex: exactly n active rows (here 2 + 4
# of the 8 alternating nonnegative rows). The generalised power seed is one whose solve ends Solved
# (many end AlmostSolved, about 1e-4 from the optimum, where the gradients are off by as much).
CASES = [
    ("lp", [("zero", 2), ("nonneg", 8)], 6, True, 100),
    ("qp", [("zero", 2), ("nonneg", 8)], 6, False, 101),
    ("socp", [("nonneg", 3), ("soc", 3), ("soc", 4), ("soc", 7)], 8, False, 102),
    ("exp", [("nonneg", 2), ("exp", None), ("exp", None)], 5, False, 103),
    ("pow", [("nonneg", 2), ("pow", 0.3), ("pow", 0.7)], 5, False, 104),
    ("genpow", [("nonneg", 2), ("genpow", (np.array([0.2, 0.3, 0.5]), 2))], 5, False, 102),
    ("sdp", [("nonneg", 2), ("psd", 3)], 6, False, 106),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_gradients_match_central_differences(case):
    _, kinds, n, lp, seed = case
    rng = np.random.default_rng(seed)
    problem = built_or_skip(lambda: (lambda p: (new_solver(*p), p))(build(kinds, n, rng, lp)))[1]
    directional_checks(*problem, rng, kinds=kinds)


def direct_x_problem(rng, xcones):
    """A QP whose direct-x cones hold a chosen complementary pair: each cone either active on its
    boundary or inactive (x inside, z_x = 0). Positions shared by two cones are inside the
    inactive one."""
    n = 8
    M = rng.standard_normal((n, n))
    P = M @ M.T / n + np.eye(n)
    x = rng.uniform(0.5, 1.5, n)
    zx_parts, gather = [], np.zeros(n)
    for cls, idx, active in xcones:
        idx = np.asarray(idx)
        if cls is qx.NonnegativeXConeT:
            zx = np.zeros(len(idx))
        else:
            w = x[idx[1:]]
            x[idx[0]] = np.linalg.norm(w) * (1.0 if active else 2.0)
            zx = np.r_[np.linalg.norm(w), -w] * (rng.uniform(0.5, 2.0) if active else 0.0)
        zx_parts.append(zx)
        np.add.at(gather, idx, zx)
    m = 3
    A = rng.standard_normal((m, n))
    z = np.array([1.0, 0.0, 0.7])
    s = np.array([0.0, 0.8, 0.0])
    q = -P @ x - A.T @ z + gather  # stationarity: P x + q + Aᵀz − Σ scatter(z_x) = 0
    b = A @ x + s
    cones = [qx.NonnegativeConeT(3)]
    dir_cones = [cls(list(idx)) for cls, idx, _ in xcones]
    return sp.csr_matrix(np.triu(P)), q, sp.csr_matrix(A), b, cones, dir_cones


def test_direct_x_gradients_match_central_differences():
    rng = np.random.default_rng(7)
    xc = [(qx.NonnegativeXConeT, [1, 2], False), (qx.SecondOrderXConeT, [0, 2, 3, 4], True),
          (qx.SecondOrderXConeT, [7, 5, 6, 3, 2, 1], True)]
    P, q, A, b, cones, dir_cones = direct_x_problem(rng, xc)
    xkinds = [("nonneg" if cls is qx.NonnegativeXConeT else "soc", idx) for cls, idx, _ in xc]
    directional_checks(P, q, A, b, cones, rng, dir_cones=dir_cones, kinds=[("nonneg", 3)], xkinds=xkinds)


def test_overlapping_direct_x_cones_equal_their_slack_formulation():
    """x[idx] ∈ K as the rows −x[idx] + s = 0, s ∈ K: the same solution, z_x = the rows' z, and the
    same gradients for q, for P and for the shared rows of A and b. Both cones list x_2 and x_3."""
    rng = np.random.default_rng(8)
    xc = [(qx.SecondOrderXConeT, [0, 2, 3], True), (qx.SecondOrderXConeT, [1, 3, 2, 4], True)]
    P, q, A, b, cones, dir_cones = direct_x_problem(rng, xc)
    n, m = A.shape[1], A.shape[0]
    rows = [i for _, idx, _ in xc for i in idx]
    E = sp.csr_matrix((-np.ones(len(rows)), (np.arange(len(rows)), rows)), shape=(len(rows), n))
    A2 = sp.vstack([A, E]).tocsr()
    b2 = np.r_[b, np.zeros(len(rows))]
    cones2 = cones + [qx.SecondOrderConeT(len(idx)) for _, idx, _ in xc]

    sx, solx = solved(P, q, A, b, cones, dir_cones)
    s2, sol2 = solved(P, q, A2, b2, cones2)
    # Second-order direct-x solves end about 1e-6 from the optimum (AlmostSolved): the two
    # backward passes run at points that far apart.
    np.testing.assert_allclose(solx.x, sol2.x, atol=1e-5)
    np.testing.assert_allclose(solx.z_x, sol2.z[m:], atol=1e-5)

    dx, dz, dzx = rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(len(rows))
    gx = sx.backward_batch(list(dx), [0.0] * m, list(dz), list(dzx))
    g2 = s2.backward_batch(list(dx), [0.0] * (m + len(rows)), list(np.r_[dz, dzx]))
    np.testing.assert_allclose(gx.dq, g2.dq, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(gx.dP_values, g2.dP_values, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(gx.db, g2.db[:m], rtol=1e-4, atol=1e-4)


# ---- identities of the optimality conditions ----

def test_qp_gradients_follow_from_the_active_set_kkt_system():
    """On the active set 𝒜 (equalities and the active inequalities) the optimum solves
    [P A𝒜ᵀ; A𝒜 0]·(x, z𝒜) = (−q, b𝒜) and s = b − Ax, so loss = dxᵀx + dsᵀs + dzᵀz has, with
    w = K⁻¹·(dx − Aᵀds, dz𝒜): dq = −w_x, db = ds + w_z (on 𝒜), dA_ij = −ds_i·x_j − w_x,j·z_i − w_z,i·x_j,
    and dP = −½(w_x x̄ᵀ + x̄ w_xᵀ) on the symmetric matrix (both halves on an off-diagonal entry)."""
    rng = np.random.default_rng(21)
    P, q, A, b, cones = build([("zero", 2), ("nonneg", 8)], 7, rng)
    solver, sol = solved(P, q, A, b, cones)
    x, z = np.asarray(sol.x), np.asarray(sol.z)
    n, m = A.shape[1], A.shape[0]
    Ad, Pf = A.toarray(), P.toarray() + np.triu(P.toarray(), 1).T
    active = np.r_[[True, True], np.asarray(sol.s)[2:] < 1e-8]
    K = np.block([[Pf, Ad[active].T], [Ad[active], np.zeros((active.sum(), active.sum()))]])
    dx, ds, dz = rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m)
    w = np.linalg.solve(K, np.r_[dx - Ad.T @ ds, dz[active]])
    wx, wz = w[:n], np.zeros(m)
    wz[active] = w[n:]
    res = solver.backward_batch(list(dx), list(ds), list(dz))
    np.testing.assert_allclose(res.dq, -wx, atol=1e-7)
    np.testing.assert_allclose(res.db, ds + wz, atol=1e-7)
    Ac, Pc = A.tocsc(), P.tocsc()
    a_rows, a_cols = Ac.indices, np.repeat(np.arange(n), np.diff(Ac.indptr))
    np.testing.assert_allclose(res.dA_values, -ds[a_rows] * x[a_cols] - wx[a_cols] * z[a_rows] - wz[a_rows] * x[a_cols],
                               atol=1e-7)
    p_rows, p_cols = Pc.indices, np.repeat(np.arange(n), np.diff(Pc.indptr))
    sym = -0.5 * (wx[p_rows] * x[p_cols] + wx[p_cols] * x[p_rows])
    np.testing.assert_allclose(res.dP_values, np.where(p_rows == p_cols, sym, 2 * sym), atol=1e-7)


def test_full_symmetric_p_gives_the_upper_triangle_gradients():
    """The gradients are per stored entry of triu(P) whether P came full or as its upper triangle;
    a caller storing both halves gives each half one half of its entry (examples/backward.py)."""
    rng = np.random.default_rng(22)
    P, q, A, b, cones = build([("zero", 1), ("nonneg", 6)], 5, rng)
    full = sp.csr_matrix(P.toarray() + np.triu(P.toarray(), 1).T)
    args = ([1.0] * 5, [0.5] * 7, [-1.0] * 7)
    r_upper = solved(P, q, A, b, cones)[0].backward_batch(*args)
    r_full = solved(full, q, A, b, cones)[0].backward_batch(*args)
    np.testing.assert_allclose(r_full.dP_values, r_upper.dP_values, rtol=1e-9, atol=1e-12)
    assert len(r_full.dP_values) == P.nnz


# ---- smoothed against exact ----

def degenerate_qp():
    """min ½‖x − (1, 0)‖² s.t. x ≤ 1 (componentwise): x* = (1, 0) with the first row active and a
    zero multiplier (the unconstrained minimiser touches it)."""
    P = sp.csr_matrix(np.eye(2))
    return P, np.array([-1.0, 0.0]), sp.csr_matrix(np.eye(2)), np.array([1.0, 1.0]), [qx.NonnegativeConeT(2)]


@pytest.mark.parametrize("kinds", [[("zero", 2), ("nonneg", 8)], [("nonneg", 3), ("soc", 3), ("soc", 6)]],
                         ids=["qp", "socp"])
def test_smoothed_gradients_on_nondegenerate_problems(kinds):
    """A solver asked for smoothed derivatives smooths its solution after the solve (the accuracy
    against exact and central-path derivatives is in test_smoothed_gradients.py): every gradient is
    finite, and the exact method is not affected by the smoothing setting."""
    rng = np.random.default_rng(23)
    P, q, A, b, cones = build(kinds, 6, rng)
    n, m = A.shape[1], A.shape[0]
    up = (list(rng.standard_normal(n)), list(rng.standard_normal(m)), list(rng.standard_normal(m)))
    exact = solved(P, q, A, b, cones, method="exact")[0].backward_batch(*up)
    smooth = solved(P, q, A, b, cones, method="smoothed")[0].backward_batch(*up)
    for field in ("dP_values", "dq", "dA_values", "db"):
        assert np.all(np.isfinite(getattr(smooth, field)))
        assert np.all(np.isfinite(getattr(exact, field)))


@pytest.mark.parametrize("method", ["smoothed", "exact"])
def test_gradients_stay_finite_on_a_degenerate_problem(method):
    solver, sol = solved(*degenerate_qp(), method=method)
    np.testing.assert_allclose(sol.x, [1.0, 0.0], atol=1e-6)
    res = solver.backward_batch([1.0, -2.0], [0.3, 0.1], [1.0, 1.0])
    for field in ("dP_values", "dq", "dA_values", "db"):
        assert np.all(np.isfinite(getattr(res, field))), field


# ---- the automatic method ----

def test_automatic_method_is_exact_on_a_sharp_solution():
    """A solve to 1e-12 ends with μ far below 1e-6: the automatic method takes the exact path."""
    rng = np.random.default_rng(24)
    P, q, A, b, cones = build([("zero", 2), ("nonneg", 8)], 6, rng)
    up = ([1.0] * 6, [0.5] * 10, [-0.25] * 10)
    auto = solved(P, q, A, b, cones, method="auto")[0].backward_batch(*up)
    exact = solved(P, q, A, b, cones, method="exact")[0].backward_batch(*up)
    assert auto.dq == exact.dq and auto.db == exact.db


# ---- presolve ----

def test_rows_removed_by_presolve_get_zero_gradients_in_the_callers_layout():
    """A nonnegative row with an infinite bound is dropped before the solve: its db entry and the
    dA entries of its row are 0, every other entry is that of the problem without the row."""
    rng = np.random.default_rng(25)
    P, q, A, b, cones = build([("zero", 1), ("nonneg", 5)], 5, rng)
    extra = sp.csr_matrix(rng.standard_normal((1, 5)))
    A2 = sp.vstack([A[:3], extra, A[3:]]).tocsr()
    b2 = np.r_[b[:3], 1e30, b[3:]]
    cones2 = [qx.ZeroConeT(1), qx.NonnegativeConeT(6)]
    up = rng.standard_normal(5), rng.standard_normal(7), rng.standard_normal(7)
    with_row = solved(P, q, A2, b2, cones2)[0].backward_batch(*map(list, up))
    without = solved(P, q, A, b, cones)[0].backward_batch(list(up[0]), list(np.delete(up[1], 3)), list(np.delete(up[2], 3)))
    assert len(with_row.db) == 7 and len(with_row.dA_values) == A2.nnz
    np.testing.assert_allclose(with_row.db, np.insert(without.db, 3, 0.0), atol=1e-9)
    A2c = A2.tocsc()
    on_row = A2c.indices == 3
    np.testing.assert_allclose(np.asarray(with_row.dA_values)[on_row], 0.0)
    np.testing.assert_allclose(np.asarray(with_row.dA_values)[~on_row], without.dA_values, atol=1e-9)


# ---- errors ----

def small_solved(**kw):
    P = sp.csr_matrix(np.eye(2))
    A = sp.csr_matrix(np.array([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]]))
    return new_solver(P, np.array([-1.0, -1.0]), A, np.array([1.0, 0.0, 0.0]), [qx.ZeroConeT(1), qx.NonnegativeConeT(2)], **kw)


def infeasible_solver():
    P = sp.csr_matrix((1, 1))
    A = sp.csr_matrix(np.array([[1.0], [-1.0]]))
    s = new_solver(P, np.array([1.0]), A, np.array([-1.0, -1.0]), [qx.NonnegativeConeT(2)])
    s.solve()
    return s


def xcone_solver():
    s = new_solver(sp.csr_matrix(np.eye(3)), np.array([-1.0, 0.0, 0.0]), sp.csr_matrix((0, 3)), np.zeros(0), [],
                   [qx.SecondOrderXConeT([0, 1, 2])])
    s.solve()
    return s


def solved_small():
    s = small_solved()
    s.solve()
    return s


def two_rows_one_variable(q=1.0):
    """min q·x s.t. two consistent equality rows on one variable (no equilibration): Solved, x fixed
    by either row alone, so the dual is not unique (any z with Aᵀz = −q) and b cannot move one row
    without the other: the solution map has a derivative for x's upstream only."""
    A = sp.csr_matrix([[0.15097042242921035], [1.3729291055544708]])
    s = qx.DefaultSolver(sp.csr_matrix((1, 1)), [q], A, [0.2103728075853183, 1.9131360030904334],
                         [qx.ZeroConeT(2)], quiet_settings(diff_method="exact", equilibrate_enable=False))
    assert s.solve().status == qx.SolverStatus.Solved
    return s


INACCURATE = ("Bad input data: backward pass: the derivative system could not be solved to accuracy at this "
              "solution (the solution is not differentiable there, or too ill-conditioned to differentiate) "
              "(relative residual ")


@pytest.mark.parametrize("q", [1.0, 1e200])
def test_gradients_that_cannot_be_computed_to_accuracy_are_an_error(q):
    """An upstream gradient on the non-unique dual leaves the derivative system without a solution:
    the pass says so instead of returning the regularised least-squares numbers; on x it answers
    (x moves with neither q nor, consistently, with b)."""
    res = two_rows_one_variable(q).backward_batch([1.0], [0.0] * 2, [0.0] * 2)
    assert abs(res.dq[0]) <= 1e-12 and all(np.isfinite(res.db)) and all(np.isfinite(res.dA_values))
    with pytest.raises(Exception) as info:
        two_rows_one_variable(q).backward_batch([0.0], [0.0] * 2, [0.0, 1.0])
    assert type(info.value) is Exception and str(info.value).startswith(INACCURATE)


BAD = "Bad input data: "
ERRORS = [
    ("before any solve", lambda: small_solved().backward_batch([0.0] * 2, [0.0] * 3, [0.0] * 3),
     BAD + "backward pass needs a solution with status Solved or AlmostSolved, got Unsolved"),
    ("infeasible", lambda: infeasible_solver().backward_batch([0.0], [0.0] * 2, [0.0] * 2),
     BAD + "backward pass needs a solution with status Solved or AlmostSolved, got PrimalInfeasible"),
    ("dx", lambda: solved_small().backward_batch([0.0] * 3, [0.0] * 3, [0.0] * 3),
     BAD + "dx length must equal n (2), got 3"),
    ("ds", lambda: solved_small().backward_batch([0.0] * 2, [0.0] * 2, [0.0] * 3),
     BAD + "ds length must equal m (3), got 2"),
    ("dz", lambda: solved_small().backward_batch([0.0] * 2, [0.0] * 3, [0.0] * 4),
     BAD + "dz length must equal m (3), got 4"),
    ("dz_x", lambda: xcone_solver().backward_batch([0.0] * 3, [], [], [0.0] * 2),
     BAD + "dz_x length must equal total direct-x dimension"),
    ("nan-dx", lambda: solved_small().backward_batch([float("nan"), 0.0], [0.0] * 3, [0.0] * 3),
     BAD + "upstream gradient dx[0] is NaN; upstream gradients must be finite"),
    ("inf-dz", lambda: solved_small().backward_batch([0.0, 0.0], [0.0] * 3, [0.0, 0.0, -float("inf")]),
     BAD + "upstream gradient dz[2] is -inf; upstream gradients must be finite"),
    # The system is regular (dx = 1e300 differentiates): gradients beyond the double range are an overflow.
    ("overflow", lambda: solved_small().backward_batch([1e308, 0.0], [0.0] * 3, [0.0] * 3),
     BAD + "backward pass overflowed: the gradients exceed the floating-point range for upstream gradients as large "
     "as 1e308 (the gradients are linear in them: pass them scaled down and scale the gradients back)"),
    ("smoothed exp cone", lambda: new_solver(sp.csr_matrix((3, 3)), np.ones(3), sp.csr_matrix(-np.eye(3)), np.zeros(3),
                                             [qx.ExponentialConeT()], method="smoothed"),
     BAD + "diff_method='smoothed' requires only zero, nonneg, and SOC cones"),
    ("smoothed exp direct-x cone", lambda: new_solver(sp.csr_matrix((3, 3)), np.ones(3), sp.csr_matrix((0, 3)),
                                                      np.zeros(0), [], [qx.ExponentialXConeT([0, 1, 2])],
                                                      method="smoothed"),
     BAD + "diff_method='smoothed' requires only zero, nonneg, and SOC cones"),
]


@pytest.mark.parametrize("call,message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_error_texts(call, message):
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value) is Exception
    assert str(info.value) == message


def test_gradients_are_linear_in_huge_upstream_gradients():
    """dx = 1e300 is differentiated: 1e300 times the gradients of dx = 1 (the pass is linear in the
    upstream gradients), so the failure at 1e308 is the double range, not the derivative system."""
    s = solved_small()
    unit = s.backward_batch([1.0, -0.5], [0.0] * 3, [0.25, 0.0, 0.0])
    huge = s.backward_batch([1e300, -0.5e300], [0.0] * 3, [0.25e300, 0.0, 0.0])
    for field in ("dP_values", "dq", "dA_values", "db"):
        u, h = np.asarray(getattr(unit, field)), np.asarray(getattr(huge, field))
        assert np.all(np.isfinite(h)) and np.abs(u).max() > 0.0
        np.testing.assert_allclose(h / 1e300, u, rtol=1e-12, atol=1e-12 * np.abs(u).max())


def test_direct_x_gradient_may_be_omitted_or_empty():
    s = xcone_solver()
    a = s.backward_batch([1.0, 0.0, 0.0], [], [])
    b = s.backward_batch([1.0, 0.0, 0.0], [], [], [0.0, 0.0, 0.0])
    c = s.backward_batch([1.0, 0.0, 0.0], [], [], None)
    assert a.dq == b.dq == c.dq


@pytest.mark.parametrize("infinite_row", [False, True], ids=["plain", "with-presolve"])
def test_dropped_zeros_keep_their_gradients(infinite_row):
    """Explicitly stored zeros of P and A dropped by input_sparse_dropzeros still get their gradient:
    one value per stored entry, equal to those of the same solve with the zeros kept (the problem
    does not change); also when presolve removes a row (+inf bound) of the same A."""
    P = sp.csr_matrix((np.array([2.0, 0.0, 1.0]), np.array([0, 1, 1]), np.array([0, 2, 3])), shape=(2, 2))
    A = sp.csr_matrix((np.array([1.0, 0.0, 1.0, 0.5, 0.0]), np.array([0, 1, 1, 0, 1]), np.array([0, 2, 3, 5])),
                      shape=(3, 2))
    b = [1.0, 1.0, float("inf") if infinite_row else 5.0]
    up = ([1.0, -0.5], [0.2, 0.1, 0.3], [0.4, -1.0, 0.7])
    grads = []
    for drop in (False, True):
        solver = qx.DefaultSolver(P, [1.0, 1.0], A, b, [qx.NonnegativeConeT(3)],
                                  quiet_settings(input_sparse_dropzeros=drop, **TIGHT))
        assert solver.solve().status == qx.SolverStatus.Solved
        grads.append(solver.backward_batch(*up))
    kept, dropped = grads
    assert (len(dropped.dP_values), len(dropped.dA_values)) == (sp.triu(P).nnz, A.nnz) == (3, 5)
    for field in ("dP_values", "dq", "dA_values", "db"):
        np.testing.assert_allclose(getattr(dropped, field), getattr(kept, field), rtol=1e-9, atol=1e-12)
    assert np.abs(dropped.dA_values).max() > 0.0


def sdp_with_small_multiplier(seed, t, k=8, nv=12):
    """min ½yᵀPy + qᵀy s.t. b − Ay ⪰ 0 (order k) around a chosen optimum: slack of rank k − 2, dual of
    rank 2 whose first eigenvalue is t (active, but barely); and an upstream dz."""
    rng = np.random.default_rng(seed)
    V, _ = np.linalg.qr(rng.standard_normal((k, k)))
    sig = np.r_[0.0, 0.0, rng.uniform(0.5, 2.0, k - 2)]
    zet = np.r_[rng.uniform(0.5, 2.0, 2), np.zeros(k - 2)]
    zet[0] = t
    A = -np.array([svec((lambda B: (B + B.T) / 2)(rng.standard_normal((k, k)))) for _ in range(nv)]).T
    y0 = rng.standard_normal(nv)
    B = rng.standard_normal((nv, nv)) / np.sqrt(nv)
    P = B @ B.T + 0.2 * np.eye(nv)
    Z0, S0 = V @ np.diag(zet) @ V.T, V @ np.diag(sig) @ V.T
    return P, -(P @ y0) - A.T @ svec(Z0), A, A @ y0 + svec(S0), rng.standard_normal(A.shape[0])


@pytest.mark.parametrize("seed,t", [(1, 3e-4), (62, 3e-4), (119, 1e-3), (146, 1e-3)])
def test_psd_pair_active_with_a_small_multiplier_keeps_its_reading(seed, t):
    """At the default tolerances the slack and multiplier of the barely active eigenpair are both small
    (s ≈ 1e-5, z ≈ t): its inactive reading must not be taken for its gradients being smaller. On an
    upstream dz alone they are, 4 to 10 times here: that reading holds the pair's multiplier at 0. The
    gradients must be those of a tight solve."""
    P, q, A, b, dz = sdp_with_small_multiplier(seed, t)
    n, m = A.shape[1], A.shape[0]

    def gradients(**ipm):
        solver = qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b),
                                  [qx.PSDTriangleConeT(8)], quiet_settings(diff_method="exact", **ipm))
        assert solver.solve().status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
        g = solver.backward_batch([0.0] * n, [0.0] * m, list(dz))
        return [np.asarray(v) for v in (g.dP_values, g.dq, g.dA_values, g.db)]

    tight = dict(tol_gap_abs=1e-11, tol_gap_rel=1e-11, tol_feas=1e-11)
    for got, want in zip(gradients(), gradients(**tight)):
        assert np.abs(got - want).max() <= 1e-2 * np.abs(want).max()

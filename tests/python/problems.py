"""Test and benchmark problems read from the shared data directory, in the solver's conic form.

Used by the Python tests (tests/python is on their import path) and by the benchmarks in bench/
(bench/common.py puts this directory on the path), so both pose every problem the same way.
"""

from __future__ import annotations

import math
import os
import pathlib
import types
from dataclasses import dataclass

import numpy as np
import scipy.io
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

# The shared data lives next to the checkout unless QX_SHARED_DIR says otherwise.
SHARED = pathlib.Path(os.environ.get("QX_SHARED_DIR") or pathlib.Path(__file__).resolve().parents[3] / "shared")
MAROS_MESZAROS_DIR = SHARED / "data" / "maros_meszaros"
BOUND_INF = 1e19  # bounds at or beyond this magnitude mean "no bound"


@dataclass
class ConicQP:
    """minimise 0.5 x'Px + q'x + r  subject to  Ax + s = b, s in zero^n_zero x nonnegative^n_nonneg."""

    name: str
    P: sp.csr_matrix  # upper triangle
    q: np.ndarray
    r: float
    A: sp.csr_matrix
    b: np.ndarray
    n_zero: int
    n_nonneg: int


def load_maros_meszaros(path: str | os.PathLike) -> ConicQP:
    """Poses  l <= Ax <= u  in conic form: equal bounds become zero-cone rows, finite one-sided
    bounds become nonnegative rows (u - Ax >= 0 and Ax - l >= 0), in that order."""
    d = scipy.io.loadmat(path)
    P = sp.csc_matrix(d["P"], dtype=float)
    q = np.asarray(d["q"], dtype=float).ravel()
    r = float(np.asarray(d["r"]).ravel()[0]) if "r" in d else 0.0
    A = sp.csr_matrix(d["A"], dtype=float)
    lo = np.asarray(d["l"], dtype=float).ravel()
    hi = np.asarray(d["u"], dtype=float).ravel()
    eq = np.flatnonzero(lo == hi)
    upper = np.flatnonzero((lo != hi) & (hi < BOUND_INF))
    lower = np.flatnonzero((lo != hi) & (lo > -BOUND_INF))
    A_conic = sp.vstack([A[eq], A[upper], -A[lower]], format="csr")
    b = np.concatenate([hi[eq], hi[upper], -lo[lower]])
    return ConicQP(
        name=pathlib.Path(path).stem,
        P=sp.triu(P, format="csr"), q=q, r=r, A=A_conic, b=b, n_zero=len(eq), n_nonneg=len(upper) + len(lower),
    )


def symmetric_from_upper(P_upper: sp.spmatrix) -> sp.csr_matrix:
    U = sp.csr_matrix(P_upper)
    return sp.csr_matrix(U + sp.triu(U, k=1).T)


# ---- SDPLIB (SDPA sparse format) ----

SDPLIB_DIR = SHARED / "data" / "sdplib"
# Published optima in the SDPA sign convention, as printed (their digits set the precision to
# match); None marks the infeasible problems, whose status is named instead.
SDPLIB_OPTIMA: dict[str, str | None] = {
    "arch0": "5.66517e-01", "control1": "1.778463e+01", "gpp100": "-4.49435e+01", "hinf1": "2.0326e+00",
    "mcp100": "2.261574e+02", "qap5": "-4.360e+02", "theta1": "2.300000e+01", "truss1": "-8.999996e+00",
    "infd1": None, "infp1": None,
}
# Which side is infeasible, named as the solver's status for the loader's conic form below.
SDPLIB_INFEASIBLE = {"infp1": "PrimalInfeasible", "infd1": "DualInfeasible"}


@dataclass
class SdpProblem:
    """minimise q'x  subject to  Ax + s = b, s in the cones listed in `cones` (in row order):
    ("nonneg", d) for d rows, ("psd", k) for the k(k+1)/2 rows of a packed triangle (upper
    triangle by columns, off-diagonal entries times sqrt(2))."""

    name: str
    P: sp.csr_matrix  # zero: SDPs are linear
    q: np.ndarray
    r: float
    A: sp.csr_matrix
    b: np.ndarray
    cones: list[tuple[str, int]]


def sdplib_tolerance(published: str) -> float:
    """One unit in the last printed digit of a published optimum: '5.66517e-01' -> 1e-6. Some
    values are printed truncated rather than rounded (hinf1's 2.0326 for 2.03268), so half a
    unit would be too strict."""
    mantissa, _, exponent = published.lower().partition("e")
    decimals = len(mantissa.partition(".")[2])
    return 10.0 ** (int(exponent or 0) - decimals)


def load_sdpa(path: str | os.PathLike) -> SdpProblem:
    """Poses an SDPA problem  min c'x  s.t.  F(x) = sum_i x_i F_i - F_0 is positive semidefinite
    (block-diagonal; a block of negative size -d is a diagonal block, that is d nonnegative rows)
    in conic form: s = vec(F(x)) = b - Ax with A = -[vec F_1 ... vec F_m] and b = -vec F_0."""
    tokens = []
    with open(path) as f:
        for line in f:
            if line.startswith(('"', "*")):
                continue
            tokens.extend(line.translate(str.maketrans(",(){}", "     ")).split())
    it = iter(tokens)
    m = int(next(it))
    nblocks = int(next(it))
    sizes = [int(float(next(it))) for _ in range(nblocks)]
    c = np.array([float(next(it)) for _ in range(m)])
    offsets, cones, rows = [], [], 0
    for k in sizes:
        offsets.append(rows)
        if k < 0:
            cones.append(("nonneg", -k))
            rows += -k
        else:
            cones.append(("psd", k))
            rows += k * (k + 1) // 2
    rest = np.array([float(t) for t in it]).reshape(-1, 5)
    mat, blk = rest[:, 0].astype(int), rest[:, 1].astype(int) - 1
    i, j = np.minimum(rest[:, 2], rest[:, 3]).astype(int) - 1, np.maximum(rest[:, 2], rest[:, 3]).astype(int) - 1
    values = rest[:, 4].copy()
    row = np.empty(len(rest), dtype=np.int64)
    for n, (k, off) in enumerate(zip(sizes, offsets)):
        sel = blk == n
        if k < 0:
            row[sel] = off + i[sel]
        else:
            row[sel] = off + j[sel] * (j[sel] + 1) // 2 + i[sel]
            values[sel & (i != j)] *= np.sqrt(2.0)
    F = sp.csr_matrix((values, (row, mat)), shape=(rows, m + 1))  # duplicates are summed
    return SdpProblem(
        name=pathlib.Path(path).name.split(".")[0], P=sp.csr_matrix((m, m)), q=c, r=0.0,
        A=sp.csr_matrix(-F[:, 1:]), b=-F[:, 0].toarray().ravel(), cones=cones,
    )


def complementary_qp(g: np.random.Generator, n_zero: int = 2):
    """A strictly convex QP drawn from `g`, built around a strictly complementary optimum (x*, s*, z*):
    b = Ax* + s*, q = −Px* − Aᵀz*, the first `n_zero` rows equalities and the rest inequalities, half
    of them active. Returns P (full), q, A, b, n_zero and the optimal value f*."""
    n = int(g.integers(6, 14))
    nl = int(g.integers(n + 2, 2 * n + 4))
    m = n_zero + nl
    A = g.standard_normal((m, n))
    A[g.random((m, n)) < 0.3] = 0.0
    x0 = g.standard_normal(n)
    mask = g.random(nl) < 0.5
    s0 = np.r_[np.zeros(n_zero), np.where(mask, g.uniform(0.5, 2, nl), 0.0)]
    z0 = np.r_[g.standard_normal(n_zero), np.where(mask, 0.0, g.uniform(0.5, 2, nl))]
    M = g.standard_normal((n, n))
    P = M @ M.T / n + 0.05 * np.eye(n)
    q = -(P @ x0) - A.T @ z0
    return P, q, A, A @ x0 + s0, n_zero, 0.5 * x0 @ P @ x0 + q @ x0


def active_nonnegative_problem(seed):
    """A strictly convex QP of 6 variables (one equality row, two rows A x ≤ b) whose optimum puts
    three entries of x, held nonnegative by a direct-x cone, at zero with positive multipliers; the
    cost is scaled by 10^U(−2, 1), which changes the multipliers but not x*. Returns the data, the
    cone's indices and x*."""
    g = np.random.default_rng(seed)
    n, k = 6, 3
    F = g.standard_normal((n, n))
    P = F @ F.T / n + 0.1 * np.eye(n)
    A = g.standard_normal((3, n))
    idx = [int(i) for i in g.permutation(n)[:k]]
    x = g.standard_normal(n)
    x[idx] = 0.0
    zx = g.uniform(0.5, 2.0, k)
    active = g.random() < 0.5
    s = np.array([0.0, 0.0 if active else g.uniform(0.5, 2.0), g.uniform(0.5, 2.0)])
    z = np.array([g.standard_normal(), g.uniform(0.5, 2.0) if active else 0.0, 0.0])
    q = -(P @ x + A.T @ z) + np.eye(n)[idx].T @ zx      # stationarity at (x, z, z_x)
    c = 10.0 ** g.uniform(-2.0, 1.0)
    return c * P, c * q, A, A @ x + s, idx, x


def apex_problem(seed, dim1, dim2):
    """min qᵀx s.t. A x + s = b, s in {0}² × R+¹⁰, x[idx] in GP(α, dim2), built around an optimum with
    x[idx] = 0 (the apex), z_x inside the dual cone and complementary rows: its value is qᵀx0."""
    g = np.random.default_rng(seed)
    al = g.uniform(0.2, 1.0, dim1)
    al /= al.sum()
    L = dim1 + dim2
    n, m = L + 5, 12
    idx = [int(i) for i in g.permutation(n)[:L]]
    A = g.standard_normal((m, n)) * (g.random((m, n)) < 0.4)
    A[np.arange(m), g.permutation(n)[:m]] += g.standard_normal(m)
    x0 = g.standard_normal(n)
    x0[idx] = 0.0
    u = g.uniform(0.5, 2.0, dim1)
    w = g.standard_normal(dim2)
    w *= g.uniform(0.1, 0.8) * np.prod((u / al) ** al) / np.linalg.norm(w)
    mask = g.random(10) < 0.5
    s0 = np.concatenate([np.zeros(2), np.where(mask, g.uniform(0.5, 2, 10), 0.0)])
    z0 = np.concatenate([g.standard_normal(2), np.where(mask, 0.0, g.uniform(0.5, 2, 10))])
    q = -(A.T @ z0) + np.eye(n)[idx].T @ np.concatenate([u, w])
    return q, A, A @ x0 + s0, idx, list(al), float(q @ x0)


def scaled_pnorm(seed, m=100, n=50, p=3.0):
    """min ‖M x − y‖_p over Σx = 1 with variables (x, t, w): t − Σw ≥ 0 and (w_i, t, (Mx − y)_i) in
    Pow(1/p); each cone block's rows scaled by one factor 10^U(−3,3) and the columns by 10^U(−2,2),
    which leaves the cones and the optimal value as they are. Returns the data and M, y."""
    g = np.random.default_rng(seed)
    M = g.standard_normal((m, n)) * (g.random((m, n)) < 10.0 / n) + np.eye(m, n)
    y = g.standard_normal(m)
    N, T = n + 1 + m, n
    A = np.zeros((2 + 3 * m, N))
    b = np.zeros(2 + 3 * m)
    A[0, :n], b[0] = 1.0, 1.0
    A[1, T], A[1, n + 1:] = -1.0, 1.0
    for i in range(m):
        r = 2 + 3 * i
        A[r, n + 1 + i], A[r + 1, T], A[r + 2, :n], b[r + 2] = -1.0, -1.0, -M[i], -y[i]
    q = np.zeros(N)
    q[T] = 1.0
    g2 = np.random.default_rng(seed + 99991)
    d = np.ones(len(b))
    d[:2] = 10 ** g2.uniform(-3, 3, 2)
    for i in range(m):
        d[2 + 3 * i:5 + 3 * i] = 10 ** g2.uniform(-3, 3)
    c = 10 ** g2.uniform(-2, 2, N)
    return c * q, d[:, None] * A * c[None, :], d * b, M, y


def scale_blocks(q, A, b, blocks, seed, rexp=3.0, cexp=2.0):
    """A badly scaled copy of min q'x, Ax + s = b: rows times 10^U(−rexp, rexp), one factor per row of
    the zero and nonnegative blocks and one per block of any other cone (blocks: (kind, rows) with
    kind "z", "l" or another letter), columns times 10^U(−cexp, cexp). Same cones, same optimal value."""
    g = np.random.default_rng(seed + 99991)
    d = np.concatenate([10 ** g.uniform(-rexp, rexp, k) if kind in ("z", "l") else np.full(k, 10 ** g.uniform(-rexp, rexp))
                        for kind, k in blocks])
    c = 10 ** g.uniform(-cexp, cexp, A.shape[1])
    return c * q, sp.csr_matrix(sp.diags(d) @ A @ sp.diags(c)), d * b


def xcone_qp(seed):
    """min ½xᵀPx + qᵀx s.t. [A₀ I]x = b, x ≥ 0 on the identity's columns (which may carry a cost), P of
    rank 1–2 on the first columns only; b = Ax for an x strictly inside the bounds."""
    g = np.random.default_rng(seed)
    k, m = int(g.integers(1, 3)), int(g.integers(2, 5))
    n = k + m
    M = g.standard_normal((k, k))
    P = np.zeros((n, n))
    P[:k, :k] = M @ M.T + (0.1 * np.eye(k) if g.random() < 0.5 else 0.0)
    q = np.r_[g.standard_normal(k), g.uniform(0, 1, m) * (g.random(m) < 0.5)]
    A = np.hstack([g.standard_normal((m, k)), np.eye(m)])
    b = A[:, :k] @ g.standard_normal(k) + g.uniform(0.1, 2, m)
    return P, q, A, b, list(range(k, n))


def kl_projection(seed, n=150, p=8):
    """min Σ x_i log(x_i / pr_i) s.t. 1'x = 1 and F x ≤ g, with variables (x, t) and
    (−t_i, x_i, pr_i) in K_exp = {(u, v, w): v e^(u/v) ≤ w}. Returns q, A, b, blocks, (pr, F, g)."""
    rng = np.random.default_rng(seed)
    pr = rng.dirichlet(np.ones(n) * 0.5) + 1e-3
    F = rng.standard_normal((p, n))
    g = F @ rng.dirichlet(np.ones(n)) + rng.uniform(0.0, 0.05, p)
    A = sp.lil_matrix((1 + p + 3 * n, 2 * n))
    A[0, :n] = 1.0
    A[1:1 + p, :n] = F
    b = np.concatenate([[1.0], g, np.zeros(3 * n)])
    for j in range(n):
        r = 1 + p + 3 * j
        A[r, n + j], A[r + 1, j], b[r + 2] = 1.0, -1.0, pr[j]
    q = np.concatenate([np.zeros(n), np.ones(n)])
    return q, sp.csr_matrix(A), b, [("z", 1), ("l", p)] + [("e", 3)] * n, (pr, F, g)


def geometric_program(seed, n=8, mcons=12, K=5, box=3.0):
    """min lse(F_0 y + g_0) s.t. lse(F_i y + g_i) ≤ 0, |y| ≤ box, with variables (y, t, u): per
    posynomial Σ u ≤ 1 and, per term j, (F_ij y + g_ij − t·[i = 0], 1, u_ij) in K_exp. Returns q, A,
    b, blocks and (Ks, F, g, box) as cvxopt's gp takes them."""
    rng = np.random.default_rng(seed)
    Ks = [K] + [int(rng.integers(2, K + 3)) for _ in range(mcons)]
    Fs = [rng.standard_normal((k, n)) for k in Ks]
    gs = [rng.standard_normal(k) for k in Ks]
    y0 = rng.uniform(-box / 2, box / 2, n)
    for i in range(1, len(Fs)):
        e = Fs[i] @ y0 + gs[i]
        gs[i] = gs[i] + (np.log(0.5) - (np.log(np.sum(np.exp(e - e.max()))) + e.max()))
    N, T, nl = n + 1 + sum(Ks), n, len(Ks) + 2 * n
    A = sp.lil_matrix((nl + 3 * sum(Ks), N))
    b = np.zeros(nl + 3 * sum(Ks))
    off = n + 1
    for i, k in enumerate(Ks):
        A[i, off:off + k], b[i] = 1.0, 1.0
        off += k
    for j in range(n):
        A[len(Ks) + 2 * j, j], A[len(Ks) + 2 * j + 1, j] = 1.0, -1.0
        b[len(Ks) + 2 * j:len(Ks) + 2 * j + 2] = box
    row, off = nl, n + 1
    for i, k in enumerate(Ks):
        for j in range(k):
            A[row, :n] = -Fs[i][j]
            if i == 0:
                A[row, T] = 1.0
            A[row + 2, off + j] = -1.0
            b[row:row + 3] = gs[i][j], 1.0, 0.0
            row += 3
        off += k
    q = np.zeros(N)
    q[T] = 1.0
    return q, sp.csr_matrix(A), b, [("l", nl)] + [("e", 3)] * sum(Ks), (Ks, np.vstack(Fs), np.concatenate(gs), box)


# ---- the seeded second-order family (tests and bench/conic_families.py) ----

def soc_point(rng, d):
    t = rng.standard_normal(d - 1)
    return np.concatenate([[np.linalg.norm(t) / rng.uniform(0.3, 0.95)], t])


def soc_dims(rng, total, lo, hi):
    dims = []
    while total > 0:
        d = int(rng.integers(lo, hi + 1))
        if total - d < lo and total - d != 0:
            d = total  # the last cone takes the rest
        dims.append(d)
        total -= d
    return dims


def sparse_columns(rng, m, n, per_col):
    rows = np.concatenate([rng.choice(m, per_col, replace=False) for _ in range(n)])
    cols = np.repeat(np.arange(n), per_col)
    return sp.csc_matrix((rng.standard_normal(n * per_col), (rows, cols)), shape=(m, n)).tocsr()


def soc_complementary_pair(rng, d):
    """An optimal pair of one cone: both on the boundary with s ⟂ z (a third of the cones), s
    inside and z = 0, or s = 0 and z inside."""
    kind = rng.integers(3)
    if kind == 0:
        t = rng.standard_normal(d - 1)
        t /= np.linalg.norm(t)
        a, c = rng.uniform(0.5, 2.0, 2)
        return a * np.concatenate([[1.0], t]), c * np.concatenate([[1.0], -t])
    if kind == 1:
        return soc_point(rng, d), np.zeros(d)
    return np.zeros(d), soc_point(rng, d)


def nonneg_pair(rng, k, optimum):
    s, z = rng.uniform(0.5, 2, k), rng.uniform(0.5, 2, k)
    if optimum:
        active = rng.random(k) < 0.5
        s[active] = 0.0
        z[~active] = 0.0
    return s, z


def soc_family_problem(seed, n, lo, hi, direct, with_p=False, optimum=False):
    """The seeded second-order family of bench/conic_families.py soc: n variables, a tenth of n
    zero rows, half of n nonnegative rows and SOCs of lo..hi entries filling n more. optimum: the
    generating point is the (strictly complementary) optimum, so that the iterates end on the
    cones' boundaries; otherwise s, z are interior points. with_p: a rank-3 quadratic term. The
    SOCs are slack rows, or (direct) cones on x itself at the scrambled entries idx, with E the
    0/1 matrix taking x to them. Returns P (whole), q, A, b, the row counts nz and nn, the SOC
    sizes, idx and E (None for slack rows) and the optimal value (with optimum)."""
    rng = np.random.default_rng(seed)
    nz, nn = n // 10, n // 2
    dims = soc_dims(rng, n, lo, hi)
    if optimum:
        pairs = [soc_complementary_pair(rng, d) for d in dims]
        soc_s = np.concatenate([p[0] for p in pairs])
        soc_z = np.concatenate([p[1] for p in pairs])
    else:
        soc_s = np.concatenate([soc_point(rng, d) for d in dims])
        soc_z = np.concatenate([soc_point(rng, d) for d in dims])
    F = sparse_columns(rng, 3, n, 1) if with_p else None
    P = (F.T @ F).tocsr() if F is not None else sp.csr_matrix((n, n))
    x0 = rng.standard_normal(n)
    if not direct:
        m = nz + nn + n
        A = sparse_columns(rng, m, n, 8)
        s_nn, z_nn = nonneg_pair(rng, nn, optimum)
        s0 = np.concatenate([np.zeros(nz), s_nn, soc_s])
        z0 = np.concatenate([rng.standard_normal(nz), z_nn, soc_z])
        q = -P @ x0 - A.T @ z0
        return P, q, A, A @ x0 + s0, nz, nn, dims, None, None, 0.5 * x0 @ P @ x0 + q @ x0
    m = nz + nn
    A = sparse_columns(rng, m, n, 3)
    idx = rng.permutation(n)
    x0[idx] = soc_s
    s_nn, z_nn = nonneg_pair(rng, nn, optimum)
    s0 = np.concatenate([np.zeros(nz), s_nn])
    z0 = np.concatenate([rng.standard_normal(nz), z_nn])
    E = sp.csr_matrix((np.ones(n), (np.arange(n), idx)), shape=(n, n))
    q = -P @ x0 - A.T @ z0 + E.T @ soc_z
    return P, q, A, A @ x0 + s0, nz, nn, dims, idx, E, 0.5 * x0 @ P @ x0 + q @ x0


def unbounded_qp(g: np.random.Generator, curvature: str, along: str):
    """A feasible QP without a minimiser, with its ray d: P d = 0, A d = 0 on the equality rows, A d ≤ 0 on
    the inequality rows, qᵀd < 0 (so x0 + t·d stays feasible while the objective falls without bound).
    curvature: "none" (P = 0), "low" (rank 1 … n/2) or "dense" (rank n − 1, every entry nonzero);
    along: "free" (every inequality row recedes, A d < 0), "equality" (the ray lies in a few equality
    rows) or "inequality" (a few inequality rows stay tight along it, A d = 0). Returns P, q, A, b, n_zero
    and d."""
    n = int(g.integers(3, 9))
    d = g.standard_normal(n)
    d /= np.linalg.norm(d)
    rank = {"none": 0, "low": int(g.integers(1, n // 2 + 1)), "dense": n - 1}[curvature]
    B = g.standard_normal((n, rank))
    B -= np.outer(d, d @ B)
    P = B @ B.T * 10.0 ** g.uniform(-2, 2)
    n_zero = int(g.integers(1, n - 1)) if along == "equality" else 0
    E = g.standard_normal((n_zero, n))
    E -= np.outer(E @ d, d)
    G = g.standard_normal((int(g.integers(n, 3 * n)), n))
    G[G @ d > 0] *= -1.0
    if along == "inequality":
        k = int(g.integers(1, n - 1))
        G[:k] -= np.outer(G[:k] @ d, d)
    x0 = g.standard_normal(n)
    slack = np.where(g.random(len(G)) < 0.5, 0.0, g.random(len(G)))
    A = np.vstack([E, G])
    b = np.concatenate([E @ x0, G @ x0 + slack])
    w = g.standard_normal(n) * 10.0 ** g.uniform(-1, 1)
    q = w - (w @ d + g.uniform(0.1, 1.0) * np.linalg.norm(w)) * d
    return P, q, A, b, n_zero, d


def far_optimum_qp(g: np.random.Generator, distance: float):
    """A strictly convex QP whose optimum x* lies at `distance` from the origin, built from its KKT
    point: a few inequality rows active at x* with z* > 0, the others slack by O(distance), q = −Px* − Aᵀz*.
    Returns P, q, A, b, n_zero (0) and x*."""
    n = int(g.integers(2, 9))
    m = int(g.integers(1, 2 * n))
    M = g.standard_normal((n, n))
    P = M @ M.T / n + 0.1 * np.eye(n)
    xs = g.standard_normal(n)
    xs *= distance / np.linalg.norm(xs)
    A = g.standard_normal((m, n))
    active = g.random(m) < 0.5
    b = A @ xs + np.where(active, 0.0, distance * g.uniform(0.1, 1.0, m))
    z = np.where(active, g.uniform(0.5, 2.0, m), 0.0) * distance
    return P, -P @ xs - A.T @ z, A, b, 0, xs


def far_box_lp(g: np.random.Generator, decades: float = 3.0):
    """min cᵀx on L ≤ x ≤ U: costs c_j of either sign over `decades` decades (10^-decades … 1), bounds at
    10^6 … 10^11 from the origin; the optimum is U_j where c_j < 0, L_j elsewhere. Returns P (0), q, A, b,
    n_zero (0) and x*."""
    n = int(g.integers(2, 7))
    c = g.choice([-1.0, 1.0], n) * 10.0 ** g.uniform(-decades, 0, n)
    U = 10.0 ** g.uniform(6, 11, n)
    L = -(10.0 ** g.uniform(6, 11, n))
    A = np.vstack([np.eye(n), -np.eye(n)])
    return np.zeros((n, n)), c, A, np.concatenate([U, -L]), 0, np.where(c < 0, U, L)


# ---- seeded problems with a known status, restated in other units ----
#
# Built around an optimal triple (x*, s*, z*) with s* and z* strictly complementary, so the optimum is
# known; an infeasible twin gets a right-hand side that a strictly feasible dual ray separates (and a
# cost that z* keeps dual feasible, so no improving ray exists). `restate_units` gives the same problem
# in other units; `claim_verdict` checks a solution's status against the truth, row by row. Cones
# are (kind, rows) pairs: "z" zero, "l" nonnegative, "q" second-order, "e" exponential.

STATUS_ROWS_KINDS = ["lp", "qp", "socp", "exp", "qpdeg"]  # qpdeg: a QP whose P has rank 2
STATUS_ROWS_CHANGES = ["none", "onerow", "bounds_btiny", "btiny", "bhuge", "mixed"]
SOLVED_ROW_TOL = 1e-6  # a Solved row may miss by this fraction of its own terms (tol_feas is 1e-8)


def _complementary_pair(kind, d, g):
    """s in K, z in K*, s'z = 0, strictly complementary."""
    if kind == "z":
        return np.zeros(d), g.standard_normal(d)
    if kind == "l":
        on = g.random(d) < 0.5
        return np.where(on, g.uniform(0.5, 2, d), 0.0), np.where(on, 0.0, g.uniform(0.5, 2, d))
    if kind == "q":
        u = g.standard_normal(d - 1)
        u /= np.linalg.norm(u)
        a, c = g.uniform(0.5, 2, 2)
        return a * np.r_[1.0, u], c * np.r_[1.0, -u]
    rho = g.uniform(-2, 1)  # exponential cone: a point of its boundary and the dual ray facing it
    a, c = g.uniform(0.5, 2, 2)
    return (a * np.array([rho, 1.0, math.exp(rho)]),
            c * np.array([-math.exp(rho), math.exp(rho) * (rho - 1.0), 1.0]))


def _dual_interior(kind, d, g):
    if kind == "z":
        return g.standard_normal(d)
    if kind == "l":
        return g.uniform(0.5, 2, d)
    if kind == "q":
        u = g.standard_normal(d - 1)
        return np.r_[np.linalg.norm(u) + g.uniform(0.2, 1), u]
    u, v = -g.uniform(0.5, 2), g.uniform(-1, 2)
    return np.array([u, v, -u * math.exp(v / u - 1) + g.uniform(0.2, 1)])


def status_rows_problem(kind, seed, infeasible=False):
    """(P, q, A, b, cones, optimum); optimum None for a primal-infeasible problem."""
    g = np.random.default_rng(seed)
    n = int(g.integers(4, 8))
    cones = [("z", 2), ("l", n + 4)]
    if kind == "socp":
        cones += [("q", 4), ("q", 3)]
    if kind == "exp":
        cones += [("e", 3), ("e", 3)]
    m = sum(d for _, d in cones)
    A = g.standard_normal((m, n)) * (g.random((m, n)) < 0.7)
    A[np.arange(n) + 2, np.arange(n)] += 2.0  # every column in some row
    P = np.zeros((n, n))
    if kind == "qp":
        M = g.standard_normal((n, n))
        P = M @ M.T / n + 0.1 * np.eye(n)
    if kind == "qpdeg":  # singular P: the optimal x need not be unique, the optimum is
        M = g.standard_normal((n, 2))
        P = M @ M.T / n
    x0 = g.standard_normal(n)
    pairs = [_complementary_pair(k, d, g) for k, d in cones]
    s0 = np.concatenate([p[0] for p in pairs])
    z0 = np.concatenate([p[1] for p in pairs])
    y = np.concatenate([_dual_interior(k, d, g) for k, d in cones])
    if infeasible:  # A'y = 0 for a y in the interior of K*
        A = A - np.outer(y, A.T @ y) / (y @ y)
    q = -(P @ x0) - A.T @ z0  # z0 (and z0 + y, strictly) is dual feasible: no improving ray
    b = A @ x0 + s0
    optimum = float(0.5 * x0 @ P @ x0 + q @ x0)
    if infeasible:  # b'y = -1 < 0: y proves the rows infeasible
        b = b - (b @ y + 1.0) / (y @ y) * y
        optimum = None
    return P, q, A, b, cones, optimum


def restate_units(problem, change, seed):
    """The same problem in other units: (P, q, A, b, cones, optimum, rows of the problem, unit)."""
    P, q, A, b, cones, opt = problem
    g = np.random.default_rng(seed + 7)
    m, n = A.shape
    A, b, unit = A.copy(), b.copy(), 1.0
    if change == "onerow":
        i = int(g.integers(0, 2 + cones[1][1]))  # a zero or nonnegative row: a cone's rows are one constraint
        A[i] *= 1e-12
        b[i] *= 1e-12
    elif change in ("btiny", "bhuge", "bounds_btiny", "mixed"):
        beta = {"btiny": 1e-10, "bhuge": 1e10, "bounds_btiny": 1e-6, "mixed": 1e10}[change]
        # x and s scale with b, so P/beta keeps z and the answer is the same problem in other units
        b, P, unit = b * beta, P / beta, beta
        opt = None if opt is None else opt * beta
        if change == "mixed":
            rows = g.random(m) < 0.5
            rows[:2] = False  # keep the cone blocks whole: only rows of the zero and nonnegative cones
            rows[2 + cones[1][1]:] = False
            A[rows] *= 1e-10
            b[rows] *= 1e-10
    if change in ("bounds", "bounds_btiny"):
        # |x_j| <= 1e12: one more nonnegative block after the problem's rows
        A = np.vstack([A, np.eye(n), -np.eye(n)])
        b = np.r_[b, np.full(2 * n, 1e12)]
        cones = cones + [("l", 2 * n)]
    return P, q, A, b, cones, opt, m, unit


def small_rows_lp(seed, kind):
    """An LP over a nonnegative block of 4 rows and four cones of 3 rows ("e" exponential, "q"
    second-order), built around a strictly complementary optimum and restated like the "mixed"
    change of units, but with every row below the first in units 1e-10: b of size 1e10, the first
    row's entries only in the first and last columns, so that the middle columns lie in the small
    rows alone. (P, q, A, b, cones, optimum, rows of the problem, unit), as restate_units."""
    g = np.random.default_rng(seed)
    n = 5
    cones = [("l", 4)] + [(kind, 3)] * 4
    m = sum(d for _, d in cones)
    A = g.standard_normal((m, n)) * (g.random((m, n)) < 0.7)
    A[0] = 0.0
    A[0, [0, n - 1]] = g.standard_normal(2)
    x0 = np.abs(g.standard_normal(n)) + 0.5
    pairs = [_complementary_pair(k, d, g) for k, d in cones]
    s0 = np.concatenate([p[0] for p in pairs])
    z0 = np.concatenate([p[1] for p in pairs])
    q = -A.T @ z0
    b = (A @ x0 + s0) * 1e10
    A[1:] *= 1e-10
    b[1:] *= 1e-10
    return np.zeros((n, n)), q, A, b, cones, float(q @ x0) * 1e10, m, 1e10


def row_misfit(P, q, A, b, x, s, z, rows):
    """Worst residual of the problem's first `rows` rows against each row's own size, and worst
    residual of a column against its own. A row's size is the largest of |b_i|, sum_j |A_ij x_j|,
    |s_i| and its largest coefficient times the largest |x_j| (which stands in for the terms of an
    active row whose entries of x vanish); a row without coefficients and with b_i = 0 (it only
    says s_i = 0) is not counted. A column's size is the largest of |q_j|, sum_k |P_jk x_k|,
    sum_i |A_ij z_i| and its largest coefficients times the largest |x|, |z|."""
    absA = np.abs(A)
    res = A @ x + s - b
    coef = absA.max(axis=1) if A.shape[1] else np.zeros(A.shape[0])
    terms = np.maximum.reduce([np.abs(b), absA @ np.abs(x), np.abs(s), coef * np.abs(x).max()])
    counted = ~((coef == 0) & (b == 0))
    counted[rows:] = False
    primal = np.max(np.abs(res[counted]) / np.maximum(terms[counted], 1e-300), initial=0.0)
    dres = P @ x + q + A.T @ z
    dcoef = np.abs(P).max(axis=0) * np.abs(x).max() + absA.max(axis=0) * np.abs(z).max()
    dterms = np.maximum.reduce([np.abs(q), np.abs(P) @ np.abs(x), absA.T @ np.abs(z), dcoef])
    dual = np.max(np.abs(dres) / np.maximum(dterms, 1e-300), initial=0.0)
    return primal, dual


def claim_verdict(problem, sol):
    """What the status claims, checked against the truth by construction: "true", "false" or
    "no answer"."""
    P, q, A, b, cones, opt, rows, unit = problem
    st = str(sol.status).split(".")[-1]
    x, s, z = (np.asarray(v, float) for v in (sol.x, sol.s, sol.z))
    if st == "Solved":
        if opt is None:
            return "false"
        primal, dual = row_misfit(P, q, A, b, x, s, z, rows)
        obj = 0.5 * x @ P @ x + q @ x
        # Below an objective of 1 the gap is met in absolute terms (tol_gap_abs = 1e-8), as documented.
        close = abs(obj - opt) <= max(1e-5 * max(abs(opt), unit), 1e-7)
        return "true" if primal <= SOLVED_ROW_TOL and dual <= SOLVED_ROW_TOL and close else "false"
    if st in ("PrimalInfeasible", "AlmostPrimalInfeasible"):
        if opt is not None:
            return "false"
        # The certificate itself: b'z < 0, A'z = 0 relative to its terms; z in K* is the solver's.
        ok = b @ z < 0 and np.max(np.abs(A.T @ z)) <= 1e-5 * max(np.max(np.abs(A.T) @ np.abs(z)), 1e-300)
        return "true" if ok else "false"
    if st in ("DualInfeasible", "AlmostDualInfeasible"):
        return "false"  # every problem here has a bounded objective or a strictly feasible dual
    if st == "AlmostSolved":
        return "false" if opt is None else "no answer"
    return "no answer"



def _ray_slack(kind, d, g):
    """A point of K for the rows A·d of an improving ray: about half on the boundary."""
    if kind == "z":
        return np.zeros(d)
    if kind == "l":
        return np.where(g.random(d) < 0.5, g.uniform(0.5, 2, d), 0.0)
    if kind == "q":
        u = g.standard_normal(d - 1)
        u /= np.linalg.norm(u)
        return g.uniform(0.5, 2) * np.r_[1.0 + (0.0 if g.random() < 0.5 else 0.5), u]
    rho = g.uniform(-2, 1)
    return g.uniform(0.5, 2) * np.array([rho, 1.0, math.exp(rho) * (1.0 if g.random() < 0.5 else 1.5)])


def _primal_interior(kind, d, g):
    if kind == "z":
        return np.zeros(d)
    if kind in ("l", "q"):  # self-dual: the same draws
        return _dual_interior(kind, d, g)
    u, v = g.standard_normal(), g.uniform(0.5, 2)
    return np.array([u, v, v * math.exp(u / v) + g.uniform(0.2, 1)])


def status_rows_unbounded(kind, seed):
    """An unbounded twin of status_rows_problem: primal strictly feasible where K has an interior,
    with an improving ray d (P·d = 0, −A·d in K, about half its cone rows on the boundary,
    qᵀd = −1), so DualInfeasible is the true status. (P, q, A, b, cones, None)."""
    P, q, A, b, cones, _ = status_rows_problem(kind, seed)
    g = np.random.default_rng(seed + 31)
    n = A.shape[1]
    d = g.standard_normal(n)
    w = np.concatenate([_ray_slack(k, r, g) for k, r in cones])
    A = A - np.outer(A @ d + w, d) / (d @ d)
    across = np.eye(n) - np.outer(d, d) / (d @ d)
    P = across @ P @ across
    q = q - (q @ d + 1.0) / (d @ d) * d
    b = A @ g.standard_normal(n) + np.concatenate([_primal_interior(k, r, g) for k, r in cones])
    return P, q, A, b, cones, None


def unbounded_claim_verdict(problem, sol, tol=1e-5, almost_tol=5e-5):
    """What the status claims for an unbounded problem of status_rows_unbounded (restated): "true"
    for a DualInfeasible ray that holds row by row in the caller's units (qᵀx < 0; each row of the
    problem with coefficients: |A·x + s|ᵢ within tol of max(Σⱼ|Aᵢⱼxⱼ| + |sᵢ|, maxⱼ|Aᵢⱼ|·max|x|);
    P·x likewise), "false" for a ray that fails it or any other claim, "no answer" otherwise. An
    AlmostDualInfeasible ray is held to almost_tol (the reduced tolerance reduced_tol_infeas_rel)."""
    P, q, A, b, cones, opt, rows, unit = problem
    st = str(sol.status).split(".")[-1]
    if st in ("Solved", "AlmostSolved", "PrimalInfeasible", "AlmostPrimalInfeasible"):
        return "false"
    if st not in ("DualInfeasible", "AlmostDualInfeasible"):
        return "no answer"
    x, s = np.asarray(sol.x, float), np.asarray(sol.s, float)
    tol = almost_tol if st == "AlmostDualInfeasible" else tol
    absA, absP = np.abs(A[:rows]), np.abs(P)
    coef = absA.max(axis=1)
    terms = np.maximum(absA @ np.abs(x) + np.abs(s[:rows]), coef * np.abs(x).max())
    res = np.abs(A[:rows] @ x + s[:rows])[coef > 0]
    holds = q @ x < 0 and np.all(res <= tol * terms[coef > 0])
    pterms = np.maximum(absP @ np.abs(x), absP.max(axis=1) * np.abs(x).max())
    holds = holds and np.all(np.abs(P @ x) <= tol * pterms)
    if st == "AlmostDualInfeasible":
        return "no answer" if holds else "false"
    return "true" if holds else "false"

# ---- seeded problems of the gradient-units tests and table (tests/python/test_gradient_units.py,
# bench/gradient_row_scales.py --table units) ----
#
# Each is built from a chosen optimum (zero rows, nonnegative rows half active, the kind's cones
# beside them) so that it is nondegenerate and its solution map smooth; scaling a row block by f
# leaves x* and multiplies s by f and z by 1/f.

UNITS_GENPOW_ALPHA = np.array([0.2, 0.3, 0.5])


def _svec(M):
    """The lower triangle of a symmetric matrix, column by column, off-diagonal entries times √2."""
    k = M.shape[0]
    return np.array([M[i, j] * (1.0 if i == j else np.sqrt(2.0)) for j in range(k) for i in range(j + 1)])


def units_complementary_pair(kind, active, rng):
    """(slack cone, direct-x cone maker, s, z, polisher kind) with s in the cone, z in its dual and
    sᵀz = 0: both on the boundary (strictly complementary) when active, else s inside and z = 0."""
    u = lambda *shape: rng.uniform(0.5, 2.0, shape)
    if kind == "nonneg":
        s, z = (np.zeros(3), u(3)) if active else (u(3), np.zeros(3))
        return qx.NonnegativeConeT(3), qx.NonnegativeXConeT, s, z, ("nonneg", 3)
    if kind == "soc":
        w = rng.standard_normal(3)
        t = np.linalg.norm(w)
        s, z = (u() * np.r_[t, w], u() * np.r_[t, -w]) if active else (np.r_[2.0 * t, w], np.zeros(4))
        return qx.SecondOrderConeT(4), qx.SecondOrderXConeT, s, z, ("soc", 4)
    if kind == "exp":
        rho = rng.uniform(-1.0, 1.0)
        if active:
            s = u() * np.array([rho, 1.0, np.exp(rho)])
            z = u() * np.array([-np.exp(rho), -(1.0 - rho) * np.exp(rho), 1.0])
        else:
            s, z = np.array([rho, 1.0, 2.0 * np.exp(rho)]), np.zeros(3)
        return qx.ExponentialConeT(), qx.ExponentialXConeT, s, z, ("exp", None)
    if kind == "pow":
        a = float(rng.uniform(0.3, 0.7))
        x0, x1 = u(), u()
        x2 = rng.choice([-1.0, 1.0]) * x0 ** a * x1 ** (1.0 - a)
        s = np.array([x0, x1, x2 if active else 0.5 * x2])
        z = u() * np.array([a / x0, (1 - a) / x1, -1.0 / x2]) if active else np.zeros(3)
        return qx.PowerConeT(a), lambda idx: qx.PowerXConeT(idx, a), s, z, ("pow", a)
    if kind == "genpow":
        x = u(3)
        w = rng.standard_normal(2)
        alpha = UNITS_GENPOW_ALPHA
        w *= np.prod(x ** alpha) / np.linalg.norm(w)
        s = np.r_[x, w if active else 0.5 * w]
        z = u() * np.r_[alpha / x, -w / (w @ w)] if active else np.zeros(5)
        return (qx.GenPowerConeT(list(alpha), 2), lambda idx: qx.GenPowerXConeT(idx, list(alpha), 2), s, z,
                ("genpow", (alpha, 2)))
    Q, _ = np.linalg.qr(rng.standard_normal((3, 3)))
    ls, lz = (np.r_[0.0, u(2)], np.r_[u(1), 0.0, 0.0]) if active else (u(3), np.zeros(3))
    return (qx.PSDTriangleConeT(3), lambda idx: qx.PSDTriangleXConeT(idx, 3), _svec(Q @ np.diag(ls) @ Q.T),
            _svec(Q @ np.diag(lz) @ Q.T), ("psd", 3))


def gradient_units_problem(kind, form, activity, scale, seed):
    """A problem with a chosen optimum: zero rows, nonnegative rows (half of them active) and one or
    two cones of `kind` ("nonneg", "soc", "exp", "pow", "genpow", "psd"), active, inactive or
    "mixed" (one of each) at the optimum, as slack rows (`form` "slack") or direct-x cones on x
    ("x"); a third of the row blocks (a cone's rows together) times `scale`. Returns P, q, A, b,
    cones, kinds (the polisher's row kinds), xcones, xkinds ((kind, indices) per direct-x cone),
    up (random upstreams dx, ds, dz, dz_x in each row's own units) and optimum (x, s, z, z_x)."""
    rng = np.random.default_rng(seed)
    flags = {"active": [True], "inactive": [False], "mixed": [True, False]}[activity]
    parts = [units_complementary_pair(kind, a, rng) for a in flags]
    # An inactive cone is polished as an interior block (s free inside, z = 0).
    parts = [p if a else p[:4] + (("interior", len(p[2])),) for p, a in zip(parts, flags)]
    blocks = [(qx.ZeroConeT(1), np.zeros(1), rng.standard_normal(1), ("zero", 1)) for _ in range(2)]
    for i in range(4):
        act = i % 2 == 0
        blocks.append((qx.NonnegativeConeT(1), np.zeros(1) if act else rng.uniform(0.5, 2.0, 1),
                       rng.uniform(0.5, 2.0, 1) if act else np.zeros(1), ("nonneg", 1)))
    dim = sum(len(p[2]) for p in parts)
    # Enough variables for a nondegenerate optimum: at most three active constraints per cone.
    n = dim + 6 if form == "x" else 6 + 3 * len(parts)
    if form == "slack":
        blocks += [(p[0], p[2], p[3], p[4]) for p in parts]
    blocks = [blocks[i] for i in rng.permutation(len(blocks))]
    factors = np.ones(len(blocks))
    factors[rng.permutation(len(blocks))[:len(blocks) // 3]] = scale
    s = np.concatenate([blk[1] for blk in blocks])
    z = np.concatenate([blk[2] for blk in blocks])
    f = np.concatenate([np.full(len(blk[1]), fac) for blk, fac in zip(blocks, factors)])
    m = len(s)
    U, _ = np.linalg.qr(rng.standard_normal((m, m)))
    V, _ = np.linalg.qr(rng.standard_normal((n, n)))
    k = min(m, n)
    A = U[:, :k] @ np.diag(rng.uniform(1.0, 2.0, k)) @ V[:, :k].T
    M = rng.standard_normal((n, n))
    P = M @ M.T / n + 0.5 * np.eye(n)
    x = rng.standard_normal(n)
    q_extra = np.zeros(n)
    xcones, xkinds, zx_parts = [], [], []
    if form == "x":
        free = rng.permutation(n)[:dim]
        for p in parts:
            idx = [int(i) for i in free[:len(p[2])]]
            free = free[len(p[2]):]
            x[idx] = p[2]
            xcones.append(p[1](idx))
            xkinds.append((p[4], idx))
            zx_parts.append(p[3])
            q_extra += np.bincount(idx, p[3], n)
    A, s, z = A * f[:, None], s * f, z / f
    q = -P @ x - A.T @ z + q_extra
    b = A @ x + s
    nzx = sum(len(v) for v in zx_parts)
    up = (rng.standard_normal(n), rng.standard_normal(m) / f, rng.standard_normal(m) * f, rng.standard_normal(nzx))
    zx = np.concatenate(zx_parts) if zx_parts else np.zeros(0)
    return types.SimpleNamespace(P=P, q=q, A=A, b=b, cones=[blk[0] for blk in blocks], kinds=[blk[3] for blk in blocks],
                                 xcones=xcones, xkinds=xkinds, up=up, optimum=(x, s, z, zx))


def restated(P, q, A, b, cones, up, want, x, row, cost):
    """The same problem with A, b times `row` and P, q times `cost` (x* stays; s scales by row, z by
    cost/row), upstream gradients that give the same loss (ds/row, dz·row/cost), and its gradients by
    the chain rule."""
    dx, ds, dz = up
    dP, dq, dA, db = want
    return types.SimpleNamespace(P=cost * P, q=cost * q, A=row * A, b=row * b, cones=cones,
                                 up=(dx, ds / row, dz * row / cost),
                                 want=(dP / cost, dq / cost, dA / row, db / row), x=x)


def cone_with_interior_point(kind, rng):
    """One cone of `kind` (nonneg, soc, exp, pow, genpow, psd) and a point strictly inside both it
    and its dual (the PSD one drawn from rng)."""
    if kind == "nonneg":
        return qx.NonnegativeConeT(3), np.array([1.0, 2.0, 0.5])
    if kind == "soc":
        return qx.SecondOrderConeT(4), np.array([2.0, 0.3, -0.4, 0.5])
    if kind == "exp":
        return qx.ExponentialConeT(), np.array([-1.0, 1.0, 2.0])
    if kind == "pow":
        return qx.PowerConeT(0.6), np.array([1.5, 2.0, 0.5])
    if kind == "genpow":
        return qx.GenPowerConeT([0.2, 0.3, 0.5], 2), np.array([1.0, 1.5, 2.0, 0.3, -0.2])
    Q, _ = np.linalg.qr(rng.standard_normal((3, 3)))
    return qx.PSDTriangleConeT(3), _svec(Q @ np.diag(rng.uniform(0.5, 2.0, 3)) @ Q.T)


def inactive_cone_problem(kind, seed, small, row=1.0, cost=1.0):
    """A strictly convex QP of 1…3 variables whose one cone of `kind` (nonneg, soc, exp, pow, genpow,
    psd) holds s strictly inside at x* = −P⁻¹q, a third of A's entries times `small`, restated with
    rows times `row` and the cost times `cost`. For loss = dx·x + ds·s + dz·z, with w = P⁻¹(dx − Aᵀds):
    dq = −w, db = ds, dA = −ds·x*ᵀ, dP = −sym(w·x*ᵀ) (upper triangle). Namespace as active_qp_problem."""
    rng = np.random.default_rng(seed)
    cone, s_in = cone_with_interior_point(kind, rng)
    n, m = int(rng.integers(1, 4)), len(s_in)
    M = rng.standard_normal((n, n))
    P = M @ M.T + 0.3 * np.eye(n)
    q = rng.standard_normal(n)
    A = rng.standard_normal((m, n))
    A[rng.random(A.shape) < 1.0 / 3.0] *= small
    x = np.linalg.solve(P, -q)
    b = A @ x + s_in
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m))
    w = np.linalg.solve(P, up[0] - A.T @ up[1])
    G = -np.outer(w, x)
    want = (np.triu(G + G.T) - np.diag(np.diag(G)), -w, -np.outer(up[1], x), up[1])
    return restated(P, q, A, b, [cone], up, want, x, row, cost)


def active_cone_problem(kind, seed, small, row=1.0, cost=1.0):
    """A strictly convex QP of m…m+2 variables whose one cone of `kind` (soc, exp, pow, genpow, psd;
    m rows) is wholly active: s* = 0 with z* strictly inside the dual cone, b = A·x*, q = −P·x* − Aᵀz*,
    a third of A's entries times `small`, restated with rows times `row` and the cost times `cost`.
    Its rows hold as equations: with [wx; wz] = K⁻¹[dx; dz], K = [P Aᵀ; A 0], dq = −wx, db = wz,
    dA = −(z*·wxᵀ + wz·x*ᵀ), dP = −sym(wx·x*ᵀ) (upper triangle). Namespace as active_qp_problem."""
    rng = np.random.default_rng(seed)
    cone, z_in = cone_with_interior_point(kind, rng)
    m = len(z_in)
    n = m + int(rng.integers(0, 3))
    M = rng.standard_normal((n, n))
    P = M @ M.T + 0.3 * np.eye(n)
    A = rng.standard_normal((m, n))
    A[rng.random(A.shape) < 1.0 / 3.0] *= small
    x = rng.standard_normal(n)
    b, q = A @ x, -P @ x - A.T @ z_in
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m))
    w = np.linalg.solve(np.block([[P, A.T], [A, np.zeros((m, m))]]), np.r_[up[0], up[2]])
    wx, wz = w[:n], w[n:]
    G = -np.outer(wx, x)
    want = (np.triu(G + G.T) - np.diag(np.diag(G)), -wx, -(np.outer(z_in, wx) + np.outer(wz, x)), wz)
    return restated(P, q, A, b, [cone], up, want, x, row, cost)


def active_qp_problem(seed, small, row=1.0, cost=1.0):
    """A QP of 4 variables with zero rows (2) and nonnegative rows (4, half active) built around a
    chosen optimum (x*, s*, z*), a third of A's entries times `small`, then restated with A, b times
    `row` and P, q times `cost` (x* stays; s scales by row, z by cost/row). The upstream gradients
    are taken in the restated units (ds/row, dz·row/cost, so the loss is the same) and the gradients
    (dP as its upper triangle, dq, dA, db) come from the active-set KKT system [P Aₐᵀ; Aₐ 0] by the
    adjoint (inactive rows: s = b − Ax, z = 0), scaled by the chain rule. Namespace with P, q, A, b,
    cones, up = (dx, ds, dz), want = (dP, dq, dA, db) and x (the optimum)."""
    rng = np.random.default_rng(seed)
    n, m_eq, m_in = 4, 2, 4
    m = m_eq + m_in
    active = np.r_[np.ones(m_eq, bool), np.arange(m_in) % 2 == 0]
    s = np.where(active, 0.0, rng.uniform(0.5, 2.0, m))
    z = np.where(active, rng.uniform(0.5, 2.0, m), 0.0)
    z[:m_eq] = rng.standard_normal(m_eq)
    A = rng.standard_normal((m, n))
    A[rng.random(A.shape) < 1.0 / 3.0] *= small
    M = rng.standard_normal((n, n))
    P = M @ M.T + 0.5 * np.eye(n)
    x = rng.standard_normal(n)
    q, b = -P @ x - A.T @ z, A @ x + s
    dx, ds, dz = rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m)
    Aa = A[active]
    k = Aa.shape[0]
    K = np.block([[P, Aa.T], [Aa, np.zeros((k, k))]])
    # the loss through x, zₐ and s_inactive = (b − Ax)_inactive
    ina = ~active
    lam = np.linalg.solve(K.T, np.r_[dx - A[ina].T @ ds[ina], dz[active]])
    lx, lz = lam[:n], lam[n:]
    db = np.zeros(m)
    db[active] = lz
    db[ina] = ds[ina]
    # d(Px + Aₐᵀzₐ + q)/dA_ij = z_i δ_j; d(Aₐx − bₐ)/dA_ij = x_j δ_i
    dA = np.zeros((m, n))
    dA[active] = -(np.outer(z[active], lx) + np.outer(lz, x))
    dA[ina] = -np.outer(ds[ina], x)
    G = -np.outer(lx, x)
    dP = np.triu(G + G.T) - np.diag(np.diag(G))
    return restated(P, q, A, b, [qx.ZeroConeT(m_eq), qx.NonnegativeConeT(m_in)], (dx, ds, dz), (dP, -lx, dA, db),
                    x, row, cost)


# ---- active-set QPs with a known status, restated in other units ----

def activeset_optimum(rng, kind):
    """An LP ("lp", a nondegenerate vertex), a strictly convex QP ("qp"), a QP whose P has rank n − 2
    ("sing"), an equality-only QP ("eq") or a strictly convex QP on a box and a sum row ("box", bounds
    0 ≤ x ≤ u) built from its optimum: x*, z* > 0 on the active inequality rows, slack 0.5…2 on the
    others, q = −Px* − Aᵀz*. Returns P, q, A, b, n_zero, x*, z*."""
    if kind == "box":
        return _activeset_box_optimum(rng)
    n = int(rng.integers(3, 9))
    nz = n // 2 if kind == "eq" else int(rng.integers(0, 3))
    na = n - nz if kind == "lp" else (0 if kind == "eq" else int(rng.integers(max(0, 2 - nz), n - nz + 1)))
    m = nz + na + (0 if kind == "eq" else int(rng.integers(2, n + 2)))
    B = rng.standard_normal((n, n - 2 if kind == "sing" else n))
    P = np.zeros((n, n)) if kind == "lp" else B @ B.T / n + (0.0 if kind == "sing" else 0.1) * np.eye(n)
    A, x = rng.standard_normal((m, n)), rng.standard_normal(n)
    z = np.concatenate([rng.standard_normal(nz), rng.uniform(0.5, 2, na), np.zeros(m - nz - na)])
    s = np.concatenate([np.zeros(nz + na), rng.uniform(0.5, 2, m - nz - na)])
    return P, -P @ x - A.T @ z, A, A @ x + s, nz, x, z


def _activeset_box_optimum(rng):
    n = int(rng.integers(3, 9))
    B = rng.standard_normal((n, n))
    P = B @ B.T / n + 0.1 * np.eye(n)
    u = rng.uniform(1, 2, n)
    at = rng.integers(0, 3, n)  # 0: at its lower bound 0, 1: inside, 2: at its upper bound u
    at[0] = 1  # so the active rows (the sum row among them) stay independent
    x = np.where(at == 0, 0.0, np.where(at == 2, u, rng.uniform(0.3, 0.7, n) * u))
    A = np.vstack([np.ones((1, n)), -np.eye(n), np.eye(n)])
    z = np.concatenate([rng.standard_normal(1), np.where(at == 0, rng.uniform(0.5, 2, n), 0.0),
                        np.where(at == 2, rng.uniform(0.5, 2, n), 0.0)])
    return P, -P @ x - A.T @ z, A, np.concatenate([[x.sum()], np.zeros(n), u]), 1, x, z


def activeset_twin(rng, kind, which):
    """The "feasible" problem of activeset_optimum, or its "infeasible" twin (rows K and a new row
    −Σ y_k A_k with b below −Σ y_k b_k: y ≥ 0, Aᵀy = 0, bᵀy < 0) or its "unbounded" one (a ray d with
    P d = 0, A d = 0 on equality rows, A d ≤ 0 on the others, qᵀd = −10^U(−5,0)·|q|; half the LP twins
    keep n − 1 equality rows only). Returns P, q, A, b, n_zero and a feasible point (x* when feasible)."""
    P, q, A, b, nz, x, _ = activeset_optimum(rng, kind)
    if which == "infeasible":
        K = rng.choice(np.arange(len(b)), size=min(3, len(b)), replace=False)
        y = rng.uniform(0.5, 2, len(K))
        gap = 0.05 * (np.abs(y * b[K]).sum() + y @ (np.abs(A[K]) @ (1.0 + np.abs(x))))  # > 0 with b_K = 0, x_K = 0
        A, b = np.vstack([A, -y @ A[K]]), np.append(b, -y @ b[K] - gap)
    elif which == "unbounded":
        d = rng.standard_normal(len(q))
        d /= np.linalg.norm(d)
        Pi = np.eye(len(q)) - np.outer(d, d)
        P = Pi @ P @ Pi
        if kind == "lp" and rng.random() < 0.5:
            nz = len(q) - 1
            A, b = A[:nz], b[:nz]
        A = A.copy()
        A[:nz] -= np.outer(A[:nz] @ d, d)
        flip = np.arange(len(b)) >= nz
        A[flip & (A @ d > 0)] *= -1
        b = A @ x + np.where(flip, rng.uniform(0, 1, len(b)), 0.0)
        q = rng.standard_normal(len(q))
        q -= (q @ d + 10 ** rng.uniform(-5, 0) * np.linalg.norm(q)) * d
    return P, q, A, b, nz, x


def activeset_gradients(P, A, nz, x, z, w):
    """dP (the upper triangle's entries, each standing for both), dq, dA (flat) and db of
    L = wxᵀx + wzᵀz + wsᵀs at the strictly complementary optimum x, z of the QP (P, A, n_zero = nz):
    the adjoint of K = [P A_Wᵀ; A_W 0] on the active rows W, solved in 60 digits (the data as given are
    exact), so that no units of the cost or the rows cost the reference any accuracy."""
    import mpmath

    wx, wz, ws = w
    n = len(x)
    W = np.flatnonzero((np.arange(len(z)) < nz) | (z > 0))
    K = np.block([[P, A[W].T], [A[W], np.zeros((len(W), len(W)))]])
    with mpmath.workdps(60):
        sol = mpmath.lu_solve(mpmath.matrix(K.tolist()), mpmath.matrix(list(wx - A.T @ ws) + list(wz[W])))
        u, t = (np.array([float(sol[i]) for i in r]) for r in (range(n), range(n, n + len(W))))
    G = -np.outer(u, x)
    dA = -np.outer(ws, x)
    dA[W] += -np.outer(z[W], u) - np.outer(t, x)
    db = ws.copy()
    db[W] += t
    return (G + G.T - np.diag(np.diag(G)))[np.triu_indices(n)], -u, dA.ravel(), db


def activeset_rounding_move(P, A, nz, x, z, w, ref):
    """How far (relative, the largest of dP, dq, dA, db) the gradients of activeset_gradients (ref, at P, A, x, z,
    w) move when each entry of P (both triangles alike) and of the active rows of A moves by one unit in its last
    place, the signs those that move db along itself most to first order (the adjoint t of K = [P A_Wᵀ; A_W 0] for
    db's direction, in double): how far the data as stored in double determine them."""
    n, W = len(x), np.flatnonzero((np.arange(len(z)) < nz) | (z > 0))
    K = np.block([[P, A[W].T], [A[W], np.zeros((len(W), len(W)))]])
    u = np.linalg.solve(K, np.concatenate([w[0] - A.T @ w[2], w[1][W]]))
    db = w[2].copy()
    db[W] += u[n:]
    t = np.linalg.solve(K, np.concatenate([np.zeros(n), db[W]]))

    def ulp(M, S):
        return np.where(S > 0, np.nextafter(M, np.inf), np.where(S < 0, np.nextafter(M, -np.inf), M))

    A2 = A.copy()
    A2[W] = ulp(A[W], -np.sign(np.outer(t[n:], u[:n]) + np.outer(u[n:], t[:n])))
    moved = activeset_gradients(ulp(P, -np.sign(np.outer(t[:n], u[:n]) + np.outer(u[:n], t[:n]))), A2, nz, x, z, w)
    return max(np.linalg.norm(a - r) / max(np.linalg.norm(r), 1e-300) for a, r in zip(moved, ref))


def _mixed_dim(c):
    return 3 if c[0] in ("e", "p") else c[1] * (c[1] + 1) // 2 if c[0] == "s" else c[1]


def _mixed_interior(c, g, dual):
    """A point inside the cone (dual: inside its dual) of a ("z"|"l"|"q"|"e"|"p"|"s", size or α) block."""
    k = c[0]
    if k == "z":
        return g.standard_normal(c[1]) if dual else np.zeros(c[1])
    if k == "l":
        return g.uniform(0.5, 2.0, c[1])
    if k == "q":
        u = g.standard_normal(c[1] - 1)
        return np.concatenate([[np.linalg.norm(u) + g.uniform(0.2, 1.0)], u])
    if k == "e" and dual:
        u = -g.uniform(0.5, 2.0); v = g.uniform(-1, 2)
        return np.array([u, v, -u * math.exp(v / u - 1) + g.uniform(0.2, 1.0)])
    if k == "e":
        x1 = g.uniform(0.5, 2.0); x0 = g.uniform(-2, 1)
        return np.array([x0, x1, x1 * math.exp(x0 / x1) + g.uniform(0.2, 1.0)])
    if k == "p":
        a = c[1]; x0, x1 = g.uniform(0.5, 2.0, 2)
        size = (x0 / a) ** a * (x1 / (1 - a)) ** (1 - a) if dual else x0 ** a * x1 ** (1 - a)
        return np.array([x0, x1, g.uniform(-0.8, 0.8) * size])
    U, _ = np.linalg.qr(g.standard_normal((c[1], c[1])))
    return _svec((U * g.uniform(0.5, 2.0, c[1])) @ U.T)


def _mixed_pair(c, g):
    """A strictly complementary pair (s in K, z in K*, sᵀz = 0): s interior, z interior, or both on the boundary."""
    k, d = c[0], _mixed_dim(c)
    if k == "z":
        return np.zeros(d), g.standard_normal(d)
    if k == "l":
        on = g.random(d) < 0.5
        return np.where(on, g.uniform(0.5, 2, d), 0.0), np.where(on, 0.0, g.uniform(0.5, 2, d))
    t = g.integers(3)
    if t < 2:
        return (_mixed_interior(c, g, False), np.zeros(d)) if t == 0 else (np.zeros(d), _mixed_interior(c, g, True))
    a, cc = g.uniform(0.5, 2.0, 2)
    if k == "q":
        u = g.standard_normal(d - 1); u /= np.linalg.norm(u)
        return a * np.concatenate([[1], u]), cc * np.concatenate([[1], -u])
    if k == "e":
        r = g.uniform(-2, 1)
        return a * np.array([r, 1, math.exp(r)]), cc * np.array([-math.exp(r), math.exp(r) * (r - 1), 1])
    if k == "p":
        al = c[1]; x, y = g.uniform(0.5, 2.0, 2); sg = 1 if g.random() < 0.5 else -1
        return (np.array([x, y, sg * x ** al * y ** (1 - al)]),
                cc * np.array([al * x ** (al - 1) * y ** (1 - al), (1 - al) * x ** al * y ** (-al), -sg]))
    n = c[1]; U, _ = np.linalg.qr(g.standard_normal((n, n)))
    r = g.integers(1, n)
    sig = np.concatenate([g.uniform(0.5, 2, r), np.zeros(n - r)])
    zet = np.concatenate([np.zeros(r), g.uniform(0.5, 2, n - r)])
    return _svec((U * sig) @ U.T), _svec((U * zet) @ U.T)


def mixed_cone_problem(seed, n=80):
    """Every cone kind at once around a strictly complementary optimum (zero, nonnegative, four
    second-order cones of 3..30 and one of 120, 8 exponential, 6 power, PSD of order 5 and 8), A
    sparse with every row and column covered. Returns (q, A, b, blocks, optimal objective)."""
    g = np.random.default_rng(seed)
    blocks = [("z", 4), ("l", 20)] + [("q", int(g.integers(3, 31))) for _ in range(4)] + [("q", 120)] + \
        [("e",)] * 8 + [("p", float(g.uniform(0.1, 0.9))) for _ in range(6)] + [("s", 5), ("s", 8)]
    m = sum(_mixed_dim(c) for c in blocks)
    A = sp.random(m, n, density=min(0.2, 8.0 / n), random_state=int(g.integers(1 << 31)), format="csr",
                  data_rvs=lambda k: g.standard_normal(k))
    rows, cols = g.permutation(m)[: min(m, n)], g.permutation(n)[: min(m, n)]
    A = A + sp.csr_matrix((g.standard_normal(len(rows)), (rows, cols)), shape=(m, n))
    extra = np.setdiff1d(np.arange(m), rows)  # m > n here: the rows no diagonal entry reached
    A = sp.csr_matrix(A + sp.csr_matrix((g.standard_normal(len(extra)), (extra, g.integers(0, n, len(extra)))),
                                        shape=(m, n)))
    x0 = g.standard_normal(n)
    pairs = [_mixed_pair(c, g) for c in blocks]
    s0, z0 = np.concatenate([p[0] for p in pairs]), np.concatenate([p[1] for p in pairs])
    q = -(A.T @ z0)
    return q, A, A @ x0 + s0, blocks, float(q @ x0)


# ---- the seeded direct-x families (tests and bench/direct_x_families.py) ----

def exp_pair(g):
    """(x in K_exp, z in K_exp*, x'z = 0) of a random type."""
    t = g.integers(3)
    if t == 0:
        x1, x0 = g.uniform(0.5, 2.0), g.uniform(-2, 1)
        return np.array([x0, x1, x1 * math.exp(x0 / x1) + g.uniform(0.2, 1.0)]), np.zeros(3)
    if t == 1:
        u, v = -g.uniform(0.5, 2.0), g.uniform(-1, 2)
        return np.zeros(3), np.array([u, v, -u * math.exp(v / u - 1) + g.uniform(0.2, 1.0)])
    a, c, rho = g.uniform(0.5, 2.0), g.uniform(0.5, 2.0), g.uniform(-2, 1)
    return (a * np.array([rho, 1, math.exp(rho)]),
            c * np.array([-math.exp(rho), math.exp(rho) * (rho - 1), 1]))


def pow_pair(g, al):
    """(x in K_pow(al), z in its dual, x'z = 0) of a random type."""
    t = g.integers(3)
    if t == 0:
        x0, x1 = g.uniform(0.5, 2.0, 2)
        return np.array([x0, x1, g.uniform(-0.8, 0.8) * x0 ** al * x1 ** (1 - al)]), np.zeros(3)
    if t == 1:
        z0, z1 = g.uniform(0.5, 2.0, 2)
        return np.zeros(3), np.array([z0, z1, g.uniform(-0.8, 0.8) * (z0 / al) ** al * (z1 / (1 - al)) ** (1 - al)])
    x, y = g.uniform(0.5, 2.0, 2)
    c, sg = g.uniform(0.5, 2.0), 1 if g.random() < 0.5 else -1
    s = np.array([x, y, sg * x ** al * y ** (1 - al)])
    return s, c * np.array([al * x ** (al - 1) * y ** (1 - al), (1 - al) * x ** al * y ** (-al), -sg])


def direct_x_family_problem(seed, kind, k, n, with_p):
    """A problem of the seeded direct-x families of bench/direct_x_families.py: n variables, zero and
    nonnegative rows of a sparse A, k exponential or power cones on a scrambled subset of x, built
    around a strictly complementary optimum (objective `ref`); with_p adds a PSD P of rank 8."""
    g = np.random.default_rng(seed)
    n = max(n, 3 * k + 10)
    idx = [int(i) for i in g.permutation(n)[:3 * k]]
    n_zero, n_nonneg = max(2, n // 10), max(10, n // 2)
    m = n_zero + n_nonneg
    A = sp.random(m, n, density=min(0.4, 8.0 / n), random_state=int(g.integers(1 << 31)), format="csr",
                  data_rvs=lambda c: g.standard_normal(c))
    A = sp.csr_matrix(A + sp.csr_matrix((g.standard_normal(m), (np.arange(m), g.permutation(n)[:m])), shape=(m, n)))
    alphas = [float(g.uniform(0.1, 0.9)) for _ in range(k)] if kind == "pow" else [None] * k
    pairs = [exp_pair(g) if kind == "exp" else pow_pair(g, a) for a in alphas]
    x0 = g.standard_normal(n)
    x0[idx] = np.concatenate([p[0] for p in pairs])
    zx = np.concatenate([p[1] for p in pairs])
    mask = g.random(n_nonneg) < 0.5
    s0 = np.concatenate([np.zeros(n_zero), np.where(mask, g.uniform(0.5, 2, n_nonneg), 0.0)])
    z0 = np.concatenate([g.standard_normal(n_zero), np.where(mask, 0.0, g.uniform(0.5, 2, n_nonneg))])
    E = sp.csr_matrix((np.ones(3 * k), (np.arange(3 * k), idx)), shape=(3 * k, n))
    q = -(A.T @ z0) + E.T @ zx
    P = sp.csr_matrix((n, n))
    if with_p:
        F = sp.random(n, 8, density=0.3, random_state=int(g.integers(1 << 31)), data_rvs=lambda c: g.standard_normal(c))
        P = sp.csr_matrix(F @ F.T)
        q = q - P @ x0
    ref = 0.5 * float(x0 @ (P @ x0)) + float(q @ x0)
    return dict(P=P, q=q, A=A, b=A @ x0 + s0, n_zero=n_zero, n_nonneg=n_nonneg, idx=idx, alphas=alphas, ref=ref)


def direct_x_family_solver(p, kind, form, settings, module=qx):
    """The solver of a direct_x_family_problem, its cones on x (form "direct-x") or in slack rows
    −x[indices] + s = 0, s in K (form "slack"), built by `module` (another build may be given)."""
    n = p["A"].shape[1]
    Pu = sp.triu(p["P"], format="csr")
    Pu.sort_indices()
    cones = [module.ZeroConeT(p["n_zero"]), module.NonnegativeConeT(p["n_nonneg"])]
    triples = [p["idx"][3 * i:3 * i + 3] for i in range(len(p["alphas"]))]
    if form == "direct-x":
        A = p["A"].copy()
        A.sort_indices()
        xcones = [module.ExponentialXConeT(list(t)) if kind == "exp" else module.PowerXConeT(list(t), a)
                  for t, a in zip(triples, p["alphas"])]
        return module.DefaultSolver.new_with_xcones(Pu, list(map(float, p["q"])), A, list(map(float, p["b"])), cones,
                                                    xcones, settings)
    rows = [p["A"]] + [sp.csr_matrix((-np.ones(3), (np.arange(3), t)), shape=(3, n)) for t in triples]
    A = sp.vstack(rows, format="csr")
    A.sort_indices()
    b = np.concatenate([p["b"], np.zeros(3 * len(triples))])
    cones += [module.ExponentialConeT() if kind == "exp" else module.PowerConeT(a) for a in p["alphas"]]
    return module.DefaultSolver(Pu, list(map(float, p["q"])), A, list(map(float, b)), cones, settings)

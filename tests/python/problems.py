"""Test and benchmark problems read from the shared data directory, in the solver's conic form.

Used by the Python tests (tests/python is on their import path) and by the benchmarks in bench/
(bench/common.py puts this directory on the path), so both pose every problem the same way.
"""

from __future__ import annotations

import os
import pathlib
from dataclasses import dataclass

import numpy as np
import scipy.io
import scipy.sparse as sp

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

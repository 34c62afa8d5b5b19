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

"""Shared helpers of the benchmarks: problem conversion, timing, CSV output."""

from __future__ import annotations

import csv
import os
import platform
import sys
import time
from dataclasses import dataclass

import numpy as np
import scipy.io
import scipy.sparse as sp

SHARED = os.environ.get("QX_SHARED_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "shared")
BOUND_INF = 1e19  # bounds at or beyond this magnitude mean "no bound"


@dataclass
class ConicQP:
    """minimise 0.5 x'Px + q'x + r  subject to  Ax + s = b, s in zero^z x nonnegative^l."""

    name: str
    P: sp.csr_matrix  # upper triangle
    q: np.ndarray
    r: float
    A: sp.csr_matrix
    b: np.ndarray
    n_zero: int
    n_nonneg: int


def load_maros_meszaros(path: str) -> ConicQP:
    """Poses  l <= Ax <= u  in conic form: equal bounds become zero-cone rows, finite one-sided
    bounds become nonnegative rows (u - Ax >= 0 and Ax - l >= 0)."""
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
    P_upper = sp.triu(P, format="csr")
    return ConicQP(
        name=os.path.splitext(os.path.basename(path))[0],
        P=P_upper, q=q, r=r, A=A_conic, b=b, n_zero=len(eq), n_nonneg=len(upper) + len(lower),
    )


def symmetric_from_upper(P_upper: sp.spmatrix) -> sp.csr_matrix:
    U = sp.csr_matrix(P_upper)
    return sp.csr_matrix(U + sp.triu(U, k=1).T)


def independent_residuals(prob: ConicQP, x, s, z) -> tuple[float, float, float]:
    """Relative primal residual, dual residual and duality gap recomputed from x, s, z."""
    x, s, z = (np.asarray(v, dtype=float) for v in (x, s, z))
    P = symmetric_from_upper(prob.P)
    Ax = prob.A @ x
    Px = P @ x
    Atz = prob.A.T @ z
    inf = lambda v: float(np.max(np.abs(v))) if np.size(v) else 0.0  # noqa: E731
    r_prim = inf(Ax + s - prob.b) / (1.0 + max(inf(prob.b), inf(Ax), inf(s)))
    r_dual = inf(Px + prob.q + Atz) / (1.0 + max(inf(prob.q), inf(Px), inf(Atz)))
    xPx = float(x @ Px)
    primal = 0.5 * xPx + float(prob.q @ x)
    dual = -0.5 * xPx - float(prob.b @ z)
    gap = abs(primal - dual) / (1.0 + min(abs(primal), abs(dual)))
    return r_prim, r_dual, gap


def header_lines(topic: str, backend: str, threads: int) -> list[str]:
    from quorix_cpu import _cpu_solver

    return [
        f"# {topic}: quorix_cpu {_cpu_solver.__version__}, backend {backend}, threads {threads}",
        f"# machine: {platform.machine()} {platform.processor() or ''} cpus={os.cpu_count()} python={sys.version.split()[0]}",
    ]


class Timer:
    def __enter__(self):
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.elapsed = time.perf_counter() - self.t0


def write_csv(path: str | None, rows: list[dict]) -> None:
    if not rows:
        return
    out = open(path, "w", newline="") if path else sys.stdout
    try:
        w = csv.DictWriter(out, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
    finally:
        if path:
            out.close()


def geometric_mean(values, shift: float = 0.0) -> float:
    v = np.asarray([x for x in values if np.isfinite(x)], dtype=float)
    if v.size == 0:
        return float("nan")
    return float(np.exp(np.mean(np.log(v + shift))) - shift)

"""Shared helpers of the benchmarks: problem loading (tests/python/problems.py), residuals, timing,
CSV output."""

from __future__ import annotations

import csv
import os
import platform
import sys
import time

import numpy as np

# The problem loader is shared with the Python tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from problems import SHARED, ConicQP, load_maros_meszaros, symmetric_from_upper  # noqa: E402,F401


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


def add_run_arguments(ap, time_limit: float) -> None:
    """The options every problem-set benchmark takes: backend, time limit, name filter, CSV file."""
    ap.add_argument("--backend", default="auto")
    ap.add_argument("--time-limit", type=float, default=time_limit)
    ap.add_argument("--filter", default="")
    ap.add_argument("--csv", default=None, help="CSV output file (default: standard output)")


def solver_settings(backend: str, time_limit: float):
    """Quiet settings with the given LDL backend and time limit."""
    from quorix_cpu import _cpu_solver

    settings = _cpu_solver.DefaultSettings()
    settings.verbose = False
    settings.time_limit = time_limit
    ipm = settings.ipm
    ipm.direct_solve_method = backend
    settings.ipm = ipm
    return settings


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

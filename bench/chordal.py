"""Chordal decomposition: time and peak memory of max-cut relaxations of sparse random graphs
(seeded) of growing order, solved with and without decomposition of the PSD cone.

The relaxation is solved in its dual form, min Σ y_i subject to Diag(y) − L/4 ⪰ 0 (L the graph's
Laplacian), so the slack's pattern is the graph plus the diagonal; b_sparsity_pattern names those
rows. Each case runs in its own subprocess, so that its peak resident memory (getrusage maxrss; the
C++ allocations count too) is its own. The batch engine (a CompiledSolver with one problem and one
thread) decomposes at construction; with --single the cases run through DefaultSolver instead, which
decomposes only where its problem-data builder does.

An undecomposed case whose dense PSD block would need more than --mem-limit-gb (estimated from the
block's size) is skipped and reported as such.

Columns: order, edges, decompose, construct_s (construction, the decomposition and the KKT analysis
included), solve_s, backward_s (one backward pass of the answer with seeded random upstream
gradients, dz on the pattern's rows only: CompiledSolver.backward, or DefaultSolver.backward_batch
with --single; empty when the status leaves nothing to differentiate), iterations, status, obj, peak_mb (maxrss of the case),
added_mb (maxrss beyond that of the loaded interpreter), m/n of the problem solved, and the cliques
after merging."""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

ORDERS = [50, 100, 200, 400, 800]


def graph(order: int, degree: float, seed: int) -> list[tuple[int, int, float]]:
    """A ring (so the graph is connected) plus random edges up to the given mean degree, weights in [0.5, 1.5]."""
    rng = np.random.default_rng(seed + order)
    edges = {(i, (i + 1) % order) if i < (i + 1) % order else ((i + 1) % order, i) for i in range(order)}
    target = int(degree * order / 2)
    while len(edges) < target:
        i, j = (int(v) for v in rng.integers(0, order, 2))
        if i != j:
            edges.add((min(i, j), max(i, j)))
    return [(i, j, float(rng.uniform(0.5, 1.5))) for i, j in sorted(edges)]


def maxcut_dual(order: int, edges):
    """q, A (CSR), b, the b pattern: s = svec(Diag(y) − L/4) = b − A·y in the PSD cone of the order."""
    packed = lambda i, j: i + j * (j + 1) // 2  # noqa: E731  (i <= j)
    m = order * (order + 1) // 2
    b = np.zeros(m)
    degree = np.zeros(order)
    for i, j, w in edges:
        b[packed(i, j)] = np.sqrt(2.0) * w / 4.0  # −L_ij/4 = w/4, scaled by √2 off the diagonal
        degree[i] += w
        degree[j] += w
    rows = [packed(i, i) for i in range(order)]
    b[rows] = -degree / 4.0
    A = sp.csr_matrix((-np.ones(order), (rows, np.arange(order))), shape=(m, order))
    A.sort_indices()
    pattern = np.zeros(m, dtype=bool)
    pattern[rows] = True
    for i, j, _ in edges:
        pattern[packed(i, j)] = True
    return np.ones(order), A, b, pattern


def run_case(order: int, degree: float, seed: int, decompose: bool, single: bool, time_limit: float) -> dict:
    """One case in this process; the result as a dict (printed as JSON by --case)."""
    from quorix_cpu import _cpu_solver as qx

    edges = graph(order, degree, seed)
    q, A, b, pattern = maxcut_dual(order, edges)
    m, n = A.shape
    settings = qx.DefaultSettings()
    settings.verbose = not single  # the batch engine's decomposition lines (process stdout)
    settings.time_limit = time_limit
    ipm = settings.ipm
    ipm.chordal_decomposition_enable = decompose
    settings.ipm = ipm
    base_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    up = np.random.default_rng(seed).standard_normal(n + 2 * m)
    dx, ds, dz = list(up[:n]), list(up[n:n + m]), list(up[n + m:] * pattern)
    backward_s = ""
    t0 = time.perf_counter()
    if single:
        ipm.presolve_enable = False
        settings.ipm = ipm
        solver = qx.DefaultSolver(sp.csr_matrix((n, n)), list(q), A, list(b), [qx.PSDTriangleConeT(order)], settings)
        t1 = time.perf_counter()
        sol = solver.solve()
        t2 = time.perf_counter()
        if sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved):
            solver.backward_batch(dx, ds, dz)
            backward_s = time.perf_counter() - t2
    else:
        P = sp.csr_matrix((n, n))
        solver = qx.CompiledSolver(n, m, P.indptr, P.indices, A.indptr, A.indices, [qx.PSDTriangleConeT(order)],
                                   settings, num_threads=1, enable_grad=True,
                                   b_sparsity_pattern=[bool(v) for v in pattern])
        t1 = time.perf_counter()
        settings.verbose = False
        (sol,) = solver.solve_batch_parallel([qx.BatchProblem([], list(q), list(A.data), list(b))])
        t2 = time.perf_counter()
        if sol.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved):
            solver.backward([qx.UpstreamGradients(dx, ds, dz)])
            backward_s = time.perf_counter() - t2
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"edges": len(edges), "construct_s": t1 - t0, "solve_s": t2 - t1, "backward_s": backward_s,
            "iterations": sol.iterations,
            "status": str(sol.status).split(".")[-1], "obj": sol.obj_val, "peak_mb": peak_kb / 1024.0,
            "added_mb": (peak_kb - base_kb) / 1024.0}


def dense_estimate_gb(order: int) -> float:
    """Peak memory of an undecomposed case, from its dense PSD block of k² entries (k = order(order+1)/2):
    about 50 bytes per entry as measured at order 100 (1.3 GB; the KKT matrix, its factor and work)."""
    k = order * (order + 1) // 2
    return 50.0 * k * k / 1e9


def spawn(args, order: int, decompose: bool) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--case", str(order), "--decompose", str(int(decompose)),
           "--degree", str(args.degree), "--seed", str(args.seed), "--time-limit", str(args.time_limit)]
    if args.single:
        cmd.append("--single")
    row = {"order": order, "decompose": int(decompose)}
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.time_limit + 600)
    except subprocess.TimeoutExpired:
        return {**row, "status": "Timeout"}
    if out.returncode != 0:
        return {**row, "status": f"Failed({out.returncode})", "error": out.stderr.strip().splitlines()[-1:]}
    lines = out.stdout.strip().splitlines()
    row.update(json.loads(lines[-1]))
    text = "\n".join(lines[:-1])
    dims = re.search(r"m: (\d+) -> (\d+)\n  n: (\d+) -> (\d+)", text)
    cliques = re.search(r"PSD cones after decomposition = (\d+)", text)
    row["m_solved"], row["n_solved"] = (dims.group(2), dims.group(4)) if dims else ("", "")
    row["cliques"] = cliques.group(1) if cliques else ""
    return row


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--orders", default=",".join(map(str, ORDERS)))
    ap.add_argument("--degree", type=float, default=3.0, help="mean degree of the random graphs")
    ap.add_argument("--seed", type=int, default=13)
    ap.add_argument("--time-limit", type=float, default=1800.0)
    ap.add_argument("--mem-limit-gb", type=float, default=3.0)
    ap.add_argument("--single", action="store_true", help="DefaultSolver instead of the batch engine")
    ap.add_argument("--csv", default=None)
    ap.add_argument("--case", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--decompose", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.case is not None:
        r = run_case(args.case, args.degree, args.seed, bool(args.decompose), args.single, args.time_limit)
        sys.stdout.flush()
        print(json.dumps(r))
        return

    import common

    mode = "DefaultSolver" if args.single else "CompiledSolver (batch 1, 1 thread)"
    for line in common.header_lines(f"chordal decomposition, max-cut relaxations, {mode}", "sldl-1t", 1):
        print(line)
    rows = []
    for order in (int(v) for v in args.orders.split(",")):
        for decompose in (True, False):
            if not decompose and dense_estimate_gb(order) > args.mem_limit_gb:
                rows.append({"order": order, "decompose": 0,
                             "status": f"Skipped (dense block ~{dense_estimate_gb(order):.0f} GB)"})
                continue
            rows.append(spawn(args, order, decompose))
            print("#", rows[-1], file=sys.stderr, flush=True)
    keys = ["order", "edges", "decompose", "construct_s", "solve_s", "backward_s", "iterations", "status", "obj", "peak_mb",
            "added_mb", "m_solved", "n_solved", "cliques"]
    common.write_csv(args.csv, [{k: r.get(k, "") for k in keys} for r in rows])
    speedups = []
    for order in sorted({r["order"] for r in rows}):
        on = next((r for r in rows if r["order"] == order and r["decompose"] == 1 and "solve_s" in r), None)
        off = next((r for r in rows if r["order"] == order and r["decompose"] == 0 and "solve_s" in r), None)
        if on and off:
            ratio = (off["construct_s"] + off["solve_s"]) / (on["construct_s"] + on["solve_s"])
            speedups.append(f"{order}: {ratio:.2f}x")
    print("# summary: total time undecomposed / decomposed by order: " + (", ".join(speedups) or "none comparable"))


if __name__ == "__main__":
    main()

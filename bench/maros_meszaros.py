"""Solves the Maros–Meszaros QPs in conic form and writes one CSV row per problem plus a summary.

    python3 bench/maros_meszaros.py [--backend auto|qdldl|sldl|sldl-1t|sldl-nt] [--time-limit 60]
                                    [--filter SUBSTR] [--max-n N] [--csv out.csv]
"""

from __future__ import annotations

import argparse
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import common  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402


def solve_one(prob: common.ConicQP, backend: str, time_limit: float) -> dict:
    settings = common.solver_settings(backend, time_limit)
    cones = []
    if prob.n_zero:
        cones.append(qx.ZeroConeT(prob.n_zero))
    if prob.n_nonneg:
        cones.append(qx.NonnegativeConeT(prob.n_nonneg))
    with common.Timer() as t_setup:
        solver = qx.DefaultSolver(prob.P, list(prob.q), prob.A, list(prob.b), cones, settings)
    with common.Timer() as t_solve:
        sol = solver.solve()
    r_prim, r_dual, gap = common.independent_residuals(prob, sol.x, sol.s, sol.z)
    return {
        "problem": prob.name,
        "n": prob.P.shape[0],
        "m": prob.A.shape[0],
        "status": str(sol.status),
        "iterations": sol.iterations,
        "setup_time": t_setup.elapsed,
        "solve_time": t_solve.elapsed,
        "objective": sol.obj_val + prob.r,
        "r_prim": r_prim,
        "r_dual": r_dual,
        "gap": gap,
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_run_arguments(ap, time_limit=60.0)
    ap.add_argument("--max-n", type=int, default=0, help="skip problems with more variables")
    args = ap.parse_args()

    files = sorted(glob.glob(os.path.join(common.SHARED, "data", "maros_meszaros", "*.mat")))
    rows = []
    for path in files:
        if args.filter and args.filter not in os.path.basename(path):
            continue
        prob = common.load_maros_meszaros(path)
        if args.max_n and prob.P.shape[0] > args.max_n:
            continue
        try:
            rows.append(solve_one(prob, args.backend, args.time_limit))
        except Exception as exc:  # a construction error is a result too
            rows.append({"problem": prob.name, "n": prob.P.shape[0], "m": prob.A.shape[0],
                         "status": f"error: {exc}", "iterations": 0, "setup_time": float("nan"),
                         "solve_time": float("nan"), "objective": float("nan"), "r_prim": float("nan"),
                         "r_dual": float("nan"), "gap": float("nan")})
        print(f"{rows[-1]['problem']:>10s} {rows[-1]['status']:>22s} {rows[-1]['iterations']:>4} "
              f"{rows[-1]['solve_time']:.3g}s", file=sys.stderr, flush=True)

    for line in common.header_lines("maros_meszaros", args.backend, 1):
        print(line)
    common.write_csv(args.csv, rows)
    solved = sum(r["status"] == "Solved" for r in rows)
    almost = sum(r["status"] == "AlmostSolved" for r in rows)
    gm = common.geometric_mean([r["solve_time"] for r in rows if r["status"] == "Solved"], shift=1e-3)
    print(f"# summary: {solved}/{len(rows)} Solved, {almost} AlmostSolved, "
          f"shifted geometric mean solve time of solved problems {gm:.4g} s")


if __name__ == "__main__":
    main()

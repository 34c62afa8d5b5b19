"""Solves the SDPLIB problems of the shared data and writes one CSV row per problem plus a summary.

    python3 bench/sdplib.py [--backend auto|qdldl|sldl|sldl-1t|sldl-nt] [--time-limit 600]
                            [--filter SUBSTR] [--timers] [--whole] [--csv out.csv]

Each row: status, iterations, set-up and solve time, the objective and its error against the
published optimum (for infp1/infd1: whether the status names the right infeasibility), and the
residuals recomputed from x, s, z. --whole keeps sparse PSD cones whole (chordal decomposition off).
With --timers the solver's timer tree (cone scaling, KKT update
and factorisation, KKT solves) is printed after each problem.
"""

from __future__ import annotations

import argparse
import glob
import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import common  # noqa: E402
import problems  # noqa: E402  (on the path through common)
from quorix_cpu import _cpu_solver as qx  # noqa: E402


def qx_cones(prob: problems.SdpProblem) -> list:
    return [qx.NonnegativeConeT(d) if kind == "nonneg" else qx.PSDTriangleConeT(d) for kind, d in prob.cones]


def solve_one(prob: problems.SdpProblem, backend: str, time_limit: float, timers: bool, whole: bool) -> dict:
    settings = common.solver_settings(backend, time_limit)
    if whole:
        ipm = settings.ipm
        ipm.chordal_decomposition_enable = False
        settings.ipm = ipm
    with common.Timer() as t_setup:
        solver = qx.DefaultSolver(prob.P, list(prob.q), prob.A, list(prob.b), qx_cones(prob), settings)
    with common.Timer() as t_solve:
        sol = solver.solve()
    if timers:
        print(f"# timers of {prob.name}:", flush=True)
        solver.print_timers()
        sys.stdout.flush()
    r_prim, r_dual, gap = common.independent_residuals(prob, sol.x, sol.s, sol.z)
    published = problems.SDPLIB_OPTIMA.get(prob.name)
    status = str(sol.status)
    if published is None:
        obj_error = float("nan")
        match = status == problems.SDPLIB_INFEASIBLE.get(prob.name)
    else:
        obj_error = abs(sol.obj_val - float(published)) / max(1.0, abs(float(published)))
        match = status == "Solved" and abs(sol.obj_val - float(published)) <= problems.sdplib_tolerance(published)
    return {
        "problem": prob.name,
        "variables": prob.A.shape[1],
        "rows": prob.A.shape[0],
        "largest_psd": max((d for kind, d in prob.cones if kind == "psd"), default=0),
        "status": status,
        "iterations": sol.iterations,
        "setup_time": t_setup.elapsed,
        "solve_time": t_solve.elapsed,
        "objective": sol.obj_val,
        "published": published if published is not None else problems.SDPLIB_INFEASIBLE.get(prob.name, ""),
        "obj_error": obj_error,
        "matches_published": match,
        "r_prim": r_prim,
        "r_dual": r_dual,
        "gap": gap,
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_run_arguments(ap, time_limit=600.0)
    ap.add_argument("--timers", action="store_true", help="print each solver's timer tree")
    ap.add_argument("--whole", action="store_true", help="keep sparse PSD cones whole (no chordal decomposition)")
    args = ap.parse_args()

    files = sorted(glob.glob(os.path.join(problems.SDPLIB_DIR, "*.dat-s")))
    rows = []
    for path in files:
        if args.filter and args.filter not in os.path.basename(path):
            continue
        prob = problems.load_sdpa(path)
        try:
            rows.append(solve_one(prob, args.backend, args.time_limit, args.timers, args.whole))
        except Exception as exc:  # a construction error is a result too
            rows.append({"problem": prob.name, "variables": prob.A.shape[1], "rows": prob.A.shape[0],
                         "largest_psd": 0, "status": f"error: {exc}", "iterations": 0,
                         "setup_time": math.nan, "solve_time": math.nan, "objective": math.nan,
                         "published": "", "obj_error": math.nan, "matches_published": False,
                         "r_prim": math.nan, "r_dual": math.nan, "gap": math.nan})
        r = rows[-1]
        print(f"{r['problem']:>10s} {r['status']:>18s} {r['iterations']:>4} {r['solve_time']:.3g}s "
              f"obj {r['objective']:.8g} ({r['published']})", file=sys.stderr, flush=True)

    for line in common.header_lines("sdplib", args.backend, 1):
        print(line)
    common.write_csv(args.csv, rows)
    matched = sum(bool(r["matches_published"]) for r in rows)
    solved = sum(r["status"] == "Solved" for r in rows)
    gm = common.geometric_mean([r["solve_time"] for r in rows if r["status"] == "Solved"], shift=1e-3)
    print(f"# summary: {matched}/{len(rows)} match the published result, {solved} Solved, "
          f"shifted geometric mean solve time of solved problems {gm:.4g} s")


if __name__ == "__main__":
    main()

"""Are the statuses true row by row? Seeded problems with a known optimum (and infeasible twins whose
dual is strictly feasible) of every kind, restated in other units, each claim checked in the caller's
units against the truth by construction (tests/python/problems.py: status_rows_problem,
restate_units, claim_verdict).

Counts per kind and change of units: true answers (Solved, checked row by row and against the
optimum, or a checked PrimalInfeasible certificate), false claims and non-answers. With --list the
seeds of every false claim are printed; with --csv one row per problem (for comparing two builds).
With --unbounded the problems are unbounded twins instead (an improving ray by construction:
status_rows_unbounded, unbounded_claim_verdict), every change of units but the bounds, which bound
them; "true" is a DualInfeasible ray that holds row by row.

    python3 bench/status_rows.py [--seeds 50] [--first 0] [--backend auto] [--list] [--csv out.csv] [--unbounded]
"""

from __future__ import annotations

import argparse
import csv
import sys
from collections import Counter

import numpy as np
import scipy.sparse as sp

import common  # puts tests/python on the path
from problems import (STATUS_ROWS_CHANGES, STATUS_ROWS_KINDS, claim_verdict, restate_units, status_rows_problem,
                      status_rows_unbounded, unbounded_claim_verdict)
from quorix_cpu import _cpu_solver as qx


def cone_objects(cones):
    make = {"z": qx.ZeroConeT, "l": qx.NonnegativeConeT, "q": qx.SecondOrderConeT, "e": lambda d: qx.ExponentialConeT()}
    return [make[k](d) for k, d in cones]


def solve(problem, backend):
    P, q, A, b, cones = problem[:5]
    settings = common.solver_settings(backend, 60.0)
    return qx.DefaultSolver(sp.csr_matrix(np.triu(P)), list(q), sp.csr_matrix(A), list(b), cone_objects(cones),
                            settings).solve()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--backend", default="auto")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--csv", default="")
    ap.add_argument("--unbounded", action="store_true")
    args = ap.parse_args()
    twins = (True,) if args.unbounded else (False, True)
    counts = Counter()
    rows = []
    for kind in STATUS_ROWS_KINDS:
        for change in STATUS_ROWS_CHANGES:
            for seed in range(args.first, args.first + args.seeds):
                if args.unbounded and change == "bounds_btiny":
                    continue
                for infeasible in twins:
                    if args.unbounded:
                        problem = restate_units(status_rows_unbounded(kind, 100000 + seed), change, seed)
                    else:
                        problem = restate_units(status_rows_problem(kind, 100000 + seed, infeasible), change, seed)
                    verdict = unbounded_claim_verdict if args.unbounded else claim_verdict
                    try:
                        sol = solve(problem, args.backend)
                        status, got = str(sol.status).split(".")[-1], verdict(problem, sol)
                    except Exception as exc:  # a refused problem is a non-answer
                        status, got = f"error: {exc}", "no answer"
                    counts[(kind, change, infeasible, got)] += 1
                    rows.append({"kind": kind, "change": change, "seed": seed, "infeasible": infeasible,
                                 "status": status, "verdict": got})
                    if args.list and got == "false":
                        print(f"false claim: {kind} {change} seed {seed} infeasible={infeasible}: {status}",
                              file=sys.stderr)
    if args.unbounded:
        print(f"{'kind':5s} {'change':13s} {'unbounded: true false none':>27s}")
    else:
        print(f"{'kind':5s} {'change':13s} {'feasible: true false none':>26s} {'infeasible: true false none':>28s}")
    for kind in STATUS_ROWS_KINDS:
        for change in STATUS_ROWS_CHANGES:
            if args.unbounded:
                if change != "bounds_btiny":
                    cells = [counts[(kind, change, True, v)] for v in ("true", "false", "no answer")]
                    print(f"{kind:5s} {change:13s} {cells[0]:15d} {cells[1]:5d} {cells[2]:5d}")
                continue
            cells = [counts[(kind, change, inf, v)] for inf in (False, True) for v in ("true", "false", "no answer")]
            print(f"{kind:5s} {change:13s} {cells[0]:14d} {cells[1]:5d} {cells[2]:5d} {cells[3]:16d} {cells[4]:5d} "
                  f"{cells[5]:5d}")
    total = Counter(r["verdict"] for r in rows)
    print(f"# summary: {len(rows)} problems, {total['true']} true, {total['false']} false claims, "
          f"{total['no answer']} without an answer")
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]))
            w.writeheader()
            w.writerows(rows)


if __name__ == "__main__":
    main()

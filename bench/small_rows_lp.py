"""LPs whose middle columns lie only in rows in units 1e-10, beside b of size 1e10 (tests/python/problems.py:
small_rows_lp), over exponential ("e") or second-order ("q") cones: statuses and verdicts against the optimum by
construction (claim_verdict: Solved with every row and column met to 1e-6 of its terms and the optimum to 1e-5).

    python3 bench/small_rows_lp.py [--seeds 300] [--kinds e,q]
"""

from __future__ import annotations

import argparse
from collections import Counter

import numpy as np
import scipy.sparse as sp

import common  # noqa: F401  (puts tests/python on the path)
from problems import claim_verdict, small_rows_lp
from quorix_cpu import _cpu_solver as qx


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=300)
    ap.add_argument("--kinds", default="e,q")
    args = ap.parse_args()
    make = {"l": qx.NonnegativeConeT, "q": qx.SecondOrderConeT, "e": lambda d: qx.ExponentialConeT()}
    settings = qx.DefaultSettings()
    settings.verbose = False
    for kind in args.kinds.split(","):
        counts, iterations = Counter(), []
        for seed in range(args.seeds):
            problem = small_rows_lp(seed, kind)
            P, q, A, b, cones = problem[:5]
            sol = qx.DefaultSolver(sp.csr_matrix(P), list(q), sp.csr_matrix(A), list(b),
                                   [make[k](d) for k, d in cones], settings).solve()
            verdict = claim_verdict(problem, sol)
            counts[(str(sol.status).split(".")[-1], verdict)] += 1
            if verdict == "true":
                iterations.append(sol.iterations)
        median = int(np.median(iterations)) if iterations else "-"
        print(f"{kind}: " + ", ".join(f"{st} {v} {c}" for (st, v), c in sorted(counts.items()))
              + f"; median iterations of the true answers {median}")


if __name__ == "__main__":
    main()

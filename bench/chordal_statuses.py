"""Per-problem statuses, iterations and solve times of decomposed SDPs: the dual family of
bench/chordal_gradients.py (240 seeds from 7100, orders 20-40, banded/block-arrow/random) at
tolerances 1e-8, 1e-9 and 1e-10, DefaultSolver.

    python3 bench/chordal_statuses.py --out new.json          (once per build's interpreter)
    python3 bench/chordal_statuses.py --compare prev.json main.json new.json

Measured (previous main 5228ff3 / main e5a9e9c / a Solved answer held back by its completed dual alone
solved whole): Solved at 1e-8: 237 / 238 / 240; at 1e-9: 209 / 218 / 221; at 1e-10: 184 in all three
(the rest AlmostSolved); no problem weaker than in 5228ff3. Whole re-solves: 1 / 0 / 5 (all five end
Solved: 1e-8 seeds 7192, 7268; 1e-9 seeds 7208, 7241, 7247).
Why the tight ones end AlmostSolved: the free variables the decomposition adds carry the static
regularisation, and near an answer some of their directions have curvature far below it; refinement
against that factor leaves their dual residual (the copies' disagreement) falling a few per cent a
step near 2e-9 (user-sdp seed 106 of bench/gradient_refusals.py likewise). Those columns at 1e-3 of
the regularisation from the first iteration: all 720 Solved, but every decomposed answer moved and
the gradients with them (sdp-random 228 and user-sdp 26 right -> wrong, 1.1e-3 and 1.9e-3; user-sdp
112 lost -> wrong, 9e-3), and SDPLIB control1 ended AlmostSolved decomposed (not kept). Lowered only
where the loop's wait on an unmet row runs out (main e84f8c0 / this): Solved at 1e-9: 221 / 228; at
1e-10: 184 / 186 (1e-9: 7151 7199 7211 7213 7250 7274 7334; 1e-10: 7208 7265), none weaker;
iterations 2932 / 2932, 3344 / 3407, 3760 / 3785; user-sdp 106 Solved decomposed; backward
fingerprints (bench/backward_identity.py) and SDPLIB's decomposed problems unchanged; time (two
runs, builds interleaved, one BLAS thread) 1.05x, 1.01x, 1.00x of main's."""
import argparse
import json
import os
import sys
import time
from collections import Counter

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
import chordal_gradients as cg  # noqa: E402
import test_chordal_gradients as gen  # noqa: E402


def run(out):
    res = {}
    for tol in (1e-8, 1e-9, 1e-10):
        for i in range(240):
            seed = 7100 + i
            rng = np.random.default_rng(seed)
            kind = ["banded", "block-arrow", "random"][i % 3]
            pr = gen.make_sdp(cg.pattern(kind, int(rng.integers(20, 41)), rng), rng)
            t = time.perf_counter()
            sol = gen.default_solver(pr, True, tol).solve()
            res[f"{tol} {seed}"] = (cg.status_name(sol), sol.iterations, time.perf_counter() - t)
    json.dump(res, open(out, "w"))


def compare(files):
    runs = [json.load(open(f)) for f in files]
    rank = {"Solved": 2, "AlmostSolved": 1}
    for tol in ("1e-08", "1e-09", "1e-10"):
        keys = [k for k in runs[0] if k.startswith(tol + " ")]
        for f, r in zip(files, runs):
            print(f"{tol} {os.path.basename(f):20s} {dict(Counter(r[k][0] for k in keys))} "
                  f"iterations {sum(r[k][1] for k in keys)} time {sum(r[k][2] for k in keys):.2f} s")
    for k in runs[0]:
        if len({r[k][0] for r in runs}) > 1:
            print(k, [tuple(r[k][:2]) for r in runs])
    for f, r in zip(files[:-1], runs[:-1]):
        weaker = [k for k in r if rank.get(runs[-1][k][0], 0) < rank.get(r[k][0], 0)]
        print(f"weaker in {os.path.basename(files[-1])} than in {os.path.basename(f)}: {weaker}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="chordal_statuses.json")
    ap.add_argument("--compare", nargs="+")
    a = ap.parse_args()
    compare(a.compare) if a.compare else run(a.out)

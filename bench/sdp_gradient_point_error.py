"""Where the error of a decomposed SDP's gradients comes from: per seeded SDP of random data (the
`sdp-random` family of gradient_refusals.py, the same problems, upstreams and directions), the slope's
error against the differences of Newton-polished answers, beside the answer's own distance from the
polished optimum (x, s, z) and its duality gap.

    python bench/sdp_gradient_point_error.py --seeds 0 300 --out point_error.json

Measured (integ 03a577a, 293 answered, verdicts 280 right / 1 wrong / 9 refused / 3 free, as
gradient_refusals.py): the one wrong, seed 235 (k = 18, Solved, strictly complementary, the slack's
null eigenvalues 2e-8 beside 4.8 and up), is 1.4e-3 off at an answer whose x lies 5.7e-5 from the
optimum, s 2.1e-4, z 2.1e-5, gap 4.2e-7. Nothing the pass can read there sets it apart:
- its derivative system is solved to rounding (refined residual 1e-15, componentwise error 1e-14, the
  refined solution 1.0 times the regularised one; 1.0 to 2.0 at seeds 1, 9, 150, 154, 157, read with
  a temporary print): the gradients are the exact derivative at the answer as computed;
- right answers lie as far or farther from the optimum: 7 in x (up to 1.2e-4), 4 in s, 85 in z, 9 at a
  larger gap; the error over x's distance is 0.93 at the median of the right ones, up to 142 (235: 24);
- right answers come close to the limit: 7 between 4e-4 and 9.7e-4 (seeds 297, 39, 205, 170, 228,
  225, 171).
An accuracy rule on the answer's distance, its gap or the system's conditioning that refuses 235
refuses right gradients; one on an estimate of the gradient's own error would have to tell 1.4e-3
from 9.7e-4. The error is the forward solve's: the same pass at a 1e-12 answer (x 3.8e-7 off) is
8e-6 off, the undecomposed pass at the undecomposed answer 1.1e-3, at its 1e-12 answer 4.5e-5.
The same holds undecomposed: seed 225 solved whole at the default tolerances (x 3.1e-5 off) gives
gradients 2.0e-3 off, at 1e-12 1.4e-4.
"""
from __future__ import annotations

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gradient_refusals as gr  # noqa: E402


def row(gen, seed):
    pr, s, up, d = gr.sdp_case(gen, seed, True)
    sol = s.solve()
    if sol.status not in gr.OK:
        return None
    pred = gr.sdp_slope(gen, pr, s, up, d)
    try:
        fds = gr.polished_fds(pr, sol, up, d, gen)
    except np.linalg.LinAlgError:
        fds = [None, None]
    out = {"seed": seed, "k": pr["k"], "verdict": gr.classify(pred, fds, max(abs(fds[0] or 0.0), 1e-8), 1e-3),
           "gap": abs(sol.obj_val - sol.obj_val_dual)}
    if fds[0] is not None and np.isfinite(pred):
        out["error"] = abs(pred - fds[0]) / max(abs(fds[0]), 1e-8)
    opt = gr.polisher(pr["P"], pr["A"], pr["k"], gen)(pr["q"], pr["A"], pr["b"], sol.x, sol.z)
    if opt is not None:
        for name, got, want in zip("xsz", (sol.x, sol.s, sol.z), opt):
            out[f"{name}_off"] = float(np.abs(np.asarray(got) - want).max())
    return out


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, nargs=2, default=[0, 300])
    ap.add_argument("--out", default="point_error.json")
    a = ap.parse_args()
    gen = gr.chordal_generator()
    rows = [r for r in (row(gen, seed) for seed in range(*a.seeds)) if r is not None]
    json.dump(rows, open(a.out, "w"), indent=0)

"""ActiveSetSolver in the caller's units, against the truth by construction, problem by problem.

Statuses: LP, QP, singular-P QP, equality-only QP and box-bounded QP families, each with its feasible, infeasible and
unbounded twin (tests/python/problems.py: activeset_twin), restated in other units: rows x10^U(-8,8), one row x1e12 or x1e-12,
columns x10^U(-4,4), the cost (P, q) and b (the units of x) x1e-14 ... 1e12. Verdicts: a false claim
(Solved at a point that, taken back to the original units, violates a row beyond 1e-5 of its own terms
(plus 1e-8·|A_k|·|x*|) or is 1e-3·(1 + |x*|) off the optimum; Solved on a problem without an optimum; PrimalInfeasible on a
feasible one), held back (no Solved where an optimum exists, no PrimalInfeasible where the problem is
infeasible), or right.
Gradients: strictly convex QPs (also on a box), singular-P QPs and LPs, strictly complementary with a unique solution (so
differentiable), cost x1e-14 ... 1e14: wrong (dP, dq, dA or db more than 1e-3 off the closed form, solved in 60 digits, relative)
or refused (NaN): "undetermined" where moving each entry of c·P and of the active rows of A by one unit in its last place,
in the direction that moves the gradients most (first order), moves the 60-digit gradients by 1e-4 or more (no solve in
double gives them to 1e-3 there), a loss otherwise.

  python bench/activeset_units.py --out FILE      # with the build this python imports
  python3 bench/activeset_units.py --compare BEFORE AFTER
"""
import argparse
import collections
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402,F401  (puts the shared problem generators on the path)
from problems import activeset_gradients, activeset_optimum, activeset_rounding_move, activeset_twin  # noqa: E402
from quorix_cpu import _cpu_solver as qx  # noqa: E402

SOLVED, INFEASIBLE = 1, 2
UNITS = (["none", "rows1e8", "row1e12", "row1e-12", "cols1e4"] + ["cost%g" % c for c in (1e-14, 1e-8, 1e8, 1e12)]
         + ["b%g" % f for f in (1e-14, 1e-8, 1e8, 1e12)])
GRAD_COSTS = [10.0 ** k for k in (-14, -12, -10, -8, -6, -3, 0, 3, 6, 8, 12, 14)]


def solver(n, m, nz, grad=False):
    Pci = [c for r in range(n) for c in range(r, n)]
    return qx.ActiveSetSolver(n, m, 1, [sum(n - r for r in range(k)) for k in range(n + 1)], Pci, len(Pci),
                              [k * n for k in range(m + 1)], list(range(n)) * m, n * m, nz, m - nz, enable_grad=grad)


def solve(P, q, A, b, nz, grad=False):
    s = solver(len(q), len(b), nz, grad)
    s.setup(np.ascontiguousarray(P[np.triu_indices(len(q))]), np.ascontiguousarray(A.ravel()), True)
    r = s.solve(np.ascontiguousarray(q, float), np.ascontiguousarray(b, float))
    return s, int(r["status"][0]), np.array(r["x"]), np.array(r["z"])


def restate(P, q, A, b, x, unit, rng):
    """The same problem in other units, and the map of its x back to the original units."""
    n, m = len(q), len(b)
    r, d, f = np.ones(m), np.ones(n), 1.0
    if unit == "rows1e8":
        r = 10 ** rng.uniform(-8, 8, m)
    elif unit.startswith("row"):
        r[rng.integers(m)] = float(unit[3:])
    elif unit == "cols1e4":
        d = 10 ** rng.uniform(-4, 4, n)
    elif unit.startswith("cost"):
        P, q = P * float(unit[4:]), q * float(unit[4:])
    elif unit.startswith("b"):
        f = float(unit[1:])
    return (d[:, None] * P * d, d * q * f, r[:, None] * A * d, r * b * f), lambda xs: d * xs / f


def verdict(which, st, x_back, P, q, A, b, nz, xs):
    if which == "feasible":
        if st == INFEASIBLE:
            return "false"
        if st != SOLVED:
            return "held"
        s = b - A @ x_back
        size = np.abs(b) + np.abs(A) @ np.abs(xs) + 1e-8 * np.abs(A).max(axis=1) * np.abs(xs).max()
        viol = np.concatenate([np.abs(s[:nz]), np.maximum(-s[nz:], 0)]) / size
        off = np.abs(x_back - xs).max() > 1e-3 * (1 + np.abs(xs).max())
        return "false" if off or viol.max(initial=0) > 1e-5 else "ok"
    if st == SOLVED or (which == "unbounded" and st == INFEASIBLE):
        return "false"
    return "held" if which == "infeasible" and st != INFEASIBLE else "ok"


def status_scan(seeds):
    out = {}
    for kind in ("lp", "qp", "sing", "eq", "box"):
        for which in ("feasible", "infeasible", "unbounded"):
            for unit in UNITS:
                for seed in range(seeds):
                    rng = np.random.default_rng([seed, len(kind), len(which), len(unit)])
                    P, q, A, b, nz, xs = activeset_twin(rng, kind, which)
                    data, back = restate(P, q, A, b, xs, unit, rng)
                    _, st, x, _ = solve(*data, nz)
                    out["%s/%s/%s/%d" % (kind, which, unit, seed)] = [st, verdict(which, st, back(x), P, q, A, b, nz, xs)]
    return out


def gradient_scan(seeds):
    out = {}
    for kind, c in [(k, c) for k in ("qp", "sing", "lp", "box") for c in GRAD_COSTS]:
        for seed in range(seeds):
            rng = np.random.default_rng([seed, 77] + ([] if kind == "qp" else [len(kind)]))
            P, q, A, b, nz, x, zs = activeset_optimum(rng, kind)
            w = rng.standard_normal(len(q)), rng.standard_normal(len(b)), rng.standard_normal(len(b))
            s, st, _, _ = solve(c * P, c * q, A, b, nz, grad=True)
            key = "%s%g/%d" % (kind, c, seed)
            if st != SOLVED:
                out[key] = [st, "unsolved"]
                continue
            g = s.backward(dx=w[0], dz=w[1], ds=w[2])
            got = [np.array(g[k]) for k in ("dP_values", "dq", "dA_values", "db")]
            ref = activeset_gradients(c * P, A, nz, x, c * zs, w)
            if any(np.isnan(v).any() for v in got):
                move = activeset_rounding_move(c * P, A, nz, x, c * zs, w, ref)
                out[key] = [st, "undetermined" if move >= 1e-4 else "refused", move]
                continue
            err = max(np.linalg.norm(a - r) / max(np.linalg.norm(r), 1e-300) for a, r in zip(got, ref))
            out[key] = [st, "wrong" if err > 1e-3 else "ok", err]
    return out


def compare(before, after):
    a, b = (json.load(open(f)) for f in (before, after))
    for part in ("status", "gradient"):
        fam = collections.defaultdict(collections.Counter)
        for key, (st, v, *_) in a[part].items():
            w = b[part][key][1]
            f = key.split("/")[0] if part == "gradient" else "/".join(key.split("/")[:2])
            fam[f]["n"] += 1
            fam[f]["before_" + v] += 1
            fam[f]["after_" + w] += 1
            right = ("ok", "undetermined")  # a refusal of gradients the data do not determine is right
            fam[f]["won"] += v not in right and w in right
            fam[f]["lost"] += v in right and w not in right
        bad = ("false", "held") if part == "status" else ("wrong", "refused", "unsolved", "undetermined")
        print("%-22s %5s " % (part, "n") + " ".join("%8s" % ("b:" + k[:6]) for k in bad) + " "
              + " ".join("%8s" % ("a:" + k[:6]) for k in bad) + "      won     lost")
        for f in sorted(fam):
            c = fam[f]
            print("%-22s %5d " % (f, c["n"]) + " ".join("%8d" % c["before_" + k] for k in bad) + " "
                  + " ".join("%8d" % c["after_" + k] for k in bad) + " %8d %8d" % (c["won"], c["lost"]))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--compare", nargs=2)
    args = ap.parse_args()
    if args.compare:
        compare(*args.compare)
    else:
        json.dump({"status": status_scan(args.seeds), "gradient": gradient_scan(3 * args.seeds)}, open(args.out, "w"))

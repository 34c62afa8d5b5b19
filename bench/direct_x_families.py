"""Seeded families of problems with direct-x exponential or power cones and a known optimum, solved
in direct-x form and in slack form (rows -x[indices] + s = 0, s in K) with the same module.

    python3 bench/direct_x_families.py exp [--cones 20] [--n 300] [--with-p] [--seeds 0:40] [--verbose-rows]
    python3 bench/direct_x_families.py pow [--cones 20] [--n 300] [--with-p] [--seeds 0:40]
    python3 bench/direct_x_families.py all --previous /path/to/other/_cpu_solver.abi3.so [--repeats 3]

Each problem: n variables (at least 3·cones + 10), a zero block of n/10 rows and a nonnegative block
of n/2 rows of a sparse A, and `cones` direct-x cones on a scrambled subset of x. The data are built
around a strictly complementary optimum (per cone: x interior and z_x = 0, x = 0 and z_x interior,
or both on the boundary), so the optimal objective is known exactly; --with-p adds a PSD quadratic
term of rank 8. The summary prints, per form, the status counts, the count of Solved answers whose
objective is within 1e-8 (relative to 1 + |optimum|) and the total iteration count.

Timing: CPU time of solve() alone, one thread, best of --repeats. With --previous (default: the
environment's QX_PREVIOUS_SO) another build of the extension module is loaded into the same process
and every problem is solved by both, interleaved; per family and form the summary prints both
builds' total time and time per iteration and their ratio (this / previous), and every problem
whose status or iteration count differs between the builds, or that is within 1e-8 in one build
only, is listed. `all` runs
the four families (exp, pow; with and without the quadratic term).
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import math
import os
import sys
import time
import types

for _k in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_k, "1")

import numpy as np

from quorix_cpu import _cpu_solver as qx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402,F401  (puts the shared problem generators on the path)
from problems import direct_x_family_problem as problem, direct_x_family_solver  # noqa: E402


def load_module(path):
    """Another build of the extension module, under a package name of its own."""
    pkg = types.ModuleType("qxprevious")
    pkg.__path__ = []
    sys.modules["qxprevious"] = pkg
    loader = importlib.machinery.ExtensionFileLoader("qxprevious._cpu_solver", path)
    spec = importlib.util.spec_from_file_location("qxprevious._cpu_solver", path, loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def solve(p, kind, form, qx=qx):
    """(status, iterations, objective error, CPU seconds of solve())."""
    settings = qx.DefaultSettings()
    settings.verbose = False
    s = direct_x_family_solver(p, kind, form, settings, qx)
    t0 = time.process_time()
    sol = s.solve()
    seconds = time.process_time() - t0
    x = np.asarray(sol.x)
    obj = 0.5 * float(x @ (p["P"] @ x)) + float(p["q"] @ x)
    return str(sol.status).split(".")[-1], int(sol.iterations), abs(obj - p["ref"]) / (1.0 + abs(p["ref"])), seconds


def seeds_of(text):
    a, b = (int(v) for v in text.split(":"))
    return range(a, b)


def differs(a, b):
    """Whether two (status, iterations, error) rows differ in status, iterations or accuracy."""
    accurate = lambda r: r[0] == "Solved" and r[2] <= 1e-8  # noqa: E731
    return a[:2] != b[:2] or accurate(a) != accurate(b)


def run_family(args, kind, with_p, builds):
    """Solves the family in both forms with every build (interleaved, best of args.repeats)."""
    print(f"# {kind}: {args.cones} direct-x cones, n = {args.n}, quadratic term: {with_p}, "
          f"seeds {args.seeds.start}:{args.seeds.stop}")
    ratios = []
    for form in ("direct-x", "slack"):
        summary = {name: dict(counts={}, accurate=0, iterations=0, seconds=0.0) for name, _ in builds}
        for seed in args.seeds:
            p = problem(seed, kind, args.cones, args.n, with_p)
            best, first = {}, {}
            for _ in range(args.repeats):
                for name, mod in builds:
                    status, it, err, sec = solve(p, kind, form, mod)
                    first.setdefault(name, (status, it, err))
                    best[name] = min(best.get(name, math.inf), sec)
            for name, _ in builds:
                status, it, err = first[name]
                t = summary[name]
                t["counts"][status] = t["counts"].get(status, 0) + 1
                t["accurate"] += status == "Solved" and err <= 1e-8
                t["iterations"] += it
                t["seconds"] += best[name]
            if args.verbose_rows or (len(builds) == 2 and differs(first["this"], first["previous"])):
                text = "; ".join(f"{name} {s} in {it} it, error {e:.1e}, {1e3 * best[name]:.1f} ms"
                                 for name, (s, it, e) in first.items())
                print(f"  {form:8s} seed {seed}: {text}")
        for name, _ in builds:
            t = summary[name]
            per_it = t["seconds"] / max(t["iterations"], 1)
            print(f"{form:8s} {name:8s}: {t['counts']} within 1e-8: {t['accurate']} iterations: {t['iterations']} "
                  f"time: {t['seconds']:.3f} s, {1e3 * per_it:.2f} ms/it")
        if len(builds) == 2:
            a, b = summary["this"], summary["previous"]
            total = a["seconds"] / b["seconds"]
            per_it = (a["seconds"] / max(a["iterations"], 1)) / (b["seconds"] / max(b["iterations"], 1))
            ratios.append((f"{kind}{' +P' if with_p else ''} {form}", total, per_it))
            print(f"{form:8s} this / previous: total {total:.2f}, per iteration {per_it:.2f}")
    return ratios


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("family", choices=["exp", "pow", "all"])
    ap.add_argument("--cones", type=int, default=20)
    ap.add_argument("--n", type=int, default=300)
    ap.add_argument("--with-p", action="store_true")
    ap.add_argument("--seeds", type=seeds_of, default=seeds_of("0:40"))
    ap.add_argument("--verbose-rows", action="store_true")
    ap.add_argument("--previous", default=os.environ.get("QX_PREVIOUS_SO"),
                    help="another build's _cpu_solver module, solved beside this one")
    ap.add_argument("--repeats", type=int, default=1)
    args = ap.parse_args()
    builds = [("this", qx)] + ([("previous", load_module(args.previous))] if args.previous else [])
    print(f"# quorix_cpu {getattr(qx, '__version__', '?')}" + (f" beside {args.previous}" if args.previous else ""))
    families = ([(k, p) for k in ("exp", "pow") for p in (False, True)] if args.family == "all"
                else [(args.family, args.with_p)])
    ratios = []
    for kind, with_p in families:
        ratios += run_family(args, kind, with_p, builds)
    if ratios:
        print("# time this / previous (total, per iteration):")
        for name, total, per_it in ratios:
            print(f"  {name:20s} {total:.2f} {per_it:.2f}")


if __name__ == "__main__":
    main()

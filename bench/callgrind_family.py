"""One family of bench/direct_x_families.py solved by one build, for an instruction count per iteration
under callgrind (deterministic where timings on a shared machine are not). Prints each problem's status
and iterations and their total; divide the collected instructions by that total.

    valgrind --tool=callgrind --toggle-collect='quorix::solver::solve_ipm*' \\
        /path/to/venv/bin/python bench/callgrind_family.py pow slack [--with-p] [--seeds 0:6] [--module SO]

Run the venv's real python binary (not a pyenv shim, which valgrind would follow instead), and give an
unstripped build of the module (--module, e.g. build/test/_cpu_solver.abi3.so) so that per-function
inclusive costs can be compared between builds (callgrind_annotate --inclusive=yes).
"""

from __future__ import annotations

import argparse

import direct_x_families as fam


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["exp", "pow"])
    ap.add_argument("form", choices=["direct-x", "slack"])
    ap.add_argument("--with-p", action="store_true")
    ap.add_argument("--seeds", type=fam.seeds_of, default=fam.seeds_of("0:6"))
    ap.add_argument("--cones", type=int, default=20)
    ap.add_argument("--n", type=int, default=300)
    ap.add_argument("--module", help="another build's _cpu_solver module (default: the installed one)")
    args = ap.parse_args()
    mod = fam.load_module(args.module) if args.module else fam.qx
    total = 0
    for seed in args.seeds:
        p = fam.problem(seed, args.kind, args.cones, args.n, args.with_p)
        status, iterations, err, _ = fam.solve(p, args.kind, args.form, mod)
        total += iterations
        print(f"seed {seed}: {status} in {iterations} it, error {err:.1e}")
    print(f"iterations: {total}")


if __name__ == "__main__":
    main()

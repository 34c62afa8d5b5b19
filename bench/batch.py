"""Batch engine throughput: `--count` QPs of one sparsity pattern (n variables, m inequality rows)
solved by CompiledSolver on 1, 2, 4 and 8 threads against a loop of DefaultSolver solves.

Reported per thread count: the flat set-up based solve (setup_flat once, then solve_flat) and the
parallel solve of BatchProblem lists, each as wall time and as speed-up over the DefaultSolver loop
(construction + solve per problem). Then the per-problem overhead of the batch path at n = 20 (one
thread, against the solve time DefaultSolver reports), the memory of one solver slot, and forward +
backward throughput (solve_batch_parallel then backward_flat on 1 and 8 threads) against a loop of
DefaultSolver solves each followed by backward_batch."""

from __future__ import annotations

import argparse
import ctypes
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

from quorix_cpu import _cpu_solver as qx  # noqa: E402


def family(n: int, m: int, count: int, seed: int):
    """Patterns (dense P, A with 20 % of its entries) and `count` feasible, bounded QPs on them."""
    rng = np.random.default_rng(seed)
    mask = rng.random((m, n)) < 0.2
    mask[np.arange(m), rng.integers(0, n, m)] = True  # no empty row
    P_pat = sp.csr_matrix(np.ones((n, n)))
    A_pat = sp.csr_matrix(mask.astype(float))
    problems = []
    for _ in range(count):
        G = rng.standard_normal((n, n))
        P = G @ G.T / n + 0.1 * np.eye(n)
        A = np.where(mask, rng.standard_normal((m, n)), 0.0)
        x0 = rng.standard_normal(n)
        b = A @ x0 + rng.random(m)
        # CSR order is row-major order: the dense P row by row, A's kept entries row by row.
        problems.append((P.ravel(), rng.standard_normal(n), A[mask], b))
    return P_pat, A_pat, problems


def settings():
    s = qx.DefaultSettings()
    s.verbose = False
    return s


def loop_settings():
    """DefaultSolver settings equal to the batch engine's."""
    inner = settings()
    ipm = inner.ipm
    ipm.presolve_enable = False
    ipm.direct_solve_method = "sldl-1t"
    inner.ipm = ipm
    return inner


def default_loop(P_pat, A_pat, problems, backward=False):
    """Wall time of constructing and solving each problem (and, with `backward`, one backward pass
    after each solve), and the sum of the reported solve times."""
    inner = loop_settings()
    m = A_pat.shape[0]
    n = A_pat.shape[1]
    cones = [qx.NonnegativeConeT(m)]
    ones_n, ones_m, zeros_m = [1.0] * n, [1.0] * m, [0.0] * m
    solve_total = 0.0
    with common.Timer() as t:
        for P_vals, q, A_vals, b in problems:
            P = sp.csr_matrix((P_vals, P_pat.indices, P_pat.indptr), shape=P_pat.shape)
            A = sp.csr_matrix((A_vals, A_pat.indices, A_pat.indptr), shape=A_pat.shape)
            solver = qx.DefaultSolver(P, q, A, b, cones, inner)
            sol = solver.solve()
            solve_total += sol.solve_time
            if backward:
                try:
                    solver.backward_batch(ones_n, zeros_m, ones_m)
                except Exception as exc:  # a refused pass (the batch engine gives NaN there) is timed too
                    if "could not be solved to accuracy" not in str(exc):
                        raise
    return t.elapsed, solve_total


def compiled(P_pat, A_pat, threads, enable_grad=False):
    n, m = A_pat.shape[1], A_pat.shape[0]
    return qx.CompiledSolver(n, m, P_pat.indptr, P_pat.indices, A_pat.indptr, A_pat.indices,
                             [qx.NonnegativeConeT(m)], settings(), num_threads=threads, enable_grad=enable_grad)


def forward_backward_time(P_pat, A_pat, problems, threads):
    """Wall time of solve_batch_parallel followed by backward_flat (the loop's upstream gradients)."""
    cs = compiled(P_pat, A_pat, threads, enable_grad=True)
    n, m, B = A_pat.shape[1], A_pat.shape[0], len(problems)
    batch = [qx.BatchProblem(*p) for p in problems]
    with common.Timer() as t:
        cs.solve_batch_parallel(batch)
        cs.backward_flat(np.ones(B * n), np.zeros(B * m), np.ones(B * m), B)
    return t.elapsed


def batch_times(P_pat, A_pat, problems, threads):
    cs = compiled(P_pat, A_pat, threads)
    B = len(problems)
    P_flat = np.concatenate([p[0] for p in problems])
    A_flat = np.concatenate([p[2] for p in problems])
    q_flat = np.concatenate([p[1] for p in problems])
    b_flat = np.concatenate([p[3] for p in problems])
    cs.setup_flat(P_flat, A_flat, B)
    with common.Timer() as flat:
        out = cs.solve_flat(q_flat, b_flat, B)
    solved = sum(1 for s in out.status if s == 1)
    batch = [qx.BatchProblem(*p) for p in problems]
    with common.Timer() as par:
        cs.solve_batch_parallel(batch)
    return flat.elapsed, par.elapsed, solved


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use() -> int:
    """Bytes allocated by malloc and not yet freed (glibc's mallinfo2)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def slot_memory(P_pat, A_pat, slots: int = 8) -> float:
    """Heap memory per solver slot: a solver with `slots` slots against one with a single slot."""
    before = heap_in_use()
    one = compiled(P_pat, A_pat, 1)
    single = heap_in_use() - before
    many = compiled(P_pat, A_pat, slots)
    several = heap_in_use() - before - single
    del one, many
    return (several - single) / (slots - 1)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--count", type=int, default=1024)
    ap.add_argument("--n", type=int, default=50)
    ap.add_argument("--m", type=int, default=100)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--csv", default=None)
    args = ap.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    for line in common.header_lines("batch", "sldl-1t", max(thread_counts)):
        print(line)

    P_pat, A_pat, problems = family(args.n, args.m, args.count, args.seed)
    loop, loop_solve = default_loop(P_pat, A_pat, problems)
    rows = []
    for threads in thread_counts:
        flat, par, solved = batch_times(P_pat, A_pat, problems, threads)
        rows.append({"n": args.n, "m": args.m, "count": args.count, "threads": threads, "solved": solved,
                     "default_loop_s": f"{loop:.4f}", "solve_flat_s": f"{flat:.4f}",
                     "solve_batch_parallel_s": f"{par:.4f}", "speedup_flat": f"{loop / flat:.2f}",
                     "speedup_parallel": f"{loop / par:.2f}"})
    common.write_csv(args.csv, rows)

    # Per-problem overhead of the batch path on one thread, against the solver's own solve time.
    P20, A20, small = family(20, 40, min(args.count, 256), args.seed + 1)
    _, small_solve = default_loop(P20, A20, small)
    flat20, _, _ = batch_times(P20, A20, small, 1)
    overhead = flat20 / small_solve - 1.0
    per_slot = slot_memory(P_pat, A_pat)
    loop_fb, _ = default_loop(P_pat, A_pat, problems, backward=True)
    fb = {threads: forward_backward_time(P_pat, A_pat, problems, threads) for threads in (1, 8)}
    best = max(rows, key=lambda r: float(r["speedup_flat"]))
    print(f"# summary: solve_flat {best['speedup_flat']}x the DefaultSolver loop at {best['threads']} threads; "
          f"per-problem overhead at n=20 {100 * overhead:.1f}% of the solve time; "
          f"memory per slot {per_slot / 1024:.0f} KiB; forward+backward {loop_fb / fb[1]:.2f}x the loop at 1 thread, "
          f"{loop_fb / fb[8]:.2f}x at 8 threads ({fb[1] / fb[8]:.2f}x from 1 to 8 threads)")


if __name__ == "__main__":
    main()

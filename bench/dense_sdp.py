"""Times dense SDPs, where each PSD cone's block enters the KKT system whole, against cvxopt's SDP
solver (which reduces each step to a Schur complement system of the size of x) on the same data.

    python3 bench/dense_sdp.py [--orders 20,40,60] [--sdplib gpp100] [--repeat 1]

Dense problems: maximise 1'y subject to C - Diag(y) positive semidefinite, C a seeded dense symmetric
matrix of the given order (the max-cut bound's dual), posed as minimise -1'y, Ay + s = svec(C),
s in PSDTriangleConeT(order). --sdplib adds the named SDPLIB problems of the shared data. Both solvers
run on one thread (OPENBLAS_NUM_THREADS=1 is set before NumPy loads); one line per problem gives both
times, their ratio and the objectives.
"""

from __future__ import annotations

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"  # before NumPy loads: small LAPACK calls on one thread

import argparse  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import problems  # noqa: E402  (on the path through common)
from quorix_cpu import _cpu_solver as qx  # noqa: E402


def dense_problem(order: int, seed: int = 60) -> problems.SdpProblem:
    rng = np.random.default_rng(seed)
    W = rng.uniform(0.0, 1.0, (order, order))
    C = (W + W.T) / 2.0
    iu = [(i, j) for j in range(order) for i in range(j + 1)]
    b = np.array([C[i, j] * (1.0 if i == j else np.sqrt(2.0)) for i, j in iu])
    diag_rows = [j * (j + 3) // 2 for j in range(order)]
    A = sp.csr_matrix((np.ones(order), (diag_rows, np.arange(order))), shape=(len(iu), order))
    return problems.SdpProblem(name=f"dense{order}", P=sp.csr_matrix((order, order)), q=-np.ones(order), r=0.0,
                               A=A, b=b, cones=[("psd", order)])


def unpack_columns(block: sp.csr_matrix, k: int) -> np.ndarray:
    """Each column of a packed block (upper triangle by columns, off-diagonals times sqrt(2)) as the
    column-major vector of the full k x k matrix."""
    block = block.tocoo()
    out = np.zeros((k * k, block.shape[1]))
    for p, col, v in zip(block.row, block.col, block.data):
        j = int((np.sqrt(8 * p + 1) - 1) // 2)
        i = p - j * (j + 1) // 2
        if i == j:
            out[i + k * j, col] += v
        else:
            out[i + k * j, col] += v / np.sqrt(2.0)
            out[j + k * i, col] += v / np.sqrt(2.0)
    return out


def solve_cvxopt(prob: problems.SdpProblem) -> tuple[float, float, str]:
    import cvxopt

    cvxopt.solvers.options.update(show_progress=False)
    Gl, hl, Gs, hs, row = [], [], [], [], 0
    b = sp.csr_matrix(prob.b.reshape(-1, 1))
    for kind, d in prob.cones:
        size = d if kind == "nonneg" else d * (d + 1) // 2
        if kind == "nonneg":
            Gl.append(prob.A[row:row + size].toarray())
            hl.append(prob.b[row:row + size])
        else:
            Gs.append(cvxopt.matrix(unpack_columns(prob.A[row:row + size], d)))
            hs.append(cvxopt.matrix(unpack_columns(b[row:row + size], d).reshape(d, d, order="F")))
        row += size
    kw = {}
    if Gl:
        kw = {"Gl": cvxopt.matrix(np.vstack(Gl)), "hl": cvxopt.matrix(np.concatenate(hl))}
    with common.Timer() as t:
        r = cvxopt.solvers.sdp(cvxopt.matrix(prob.q), Gs=Gs, hs=hs, **kw)
    return t.elapsed, float(r["primal objective"]), r["status"]


def solve_quorix(prob: problems.SdpProblem) -> tuple[float, float, str]:
    settings = common.solver_settings("auto", 600.0)
    cones = [qx.NonnegativeConeT(d) if kind == "nonneg" else qx.PSDTriangleConeT(d) for kind, d in prob.cones]
    with common.Timer() as t:
        sol = qx.DefaultSolver(prob.P, list(prob.q), prob.A, list(prob.b), cones, settings).solve()
    return t.elapsed, sol.obj_val, str(sol.status)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--orders", default="20,40,60")
    ap.add_argument("--sdplib", default="", help="comma-separated SDPLIB names (e.g. gpp100)")
    ap.add_argument("--repeat", type=int, default=1, help="best of this many runs of each solver")
    args = ap.parse_args()
    probs = [dense_problem(int(k)) for k in args.orders.split(",") if k]
    probs += [problems.load_sdpa(os.path.join(problems.SDPLIB_DIR, f"{name}.dat-s"))
              for name in args.sdplib.split(",") if name]
    for line in common.header_lines("dense SDPs against cvxopt", "auto", 1):
        print(line)
    print("problem,quorix_s,quorix_status,quorix_obj,cvxopt_s,cvxopt_status,cvxopt_obj,ratio")
    for prob in probs:
        runs_q, runs_c = [], []
        for _ in range(args.repeat):  # interleaved, so that both see the same machine load
            runs_q.append(solve_quorix(prob))
            runs_c.append(solve_cvxopt(prob))
        tq, oq, sq = min(runs_q)
        tc, oc, sc = min(runs_c)
        print(f"{prob.name},{tq:.3g},{sq},{oq:.8g},{tc:.3g},{sc},{oc:.8g},{tq / tc:.3g}", flush=True)


if __name__ == "__main__":
    main()

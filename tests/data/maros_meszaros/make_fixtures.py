#!/usr/bin/env python3
"""Convert a few small Maros-Meszaros QPs (MATLAB .mat files) into the plain-text fixtures read by
the C++ solver tests, and print reference optima computed independently with cvxopt.

Usage: python3 make_fixtures.py [path/to/shared/data/maros_meszaros]

Each problem is  minimise ½xᵀPx + qᵀx + r  subject to  l ≤ Ax ≤ u,  with ±1e20 standing for an
infinite bound.  Fixture layout (whitespace separated, floats written with 17 significant digits):
    n m
    r
    nnzP   then nnzP lines "row col value"   (P as stored in the file: full symmetric)
    q      (n values)
    nnzA   then nnzA lines "row col value"
    l      (m values)
    u      (m values)

Output of the last run (the C++ tests use these objectives; "without r" is what the solver reports):
    HS21: cvxopt optimal at tol 1e-10, objective without r = 0.04000000000053678, with r = -99.95999999999947
    HS21: scipy trust-constr (`gtol` termination condition is satisfied.), objective without r = 0.040001280351938624
    HS35: cvxopt optimal at tol 1e-10, objective without r = -8.888888888871499, with r = 0.11111111112850125
    HS35: scipy trust-constr (`gtol` termination condition is satisfied.), objective without r = -8.888888632883427
    HS51: cvxopt optimal at tol 1e-10, objective without r = -6.0, with r = 0.0
    HS51: dense KKT solve, objective without r = -6.0
    HS51: scipy trust-constr (`xtol` termination condition is satisfied.), objective without r = -6.0
    HS76: cvxopt optimal at tol 1e-10, objective without r = -4.681818181757925, with r = -4.681818181757925
    HS76: scipy trust-constr (`gtol` termination condition is satisfied.), objective without r = -4.681805381775162
    GENHS28: cvxopt optimal at tol 1e-10, objective without r = 4.5219504958488015, with r = 4.5219504958488015
    GENHS28: dense KKT solve, objective without r = 0.9271736937663909
    GENHS28: scipy trust-constr (`gtol` termination condition is satisfied.), objective without r = 0.927173693766391
    QAFIRO: cvxopt unknown at tol 1e-07, objective without r = -1.590781640571818, with r = -1.590781640571818
    QAFIRO: scipy trust-constr (`gtol` termination condition is satisfied.), objective without r = -1.5907817935378723
GENHS28's cvxopt figure disagrees with both other references (P is singular there) and is not
used; the dense KKT solve and SciPy agree on 0.92717...
"""
import os
import sys

import numpy as np
import scipy.io
import scipy.sparse as sp

PROBLEMS = ["HS21", "HS35", "HS51", "HS76", "GENHS28", "QAFIRO"]
INF = 1e20


def load(path):
    d = scipy.io.loadmat(path)
    P = sp.csc_matrix(d["P"], dtype=float)
    A = sp.csc_matrix(d["A"], dtype=float)
    return (P, d["q"].ravel().astype(float), float(d["r"][0, 0]), A,
            d["l"].ravel().astype(float), d["u"].ravel().astype(float))


def write_fixture(name, P, q, r, A, l, u):
    f = lambda v: repr(float(v))
    lines = [f"{A.shape[1]} {A.shape[0]}", f(r)]
    Pc = P.tocoo()
    lines.append(str(Pc.nnz))
    lines += [f"{i} {j} {f(v)}" for i, j, v in zip(Pc.row, Pc.col, Pc.data)]
    lines.append(" ".join(f(v) for v in q))
    Ac = A.tocoo()
    lines.append(str(Ac.nnz))
    lines += [f"{i} {j} {f(v)}" for i, j, v in zip(Ac.row, Ac.col, Ac.data)]
    lines.append(" ".join(f(v) for v in l))
    lines.append(" ".join(f(v) for v in u))
    with open(f"{name}.txt", "w") as out:
        out.write("\n".join(lines) + "\n")


def reference_objective(P, q, A, l, u):
    """Optimal ½xᵀPx + qᵀx (without r) from cvxopt's QP solver."""
    from cvxopt import matrix, solvers

    eq = l == u
    up = (~eq) & (u < INF)
    lo = (~eq) & (l > -INF)
    Ad = A.toarray()
    G = np.vstack([Ad[up], -Ad[lo]])
    h = np.concatenate([u[up], -l[lo]])
    # Arrays read from .mat files carry an explicit little-endian dtype that cvxopt's buffer import
    # rejects; rebuild them with the native dtype.
    def dense(M):
        M = np.atleast_1d(np.asarray(M, dtype=float))
        return matrix(np.frombuffer(np.ascontiguousarray(M).tobytes(), dtype="d").reshape(M.shape))
    args = [dense(P.toarray()), dense(q)]
    args += [dense(G), dense(h)] if G.shape[0] else [None, None]
    if eq.any():
        args += [dense(Ad[eq]), dense(l[eq])]
    # The tightest tolerance at which cvxopt still reports an optimal point.
    for tol in (1e-10, 1e-9, 1e-8, 1e-7):
        solvers.options.update(show_progress=False, abstol=tol, reltol=tol, feastol=tol, maxiters=200)
        res = solvers.qp(*args)
        if res["status"] == "optimal":
            break
    return f"{res['status']} at tol {tol:g}", res["primal objective"]


def reference_objective_kkt(P, q, A, l, u):
    """Equality-constrained QPs (every inequality bound infinite): solve the KKT system densely."""
    eq = l == u
    Ad = A.toarray()[eq]
    n, k = len(q), int(eq.sum())
    K = np.block([[P.toarray(), Ad.T], [Ad, np.zeros((k, k))]])
    x = np.linalg.solve(K, np.concatenate([-q, l[eq]]))[:n]
    return float(0.5 * x @ (P @ x) + q @ x)


def reference_objective_scipy(P, q, A, l, u):
    """Second opinion from SciPy's trust-region constrained minimiser (slow but robust here)."""
    from scipy.optimize import LinearConstraint, minimize

    Pd = P.toarray()
    lo = np.where(l <= -INF, -np.inf, l)
    hi = np.where(u >= INF, np.inf, u)
    res = minimize(lambda x: 0.5 * x @ Pd @ x + q @ x, np.zeros(len(q)), jac=lambda x: Pd @ x + q,
                   hess=lambda x: Pd, method="trust-constr", constraints=[LinearConstraint(A.toarray(), lo, hi)],
                   options=dict(gtol=1e-12, xtol=1e-14, maxiter=20000))
    return res.message, float(res.fun)


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "..", "..", "shared", "data", "maros_meszaros")
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    for name in PROBLEMS:
        P, q, r, A, l, u = load(os.path.join(src, f"{name}.mat"))
        write_fixture(name, P, q, r, A, l, u)
        status, obj = reference_objective(P, q, A, l, u)
        print(f"{name}: cvxopt {status}, objective without r = {obj!r}, with r = {obj + r!r}")
        if np.all((l == u) | ((l <= -INF) & (u >= INF))):
            print(f"{name}: dense KKT solve, objective without r = {reference_objective_kkt(P, q, A, l, u)!r}")
        message, obj2 = reference_objective_scipy(P, q, A, l, u)
        print(f"{name}: scipy trust-constr ({message}), objective without r = {obj2!r}")


if __name__ == "__main__":
    main()

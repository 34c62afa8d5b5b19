"""Writes KKT matrices [P + σI, Aᵀ; A, −δI] (upper triangle, CSC) of Maros–Meszaros problems for
bench/ldl.cpp, one binary file per problem:

    python3 bench/export_kkt.py OUTDIR [NAME ...]     (default names: the set below)

File layout (little-endian): n, nnz as uint64; colptr (n+1 uint64); rowval (nnz uint64, rows
ascending in each column); nzval (nnz float64). A is the conic constraint matrix that the solver
factorises (equalities, then upper and lower bound rows; tests/python/problems.py).
"""

from __future__ import annotations

import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))

import common  # noqa: E402

SIGMA = 1e-8
DELTA = 1e-7
DEFAULT = ["CVXQP1_L", "CVXQP3_L", "CONT-300", "CONT-200", "QSHIP12L", "BOYD1", "AUG2DCQP", "BOYD2", "LISWET1",
           "CVXQP2_L", "AUG3DCQP", "CONT-201", "DTOC3", "STADAT2"]


def kkt_upper(P_upper: sp.spmatrix, A: sp.spmatrix) -> sp.csc_matrix:
    n, m = P_upper.shape[0], A.shape[0]
    top = sp.hstack([sp.triu(P_upper) + SIGMA * sp.eye(n), A.T])
    bottom = sp.hstack([sp.csr_matrix((m, n)), -DELTA * sp.eye(m)])
    K = sp.csc_matrix(sp.vstack([top, bottom]))
    K.sum_duplicates()
    K.sort_indices()
    return K


def write(path: str, K: sp.csc_matrix) -> None:
    with open(path, "wb") as f:
        np.array([K.shape[0], K.nnz], dtype="<u8").tofile(f)
        K.indptr.astype("<u8").tofile(f)
        K.indices.astype("<u8").tofile(f)
        K.data.astype("<f8").tofile(f)


def main() -> None:
    out = sys.argv[1]
    names = sys.argv[2:] or DEFAULT
    os.makedirs(out, exist_ok=True)
    for name in names:
        prob = common.load_maros_meszaros(os.path.join(common.SHARED, "data", "maros_meszaros", name + ".mat"))
        K = kkt_upper(prob.P, prob.A)
        write(os.path.join(out, name + ".kkt"), K)
        print(f"{name}: n={K.shape[0]} nnz={K.nnz}", file=sys.stderr)


if __name__ == "__main__":
    main()

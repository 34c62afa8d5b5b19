"""Chordal decomposition of sparse PSD cones through DefaultSolver: the decomposed solve must give
the undecomposed answer (objective, x and s), and its completed dual must be PSD and satisfy the
KKT conditions on its own. Generated sparsity patterns (chain, arrow, band, block-diagonal, cycle
with chords) and the sparse SDPLIB problems; a kept nonnegative cone follows the decomposed one, so
the rows behind it move with its new size."""

import contextlib
import io

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

import problems
from conftest import quiet_settings, require_data
from test_psd import check_certificate, qx_cones, smat

# The solver keeps PSD cones whole for now (control1 stops at a wrong "Solved" when decomposed);
# these tests state what the decomposed solve must give once it is switched on again.
pytestmark = pytest.mark.skip(reason="chordal decomposition is not applied by DefaultSolver yet")


def pattern_edges(kind, n):
    if kind == "chain":
        return [(i, i + 1) for i in range(n - 1)]
    if kind == "arrow":
        return [(i, n - 1) for i in range(n - 1)]
    if kind == "band":
        return [(i, j) for j in range(n) for i in range(max(0, j - 3), j)]
    if kind == "blocks":
        return [(i, j) for j in range(n) for i in range((j // 5) * 5, j)]
    if kind == "cycle_chords":
        return [(i, i + 1) for i in range(n - 1)] + [(0, n - 1)] + [(i, i + 5) for i in range(0, n - 5, 4)]
    raise ValueError(kind)


def sparse_sdp(kind, n, rng):
    """min q'x  s.t.  diag(x[:n]) + sum_k x[n+k] E_k - W is PSD,  x[0] <= 50,
    with W and the E_k supported on the pattern: a relaxation of max-cut type with a few coupling
    variables, so that the slack's pattern is exactly the graph plus the diagonal."""
    edges = pattern_edges(kind, n)
    rows, cols, vals = [], [], []
    sq2 = np.sqrt(2.0)
    for j in range(n):  # diag(x): s_jj = W_jj ... − x_j
        rows.append(j * (j + 3) // 2); cols.append(j); vals.append(-1.0)
    extra = 3
    for k in range(extra):
        for (i, j) in edges[k::extra]:
            rows.append(i + j * (j + 1) // 2); cols.append(n + k); vals.append(-sq2 * rng.uniform(0.5, 1.5))
    m_psd = n * (n + 1) // 2
    b = np.zeros(m_psd + 1)
    for (i, j) in edges:
        b[i + j * (j + 1) // 2] = -sq2 * rng.uniform(-1.0, 1.0)
    for j in range(n):
        b[j * (j + 3) // 2] = -rng.uniform(0.0, 1.0)
    rows.append(m_psd); cols.append(0); vals.append(1.0); b[m_psd] = 50.0
    A = sp.csr_matrix((vals, (rows, cols)), shape=(m_psd + 1, n + extra))
    q = np.concatenate([rng.uniform(1.0, 2.0, n), rng.uniform(-0.1, 0.1, extra)])
    return problems.SdpProblem(name=kind, P=sp.csr_matrix((n + extra, n + extra)), q=q, r=0.0, A=A, b=b,
                               cones=[("psd", n), ("nonneg", 1)])


def solve(p, decompose, verbose=False):
    settings = quiet_settings(chordal_decomposition_enable=decompose)
    settings.verbose = verbose
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        sol = qx.DefaultSolver(p.P, list(p.q), p.A, list(p.b), qx_cones(p.cones), settings).solve()
    return sol, out.getvalue()


def assert_decomposed_equals_undecomposed(p, tol=1e-6):
    dec, text = solve(p, True, verbose=True)
    assert "chordal decomposition:" in text, "the problem was expected to decompose"
    ref, _ = solve(p, False)
    assert dec.status == qx.SolverStatus.Solved and ref.status == qx.SolverStatus.Solved
    assert dec.obj_val == pytest.approx(ref.obj_val, rel=1e-7, abs=1e-7)
    x, s, z = (np.asarray(v) for v in (dec.x, dec.s, dec.z))
    assert len(x) == p.A.shape[1] and len(s) == len(z) == p.A.shape[0]
    scale = 1.0 + np.abs(np.asarray(ref.x)).max()
    assert np.abs(x - np.asarray(ref.x)).max() <= 2e-4 * scale
    assert np.abs(s - np.asarray(ref.s)).max() <= 2e-4 * (1.0 + np.abs(np.asarray(ref.s)).max())
    # The completed dual on its own: PSD, and with x and s a KKT point of the given problem.
    check_certificate(p.q, p.A, p.b, p.cones, dec, tol)
    row = 0
    for kind, d in p.cones:
        if kind == "psd":
            k = d * (d + 1) // 2
            zc = z[row:row + k]
            assert np.linalg.eigvalsh(smat(zc, d))[0] >= -1e-8 * (1.0 + np.abs(zc).max())
            row += k
        else:
            row += d
    return text


@pytest.mark.parametrize("kind", ["chain", "arrow", "band", "blocks", "cycle_chords"])
def test_generated_patterns(kind, rng):
    assert_decomposed_equals_undecomposed(sparse_sdp(kind, 24, rng))


def test_summary_reports_clique_counts(rng):
    text = assert_decomposed_equals_undecomposed(sparse_sdp("band", 30, rng))
    lines = {k.strip(): v for k, v in (line.split(" = ") for line in text.splitlines() if line.strip().startswith("PSD cones"))}
    assert lines["PSD cones initial"] == "1" and lines["PSD cones decomposable"] == "1"
    # Merging only ever joins cliques.
    assert int(lines["PSD cones after decomposition"]) >= int(lines["PSD cones after merges"]) >= 2
    assert "  compact format = on, dual completion = on\n  merge method = clique_graph\n" in text


@pytest.fixture(scope="module")
def sdplib():
    require_data(problems.SDPLIB_DIR)
    return lambda name: problems.load_sdpa(problems.SDPLIB_DIR / f"{name}.dat-s")


# control1's 10 x 10 block is a dense hub of five vertices with five leaves: it decomposes.
# truss1 and theta1 are dense enough to be kept whole.
@pytest.mark.parametrize("name", ["control1"])
def test_sdplib_sparse_problems(sdplib, name):
    assert_decomposed_equals_undecomposed(sdplib(name))

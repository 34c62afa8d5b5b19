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
from test_chordal_gradients import dual_fixed_by_slack
from test_psd import check_certificate, qx_cones, smat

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


def weak_duality_bound(p, a, b):
    """How far apart weak duality lets the objectives of two approximate answers a and b lie: for x
    with r = Ax + s − b and a dual z with d = q + Aᵀz, s and z both PSD, qᵀx ≥ −bᵀz − |dᵀx| − |zᵀr|,
    so each objective is at most its own gap plus the other's residuals weighed by its point below
    the other's."""
    def parts(sol):
        x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
        return x, z, p.A @ x + s - p.b, p.q + p.A.T @ z, abs(p.q @ x + p.b @ z)

    xa, za, ra, da, gap_a = parts(a)
    xb, zb, rb, db, gap_b = parts(b)
    return max(gap_a + abs(db @ xa) + abs(zb @ ra), gap_b + abs(da @ xb) + abs(za @ rb))


def assert_decomposed_equals_undecomposed(p, tol=1e-6, rel=1e-7, unique=True):
    dec, text = solve(p, True, verbose=True)
    assert "chordal decomposition:" in text, "the problem was expected to decompose"
    ref, _ = solve(p, False)
    assert dec.status == qx.SolverStatus.Solved and ref.status == qx.SolverStatus.Solved
    if unique:
        assert dec.obj_val == pytest.approx(ref.obj_val, rel=rel, abs=1e-7)
    else:
        assert abs(dec.obj_val - ref.obj_val) <= weak_duality_bound(p, dec, ref) + rel * abs(ref.obj_val)
    x, s, z = (np.asarray(v) for v in (dec.x, dec.s, dec.z))
    assert len(x) == p.A.shape[1] and len(s) == len(z) == p.A.shape[0]
    if unique:  # otherwise the two solves may end at different points of the optimal face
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


def test_random_sparse_sdps_same_status_and_objective_decomposed():
    """A seeded stream of sparse SDPs of every pattern and order 5-29, with costs and right-hand
    sides rescaled by up to 1e3 and some made infeasible (x0 <= -1 against x0 >= 0 from the
    diagonal): with and without decomposition the status is the same (an answer either way counts
    as the same) and answers agree in the objective."""
    rng = np.random.default_rng(20261215)
    answer = {qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved}
    for _ in range(120):
        kind = rng.choice(["chain", "arrow", "band", "blocks", "cycle_chords"])
        p = sparse_sdp(kind, int(rng.integers(5, 30)), rng)
        q, b = p.q * 10.0 ** rng.uniform(-3, 3), p.b * 10.0 ** rng.uniform(-2, 2)
        if rng.random() < 0.2:
            b[-1] = -1.0
        p = problems.SdpProblem(name=kind, P=p.P, q=q, r=0.0, A=p.A, b=b, cones=p.cones)
        whole, _ = solve(p, False)
        dec, _ = solve(p, True)
        if whole.status in answer:
            assert dec.status in answer, (kind, whole.status, dec.status)
            assert dec.obj_val == pytest.approx(whole.obj_val, rel=1e-5, abs=1e-7)
        else:
            assert dec.status == whole.status, (kind, whole.status, dec.status)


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


# control1's 10 x 10 block is a dense hub of five vertices with five leaves, and hinf1's blocks are
# sparse too: both decompose (truss1 and theta1 are dense enough to be kept whole). hinf1's optimal
# x is not unique and reaches 1e4: its decomposed and undecomposed answers are different points of
# the optimal face, each passing the termination tests on the given problem, and their objectives
# differ by 1.4e-6 to 1.7e-5 with the BLAS kernels' rounding, within what weak duality allows their
# residuals at that size of x.
@pytest.mark.parametrize("name, rel, unique", [("control1", 1e-7, True), ("hinf1", 1e-7, False)])
def test_sdplib_sparse_problems(sdplib, name, rel, unique):
    assert_decomposed_equals_undecomposed(sdplib(name), rel=rel, unique=unique)


# mcp100 decomposes into small cliques (the undecomposed solve takes about 100 times longer) and
# arch0's block of order 161 is too large to be solved whole here (its KKT matrix needs gigabytes),
# so their published optima are the reference. arch0's decomposed problem passes its own test two
# iterations before the mapped-back point passes on the given problem.
@pytest.mark.parametrize("name", ["mcp100", "arch0"])
def test_sdplib_decomposed_against_published_optimum(sdplib, name):
    p = sdplib(name)
    sol, text = solve(p, True, verbose=True)
    assert "chordal decomposition:" in text and "without decomposition" not in text
    published = problems.SDPLIB_OPTIMA[name]
    assert sol.status == qx.SolverStatus.Solved
    assert abs(sol.obj_val - float(published)) <= problems.sdplib_tolerance(published)
    check_certificate(p.q, p.A, p.b, p.cones, sol, 1e-6)


def test_answer_failing_on_the_given_problem_is_solved_whole(sdplib):
    """control1 decomposed ends at a point that the decomposed problem's tests accept, 1.6% above
    the optimum (see below); judged on the given problem it fails, and the problem is solved again
    without decomposition, which reaches the optimum. Solving again starts from that solver."""
    p = sdplib("control1")
    settings = quiet_settings(chordal_decomposition_enable=True)
    settings.verbose = True
    solver = qx.DefaultSolver(p.P, list(p.q), p.A, list(p.b), qx_cones(p.cones), settings)
    for _ in range(2):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            sol = solver.solve()
        assert sol.status == qx.SolverStatus.Solved
        assert abs(sol.obj_val - 17.784626) < 1e-5
    first = out.getvalue()
    assert "status = InsufficientProgress" not in first  # the second solve starts undecomposed


def packed(i, j):
    return min(i, j) + max(i, j) * (max(i, j) + 1) // 2


def hub_decomposition(p, hub, leaves, last):
    """The compact two-clique decomposition of p's first PSD block, written out by hand: the parent
    clique holds the hub and every leaf but `last`, the child the hub and `last` (the separator is
    the hub). An entry keeps its row of A and b in the one clique where it is no overlap; each hub
    entry gets a free variable with +1 in the child's copy and -1 in the parent's, so that the two
    copies add up to the given slack entry. Built without the solver's chordal code."""
    k = len(hub) + len(leaves) + 1
    parent, child = hub + leaves, hub + [last]
    A = p.A.tocsr()
    m_block = k * (k + 1) // 2
    m_parent, m_child = len(parent) * (len(parent) + 1) // 2, len(child) * (len(child) + 1) // 2
    new_row = np.full(A.shape[0], -1)
    for j in range(k):
        for i in range(j + 1):
            r = packed(i, j)
            if last in (i, j) and i in child and j in child:
                new_row[r] = m_parent + packed(child.index(i), child.index(j))
            elif i in parent and j in parent:
                new_row[r] = packed(parent.index(i), parent.index(j))
            else:
                assert A[r].nnz == 0 and p.b[r] == 0.0, "entry outside the two cliques carries data"
    m_new = m_parent + m_child + A.shape[0] - m_block
    new_row[m_block:] = m_parent + m_child + np.arange(A.shape[0] - m_block)
    moved = np.nonzero(new_row >= 0)[0]
    T = sp.csr_matrix((np.ones(len(moved)), (new_row[moved], moved)), shape=(m_new, A.shape[0]))
    overlap = [(hub[i], hub[j]) for j in range(len(hub)) for i in range(j + 1)]
    W = sp.lil_matrix((m_new, len(overlap)))
    for w, (u, v) in enumerate(overlap):
        W[m_parent + packed(child.index(u), child.index(v)), w] = 1.0
        W[packed(parent.index(u), parent.index(v)), w] = -1.0
    q = np.concatenate([p.q, np.zeros(len(overlap))])
    return problems.SdpProblem(name=p.name + "_decomposed", P=sp.csr_matrix((len(q), len(q))), q=q, r=0.0,
                               A=sp.hstack([T @ A, W]).tocsr(), b=T @ p.b,
                               cones=[("psd", len(parent)), ("psd", len(child))] + p.cones[1:])


def test_hub_decomposition_is_exact(sdplib, rng):
    """The hand-built decomposition below: at any (x, w), the clique copies of each slack entry add
    up to the given slack entry, and the cones behind the block keep their slack."""
    p = sdplib("control1")
    d = hub_decomposition(p, hub=[0, 1, 2, 3, 4], leaves=[5, 6, 7, 8], last=9)
    x, w = rng.standard_normal(p.A.shape[1]), rng.standard_normal(d.A.shape[1] - p.A.shape[1])
    s, s_dec = p.b - p.A @ x, d.b - d.A @ np.concatenate([x, w])
    parent, child = [0, 1, 2, 3, 4, 5, 6, 7, 8], [0, 1, 2, 3, 4, 9]
    total = np.zeros((10, 10))
    total[np.ix_(parent, parent)] += smat(s_dec[:45], 9)
    total[np.ix_(child, child)] += smat(s_dec[45:66], 6)
    assert np.allclose(total, smat(s[:55], 10), rtol=1e-12, atol=1e-9)
    assert np.array_equal(s_dec[66:], s[55:])


# The decomposed control1 needs overlap variables of the size of its hub block (about 1e5) while
# the given x stays near 10. Their Newton-system curvature is far below the static regularisation,
# so the refinement cannot remove its error from their direction: the two clique duals keep
# disagreeing on the hub entries, the relative dual residual passes against the large ‖x‖, and the
# solve stops at "Solved" above the optimum (17.790 here; 17.7847 with a regularisation of 1e-12).
# Posed by hand like this, nothing maps the answer back, so nothing judges it on the given problem.
@pytest.mark.xfail(strict=True, reason="overlap variables too large for the static regularisation")
def test_control1_compact_decomposition_solves_to_the_optimum(sdplib):
    p = sdplib("control1")
    d = hub_decomposition(p, hub=[0, 1, 2, 3, 4], leaves=[5, 6, 7, 8], last=9)
    ref, _ = solve(p, False)
    dec, _ = solve(d, False)
    assert ref.status == dec.status == qx.SolverStatus.Solved
    assert dec.obj_val == pytest.approx(ref.obj_val, rel=1e-7)


@pytest.mark.parametrize("kind,rows", [(k, "data") for k in ["band", "chain", "blocks", "cycle_chords", "arrow"]] +
                         [("band", "all")])
def test_backward_of_a_decomposed_problem_is_the_undecomposed_one(kind, rows, rng):
    """backward_batch of a decomposed solve (the default) gives the gradients of the problem as given
    at the answer mapped back, its dual off the pattern as the slack fixes it where it does: those of
    the undecomposed problem at that answer (here from an
    undecomposed CompiledSolver's backward_with_data_flat), and, to the accuracy of the two answers,
    those of a solver built without decomposition. With upstream dz on the rows that carry data the
    decomposed problem is differentiated (through the map the batch engine uses too); a dz on the
    duals the completion fills takes the problem as given. Off the data rows the optimal dual of the
    whole cone need not be fixed by the data ("band" is a problem where it is), and db is compared
    on the data rows only: a b entry off the pattern is no input, and its gradient reads that dual."""
    p = sparse_sdp(kind, 12, rng)
    n, m = p.A.shape[1], p.A.shape[0]
    used = (np.diff(p.A.indptr) > 0) | (p.b != 0.0)
    mask = used if rows == "data" else np.ones(m, dtype=bool)
    up = [rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * mask]
    grads, answers = [], []
    for decompose in (True, False):
        settings = quiet_settings(chordal_decomposition_enable=decompose, diff_method="exact",
                                  tol_gap_abs=1e-10, tol_gap_rel=1e-10, tol_feas=1e-10)
        solver = qx.DefaultSolver(p.P, list(p.q), p.A, list(p.b), qx_cones(p.cones), settings)
        answers.append(solver.solve())
        assert answers[-1].status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
        grads.append(solver.backward_batch(*(list(u) for u in up)))
    got, want = grads
    sol = answers[0]
    P = sp.csr_matrix(p.P)
    cs = qx.CompiledSolver(n, m, P.indptr, P.indices, p.A.indptr, p.A.indices, qx_cones(p.cones),
                           quiet_settings(chordal_decomposition_enable=False, diff_method="exact"), num_threads=1,
                           enable_grad=True)
    f = lambda v: np.ascontiguousarray(v, dtype=float)  # noqa: E731
    k = p.cones[0][1]
    m_psd = k * (k + 1) // 2
    z = np.concatenate([dual_fixed_by_slack(k, np.asarray(sol.s)[:m_psd], np.asarray(sol.z)[:m_psd], used[:m_psd]),
                        np.asarray(sol.z)[m_psd:]])  # the dual the pass reads (off the pattern: as the slack fixes it)
    at_answer = cs.backward_with_data_flat(f(up[0]), f(up[1]), f(up[2]), f(P.data), f(p.A.data), f(p.q), f(p.b),
                                           f(sol.x), f(z), f(sol.s), 1)
    # dA_values of DefaultSolver in the CSC order of A, of CompiledSolver in its CSR order.
    csr_at = sp.csr_matrix((np.arange(p.A.nnz, dtype=float), p.A.indices, p.A.indptr), shape=p.A.shape).tocsc().data
    reference = {"dq": np.asarray(at_answer.dq), "dA_values": np.asarray(at_answer.dA_values)[csr_at.astype(int)],
                 "db": np.asarray(at_answer.db)[used]}
    rel = lambda a, b: np.linalg.norm(a - b) / np.linalg.norm(b)  # noqa: E731
    for field in ("dq", "dA_values", "db"):
        g, w = np.asarray(getattr(got, field)), np.asarray(getattr(want, field))
        assert g.shape == w.shape
        if field == "db":
            g, w = g[used], w[used]
        assert rel(g, reference[field]) < 1e-5
        assert rel(g, w) < 1e-4
    assert len(got.dP_values) == len(want.dP_values)


@pytest.mark.parametrize("rows", ["data", "all"])
def test_decomposed_backward_with_presolve_and_dropped_zeros(rows, rng):
    """The decomposed problem's gradients reach the caller's layout through presolve (a row with a
    +inf bound removed) and input_sparse_dropzeros (an explicit zero of A dropped): one value per
    stored entry and per row, equal to the undecomposed solver's."""
    p = sparse_sdp("band", 12, rng)
    n, m = p.A.shape[1], p.A.shape[0]
    A = sp.vstack([p.A, sp.csr_matrix(([1.0], ([0], [1])), shape=(1, n))]).tocsr()
    A.data[3] = 0.0
    b = np.r_[p.b, np.inf]
    cones = p.cones[:-1] + [("nonneg", 2)]
    used = np.r_[(np.diff(p.A.indptr) > 0) | (p.b != 0.0), True]
    mask = used if rows == "data" else np.ones(m + 1, dtype=bool)
    up = (list(rng.standard_normal(n)), list(rng.standard_normal(m + 1)), list(rng.standard_normal(m + 1) * mask))
    grads = []
    for decompose in (True, False):
        settings = quiet_settings(chordal_decomposition_enable=decompose, input_sparse_dropzeros=True,
                                  diff_method="exact", tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12)
        solver = qx.DefaultSolver(p.P, list(p.q), A, list(b), qx_cones(cones), settings)
        assert solver.solve().status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
        grads.append(solver.backward_batch(*up))
    got, want = grads
    assert (len(got.dA_values), len(got.db)) == (A.nnz, m + 1)
    Ac = A.tocsc()  # dA_values in the CSC order of the stored A
    removed = Ac.indptr[1] + int(np.flatnonzero(Ac.indices[Ac.indptr[1]:Ac.indptr[2]] == m)[0])
    assert got.db[m] == 0.0 and got.dA_values[removed] == 0.0  # the removed row
    for field in ("dq", "dA_values", "db"):
        g, w = np.asarray(getattr(got, field)), np.asarray(getattr(want, field))
        if field == "db":
            g, w = g[used], w[used]
        np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-5 * np.abs(w).max())

"""Chordal decomposition in CompiledSolver batches: with b_sparsity_pattern naming the rows that carry
b, a sparse PSD cone is split into its cliques once at construction. Every batch path must give the
undecomposed answer (objective, x, s), a completed dual that is PSD and satisfies the KKT conditions,
gradients that agree with finite differences, and a batch must survive a problem whose solve fails."""

import dataclasses

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

import problems
from conftest import quiet_settings, require_data
from test_chordal import sparse_sdp
from test_chordal_gradients import batch_problem, csr, default_solver, dense_grads, make_sdp, random_chordal
from test_chordal_gradients import settings as gradient_settings
from test_psd import check_certificate, qx_cones, smat

KINDS = ["chain", "arrow", "band", "blocks", "cycle_chords"]
ORDER = 24
SQ2 = np.sqrt(2.0)


def with_kept_cones(p):
    """p (a decomposable PSD cone, then a nonnegative row) followed by a zero row fixing a coupling
    variable and a dense 2 x 2 PSD cone, so that kept cones sit behind the decomposed one."""
    n_var = p.A.shape[1]
    m = p.A.shape[0]
    extra = sp.csr_matrix(([1.0, 1.0, 0.3 * SQ2], ([0, 1, 2], [n_var - 1, 1, n_var - 2])), shape=(4, n_var))
    A = sp.vstack([p.A, extra]).tocsr()
    A.sort_indices()
    b = np.concatenate([p.b, [0.05, 4.0, 0.0, 4.0]])
    return problems.SdpProblem(name=p.name, P=p.P, q=p.q, r=0.0, A=A, b=b,
                               cones=p.cones + [("zero", 1), ("psd", 2)]), m


def family(kind, rng, count=3):
    """`count` problems of one sparsity pattern with different values, and the b pattern: the rows
    that hold an entry of A or of some problem's b."""
    ps = [with_kept_cones(sparse_sdp(kind, ORDER, rng))[0] for _ in range(count)]
    A0 = ps[0].A
    for p in ps:
        assert np.array_equal(p.A.indptr, A0.indptr) and np.array_equal(p.A.indices, A0.indices)
    used = np.diff(A0.indptr) > 0
    for p in ps:
        used |= p.b != 0.0
    return ps, [bool(u) for u in used]


def compiled(ps, pattern, decompose, enable_grad=False, threads=2, verbose=False, **ipm):
    p = ps[0]
    n, m = p.A.shape[1], p.A.shape[0]
    settings = quiet_settings(chordal_decomposition_enable=decompose, diff_method="exact", **ipm)
    settings.verbose = verbose
    P = sp.csr_matrix((n, n))
    return qx.CompiledSolver(n, m, P.indptr, P.indices, p.A.indptr, p.A.indices, qx_cones(p.cones), settings,
                             num_threads=threads, enable_grad=enable_grad, b_sparsity_pattern=pattern)


def batch_problems(ps):
    return [qx.BatchProblem([], list(p.q), list(p.A.data), list(p.b)) for p in ps]


def solve_path(solver, ps, path):
    if path == "parallel":
        return solver.solve_batch_parallel(batch_problems(ps))
    solver.setup([[] for _ in ps], [list(p.A.data) for p in ps])
    sols = solver.solve([list(p.q) for p in ps], [list(p.b) for p in ps])
    if path == "setup_warm":  # again, from the first answers
        sols = solver.solve([list(p.q) for p in ps], [list(p.b) for p in ps], [list(s.x) for s in sols],
                            [list(s.z) for s in sols], [list(s.s) for s in sols])
    return sols


def assert_same_answer(p, dec, ref):
    # The decomposed answer is judged again on the given problem; there it may only pass the
    # reduced tolerances, whatever its own problem's tests said.
    assert ref.status == qx.SolverStatus.Solved
    assert dec.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
    assert dec.obj_val == pytest.approx(ref.obj_val, rel=1e-7, abs=1e-7)
    x, s, z = (np.asarray(v) for v in (dec.x, dec.s, dec.z))
    assert len(x) == p.A.shape[1] and len(s) == len(z) == p.A.shape[0]
    assert np.abs(x - ref.x).max() <= 2e-4 * (1.0 + np.abs(ref.x).max())
    assert np.abs(s - ref.s).max() <= 2e-4 * (1.0 + np.abs(ref.s).max())
    # The completed dual on its own: with x and s a KKT point of the given problem, and PSD.
    check_certificate(p.q, p.A, p.b, p.cones, dec, 1e-6)
    zc = z[:ORDER * (ORDER + 1) // 2]
    assert np.linalg.eigvalsh(smat(zc, ORDER))[0] >= -1e-8 * (1.0 + np.abs(zc).max())


@pytest.mark.parametrize("path", ["parallel", "setup", "setup_warm"])
@pytest.mark.parametrize("kind", KINDS)
def test_decomposed_batch_equals_undecomposed(kind, path, rng):
    ps, pattern = family(kind, rng)
    dec = solve_path(compiled(ps, pattern, True), ps, path)
    ref = solve_path(compiled(ps, pattern, False), ps, path)
    for p, d, r in zip(ps, dec, ref):
        assert_same_answer(p, d, r)


def test_construction_reports_the_decomposition(rng, capfd):
    ps, pattern = family("band", rng, count=1)
    compiled(ps, pattern, True, threads=1, verbose=True)
    lines = capfd.readouterr().out.splitlines()
    at = lines.index("chordal decomposition (batch):")
    initial, after, rows, cols = lines[at + 1:at + 5]
    assert initial == "  PSD cones initial             = 2"
    assert after.startswith("  PSD cones after decomposition = ") and int(after.split("= ")[1]) >= 3
    m_from, m_to = (int(v) for v in rows.removeprefix("  m: ").split(" -> "))
    n_from, n_to = (int(v) for v in cols.removeprefix("  n: ").split(" -> "))
    assert (m_from, n_from) == (ps[0].A.shape[0], ps[0].A.shape[1]) and n_to > n_from and m_to != m_from


def test_without_b_pattern_nothing_is_decomposed(rng, capfd):
    """Every row may carry b, so the PSD pattern is dense: the solver keeps the cone whole."""
    ps, _ = family("chain", rng, count=1)
    compiled(ps, None, True, threads=1, verbose=True)
    assert "chordal decomposition" not in capfd.readouterr().out


def gradients(solver, ps, ups):
    sols = solver.solve_batch_parallel(batch_problems(ps))
    grads = solver.backward([qx.UpstreamGradients(list(dx), list(ds), list(dz)) for dx, ds, dz in ups])
    return sols, grads


@pytest.mark.parametrize("kind,tol", [(k, None) for k in KINDS] + [("band", 1e-10)])
def test_decomposed_gradients_match_finite_differences(kind, tol, rng):
    """backward() of the decomposed batch along a random direction of (q, A, b) against central
    differences of the loss through tightly solved undecomposed problems. Upstream dz and the db
    direction only on the rows that carry data: elsewhere the optimal dual of the whole cone is not
    fixed by the data (the decomposed solve completes it), and a b entry off the pattern is no input.
    The banded family is also solved to 1e-10, where every eigenvalue pair is read on its side."""
    ps, pattern = family(kind, rng)
    used = np.asarray(pattern)
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    ups = [(rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * used) for _ in ps]
    tols = {} if tol is None else dict(tol_gap_abs=tol, tol_gap_rel=tol, tol_feas=tol)
    sols, grads = gradients(compiled(ps, pattern, True, enable_grad=True, **tols), ps, ups)
    tight = compiled(ps, pattern, False, threads=1, tol_gap_abs=1e-11, tol_gap_rel=1e-11, tol_feas=1e-11)
    # The tight solves end within about √1e-11 of the optimal face in x, s, z, so a difference over
    # ±1e-4 carried noise of up to 5e-3 here; over ±1e-3 it is about 1e-4 (the loss is smooth).
    h = 1e-3
    for p, sol, g, (dx, ds, dz) in zip(ps, sols, grads, ups):
        assert sol.status == qx.SolverStatus.Solved
        assert (len(g.dq), len(g.db), len(g.dA_values), len(g.dP_values)) == (n, m, len(p.A.data), 0)
        dq, dA, db = rng.standard_normal(n), rng.standard_normal(len(p.A.data)), rng.standard_normal(m) * used

        def loss(t):
            (r,) = tight.solve_batch_parallel([qx.BatchProblem([], list(p.q + t * dq), list(p.A.data + t * dA),
                                                               list(p.b + t * db))])
            assert r.status in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
            return dx @ np.asarray(r.x) + ds @ np.asarray(r.s) + dz @ np.asarray(r.z)

        fd = (loss(h) - loss(-h)) / (2 * h)
        assert np.dot(g.dq, dq) + np.dot(g.dA_values, dA) + np.dot(g.db, db) == pytest.approx(fd, rel=1e-3, abs=1e-3)


@pytest.mark.parametrize("kind", KINDS)
def test_decomposed_gradients_equal_those_of_tight_answers(kind, rng):
    """The whole gradients of the decomposed batch at the default tolerances against those at answers
    solved to 1e-10, for several upstream gradients. A PSD eigenpair that the default answer leaves
    with both sides small (the banded family's third problem: slack 1.8e-5, multiplier 3.6e-3, where
    the optimum's multiplier is 0) must be read on the optimum's side: read on the other, the system
    is nearly singular and db came out 15 % off (one direction of the slope only 2 %)."""
    ps, pattern = family(kind, rng)
    used = np.asarray(pattern)
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    loose = compiled(ps, pattern, True, enable_grad=True)
    tight = compiled(ps, pattern, True, enable_grad=True, tol_gap_abs=1e-10, tol_gap_rel=1e-10, tol_feas=1e-10)
    for _ in range(2):
        ups = [(rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * used) for _ in ps]
        _, got = gradients(loose, ps, ups)
        _, want = gradients(tight, ps, ups)
        for g, w in zip(got, want):
            for field in ("dq", "dA_values", "db"):
                a, b = np.asarray(getattr(g, field)), np.asarray(getattr(w, field))
                assert np.abs(a - b).max() <= 1e-2 * np.abs(b).max(), field


def test_decomposed_gradients_read_a_pair_without_the_solves_leftover():
    """A banded family decomposed at the default tolerances whose second answer leaves, along one
    eigenvector of the slack (2.2e-4 there), a multiplier of 1.4e-4 where the optimum's is 0: read
    into the block with it, every gradient came out 1 to 5 % off those at answers solved to 1e-10."""
    rng = np.random.default_rng(1034)
    ps, pattern = family("band", rng)
    used = np.asarray(pattern)
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    ups = [(rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * used) for _ in ps]
    _, got = gradients(compiled(ps, pattern, True, enable_grad=True), ps, ups)
    _, want = gradients(compiled(ps, pattern, True, enable_grad=True, tol_gap_abs=1e-10, tol_gap_rel=1e-10,
                                 tol_feas=1e-10), ps, ups)
    for field in ("dq", "dA_values", "db"):
        a, b = np.asarray(getattr(got[1], field)), np.asarray(getattr(want[1], field))
        assert np.abs(a - b).max() <= 1e-3 * np.abs(b).max(), field


@pytest.mark.parametrize("seed", [1001, 1025, 1030, 1011, 1032, 1042])
def test_whole_chain_gradients_are_right_or_refused(seed):
    """The chain family solved whole at the default tolerances: at some answers the derivative
    system is singular to their accuracy (a refined solution 1e10 times the regularised one), and db
    came out up to 1e3 times off while its residual passed. Each problem's gradients are NaN there
    (or those of the dense PSD blocks), and otherwise within 1 % of the gradients at 1e-10 answers.
    The last three seeds hold a problem whose eigenbasis system was refused as singular and whose
    dense one then passed just inside the bound (grown 8e8 to 1e9 times): db 4 to 40 times off."""
    rng = np.random.default_rng(seed)
    ps, pattern = family("chain", rng)
    used = np.asarray(pattern)
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    ups = [(rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * used) for _ in ps]
    _, got = gradients(compiled(ps, pattern, False, enable_grad=True), ps, ups)
    tight = compiled(ps, pattern, False, enable_grad=True, tol_gap_abs=1e-10, tol_gap_rel=1e-10, tol_feas=1e-10)
    _, want = gradients(tight, ps, ups)
    for g, w in zip(got, want):
        for field in ("dq", "dA_values", "db"):
            a, b = np.asarray(getattr(g, field)), np.asarray(getattr(w, field))
            if np.isnan(a).all() or np.isnan(b).all():
                continue
            assert np.abs(a - b).max() <= 1e-2 * np.abs(b).max(), field


@pytest.mark.parametrize("seed,index", [(1059, 2)])
def test_decomposed_gradients_at_a_doubtful_pair_whose_reading_is_nearly_singular(seed, index):
    """A banded problem whose default answer leaves a PSD eigenpair at balance 2.2, read active: that
    reading's system is nearly singular (its refined solution 2.5e3 times the regularised one,
    against 1.2 for the pair read inactive) while its gradients on a fixed dx stay within ten times
    the other reading's. Its gradients were 30 % off those at a 1e-10 answer; the pair is read
    inactive, and they agree within 1 %."""
    rng = np.random.default_rng(seed)
    ps, pattern = family("band", rng)
    used = np.asarray(pattern)
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    ups = [(rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * used) for _ in ps]
    one = ([ps[index]], [ups[index]])
    _, (got,) = gradients(compiled(one[0], pattern, True, enable_grad=True, threads=1), *one)
    tight = compiled(one[0], pattern, True, enable_grad=True, threads=1, tol_gap_abs=1e-10, tol_gap_rel=1e-10,
                     tol_feas=1e-10)
    _, (want,) = gradients(tight, *one)
    for field in ("dq", "dA_values", "db"):
        a, b = np.asarray(getattr(got, field)), np.asarray(getattr(want, field))
        assert np.abs(a - b).max() <= 1e-2 * np.abs(b).max(), field


def test_a_failing_problem_does_not_fail_the_batch(rng):
    """A NaN in b ends in a failed status with a non-finite dual, an infeasible problem in a
    certificate: both keep their place in the batch, the dual completion skips what it cannot use,
    and the other problems and their gradients are those of the undecomposed batch."""
    ps, pattern = family("cycle_chords", rng, count=4)
    m = ps[0].A.shape[0]
    ps[1].b[0] = np.nan
    ps[2].b[m - 5] = -1000.0  # x0 <= -1000 against diag(x) >= 0 from the PSD cone
    dec_solver = compiled(ps, pattern, True, enable_grad=True)
    dec = dec_solver.solve_batch_parallel(batch_problems(ps))
    ref = compiled(ps, pattern, False).solve_batch_parallel(batch_problems(ps))
    assert dec[1].status not in (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)
    assert dec[2].status in (qx.SolverStatus.PrimalInfeasible, qx.SolverStatus.AlmostPrimalInfeasible)
    for i in (0, 3):
        assert_same_answer(ps[i], dec[i], ref[i])
    # The gradients of the good problems are those of a batch without the failed ones.
    n = ps[0].A.shape[1]
    ups = [(rng.standard_normal(n), rng.standard_normal(m), np.zeros(m)) for _ in ps]
    _, alone = gradients(compiled([ps[0], ps[3]], pattern, True, enable_grad=True), [ps[0], ps[3]], [ups[0], ups[3]])
    together = dec_solver.backward([qx.UpstreamGradients(list(dx), list(ds), list(dz)) for dx, ds, dz in ups])
    for i, g in zip((0, 3), alone):
        for field in ("dq", "dA_values", "db"):
            assert np.allclose(getattr(together[i], field), getattr(g, field), rtol=1e-12, atol=1e-12)


def test_backward_with_data_runs_undecomposed(rng):
    """Solutions given in the caller's layout are differentiated on the undecomposed problem: the
    gradients are those of a solver built without decomposition."""
    ps, pattern = family("chain", rng, count=2)
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    sols = compiled(ps, pattern, True).solve_batch_parallel(batch_problems(ps))
    cat = lambda vs: np.concatenate([np.asarray(v, dtype=float) for v in vs])  # noqa: E731
    args = (cat([rng.standard_normal(n) for _ in ps]), cat([rng.standard_normal(m) for _ in ps]),
            cat([rng.standard_normal(m) for _ in ps]), np.zeros(0), cat([p.A.data for p in ps]),
            cat([p.q for p in ps]), cat([p.b for p in ps]), cat([s.x for s in sols]), cat([s.z for s in sols]),
            cat([s.s for s in sols]), len(ps))
    dec = compiled(ps, pattern, True, enable_grad=True)
    for _ in range(2):  # built on the first call, kept for the next
        got = dec.backward_with_data_flat(*args)
        want = compiled(ps, pattern, False, enable_grad=True).backward_with_data_flat(*args)
        for field in ("dq", "dA_values", "db"):  # NaN alike where the pass refuses
            np.testing.assert_array_equal(getattr(got, field), getattr(want, field))


def test_control1_failed_decomposed_answer_is_solved_whole():
    """control1's decomposed problem stops at "Solved" at a point that is no answer of the given
    problem (its hub's overlap variables grow to ~1e5): judged on the given problem, the answer
    fails, and the problem is solved again whole, kept states included. Answers and gradients are
    then those of the undecomposed solver."""
    require_data(problems.SDPLIB_DIR)
    p = problems.load_sdpa(problems.SDPLIB_DIR / "control1.dat-s")
    A = p.A.tocsr()
    A.sort_indices()
    pattern = [bool(v) for v in (np.diff(A.indptr) > 0) | (p.b != 0.0)]
    ps = [problems.SdpProblem(name=p.name, P=p.P, q=p.q, r=0.0, A=A, b=p.b, cones=p.cones)]
    n, m = A.shape[1], A.shape[0]
    up = [(np.linspace(-1.0, 1.0, n), np.zeros(m), np.zeros(m))]
    (dec,), (g_dec,) = gradients(compiled(ps, pattern, True, enable_grad=True), ps, up)
    (ref,), (g_ref,) = gradients(compiled(ps, pattern, False, enable_grad=True), ps, up)
    assert dec.status == ref.status == qx.SolverStatus.Solved
    assert dec.obj_val == pytest.approx(17.7846, abs=1e-4)
    assert dec.obj_val == pytest.approx(ref.obj_val, rel=1e-7)
    for field in ("dq", "dA_values", "db"):
        assert np.array_equal(getattr(g_dec, field), getattr(g_ref, field))


@pytest.mark.parametrize("kind", ["band", "blocks", "chain"])
def test_upstream_dz_on_completed_duals_reaches_the_gradients(kind, rng):
    """The duals outside the cliques come from the completion: an upstream dz on them changes the
    gradients. For any upstream dz (on every row, on the data rows, off them) the decomposed batch's
    gradients are the undecomposed problem's at the answer returned (backward_with_data_flat, which
    runs undecomposed), and those of the undecomposed batch, to the accuracy of the two answers.
    "chain" has other optimal duals off the pattern, and the undecomposed solve ends at another: at
    such a point the derivative is not unique, so only an upstream dz that reaches the completed
    duals (differentiated undecomposed, at the answer returned) is compared."""
    ps, pattern = family(kind, rng, count=2)
    used = np.asarray(pattern)
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    tight = dict(tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12)
    dec = compiled(ps, pattern, True, enable_grad=True, **tight)
    ref = compiled(ps, pattern, False, enable_grad=True, **tight)
    sols = dec.solve_batch_parallel(batch_problems(ps))
    ref.solve_batch_parallel(batch_problems(ps))
    cat = lambda vs: np.concatenate([np.asarray(v, dtype=float) for v in vs])  # noqa: E731
    def rel(a, b):
        # A problem whose gradients cannot be computed to accuracy (where the upstream dz reaches
        # duals the data leave free) is NaN: it must be NaN on both sides, and the rest agree.
        a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
        nan = np.isnan(b)
        if not np.array_equal(np.isnan(a), nan):
            return np.inf
        if nan.all():
            return 0.0
        return np.linalg.norm(a[~nan] - b[~nan]) / np.linalg.norm(b[~nan])

    for mask in (np.ones(m), used, ~used):
        up = [[rng.standard_normal(k) for k in (n, m)] + [rng.standard_normal(m) * mask] for _ in ps]
        if kind == "chain" and mask is used:
            continue
        got = dec.backward([qx.UpstreamGradients(*(list(u) for u in ups)) for ups in up])
        at_answer = dec.backward_with_data_flat(
            cat([u[0] for u in up]), cat([u[1] for u in up]), cat([u[2] for u in up]), np.zeros(0),
            cat([p.A.data for p in ps]), cat([p.q for p in ps]), cat([p.b for p in ps]), cat([s.x for s in sols]),
            cat([s.z for s in sols]), cat([s.s for s in sols]), len(ps))
        on_data = np.tile(used, len(ps))
        assert rel(cat([g.dq for g in got]), at_answer.dq) < 1e-5
        assert rel(cat([g.dA_values for g in got]), at_answer.dA_values) < 1e-5
        assert rel(cat([g.db for g in got])[on_data], np.asarray(at_answer.db)[on_data]) < 1e-5
        if kind == "chain":
            continue
        want = ref.backward([qx.UpstreamGradients(*(list(u) for u in ups)) for ups in up])
        for g, w in zip(got, want):
            assert rel(g.dq, w.dq) < 5e-5 and rel(g.dA_values, w.dA_values) < 5e-5
            # A b entry off the pattern is no input; its gradient reads the dual there.
            assert rel(np.asarray(g.db)[used], np.asarray(w.db)[used]) < 5e-5


@pytest.mark.parametrize("path", ["parallel", "setup"])
def test_b_off_the_declared_pattern_is_solved_right(path, rng):
    """b_sparsity_pattern only guides the decomposition: a problem whose b is nonzero at an entry in
    no clique (the far corner of a band, off the pattern) gets the undecomposed answer, with its slack
    there equal to that b, for a value at rounding size as much as for a large one."""
    ps, pattern = family("band", rng, count=1)
    row = (ORDER - 1) * ORDER // 2  # the entry (0, ORDER - 1) of the PSD cone, its first block
    assert not pattern[row]
    dec_solver, ref_solver = (compiled(ps, pattern, d, enable_grad=True) for d in (True, False))
    n, m = ps[0].A.shape[1], ps[0].A.shape[0]
    up = [qx.UpstreamGradients(np.linspace(-1.0, 1.0, n), np.zeros(m), np.linspace(0.0, 1.0, m))]
    for h in (1e-7, 1e-5, 1e-3, 1e-1):
        p = dataclasses.replace(ps[0], b=ps[0].b.copy())
        p.b[row] = h
        dec, ref = solve_path(dec_solver, [p], path)[0], solve_path(ref_solver, [p], path)[0]
        assert dec.status == qx.SolverStatus.Solved
        assert abs(dec.s[row] - h) <= 1e-6 * h + 1e-12
        assert_same_answer(p, dec, ref)
        # Solved whole, it is differentiated whole: db reaches the row off the pattern too.
        (gd,), (gr,) = dec_solver.backward(up), ref_solver.backward(up)
        for d, r in ((gd.dq, gr.dq), (gd.db, gr.db), (gd.dA_values, gr.dA_values)):
            np.testing.assert_allclose(d, r, rtol=1e-6, atol=1e-9 * (1.0 + np.abs(r).max()))


def row_misfits(p, sol):
    """The largest misfit of a row and of a column of the problem as given, each against its own
    terms: |Ax + s − b|ᵢ against |bᵢ| + Σⱼ|Aᵢⱼxⱼ| + |sᵢ| (or maxⱼ|Aᵢⱼ|·max|x| where larger; the rows of
    a PSD block against the block's largest), |q + Aᵀz|ⱼ against |qⱼ| + Σᵢ|Aᵢⱼzᵢ| (or maxᵢ|Aᵢⱼ|·max|z|).
    A row without coefficients and with b = 0 only asks s = 0, of the size of the gap: not measured."""
    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    A = abs(p.A).tocsr()
    row_coef, col_coef = A.max(axis=1).toarray().ravel(), A.max(axis=0).toarray().ravel()
    size = np.maximum(np.abs(p.b) + A @ np.abs(x) + np.abs(s), row_coef * np.abs(x).max())
    row = 0
    for kind, d in p.cones:
        rows = d * (d + 1) // 2 if kind == "psd" else d
        if kind == "psd":
            size[row:row + rows] = size[row:row + rows].max()
        row += rows
    held = (row_coef > 0.0) | (p.b != 0.0)
    primal = np.abs(p.A @ x + s - p.b)[held] / size[held]
    dual = np.abs(p.q + p.A.T @ z) / np.maximum(np.abs(p.q) + A.T @ np.abs(z), col_coef * np.abs(z).max())
    return primal.max(), dual.max()


@pytest.mark.parametrize("kind,seed,tol", [("cycle_chords", 2, None), ("cycle_chords", 3, None),
                                           ("cycle_chords", 10, None), ("cycle_chords", 2, 1e-10),
                                           ("arrow", 10, 1e-10)])
def test_decomposed_batch_goes_on_until_its_answer_holds_as_given(kind, seed, tol):
    """The decomposed problem's own test can pass while the answer mapped back leaves a row of the
    problem as given just above the tolerance in its own terms; one more step meets it. The batch
    goes on as a single decomposed solver does, and ends Solved with every row and column within
    the tolerance, at the undecomposed optimum."""
    ps, pattern = family(kind, np.random.default_rng(1000 + seed))
    tols = {} if tol is None else dict(tol_gap_abs=tol, tol_gap_rel=tol, tol_feas=tol)
    feas = 1e-8 if tol is None else tol
    dec = solve_path(compiled(ps, pattern, True, **tols), ps, "parallel")
    ref = solve_path(compiled(ps, pattern, False, tol_gap_abs=1e-10, tol_gap_rel=1e-10, tol_feas=1e-10), ps,
                     "parallel")
    for p, d, r in zip(ps, dec, ref):
        assert d.status == qx.SolverStatus.Solved
        primal, dual = row_misfits(p, d)
        assert primal < feas and dual < feas
        assert d.obj_val == pytest.approx(r.obj_val, rel=1e-7, abs=1e-7)


def test_solved_answer_held_back_by_its_completed_dual_is_solved_whole():
    """An order-34 SDP on a random chordal pattern at tolerance 1e-8 whose decomposed answer meets every
    residual test on the problem as given, but whose completed dual is in the cone only to the reduced
    tolerance: it is no answer at the problem's own tolerances yet. Solved whole it is Solved, and that
    answer stands, in a DefaultSolver and a CompiledSolver alike, with the whole problem's gradients."""
    rng = np.random.default_rng(7192)
    k = int(rng.integers(20, 41))
    pr = make_sdp(random_chordal(k, rng), rng)
    tol = 1e-8
    whole_solver = default_solver(pr, False, tol)
    whole = whole_solver.solve()
    assert whole.status == qx.SolverStatus.Solved
    Pu, A = csr(np.triu(pr["P"])), csr(pr["A"])
    m, n = A.shape
    cs = qx.CompiledSolver(n, m, Pu.indptr, Pu.indices, A.indptr, A.indices, [qx.PSDTriangleConeT(k)],
                           gradient_settings(True, tol), num_threads=1, enable_grad=True,
                           b_sparsity_pattern=[bool(v) for v in pr["on"]])
    (batch,) = cs.solve_batch_parallel([batch_problem(pr)])
    single_solver = default_solver(pr, True, tol)
    single = single_solver.solve()
    for sol in (single, batch):
        assert sol.status == qx.SolverStatus.Solved
        assert sol.obj_val == pytest.approx(whole.obj_val, rel=1e-7)
        eig = np.linalg.eigvalsh(smat(np.asarray(sol.z), k))
        assert eig[0] >= -tol * np.abs(eig).max()
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * pr["on"])
    want = dense_grads(pr, whole_solver.backward_batch(*(list(u) for u in up)), "csc")
    (got_batch,) = cs.backward([qx.UpstreamGradients(*(list(u) for u in up))])
    got = (dense_grads(pr, single_solver.backward_batch(*(list(u) for u in up)), "csc"),
           dense_grads(pr, got_batch, "csr"))
    for g in got:
        for key in ("dq", "dA", "db"):
            assert np.abs(g[key] - want[key]).max() <= 1e-4 * np.abs(want[key]).max()

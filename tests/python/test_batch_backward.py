"""CompiledSolver's backward passes (kept states and given data) against DefaultSolver.backward_batch
one problem at a time, thread-count independence, a failed problem in the batch, backward beside
solves from other Python threads, and the exact error texts."""

import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx
from conftest import quiet_settings
from test_batch import N, make_family

E = "Bad input data: "
GRAD_KINDS = ["qp", "soc", "exp"]  # quadratic, second-order and one nonsymmetric cone


def grad_solver(P_pat, A_pat, cones, dir_cones=None, threads=2):
    return qx.CompiledSolver(N, A_pat.shape[0], P_pat.indptr, P_pat.indices, A_pat.indptr, A_pat.indices, cones,
                             quiet_settings(diff_method="exact"), num_threads=threads, dir_cones=dir_cones,
                             enable_grad=True)


def csc_positions(pattern):
    """(row, col) → position in the CSC order of `pattern`."""
    rows, cols = pattern.nonzero()
    order = np.lexsort((rows, cols))
    return {(int(rows[k]), int(cols[k])): i for i, k in enumerate(order)}


def reference_gradients(P_pat, A_pat, cones, problem, up):
    """backward_batch of one DefaultSolver, its gradients (CSC order) mapped to the CSR entries; dP
    (upper triangle) onto the full pattern: a diagonal entry takes its gradient, each half of an
    off-diagonal pair half of it (the directional derivative for a symmetric perturbation is Σ dP·ΔP
    either way)."""
    P_vals, q, A_vals, b = problem
    P = sp.csr_matrix((P_vals, P_pat.indices, P_pat.indptr), shape=P_pat.shape)
    A = sp.csr_matrix((A_vals, A_pat.indices, A_pat.indptr), shape=A_pat.shape)
    settings = quiet_settings(presolve_enable=False, direct_solve_method="sldl-1t", diff_method="exact")
    solver = qx.DefaultSolver(P, q, A, b, cones, settings)
    sol = solver.solve()
    g = solver.backward_batch(*(list(v) for v in up))
    upper = csc_positions(sp.triu(P_pat))
    in_A = csc_positions(A_pat)
    dA = [g.dA_values[in_A[(r, int(A_pat.indices[k]))]]
          for r in range(A_pat.shape[0]) for k in range(A_pat.indptr[r], A_pat.indptr[r + 1])]
    dP = []
    for r in range(N):
        for k in range(P_pat.indptr[r], P_pat.indptr[r + 1]):
            c = int(P_pat.indices[k])
            v = g.dP_values[upper[(min(r, c), max(r, c))]]
            dP.append(v if r == c else 0.5 * v)
    return sol, [np.asarray(dP), np.asarray(g.dq), np.asarray(dA), np.asarray(g.db)]


def upstreams(rng, n, m, count):
    return [(rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m)) for _ in range(count)]


def as_fields(g):
    return [np.asarray(g.dP_values), np.asarray(g.dq), np.asarray(g.dA_values), np.asarray(g.db)]


def flat_fields(flat, count):
    return [np.split(np.asarray(v), count) for v in (flat.dP_values, flat.dq, flat.dA_values, flat.db)]


def cat(vs):
    return np.concatenate([np.asarray(v, dtype=float) for v in vs])


@pytest.mark.parametrize("kind", GRAD_KINDS)
def test_batch_gradients_equal_single_problem_gradients(kind, rng):
    P_pat, A_pat, cones, _, problems = make_family(kind, rng, count=5)
    m = A_pat.shape[0]
    ups = upstreams(rng, N, m, len(problems))
    refs = [reference_gradients(P_pat, A_pat, cones, p, u) for p, u in zip(problems, ups)]
    results = {}
    for threads in (1, 2, 4, 8):
        cs = grad_solver(P_pat, A_pat, cones, threads=threads)
        sols = cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
        listed = cs.backward([qx.UpstreamGradients(*u) for u in ups])
        flat = cs.backward_flat(*(cat(u[j] for u in ups) for j in range(3)), len(ups))
        data = cs.backward_with_data_flat(
            *(cat(u[j] for u in ups) for j in range(3)), *(cat(p[j] for p in problems) for j in (0, 2, 1, 3)),
            cat(s.x for s in sols), cat(s.z for s in sols), cat(s.s for s in sols), len(problems))
        got = [as_fields(g) for g in listed]
        by_flat, by_data = flat_fields(flat, len(ups)), flat_fields(data, len(ups))
        for i, (_, want) in enumerate(refs):
            for f in range(4):
                scale = max(1.0, np.abs(want[f]).max(initial=0.0))
                np.testing.assert_allclose(got[i][f], want[f], rtol=1e-7, atol=1e-7 * scale)
                np.testing.assert_array_equal(by_flat[f][i], got[i][f])
                np.testing.assert_allclose(by_data[f][i], want[f], rtol=1e-6, atol=1e-6 * scale)
        results[threads] = [cat(as_fields(g)) for g in listed] + [cat(flat_fields(data, len(ups))[f][i]
                                                                      for f in range(4)) for i in range(len(ups))]
    for threads in (2, 4, 8):
        for a, b in zip(results[1], results[threads]):
            assert a.tobytes() == b.tobytes()


def test_mirrored_P_entries_share_the_gradient(rng):
    """Directional derivative of the loss along a symmetric perturbation of P, by central differences."""
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=1)
    m = A_pat.shape[0]
    (dx, ds, dz), = upstreams(rng, N, m, 1)
    cs = grad_solver(P_pat, A_pat, cones)
    P_vals, q, A_vals, b = problems[0]
    cs.solve_batch_parallel([qx.BatchProblem(P_vals, q, A_vals, b)])
    g = cs.backward([qx.UpstreamGradients(dx, ds, dz)])[0]
    D = rng.standard_normal((N, N))
    D = D + D.T
    dP = sp.csr_matrix(np.where(P_pat.toarray() != 0, D, 0)).data

    def loss(t):
        s = cs.solve_batch_parallel([qx.BatchProblem(P_vals + t * dP, q, A_vals, b)])[0]
        return dx @ np.asarray(s.x) + ds @ np.asarray(s.s) + dz @ np.asarray(s.z)

    h = 1e-6
    fd = (loss(h) - loss(-h)) / (2 * h)
    assert np.asarray(g.dP_values) @ dP == pytest.approx(fd, rel=1e-4, abs=1e-6)


def test_failed_problem_gets_nan_gradients_and_leaves_the_others_alone(rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=3)
    m = A_pat.shape[0]
    cs = grad_solver(P_pat, A_pat, cones)
    qs, bs = [p[1] for p in problems], [p[3] for p in problems]
    bs[1] = bs[1].copy()
    bs[1][0] = np.inf  # an infinite bound on the equality row: the NaN result
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    sols = cs.solve(qs, bs)
    assert np.isnan(sols[1].x).all() and cs.cache_size() == 3
    ups = upstreams(rng, N, m, 3)
    grads = cs.backward([qx.UpstreamGradients(*u) for u in ups])
    assert all(np.isnan(v).all() for v in as_fields(grads[1]))
    for i in (0, 2):
        _, want = reference_gradients(P_pat, A_pat, cones, problems[i], ups[i])
        for got, w in zip(as_fields(grads[i]), want):
            np.testing.assert_allclose(got, w, rtol=1e-7, atol=1e-7 * max(1.0, np.abs(w).max(initial=0.0)))
    flat = cs.solve_flat(np.concatenate(qs), np.concatenate(bs), 3)
    assert len(flat.z_x) == 0 and np.isnan(np.split(np.asarray(flat.x), 3)[1]).all()


def test_backward_beside_solves_from_other_threads(rng):
    P_pat, A_pat, cones, _, problems = make_family("soc", rng, count=4)
    m = A_pat.shape[0]
    cs = grad_solver(P_pat, A_pat, cones, threads=4)
    batch = [qx.BatchProblem(*p) for p in problems]
    cs.solve_batch_parallel(batch)
    ups = [qx.UpstreamGradients(*u) for u in upstreams(rng, N, m, len(problems))]
    want = [cat(as_fields(g)) for g in cs.backward(ups)]
    failures, stop = [], time.monotonic() + 3.0

    def solves():
        while time.monotonic() < stop:
            cs.solve_batch_parallel(batch)

    def backwards():
        while time.monotonic() < stop:
            got = [cat(as_fields(g)) for g in cs.backward(ups)]
            if any(a.tobytes() != b.tobytes() for a, b in zip(got, want)):
                failures.append("gradients changed")

    threads = [threading.Thread(target=f) for f in (solves, solves, backwards, backwards)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads) and not failures
    assert [cat(as_fields(g)) for g in cs.backward(ups)][0].tobytes() == want[0].tobytes()


def test_restores_slot_values_after_backward_with_data(rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=2)
    cs = grad_solver(P_pat, A_pat, cones, threads=1)
    cs.setup_shared(problems[0][0], problems[0][2], 1)
    before = cs.solve([problems[0][1]], [problems[0][3]])[0]
    p = problems[1]
    sol = cs.solve_batch_parallel([qx.BatchProblem(*p)])[0]
    m = A_pat.shape[0]
    cs.backward_with_data_flat(np.ones(N), np.zeros(m), np.ones(m), p[0], p[2], p[1], p[3],
                               np.asarray(sol.x), np.asarray(sol.z), np.asarray(sol.s), 1)
    after = cs.solve([problems[0][1]], [problems[0][3]])[0]
    assert np.asarray(after.x).tobytes() == np.asarray(before.x).tobytes()


def _errors_solver(rng, dirx=False):
    P_pat, A_pat, cones, dir_cones, problems = make_family("dirx" if dirx else "qp", rng, count=2)
    cs = grad_solver(P_pat, A_pat, cones, dir_cones=dir_cones)
    return cs, problems, A_pat.shape[0]


def flat_given(cs, m, count=2):
    """Zero P, A, q, b, x, z, s buffers for backward_with_data_flat (all finite: only the upstream
    buffers are under test)."""
    z = np.zeros
    return z(count * cs.nnz_P()), z(count * cs.nnz_A()), z(count * N), z(count * m), z(count * N), z(count * m), \
        z(count * m)


def test_error_texts(rng):
    cs, problems, m = _errors_solver(rng)
    z = np.zeros
    with pytest.raises(Exception, match=r"^Bad input data: backward\(\) requires solve_batch_parallel\(\) to be called first$"):
        cs.backward([])
    assert not cs.has_cache() and cs.cache_size() == 0
    cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    assert cs.has_cache() and cs.cache_size() == 2
    cases = [
        (lambda: cs.backward_flat(z(0), z(0), z(0), 0), Exception,
         E + "Batch size mismatch: upstream_grads length must match cached batch size"),
        (lambda: cs.backward([qx.UpstreamGradients(z(N), z(m), z(m)), qx.UpstreamGradients(z(N), z(m - 1), z(m))]),
         Exception, E + f"upstream_grads[1].ds length {m - 1} != m ({m})"),
        (lambda: cs.backward([qx.UpstreamGradients(z(N), z(m), z(m)),
                              qx.UpstreamGradients(z(N), z(m), np.r_[z(m - 1), np.nan])]),
         Exception, E + f"upstream gradient upstream_grads[1].dz[{m - 1}] is NaN; upstream gradients must be finite"),
        # The flat methods name the caller's buffer and its flat index.
        (lambda: cs.backward_flat(z(2 * N), np.r_[z(2 * m - 1), -np.inf], z(2 * m), 2), Exception,
         E + f"upstream gradient ds_flat[{2 * m - 1}] is -inf; upstream gradients must be finite"),
        (lambda: cs.backward_flat(np.r_[z(N + 1), np.nan, z(N - 2)], z(2 * m), z(2 * m), 2), Exception,
         E + f"upstream gradient dx_flat[{N + 1}] is NaN; upstream gradients must be finite"),
        (lambda: cs.backward_with_data_flat(z(2 * N), z(2 * m), np.r_[np.inf, z(2 * m - 1)], *flat_given(cs, m), 2),
         Exception, E + "upstream gradient dz_flat[0] is inf; upstream gradients must be finite"),
        (lambda: cs.backward_flat(z(2 * N - 1), z(2 * m), z(2 * m), 2), ValueError,
         f"dx_flat length {2 * N - 1} != batch_size (2) * n ({N})"),
        (lambda: cs.backward_flat(z(0), z(0), z(0), 0, z(3)), ValueError, "dz_x_flat length 3 not divisible by batch_size 0"),
        (lambda: cs.backward([1]), TypeError, None),
        (lambda: cs.backward_with_data_flat(*([z(2 * N), z(2 * m), z(2 * m), z(2 * cs.nnz_P()), z(2 * cs.nnz_A()),
                                               z(2 * N), z(2 * m), z(2 * N), z(2 * m), z(2 * m - 1)]), 2),
         ValueError, f"s_flat length {2 * m - 1} != batch_size (2) * m ({m})"),
        (lambda: cs.backward_with_data_flat(*([z(0)] * 10), 0, z_x_flat=z(1)), ValueError,
         "z_x_flat length 1 != batch_size (0) * total_xn (0)"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        assert type(e.value) is exc and (message is None or str(e.value) == message)
    assert len(cs.backward([qx.UpstreamGradients(z(N), z(m), z(m))] * 2)) == 2  # nothing poisoned

    dcs, dproblems, dm = _errors_solver(rng, dirx=True)
    dcs.solve_batch_parallel([qx.BatchProblem(*p) for p in dproblems])
    with pytest.raises(Exception) as e:
        dcs.backward([qx.UpstreamGradients(z(N), z(dm), z(dm), z(2))] * 2)
    assert str(e.value) == E + "upstream_grads[0].dz_x length 2 != total_xn (3)"
    with pytest.raises(Exception) as e:
        dcs.backward_flat(z(2 * N), z(2 * dm), z(2 * dm), 2, z(4))
    assert type(e.value) is Exception and str(e.value) == E + "dz_x_flat length 4 != batch_size (2) * total_xn (3)"
    with pytest.raises(Exception) as e:
        dcs.backward_with_data_flat(*([z(0)] * 10), 0, dz_x_flat=z(0))
    assert str(e.value) == E + "backward_with_data() requires z_x_batch when the solver has direct-x cones"


def test_verbose_backward_lines(capsys, rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=2)
    settings = quiet_settings(diff_method="exact")
    settings.verbose = True
    cs = qx.CompiledSolver(N, A_pat.shape[0], P_pat.indptr, P_pat.indices, A_pat.indptr, A_pat.indices, cones,
                           settings, num_threads=2, enable_grad=True)
    cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    capsys.readouterr()
    m = A_pat.shape[0]
    cs.backward([qx.UpstreamGradients(np.zeros(N), np.zeros(m), np.ones(m))] * 2)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "─" * 93 and lines[1] == "◀ Backward pass: 2 problems (cached)"
    assert lines[2].startswith("backward time = ") and lines[2].endswith("ms/problem)")


@pytest.mark.parametrize("kind", ["qp", "soc"])
def test_smoothed_backward_with_data_matches_the_kept_states(kind, rng):
    """With diff_method='smoothed' the given solution is smoothed afresh; the result must agree with
    the pass over the states (and smoothed iterates) the solve kept."""
    P_pat, A_pat, cones, _, problems = make_family(kind, rng, count=3)
    m = A_pat.shape[0]
    cs = qx.CompiledSolver(N, m, P_pat.indptr, P_pat.indices, A_pat.indptr, A_pat.indices, cones,
                           quiet_settings(diff_method="smoothed"), num_threads=2, enable_grad=True)
    sols = cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    up = [rng.standard_normal(3 * N), rng.standard_normal(3 * m), rng.standard_normal(3 * m)]
    kept = cs.backward_flat(*up, 3)
    given = cs.backward_with_data_flat(*up, *(cat(p[j] for p in problems) for j in (0, 2, 1, 3)),
                                       cat(s.x for s in sols), cat(s.z for s in sols), cat(s.s for s in sols), 3)
    for f in ("dP_values", "dq", "dA_values", "db"):
        want = np.asarray(getattr(kept, f))
        np.testing.assert_allclose(getattr(given, f), want, rtol=1e-7, atol=1e-8 * np.abs(want).max())


def test_inaccurate_gradients_are_nan_and_the_solver_stays_usable():
    """min q·x s.t. two consistent equality rows on one variable: Solved, but its dual is not unique
    and an upstream gradient on it has no derivative to meet. The cached backward pass gives that
    problem NaN gradients (its neighbour in the batch is differentiated), and the next problem is
    differentiated as by a fresh solver."""
    A = sp.csr_matrix([[0.15097042242921035], [1.3729291055544708]])
    P = sp.csr_matrix((1, 1))
    b = [0.2103728075853183, 1.9131360030904334]
    up = [qx.UpstreamGradients([1.0], [0.5, 0.0], [0.0, 1.0])]

    def compiled():
        return qx.CompiledSolver(1, 2, P.indptr, P.indices, A.indptr, A.indices, [qx.ZeroConeT(2)],
                                 quiet_settings(diff_method="exact", equilibrate_enable=False), num_threads=2,
                                 enable_grad=True)

    cs = compiled()
    sols = cs.solve_batch_parallel([qx.BatchProblem([], [1e200], list(A.data), b)] * 2)
    assert all(s.status == qx.SolverStatus.Solved for s in sols)
    on_x = qx.UpstreamGradients([1.0], [0.0, 0.0], [0.0, 0.0])
    bad, good = cs.backward(up + [on_x])
    for field in ("dq", "dA_values", "db"):
        assert np.isnan(getattr(bad, field)).all() and np.isfinite(getattr(good, field)).all()
    fresh = compiled()
    for s in (cs, fresh):
        s.solve_batch_parallel([qx.BatchProblem([], [1.0], list(A.data), b)])
    got, want = cs.backward([on_x])[0], fresh.backward([on_x])[0]
    for field in ("dq", "dA_values", "db"):
        assert np.asarray(getattr(got, field)).tobytes() == np.asarray(getattr(want, field)).tobytes()


@pytest.mark.parametrize("m", [0, 1])
@pytest.mark.parametrize("path", ["backward_batch", "compiled"])
def test_direct_x_cones_with_few_slack_rows(path, m):
    """min ½‖x‖² + qᵀx with x3 ≥ 0 and (x0, x1) in a second-order cone (the direct-x cone after the
    nonnegative one), beside m inactive rows: −q's head and tail project onto the ray x0 = x1, x3 onto 0,
    so with dx = 1 the closed form is dq = (−1, −1, −1, 0, −1). A second direct-x cone's auxiliary
    columns once read the slack cones' blocks (none with m = 0: a crash)."""
    n = 5
    P = sp.csr_matrix(np.eye(n))
    q = [0.5, -0.6, -0.6, 0.5, 0.2]
    A = sp.csr_matrix(np.ones((m, n))) if m else sp.csr_matrix((0, n))
    b = [10.0] * m
    cones = [qx.NonnegativeConeT(m)] if m else []
    xcones = [qx.NonnegativeXConeT([3]), qx.SecondOrderXConeT([0, 1])]
    if path == "backward_batch":
        solver = qx.DefaultSolver.new_with_xcones(P, q, A, b, cones, xcones, quiet_settings(diff_method="exact"))
        sol = solver.solve()
        dq = solver.backward_batch(np.ones(n), np.zeros(m), np.zeros(m), [0.0] * len(sol.z_x)).dq
    else:
        cs = qx.CompiledSolver(n, m, P.indptr, P.indices, A.indptr, A.indices, cones,
                               quiet_settings(diff_method="exact"), num_threads=1, enable_grad=True, dir_cones=xcones)
        sol = cs.solve_batch_parallel([qx.BatchProblem(list(P.data), q, list(A.data), b)])[0]
        dq = cs.backward([qx.UpstreamGradients([1.0] * n, [0.0] * m, [0.0] * m, [0.0] * len(sol.z_x))])[0].dq
    assert sol.status == qx.SolverStatus.Solved
    np.testing.assert_allclose(dq, [-1.0, -1.0, -1.0, 0.0, -1.0], atol=1e-6)

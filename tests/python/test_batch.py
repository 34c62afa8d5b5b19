"""CompiledSolver: batch results against one-by-one DefaultSolver solves, thread-count and call-order
independence, warm starts, the infinite-bound rule, text output, exact error texts, and a stress
test of several Python threads on one solver."""

import os
import re
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx
from conftest import quiet_settings

N = 4
BOX_ROWS = 2 * N  # -1.x <= x <= 1.x as nonnegative rows


def _pattern_matrix(dense):
    """CSR of `dense` keeping every listed entry (explicit zeros included)."""
    return sp.csr_matrix(dense)


def make_family(kind, rng, count=6):
    """`count` problems of one pattern: a box, one equality row on x2 + x3, and rows of `kind`.
    Returns (P pattern, A pattern, cones, dir_cones, problems); each problem is (P values, q, A values,
    b) in the patterns' CSR order, the values differing from problem to problem."""
    base_A = np.vstack([[0.0, 0.0, 1.0, 1.0], np.eye(N), -np.eye(N)])
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(BOX_ROWS)]
    extra_A, extra_b, dir_cones = np.zeros((0, N)), np.zeros(0), []
    if kind == "soc":  # ||(x0, x1)|| <= t
        extra_A, extra_b = np.array([[0.0, 0, 0, 0], [-1.0, 0, 0, 0], [0, -1.0, 0, 0]]), [1.0, 0.0, 0.0]
        cones.append(qx.SecondOrderConeT(3))
    elif kind == "exp":  # x1 >= exp(x0)
        extra_A, extra_b = np.array([[-1.0, 0, 0, 0], [0, 0, 0, 0], [0, -1.0, 0, 0]]), [0.0, 1.0, 0.0]
        cones.append(qx.ExponentialConeT())
    elif kind == "pow":  # x0^0.3 x1^0.7 >= |x2|
        extra_A, extra_b = -np.eye(3, N), [0.0, 0.0, 0.0]
        cones.append(qx.PowerConeT(0.3))
    elif kind == "genpow":  # x0^0.3 x1^0.7 >= |x2| as a generalised power cone
        extra_A, extra_b = -np.eye(3, N), [0.0, 0.0, 0.0]
        cones.append(qx.GenPowerConeT([0.3, 0.7], 1))
    elif kind == "psd":  # [[1, x0], [x0, 1 + x1]] is positive semidefinite (svec: off-diagonal times √2)
        extra_A, extra_b = np.array([[0.0, 0, 0, 0], [-np.sqrt(2.0), 0, 0, 0], [0, -1.0, 0, 0]]), [1.0, 0.0, 1.0]
        cones.append(qx.PSDTriangleConeT(2))
    elif kind == "dirx":  # (x0, x1, x2) in the second-order cone, as a direct-x cone
        dir_cones = [qx.SecondOrderXConeT([0, 1, 2])]
    A_dense = np.vstack([base_A, extra_A])
    A_pat = _pattern_matrix(A_dense != 0)
    M = rng.standard_normal((N, N))
    quadratic = kind != "lp"
    P_pat = _pattern_matrix(np.ones((N, N))) if quadratic else sp.csr_matrix((N, N))
    problems = []
    for k in range(count):
        if quadratic:
            W = M + 0.1 * k * rng.standard_normal((N, N))
            P_vals = sp.csr_matrix(W @ W.T + np.eye(N)).data
        else:
            P_vals = np.zeros(0)
        scale = 1.0 + 0.1 * k
        A_vals = sp.csr_matrix(A_dense * np.where(A_dense != 0, scale, 0)).data
        b = np.concatenate([[0.3 * rng.standard_normal()], np.full(BOX_ROWS, 1.0 + 0.2 * k), np.asarray(extra_b)])
        if kind == "exp":
            b[-2] = scale  # x1 >= scale * exp(x0 / scale) after the scaling of A
        problems.append((P_vals, rng.standard_normal(N), A_vals, b))
    return P_pat, A_pat, cones, dir_cones, problems


KINDS = ["lp", "qp", "soc", "exp", "pow", "genpow", "psd", "dirx"]


def compiled(P_pat, A_pat, cones, dir_cones=None, threads=2, **kw):
    return qx.CompiledSolver(N, A_pat.shape[0], P_pat.indptr, P_pat.indices, A_pat.indptr, A_pat.indices, cones,
                             kw.pop("settings", quiet_settings()), num_threads=threads, dir_cones=dir_cones, **kw)


def reference(P_pat, A_pat, cones, dir_cones, problem):
    """The same problem through DefaultSolver with the batch engine's settings."""
    P_vals, q, A_vals, b = problem
    P = sp.csr_matrix((P_vals, P_pat.indices, P_pat.indptr), shape=P_pat.shape)
    A = sp.csr_matrix((A_vals, A_pat.indices, A_pat.indptr), shape=A_pat.shape)
    settings = quiet_settings(presolve_enable=False, direct_solve_method="sldl-1t")
    if dir_cones:
        solver = qx.DefaultSolver.new_with_xcones(P, q, A, b, cones, dir_cones, settings)
    else:
        solver = qx.DefaultSolver(P, q, A, b, cones, settings)
    return solver.solve()


def arrays(sol):
    return [np.asarray(v) for v in (sol.x, sol.s, sol.z, sol.z_x)]


def assert_same_solution(got, want, rtol=1e-10):
    assert (got.status, got.iterations) == (want.status, want.iterations)
    for g, w in zip(arrays(got), arrays(want)):
        np.testing.assert_allclose(g, w, rtol=rtol, atol=rtol * max(1.0, np.abs(w).max(initial=0.0)))


@pytest.mark.parametrize("kind", KINDS)
def test_every_path_equals_one_by_one_solves(kind, rng):
    P_pat, A_pat, cones, dir_cones, problems = make_family(kind, rng)
    want = [reference(P_pat, A_pat, cones, dir_cones, p) for p in problems]
    assert all(w.status == qx.SolverStatus.Solved for w in want)
    cs = compiled(P_pat, A_pat, cones, dir_cones, threads=3)
    parallel = cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    listed = cs.solve([p[1] for p in problems], [p[3] for p in problems])
    cs.setup_flat(np.concatenate([p[0] for p in problems]), np.concatenate([p[2] for p in problems]), len(problems))
    flat = cs.solve_flat(np.concatenate([p[1] for p in problems]), np.concatenate([p[3] for p in problems]),
                         len(problems))
    for k, w in enumerate(want):
        assert_same_solution(parallel[k], w)
        assert_same_solution(listed[k], w)
    xn = len(want[0].z_x)
    assert len(flat.z_x) == len(problems) * xn
    for k, w in enumerate(want):
        assert (flat.status[k], flat.iterations[k]) == (int(w.status), w.iterations)
        np.testing.assert_allclose(flat.x[k * N:(k + 1) * N], w.x, rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(flat.z_x[k * xn:(k + 1) * xn], w.z_x, rtol=1e-10, atol=1e-12)
        assert flat.obj_val[k] == pytest.approx(w.obj_val, rel=1e-10)


def test_shared_setup_and_precompute_equal_one_by_one_solves(rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=3)
    P_vals, _, A_vals, _ = problems[0]
    shared = [(P_vals, q, A_vals, b) for (_, q, _, b) in problems]
    want = [reference(P_pat, A_pat, cones, [], p) for p in shared]
    cs = compiled(P_pat, A_pat, cones, threads=3)
    cs.setup_shared(P_vals, A_vals, 3)
    got = cs.solve_batch_shared(np.concatenate([p[1] for p in shared]), np.concatenate([p[3] for p in shared]), 3)
    # One problem per slot: 3, or fewer on a machine with fewer processors.
    cs.precompute_equilibration(P_vals, shared[0][1], A_vals, shared[0][3])
    slots = cs.num_threads()
    again = cs.solve([p[1] for p in shared[:slots]], [p[3] for p in shared[:slots]])
    assert len(again) == slots
    for g, w in zip(got, want):
        assert_same_solution(g, w)
    for a, w in zip(again, want):
        assert_same_solution(a, w)


@pytest.mark.parametrize("kind", ["qp", "exp"])
def test_results_are_bitwise_identical_for_any_thread_count(kind, rng):
    P_pat, A_pat, cones, dir_cones, problems = make_family(kind, rng, count=24)
    results = []
    for threads in (1, 2, 4, 8):
        cs = compiled(P_pat, A_pat, cones, dir_cones, threads=threads)
        par = cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
        cs.setup([p[0] for p in problems], [p[2] for p in problems])
        prep = cs.solve([p[1] for p in problems], [p[3] for p in problems])
        results.append([np.concatenate(arrays(s)) for s in par + prep])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b, equal_nan=True)


def test_multithreaded_ldl_backend_inside_pool_tasks(rng):
    """The "sldl-nt" backend runs its numeric work on the batch pool from inside a problem's task."""
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=16)
    cs = compiled(P_pat, A_pat, cones, threads=4, settings=quiet_settings(direct_solve_method="sldl-nt"))
    got = cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    for g, p in zip(got, problems):
        want = reference(P_pat, A_pat, cones, [], p)
        assert g.status == want.status
        np.testing.assert_allclose(g.x, want.x, rtol=1e-8, atol=1e-10)


def test_any_order_of_calls_gives_the_answers_of_a_fresh_solver(rng):
    """Slots are shared by every kind of call; none may leak one problem's values or scaling into
    another's solve, and the infinite-bound rule must not stick to a slot."""
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=4)
    _, _, _, _, others = make_family("qp", np.random.default_rng(7), count=5)
    qs, bs = [p[1] for p in problems], [p[3] for p in problems]
    fresh = compiled(P_pat, A_pat, cones, threads=2)
    fresh.setup([p[0] for p in problems], [p[2] for p in problems])
    want = fresh.solve(qs, bs)

    cs = compiled(P_pat, A_pat, cones, threads=2)
    cs.solve_batch_parallel([qx.BatchProblem(*p) for p in others])
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    relaxed = [b.copy() for b in bs]
    for b in relaxed:
        b[1] = np.inf  # x0 <= +inf: the row is dropped for this solve only
    cs.solve(qs, relaxed)
    cs.solve_batch_parallel([qx.BatchProblem(*p) for p in others])
    got = cs.solve(qs, bs)
    for g, w in zip(got, want):
        assert_same_solution(g, w, rtol=0.0)


def test_infinite_bounds(rng):
    P_pat, A_pat, cones, dir_cones, problems = make_family("dirx", rng, count=3)
    cs = compiled(P_pat, A_pat, cones, dir_cones, threads=2)
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    bs = [p[3].copy() for p in problems]
    bs[0][0] = np.inf      # equality row: infeasible
    bs[1][BOX_ROWS] = -np.inf  # nonnegative row at -inf: infeasible
    bs[2][1] = np.inf      # x0 <= inf: the row is dropped
    sols = cs.solve([p[1] for p in problems], bs)
    for s in sols[:2]:
        assert (s.status, s.iterations) == (qx.SolverStatus.PrimalInfeasible, 0)
        assert np.isnan(s.obj_val) and len(s.x) == N and len(s.z_x) == 3
        assert all(np.isnan(v) for v in s.x + s.s + s.z + s.z_x)
    P_vals, q, A_vals, b = problems[2]
    A_dropped = A_vals.copy()
    A_dropped[np.flatnonzero(np.repeat(np.arange(A_pat.shape[0]), np.diff(A_pat.indptr)) == 1)] = 0.0
    b_dropped = b.copy()
    b_dropped[1] = 1.0
    assert_same_solution(sols[2], reference(P_pat, A_pat, cones, dir_cones, (P_vals, q, A_dropped, b_dropped)))
    flat = cs.solve_flat(np.concatenate([p[1] for p in problems]), np.concatenate(bs), 3)
    assert len(flat.z_x) == 3 * 3 and np.isnan(flat.z_x[:6]).all()


def test_warm_starts_from_a_neighbour_reduce_iterations(rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=1)
    P_vals, q0, A_vals, b = problems[0]
    drift = rng.standard_normal(N)
    qs = [q0 + 0.02 * k * drift for k in range(12)]
    cs = compiled(P_pat, A_pat, cones, threads=4)
    cs.setup_shared(P_vals, A_vals, len(qs))
    cold = cs.solve(qs, [b] * len(qs))
    prev = [cold[0]] + cold[:-1]  # problem k starts from problem k-1's answer
    warm = cs.solve(qs, [b] * len(qs), warm_x=[s.x for s in prev], warm_z=[s.z for s in prev],
                    warm_s=[s.s for s in prev])
    assert all(s.status == qx.SolverStatus.Solved for s in warm)
    assert sum(s.iterations for s in warm) < sum(s.iterations for s in cold)
    for w, c in zip(warm, cold):
        np.testing.assert_allclose(w.x, c.x, atol=1e-6)


@pytest.mark.parametrize("kind", ["soc", "exp", "pow", "genpow", "psd", "dirx"])
def test_warm_start_on_every_cone_kind(kind, rng):
    """A warm start at the problem's own answer is smoothed onto each kind's central path and solves
    back to that answer; with direct-x cones both with and without their duals."""
    P_pat, A_pat, cones, dir_cones, problems = make_family(kind, rng, count=4)
    cs = compiled(P_pat, A_pat, cones, dir_cones, threads=2)
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    qs, bs = [p[1] for p in problems], [p[3] for p in problems]
    cold = cs.solve(qs, bs)
    for z_x in ([s.z_x for s in cold], None) if dir_cones else (None,):
        warm = cs.solve(qs, bs, warm_x=[s.x for s in cold], warm_z=[s.z for s in cold],
                        warm_s=[s.s for s in cold], warm_z_x=z_x)
        for w, c in zip(warm, cold):
            assert w.status == qx.SolverStatus.Solved
            assert w.obj_val == pytest.approx(c.obj_val, rel=1e-6, abs=1e-8)
            np.testing.assert_allclose(w.x, c.x, atol=1e-4)


def test_text_goes_to_sys_stdout(capsys, rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=2)
    settings = quiet_settings()
    settings.verbose = True
    cs = compiled(P_pat, A_pat, cones, threads=2, settings=settings)
    cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    out = capsys.readouterr().out.split("\n")
    assert out[:11] == [
        "┌" + "─" * 61 + "┐",
        "│             Quorix v0.4.1  ─  Conic Solver                  │",
        "│" + " " * 61 + "│",
        "└" + "─" * 61 + "┘",
        "",
        "batch:",
        "  ├ problems = 2",
        "  ├ threads  = 2",
        f"  └ n = {N}, m = {A_pat.shape[0]}",
        "",
        "─" * 93,
    ]
    assert out[11] == "✓ Batch complete: 2 solved, 0 almost, 0 failed"
    assert re.fullmatch(r"solve time = [0-9.]+(s|ms|µs|ns) \([0-9]+\.[0-9]{2}ms/problem, [0-9]+ total iters\)",
                        out[12])
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    cs.solve([p[1] for p in problems], [p[3] for p in problems])  # one solver log per problem
    assert capsys.readouterr().out.count("Quorix v0.4.1") == 2


def test_pool_size_and_read_only_methods(monkeypatch, rng):
    P_pat, A_pat, cones, _, _ = make_family("qp", rng, count=1)
    # The pool never runs more threads than the processors this process may use.
    usable = len(os.sched_getaffinity(0))
    cs = compiled(P_pat, A_pat, cones, threads=3)
    assert repr(cs) == f"CompiledSolver(n={N}, m={A_pat.shape[0]}, threads={min(3, usable)})"
    assert (cs.dims(), cs.nnz_P(), cs.nnz_A()) == ((N, A_pat.shape[0]), N * N, A_pat.nnz)
    assert (cs.num_threads(), cs.grad_enabled(), cs.has_cache(), cs.cache_size()) == (min(3, usable), False, False, 0)
    for primary, secondary, want in [("5", None, 5), ("x", "6", 6), (None, "2", 2), ("3", "6", 3)]:
        for name, value in (("QUORIX_NUM_THREADS", primary), ("QUORIX_CPU_NUM_THREADS", secondary)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        assert compiled(P_pat, A_pat, cones, threads=0).num_threads() == min(want, usable)


def _solver_and_data(rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=2)
    return compiled(P_pat, A_pat, cones, threads=2, enable_grad=False), problems


E = "Bad input data: "


@pytest.mark.parametrize("call, exc, message", [
    (lambda cs, p: cs.solve([p[0][1]], [p[0][3]]), Exception, E + "Must call setup() before solve()"),
    (lambda cs, p: cs.solve_batch_shared(p[0][1], p[0][3], 1), Exception,
     E + "Must call setup_shared() before solve_batch_shared()"),
    (lambda cs, p: cs.setup([p[0][0]], []), ValueError,
     E + "P_values_batch and A_values_batch must have the same length"),
    (lambda cs, p: cs.setup([p[0][0][:-1]], [p[0][2]]), ValueError,
     E + "P_values_flat length must be batch_size * nnz_P"),
    (lambda cs, p: cs.setup_flat(p[0][0], p[0][2][:-1], 1), ValueError,
     E + "A_values_flat length must be batch_size * nnz_A"),
    (lambda cs, p: cs.setup_flat(p[0][0], p[0][2], 2**62), ValueError,
     E + "P_values_flat length must be batch_size * nnz_P"),
    (lambda cs, p: cs.setup_flat(p[0][0].astype(np.float32), p[0][2], 1), TypeError,
     "argument 'P_values_flat': Expected float64 buffer"),
    (lambda cs, p: cs.setup_shared(p[0][0], p[0][2][:3], 2), ValueError, E + "A_values length 3 != nnz_A (10)"),
    (lambda cs, p: cs.precompute_equilibration(p[0][0], p[0][1][:2], p[0][2], p[0][3]), ValueError,
     E + "q length 2 != n (4)"),
    (lambda cs, p: cs.solve_batch_parallel((qx.BatchProblem(*p[0]),)), TypeError,
     "argument 'problems': 'tuple' object cannot be converted to 'PyList'"),
    (lambda cs, p: cs.solve_batch_parallel([1.5]), TypeError,
     "argument 'problems': 'float' object cannot be converted to 'BatchProblem'"),
    (lambda cs, p: cs.solve_batch_parallel([qx.BatchProblem(p[0][0], p[0][1], p[0][2], p[0][3][:-1])]), Exception,
     E + "problems[0].b length 8 != m (9)"),
    (lambda cs, p: cs.backward([]), Exception, E + "backward() requires enable_grad=true in CompiledSolver constructor"),
    (lambda cs, p: cs.backward_with_data_flat(*([np.zeros(0)] * 10), 0), Exception,
     E + "backward_with_data() requires enable_grad=true in CompiledSolver constructor"),
])
def test_errors_before_setup(call, exc, message, rng):
    cs, problems = _solver_and_data(rng)
    with pytest.raises(exc) as e:
        call(cs, problems)
    assert type(e.value) is exc and str(e.value) == message


@pytest.mark.parametrize("call, exc, message", [
    (lambda cs, q, b: cs.solve(q, b[:1]), Exception, E + "qs and bs must have the same length"),
    (lambda cs, q, b: cs.solve(q[:1], b[:1]), Exception, E + "Batch size must match the size provided to setup()"),
    (lambda cs, q, b: cs.solve([q[0], q[1][:3]], b), Exception, E + "qs[1] length 3 != n (4)"),
    (lambda cs, q, b: cs.solve(q, [b[0], b[1][:3]]), Exception, E + "bs[1] length 3 != m (9)"),
    (lambda cs, q, b: cs.solve(q, b, warm_z=q), Exception,
     E + "warm_xs, warm_zs, warm_ss must all be provided or all be None"),
    (lambda cs, q, b: cs.solve(q, b, warm_z_x=q), Exception,
     E + "warm_z_xs requires warm_xs/warm_zs/warm_ss to also be provided"),
    (lambda cs, q, b: cs.solve(q, b, warm_x=q[:1], warm_z=b, warm_s=b), Exception,
     E + "Warm start arrays must have the same batch size as qs/bs"),
    (lambda cs, q, b: cs.solve(q, b, warm_x=b, warm_z=b, warm_s=b), Exception, E + "warm_x dimensions must match n"),
    (lambda cs, q, b: cs.solve(q, b, warm_x=q, warm_z=q, warm_s=b), Exception,
     E + "warm_z and warm_s dimensions must match m"),
    (lambda cs, q, b: cs.solve(q, b, warm_x=q, warm_z=b, warm_s=b, warm_z_x=[[1.0]] * 2), Exception,
     E + "warm_z_x dimension must match total direct-x cone size"),
    (lambda cs, q, b: cs.solve_flat(np.concatenate(q)[:-1], np.concatenate(b), 2), Exception,
     E + "q_flat length must be batch_size * n"),
    (lambda cs, q, b: cs.solve_flat(np.concatenate(q), np.concatenate(b), 2, warm_s_flat=np.zeros(3)), Exception,
     E + "warm_s_flat length must be batch_size * m"),
    (lambda cs, q, b: cs.solve_batch_shared(np.concatenate(q), np.concatenate(b), 3), Exception,
     E + "Batch size must match the size provided to setup_shared()"),
    (lambda cs, q, b: cs.solve_batch_shared(np.concatenate(q)[:-1], np.concatenate(b), 2), Exception,
     E + "q_batch size mismatch: expected batch_size * n elements"),
])
def test_solve_errors(call, exc, message, rng):
    cs, problems = _solver_and_data(rng)
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    with pytest.raises(exc) as e:
        call(cs, [p[1] for p in problems], [p[3] for p in problems])
    assert type(e.value) is exc and str(e.value) == message
    assert len(cs.solve([p[1] for p in problems], [p[3] for p in problems])) == 2  # nothing poisoned


def test_empty_batches_and_backward_without_differentiation(rng):
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=1)
    cs = compiled(P_pat, A_pat, cones, threads=2, enable_grad=True)
    cs.setup([], [])
    assert cs.solve([], []) == [] and cs.solve_batch_parallel([]) == []
    with pytest.raises(ValueError, match=r"^solve_flat called with batch_size=0; need at least one problem to solve$"):
        cs.solve_flat(np.zeros(0), np.zeros(0), 0)
    with pytest.raises(Exception, match=r"^Bad input data: backward\(\) requires solve_batch_parallel\(\) to be "
                                        r"called first$"):
        cs.backward_flat(np.zeros(0), np.zeros(0), np.zeros(0), 0)
    zero_n = qx.CompiledSolver(0, 1, [0], [], [0, 0], [], [qx.NonnegativeConeT(1)], quiet_settings(), num_threads=1)
    zero_n.setup_shared([], [], 1)
    with pytest.raises(Exception, match=r"^Bad input data: n=0 \(zero primal variables\) is not supported$"):
        zero_n.solve_flat(np.zeros(0), np.ones(1), 1)


@pytest.mark.parametrize("args, kwargs, message", [
    ((2, 1, [0, 1], [0], [0, 1], [0]), {}, "P sparsity pattern: len(P_row_offsets) = 2 differs from number of rows + 1 = 3"),
    ((2, 1, [0, 1, 2], [0, 2], [0, 1], [0]), {}, "P sparsity pattern: column index 2 in row 1 out of bounds for 2 columns"),
    ((2, 1, [0, 2, 2], [0, 0], [0, 1], [0]), {}, "P sparsity pattern: duplicate entry at row 0, column 0"),
    ((2, 1, [0, 1, 1], [0], [0, 1], [5]), {}, "A sparsity pattern: column index 5 in row 0 out of bounds for 2 columns"),
    ((2, 1, [0, 1, 3], [0, 0, 1], [0, 1], [0]), {"enable_grad": True},
     "P sparsity pattern inconsistency: lower-tri entry (1,0) has no upper-tri counterpart (0,1)"),
    ((2, 1, [0, 1, 2], [0, 1], [0, 1], [0]), {"b_sparsity_pattern": [True, False, True]},
     "b_sparsity_pattern has a true entry at row 2 >= m (1)"),
    ((2, 1, [0, 1, 2], [0, 1], [0, 1], [0]), {"num_threads": 70000}, "num_threads 70000 exceeds the limit of 65535"),
])
def test_construction_errors_are_value_errors(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        qx.CompiledSolver(*args, [qx.NonnegativeConeT(1)], **kwargs)
    assert str(e.value) == message


def test_stress_from_several_python_threads(rng):
    """Set-ups, list solves, flat solves and parallel solves from four threads at once, for about two
    seconds: every call either returns the right answers or fails with a borrow error."""
    P_pat, A_pat, cones, _, problems = make_family("qp", rng, count=6)
    Ps, qs, As, bs = ([p[k] for p in problems] for k in range(4))
    want = [np.asarray(reference(P_pat, A_pat, cones, [], p).x) for p in problems]
    cs = compiled(P_pat, A_pat, cones, threads=3)
    cs.setup(Ps, As)
    batch = [qx.BatchProblem(*p) for p in problems]
    failures, counts = [], {"ok": 0, "borrow": 0}
    deadline = time.monotonic() + 2.0

    def check(xs):
        for x, w in zip(xs, want):
            np.testing.assert_allclose(x, w, rtol=1e-10, atol=1e-12)

    operations = [
        lambda: cs.setup(Ps, As),
        lambda: check([s.x for s in cs.solve(qs, bs)]),
        lambda: check(np.asarray(cs.solve_flat(np.concatenate(qs), np.concatenate(bs), 6).x).reshape(6, N)),
        lambda: check([s.x for s in cs.solve_batch_parallel(batch)]),
    ]

    def worker(seed):
        local = np.random.default_rng(seed)
        try:
            while time.monotonic() < deadline:
                try:
                    operations[local.integers(len(operations))]()
                    counts["ok"] += 1
                except RuntimeError as e:
                    assert str(e) in ("Already borrowed", "Already mutably borrowed")
                    counts["borrow"] += 1
        except BaseException as e:  # noqa: BLE001 - reported on the main thread
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "a batch call hung"
    assert not failures, failures[0]
    assert counts["ok"] > 0
    check([s.x for s in cs.solve(qs, bs)])

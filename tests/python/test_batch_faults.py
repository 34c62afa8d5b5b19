"""CompiledSolver under ordinary mistakes and edge cases. Each row of the table makes one fault
happen and checks the sound outcome (an answer, a clear error, never a stop that sticks); then the
same solver, whose slots saw the fault, must answer the next problems bit-identically to a freshly
built one, solves and backward passes alike."""

import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx
from conftest import quiet_settings
from test_batch import make_family

E = "Bad input data: "
NAN, INF = float("nan"), float("inf")


class Spec:
    """One fixture: a pattern with its cones and settings, and the probe problems (P values, q, A
    values, b in CSR order) that are solved after the fault."""

    def __init__(self, P, A, cones, probe, dir_cones=None, verbose=False, enable_grad=False, **ipm):
        self.P, self.A = sp.csr_matrix(P), sp.csr_matrix(A)
        self.cones, self.dir_cones, self.probe = cones, dir_cones, probe
        self.verbose, self.enable_grad, self.ipm = verbose, enable_grad, ipm

    def build(self, threads=1):
        settings = quiet_settings(**self.ipm)
        settings.verbose = self.verbose
        return qx.CompiledSolver(self.P.shape[0], self.A.shape[0], self.P.indptr, self.P.indices, self.A.indptr,
                                 self.A.indices, self.cones, settings, num_threads=threads,
                                 enable_grad=self.enable_grad, dir_cones=self.dir_cones)


def _family_spec():
    P_pat, A_pat, cones, _, problems = make_family("qp", np.random.default_rng(11), count=6)
    spec = Spec(P_pat, A_pat, cones, problems)
    spec.P, spec.A = P_pat, A_pat  # the family's patterns keep their explicit zeros
    return spec


def _psd_spec():
    """A QP over an order-4 PSD cone and one nonnegative row; n = 6 (the fixture that hung in LAPACK)."""
    A = np.zeros((11, 6))
    for row, col in [(0, 0), (1, 4), (2, 1), (3, 5), (4, 2), (4, 4), (5, 3), (7, 0), (10, 1)]:
        A[row, col] = 1.0
    eye = [0, 2, 5, 9]  # the diagonal of the packed 4×4 matrix
    b = np.zeros(11)
    b[eye] = 1.0
    b[10] = 5.0
    probe = [(np.ones(6), np.array([1.0, 0.5, -0.3, 0.2, 0.1, -0.2]), np.array([0.5, 0.3, -0.2, 0.4, 0.7, 0.6, -0.1,
                                                                                0.9, 1.0]), b)]
    return Spec(np.eye(6), A != 0, [qx.PSDTriangleConeT(4), qx.NonnegativeConeT(1)], probe, enable_grad=True,
                diff_method="exact", chordal_decomposition_enable=False)


SPECS = {
    # min ½|x|² + qᵀx subject to x ≤ b (rows of a nonnegative cone)
    "box": lambda: Spec(np.eye(2), np.eye(2), [qx.NonnegativeConeT(2)],
                        [([2.0, 1.0], [-1.0, -1.0], [1.0, 1.0], [0.4, 2.0]), ([1.0, 1.0], [1.0, -2.0], [1.0, 1.0],
                                                                            [3.0, 1.0])]),
    "box-verbose": lambda: Spec(np.eye(2), np.eye(2), [qx.NonnegativeConeT(2)],
                                [([1.0, 1.0], [-1.0, -1.0], [1.0, 1.0], [0.4, 2.0])], verbose=True),
    "equality-and-bound": lambda: Spec(np.eye(2), np.eye(2), [qx.ZeroConeT(1), qx.NonnegativeConeT(1)],
                                       [([1.0, 1.0], [-1.0, -1.0], [1.0, 1.0], [0.3, 0.5])]),
    # min ½px² + qx subject to x ≥ -b, differentiable
    "scalar": lambda: Spec([[1.0]], [[1.0]], [qx.NonnegativeConeT(1)],
                           [([1.0], [1.0], [-1.0], [1.0]), ([2.0], [-1.0], [-1.0], [0.5])], enable_grad=True,
                           diff_method="exact"),
    "no-entries": lambda: Spec(np.zeros((1, 1)), np.zeros((1, 1)), [qx.NonnegativeConeT(1)],
                               [([], [1.0], [], [1.0])]),
    # a one-index second-order direct-x cone (the half line x1 ≥ 0), smoothed derivatives
    "one-index-xsoc": lambda: Spec(np.eye(3), np.ones((1, 3)), [qx.ZeroConeT(1)],
                                   [([1.0] * 3, [1.0, -1.0, 0.5], [1.0] * 3, [1.0]),
                                    ([2.0, 1.0, 1.0], [0.0, 0.0, 0.0], [1.0] * 3, [2.0])],
                                   dir_cones=[qx.SecondOrderXConeT([1])], enable_grad=True, diff_method="smoothed"),
    "family": _family_spec,
    "psd4": _psd_spec,
}


def _answers(cs, spec):
    """Every kind of solve of the probe problems, and a backward pass of each batch when gradients
    are on: status, iterations and all vectors, for a bitwise comparison."""
    probe = spec.probe
    runs = [cs.solve_batch_parallel([qx.BatchProblem(*p) for p in probe])]
    if spec.enable_grad:
        grads = cs.backward([qx.UpstreamGradients(np.linspace(-1, 1, len(p[1])), np.full(len(p[3]), 0.5),
                                                  np.linspace(1, 2, len(p[3]))) for p in probe])
        runs.append(grads)
    cs.setup([p[0] for p in probe], [p[2] for p in probe])
    runs.append(cs.solve([p[1] for p in probe], [p[3] for p in probe]))
    out = []
    for run in runs:
        for r in run:
            if isinstance(r, qx.ComputedGradients):
                out.append(np.concatenate([r.dP_values, r.dq, r.dA_values, r.db]))
            else:
                out.append(np.concatenate([[int(r.status), r.iterations], r.x, r.s, r.z, r.z_x]))
    return out


# ---- The faults. Each takes the solver of its spec and the test's request, and checks the sound
# outcome of the fault itself. ----

class Broken:
    def write(self, text):
        raise BrokenPipeError("pipe closed")

    def flush(self):
        pass


def stdout_write_fails(cs, request):
    """A failed write to sys.stdout ends that call with the Python exception (the default settings
    print every problem's log)."""
    cs.setup_flat(np.ones(2), np.ones(2), 1)
    monkeypatch = request.getfixturevalue("monkeypatch")
    for call in (lambda: cs.solve_flat(np.array([-1.0, -1.0]), np.array([1.0, 1.0]), 1),
                 lambda: cs.solve([[-1.0, -1.0]], [[1.0, 1.0]])):
        monkeypatch.setattr(sys, "stdout", Broken())
        with pytest.raises(BrokenPipeError, match="^pipe closed$"):
            call()
        monkeypatch.undo()


def given_point(**changes):
    """backward_with_data_flat arguments of the scalar problem at its solution (q = 2: x = −1 on the
    bound, s = 0, z = 1), with some replaced."""
    one = np.ones(1)
    args = dict(dx_flat=one, ds_flat=one, dz_flat=one, P_values_flat=one, A_values_flat=-one, q_flat=2 * one,
                b_flat=one, x_flat=-one, z_flat=one, s_flat=0 * one, batch_size=1)
    args.update({k: np.array([v]) for k, v in changes.items()})
    return args


def non_finite_given_data(name, value):
    def fault(cs, request):
        with pytest.raises(Exception) as e:
            cs.backward_with_data_flat(**given_point(**{name: value}))
        assert type(e.value) is Exception
        assert str(e.value) == E + f"{name} holds a non-finite value at index 0"
        cs.backward_with_data_flat(**given_point())  # the next call works
    return fault


def backward_stops_inside_a_slot(cs, request):
    """Finite data whose gradients are no finite numbers (an upstream dx of 1e308) ends the call while
    it holds a slot; the slot must not stay broken."""
    with pytest.raises(BaseException):
        cs.backward_with_data_flat(**given_point(dx_flat=1e308))


def nan_in_psd_slack(cs, request):
    """A NaN in the given s of an order-4 PSD cone: refused before any eigen-decomposition (the exact
    projection derivative used to hand it to LAPACK, which never returned)."""
    p_vals, q, a_vals, b = cs_spec(request).probe[0]
    s = np.linspace(0.1, 1.1, 11)
    s[2] = NAN
    with pytest.raises(Exception, match=r"^Bad input data: s_flat holds a non-finite value at index 2$"):
        cs.backward_with_data_flat(np.ones(6), np.ones(11), np.ones(11), p_vals, a_vals, q, b, np.ones(6),
                                   np.ones(11), s, 1)


def nan_in_psd_warm_start(cs, request):
    """A NaN in the warm z of an order-4 PSD cone reached LAPACK through the warm-start smoothing too:
    such a warm start is not used, and the result is the cold start's."""
    p_vals, q, a_vals, b = cs_spec(request).probe[0]
    cs.setup([p_vals], [a_vals])
    cold = cs.solve([q], [b])[0]
    z = np.array(cold.z)
    z[2] = NAN
    warm = cs.solve([q], [b], warm_x=[cold.x], warm_z=[z], warm_s=[cold.s])[0]
    assert (warm.status, warm.iterations) == (cold.status, cold.iterations)
    assert np.array_equal(warm.x, cold.x) and np.array_equal(warm.z, cold.z)


def setup_lists_of_wrong_lengths(cs, request):
    """Right totals but wrong single lengths would shift values from one problem into the next."""
    with pytest.raises(ValueError) as e:
        cs.setup([[1.0, 100.0], []], [[-1.0], [-1.0]])
    assert str(e.value) == E + "P_values_batch[0] length 2 != nnz_P (1)"
    with pytest.raises(ValueError) as e:
        cs.setup([[1.0], [100.0]], [[], [-1.0, -1.0]])
    assert str(e.value) == E + "A_values_batch[0] length 0 != nnz_A (1)"


def infinite_upper_bound_on_every_path(cs, request):
    """x0 ≤ +∞ constrains nothing: min ½|x|² − x0 − x1 subject to x1 ≤ 0.5 is solved at (1, 0.5) by
    every path alike."""
    problem = ([1.0, 1.0], [-1.0, -1.0], [1.0, 1.0], [INF, 0.5])
    parallel = cs.solve_batch_parallel([qx.BatchProblem(*problem)])[0]
    cs.setup_flat(np.ones(2), np.ones(2), 1)
    flat = cs.solve_flat(np.array(problem[1]), np.array(problem[3]), 1)
    assert parallel.status == qx.SolverStatus.Solved and flat.status == [1]
    np.testing.assert_allclose(parallel.x, [1.0, 0.5], atol=1e-7)
    assert np.array_equal(parallel.x, flat.x) and parallel.iterations == flat.iterations[0]


def infinite_bound_on_a_zero_row(cs, request):
    """x0 = +∞ cannot hold: primal infeasible with the NaN result, on every path alike."""
    problem = ([1.0, 1.0], [-1.0, -1.0], [1.0, 1.0], [INF, 0.5])
    parallel = cs.solve_batch_parallel([qx.BatchProblem(*problem)])[0]
    cs.setup_flat(np.ones(2), np.ones(2), 1)
    flat = cs.solve_flat(np.array(problem[1]), np.array(problem[3]), 1)
    assert (parallel.status, parallel.iterations) == (qx.SolverStatus.PrimalInfeasible, 0)
    assert (flat.status, flat.iterations) == ([2], [0])
    assert np.isnan(parallel.x + parallel.s + parallel.z + flat.x).all()


def lower_triangle_P_pattern(cs, request):
    """P = [[2, ·], [1.5, 2]] given as its lower triangle would be solved as if 1.5 were 0: refused,
    as DefaultSolver refuses it, with or without gradients."""
    P = sp.csr_matrix(np.array([[2.0, 0.0], [1.5, 2.0]]))
    for grad in (False, True):
        with pytest.raises(ValueError, match=r"^P sparsity pattern inconsistency: lower-tri entry \(1,0\) has no "
                                             r"upper-tri counterpart \(0,1\)$"):
            qx.CompiledSolver(2, 2, P.indptr, P.indices, [0, 1, 2], [0, 1], [qx.NonnegativeConeT(2)],
                              quiet_settings(), num_threads=1, enable_grad=grad)


def smoothed_backward_of_a_one_index_xsoc(cs, request):
    """The smoothed backward pass works with the analysed factorisation of each slot, and equals the
    pass that factorises afresh (a solver with num_threads = 0 keeps no factorisation)."""
    spec = cs_spec(request)
    up = [qx.UpstreamGradients([1.0, 0.0, 0.0], [0.0], [0.0], [0.5])] * len(spec.probe)
    got = []
    for solver in (cs, spec.build(threads=0)):
        sols = solver.solve_batch_parallel([qx.BatchProblem(*p) for p in spec.probe])
        assert all(s.status == qx.SolverStatus.Solved for s in sols)
        got.append([np.concatenate([g.dP_values, g.dq, g.dA_values, g.db]) for g in solver.backward(up)])
    for cached, fresh in zip(*got):
        assert np.isfinite(cached).all()
        np.testing.assert_allclose(cached, fresh, rtol=1e-9, atol=1e-12)


def wild_warm_starts(cs, request):
    """A warm start 1e8 times the answer, or one holding NaN: the problem is still solved, and its
    result is exactly the cold start's."""
    spec = cs_spec(request)
    qs, bs = [p[1] for p in spec.probe], [p[3] for p in spec.probe]
    cs.setup([p[0] for p in spec.probe], [p[2] for p in spec.probe])
    cold = cs.solve(qs, bs)
    wild = cs.solve(qs, bs, warm_x=[1e8 * np.asarray(s.x) for s in cold], warm_z=[1e8 * np.asarray(s.z) for s in cold],
                    warm_s=[1e8 * np.asarray(s.s) for s in cold])
    nan = cs.solve(qs, bs, warm_x=[np.full(len(s.x), NAN) for s in cold], warm_z=[s.z for s in cold],
                   warm_s=[s.s for s in cold])
    for c, w, n in zip(cold, wild, nan):
        assert c.status == w.status == n.status == qx.SolverStatus.Solved
        for other in (w, n):
            assert other.iterations == c.iterations
            assert all(np.array_equal(a, b) for a, b in zip((other.x, other.s, other.z), (c.x, c.s, c.z)))


def sizes_beyond_memory(cs, request):
    """2⁴⁰ problems with nothing stored per problem pass every length check; refused before anything
    is allocated instead of exhausting memory. A shared set-up stores one P and A whatever the batch
    size, but fixes that size for every later solve, none of which could hold it: refused too, and
    the earlier set-up still serves."""
    B = 2**40
    too_large = f"batch_size {B} is too large: {B} problems need more memory than this machine has"
    empty = np.zeros(0)
    with pytest.raises(ValueError) as e:
        cs.setup_flat(empty, empty, B)
    assert str(e.value) == E + too_large
    spec = cs_spec(request)
    P, q, A, b = spec.probe[0]
    cs.setup_shared(P, A, 1)
    with pytest.raises(ValueError) as e:
        cs.setup_shared(P, A, B)
    assert str(e.value) == E + too_large
    assert len(cs.solve_batch_shared(q, b, 1)) == 1  # the batch size of the earlier set-up stands
    settings = quiet_settings()
    nothing = qx.CompiledSolver(0, 0, [0], [], [0], [], [], settings, num_threads=1, enable_grad=True)
    for call in (lambda: nothing.backward_flat(empty, empty, empty, B),
                 lambda: nothing.backward_with_data_flat(*([empty] * 10), B)):
        with pytest.raises(Exception) as e:
            call()
        assert type(e.value) is Exception and str(e.value) == E + too_large


def more_threads_than_can_run(cs, request):
    """num_threads = 2000 reports the pool's real size, not the request, and oneTBB has nothing to
    warn about."""
    capfd = request.getfixturevalue("capfd")
    spec = cs_spec(request)
    many = spec.build(threads=2000)
    real = len(os.sched_getaffinity(0))
    assert many.num_threads() == real
    assert repr(many) == f"CompiledSolver(n=2, m=2, threads={real})"
    assert len(many.solve_batch_parallel([qx.BatchProblem(*spec.probe[0])] * 12)) == 12
    assert "TBB Warning" not in capfd.readouterr().err


FAULTS = [
    pytest.param("box-verbose", stdout_write_fails, id="1-stdout-write-fails"),
    *[pytest.param("scalar", non_finite_given_data(name, value), id=f"2-{name}={value}")
      for name, value in [("P_values_flat", NAN), ("A_values_flat", NAN), ("q_flat", NAN), ("b_flat", INF),
                          ("x_flat", NAN), ("z_flat", -INF), ("s_flat", NAN)]],
    pytest.param("scalar", backward_stops_inside_a_slot, id="2-stop-inside-a-slot"),
    pytest.param("psd4", nan_in_psd_slack, id="3-nan-in-psd-slack"),
    pytest.param("psd4", nan_in_psd_warm_start, id="3-nan-in-psd-warm-start"),
    pytest.param("scalar", setup_lists_of_wrong_lengths, id="4-setup-lists"),
    pytest.param("box", infinite_upper_bound_on_every_path, id="5-inf-upper-bound"),
    pytest.param("equality-and-bound", infinite_bound_on_a_zero_row, id="5-inf-on-zero-row"),
    pytest.param("box", lower_triangle_P_pattern, id="6-lower-triangle-P"),
    pytest.param("one-index-xsoc", smoothed_backward_of_a_one_index_xsoc, id="8-one-index-xsoc-smoothed"),
    pytest.param("family", wild_warm_starts, id="9-wild-warm-starts"),
    pytest.param("no-entries", sizes_beyond_memory, id="10-sizes-beyond-memory"),
    pytest.param("box", more_threads_than_can_run, id="11-thread-count"),
]


def cs_spec(request):
    """A fresh Spec of the running row (its probe problems, or its pattern for a second solver)."""
    return SPECS[request.node.callspec.params["spec_name"]]()


@pytest.mark.parametrize("spec_name, fault", FAULTS)
@pytest.mark.parametrize("threads", [1, 3])
def test_fault_is_contained_and_the_next_answers_are_a_fresh_solvers(spec_name, fault, threads, request):
    spec = SPECS[spec_name]()
    cs = spec.build(threads)
    fault(cs, request)
    got, want = _answers(cs, spec), _answers(spec.build(threads), spec)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert np.array_equal(g, w, equal_nan=True)

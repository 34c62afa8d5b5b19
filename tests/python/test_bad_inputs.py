"""Bad input, asked of the three solvers alike. A NaN or an infinity in P, q or A, or a NaN in b, is
refused where it is given: DefaultSolver raises "Bad input data" naming the array and the first bad
index; a batch (CompiledSolver, ActiveSetSolver) refuses that problem only (status Unsolved, 0
iterations, every entry NaN, no gradient) and answers the others as if they were alone. An infinite
b keeps its meaning (a dropped or an impossible bound). An array argument that is no flat
C-contiguous float64 buffer, and a CSR entry given twice, raise one class per fault in every solver,
naming the argument."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx
from conftest import quiet_settings

NAN, INF = math.nan, math.inf
UNSOLVED, SOLVED, INFEASIBLE = 0, 1, 2
E = "Bad input data: "
FINITE = "; P, q and A must be finite"

# The QP of the README: min ½xᵀPx + qᵀx s.t. x0 + x1 = 1, x ≥ (0, 0.7); P given as its upper triangle.
P = sp.csr_matrix([[2.0, 1.0], [0.0, 2.0]])
A = sp.csr_matrix([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
Q, B = np.array([1.0, 1.0]), np.array([1.0, 0.0, -0.7])
N, M = 2, 3


def values(q_scale=1.0):
    """One problem's values in CSR order: P data, q, A data, b (fresh copies)."""
    return [P.data.copy(), q_scale * Q, A.data.copy(), B.copy()]


# (array, index in CSR data or vector, value, DefaultSolver's text after "Bad input data: ")
BAD = [
    ("P", 1, NAN, "P.data[1] (row 0, column 1) is NaN" + FINITE),
    ("P", 2, INF, "P.data[2] (row 1, column 1) is inf" + FINITE),
    ("q", 0, -INF, "q[0] is -inf" + FINITE),
    ("q", 1, NAN, "q[1] is NaN" + FINITE),
    ("A", 0, NAN, "A.data[0] (row 0, column 0) is NaN" + FINITE),
    ("A", 3, -INF, "A.data[3] (row 2, column 1) is -inf" + FINITE),
    ("b", 1, NAN, "b[1] is NaN; b must not hold NaN"),
]
FIELD = {"P": 0, "q": 1, "A": 2, "b": 3}


def bad_values(field, index, value):
    v = values(2.0)
    v[FIELD[field]][index] = value
    return v


def default_solver(v, **ipm):
    Pm = sp.csr_matrix((v[0], P.indices, P.indptr), shape=P.shape)
    Am = sp.csr_matrix((v[2], A.indices, A.indptr), shape=A.shape)
    return qx.DefaultSolver(Pm, list(v[1]), Am, list(v[3]), [qx.ZeroConeT(1), qx.NonnegativeConeT(2)],
                            quiet_settings(**ipm))


def compiled(enable_grad=False):
    return qx.CompiledSolver(N, M, P.indptr, P.indices, A.indptr, A.indices,
                             [qx.ZeroConeT(1), qx.NonnegativeConeT(2)], quiet_settings(), num_threads=2,
                             enable_grad=enable_grad)


def active_set(batch, enable_grad=False):
    return qx.ActiveSetSolver(N, M, batch, P.indptr, P.indices, P.nnz, A.indptr, A.indices, A.nnz, 1, 2,
                              enable_grad=enable_grad)


def assert_refused(status, iterations, *vectors):
    assert (status, iterations) == (UNSOLVED, 0)
    for v in vectors:
        assert len(v) > 0 and np.isnan(v).all()


@pytest.mark.parametrize("field, index, value, text", BAD)
def test_default_solver_refuses_non_finite_data_naming_it(field, index, value, text):
    with pytest.raises(Exception) as e:
        default_solver(bad_values(field, index, value))
    assert type(e.value) is Exception and str(e.value) == E + text


def batch_routes(cs, problems):
    """The three ways to solve a list of problems with a CompiledSolver: whole problems, a set-up of
    P and A per problem then q and b as lists, and the same through flat buffers. Each gives
    (status, iterations, x, s, z) per problem."""
    out = []
    sols = cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    out.append([(int(s.status), s.iterations, s.x, s.s, s.z) for s in sols])
    cs.setup([p[0] for p in problems], [p[2] for p in problems])
    sols = cs.solve([p[1] for p in problems], [p[3] for p in problems])
    out.append([(int(s.status), s.iterations, s.x, s.s, s.z) for s in sols])
    cat = lambda k: np.concatenate([p[k] for p in problems])
    cs.setup_flat(cat(0), cat(2), len(problems))
    f = cs.solve_flat(cat(1), cat(3), len(problems))
    out.append([(f.status[i], f.iterations[i], f.x[i * N:(i + 1) * N], f.s[i * M:(i + 1) * M],
                 f.z[i * M:(i + 1) * M]) for i in range(len(problems))])
    return out


@pytest.mark.parametrize("field, index, value, text", BAD)
def test_a_compiled_batch_refuses_the_one_problem(field, index, value, text):
    good = [values(1.0), values(0.5)]
    problems = [good[0], bad_values(field, index, value), good[1]]
    alone = batch_routes(compiled(), good)
    for route, solo in zip(batch_routes(compiled(enable_grad=True), problems), alone):
        assert_refused(*route[1])
        for got, want in zip([route[0], route[2]], solo):
            assert got[0] == want[0] == SOLVED and got[1] == want[1]
            for g, w in zip(got[2:], want[2:]):
                np.testing.assert_array_equal(g, w)
    # The refused problem has nothing to differentiate; its neighbours do.
    cs = compiled(enable_grad=True)
    cs.solve_batch_parallel([qx.BatchProblem(*p) for p in problems])
    grads = cs.backward([qx.UpstreamGradients(np.ones(N), np.zeros(M), np.zeros(M))] * 3)
    assert np.isnan(grads[1].dq).all()
    assert np.isfinite(grads[0].dq).all() and np.isfinite(grads[2].dq).all()


@pytest.mark.parametrize("warm", [False, True])
@pytest.mark.parametrize("field, index, value, text", BAD)
def test_an_active_set_batch_refuses_the_one_problem(field, index, value, text, warm):
    good = [values(1.0), values(0.5)]
    problems = [good[0], bad_values(field, index, value), good[1]]

    def run(probs):
        s = active_set(len(probs), enable_grad=True)
        cat = lambda k: np.concatenate([p[k] for p in probs])
        s.setup(cat(0), cat(2), False)
        extra = (np.zeros(N * len(probs)), np.ones(M * len(probs)), np.ones(M * len(probs))) if warm else ()
        r = s.solve(cat(1), cat(3), *extra)
        return s, [(r["status"][i], r["iterations"][i], r["x"][i * N:(i + 1) * N], r["s"][i * M:(i + 1) * M],
                    r["z"][i * M:(i + 1) * M]) for i in range(len(probs))]

    _, alone = run(good)
    s, got = run(problems)
    assert_refused(*got[1])
    for g, w in zip([got[0], got[2]], alone):
        assert g[0] == w[0] == SOLVED and g[1] == w[1]
        for gv, wv in zip(g[2:], w[2:]):
            np.testing.assert_array_equal(gv, wv)
    dq = np.asarray(s.backward(np.ones(3 * N), np.zeros(3 * M), np.zeros(3 * M))["dq"]).reshape(3, N)
    assert np.isnan(dq[1]).all() and np.isfinite(dq[[0, 2]]).all()


def test_an_infinite_b_keeps_its_meaning_in_every_solver():
    """+∞ on a nonnegative row drops the row; −∞ there makes the problem infeasible: not refused."""
    for b_row, status in [(INF, SOLVED), (-INF, INFEASIBLE)]:
        v = values()
        v[3][2] = b_row
        got = [int(default_solver(v).solve().status),
               int(compiled().solve_batch_parallel([qx.BatchProblem(*v)])[0].status)]
        s = active_set(1)
        s.setup(v[0], v[2], True)
        got.append(s.solve(v[1], v[3])["status"][0])
        assert got == [status] * 3


def test_non_finite_upstream_gradients_are_refused_by_the_active_set_backward_passes():
    s = active_set(1, enable_grad=True)
    s.setup(P.data, A.data, True)
    r = s.solve(Q, B)
    dx = np.array([0.0, NAN])
    with pytest.raises(Exception) as e:
        s.backward(dx, np.zeros(M), np.zeros(M))
    assert type(e.value) is Exception
    assert str(e.value) == E + "upstream gradient dx[1] is NaN; upstream gradients must be finite"
    state = s.get_backward_state()
    ds = np.array([0.0, 0.0, -INF])
    with pytest.raises(Exception) as e:
        s.backward_with_data_flat(np.zeros(N), ds, np.zeros(M), P.data, A.data, Q, B, np.array(r["x"]),
                                  np.array(r["z"]), np.array(r["s"]), state)
    assert type(e.value) is Exception
    assert str(e.value) == E + "upstream gradient ds_flat[2] is -inf; upstream gradients must be finite"


def set_up_compiled():
    cs = compiled(enable_grad=True)
    cs.setup_flat(P.data, A.data, 1)
    cs.solve_flat(Q, B, 1)
    return cs


def set_up_active_set():
    s = active_set(1, enable_grad=True)
    s.setup(P.data, A.data, True)
    s.solve(Q, B)
    return s


Z = np.zeros
# (solver maker, method, arguments with the one under test as None, its name): every float64 buffer
# argument kind of both batch solvers.
BUFFER_ARGS = [
    (compiled, "setup_flat", (None, A.data, 1), "P_values_flat"),
    (compiled, "setup_flat", (P.data, None, 1), "A_values_flat"),
    (set_up_compiled, "solve_flat", (None, B, 1), "qs_flat"),
    (set_up_compiled, "solve_flat", (Q, None, 1), "bs_flat"),
    (set_up_compiled, "solve_flat", (Q, B, 1, None, Z(M), Z(M)), "warm_x_flat"),
    (set_up_compiled, "backward_flat", (Z(N), None, Z(M), 1), "ds_flat"),
    (set_up_compiled, "backward_with_data_flat", (Z(N), Z(M), Z(M), P.data, A.data, Q, B, None, Z(M), Z(M), 1),
     "x_flat"),
    (lambda: active_set(1), "setup", (None, A.data, True), "P_values"),
    (lambda: active_set(1), "setup", (P.data, None, True), "A_values"),
    (set_up_active_set, "solve", (None, B), "q"),
    (set_up_active_set, "solve", (Q, None), "b"),
    (set_up_active_set, "solve", (Q, B, Z(N), Z(M), None), "warm_s"),
    (set_up_active_set, "backward", (Z(N), None, Z(M)), "dz"),
]
# (kind, how a valid float64 array of length k is spoilt, what follows "Expected float64 buffer")
SPOILT = [
    ("list", lambda k: [0.0] * k, ""),
    ("float32", lambda k: np.zeros(k, dtype=np.float32), ""),
    ("strided", lambda k: np.zeros(2 * k)[::2], ": ndarray is not C-contiguous"),
]


@pytest.mark.parametrize("kind, spoil, tail", SPOILT, ids=[s[0] for s in SPOILT])
@pytest.mark.parametrize("make, method, args, name", BUFFER_ARGS, ids=[f"{a[1]}-{a[3]}" for a in BUFFER_ARGS])
def test_buffer_arguments_are_refused_by_name(make, method, args, name, kind, spoil, tail):
    lengths = {"P_values_flat": P.nnz, "A_values_flat": A.nnz, "qs_flat": N, "bs_flat": M, "warm_x_flat": N,
               "ds_flat": M, "x_flat": N, "P_values": P.nnz, "A_values": A.nnz, "q": N, "b": M, "warm_s": M,
               "dz": M}
    args = [spoil(lengths[name]) if a is None else a for a in args]
    with pytest.raises(TypeError) as e:
        getattr(make(), method)(*args)
    assert str(e.value) == f"argument '{name}': Expected float64 buffer{tail}"


def test_an_entry_given_twice_is_one_value_error_in_every_solver():
    """A CSR structure with (0, 0) stored twice: the one class ValueError, the matrix named."""
    indptr, indices = np.array([0, 3, 4, 5]), np.array([0, 0, 1, 0, 1])
    Ad = sp.csr_matrix((np.array([0.5, 0.5, 1.0, -1.0, -1.0]), indices, indptr), shape=(3, 2))
    calls = [
        (lambda: qx.DefaultSolver(P, list(Q), Ad, list(B), [qx.ZeroConeT(1), qx.NonnegativeConeT(2)],
                                  quiet_settings()), "argument 'A': CSR matrix: duplicate entry at row 0, column 0"),
        (lambda: qx.CompiledSolver(N, M, P.indptr, P.indices, indptr, indices,
                                   [qx.ZeroConeT(1), qx.NonnegativeConeT(2)], quiet_settings(), num_threads=1),
         "A sparsity pattern: duplicate entry at row 0, column 0"),
        (lambda: qx.ActiveSetSolver(N, M, 1, P.indptr, P.indices, P.nnz, indptr, indices, 5, 1, 2),
         "A sparsity pattern: duplicate entry at row 0, column 0"),
    ]
    for call, text in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert type(e.value) is ValueError and str(e.value) == text


@pytest.mark.parametrize("given", ["warm_x", "warm_z", "warm_s"])
def test_an_active_set_warm_array_of_the_wrong_length_is_refused_alone_or_with_the_others(given):
    s = set_up_active_set()
    right = {"warm_x": Z(N), "warm_z": Z(M), "warm_s": Z(M)}
    wrong = np.zeros(len(right[given]) + 2)
    for others in (False, True):
        kwargs = dict(right) if others else {}
        kwargs[given] = wrong
        with pytest.raises(ValueError) as e:
            s.solve(Q, B, **kwargs)
        assert str(e.value) == (f"warm start arrays have wrong dimensions: {given} has {len(wrong)} elements, "
                                f"expected {len(right[given])}")

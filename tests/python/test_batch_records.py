"""The batch engine's value classes as the binding layer builds them: BatchProblem and
UpstreamGradients constructors, attribute setters and reprs."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx


@pytest.mark.parametrize("obj, text", [
    (qx.BatchProblem([], [], [], []), "BatchProblem(n=0, m=0, nnz_P=0, nnz_A=0)"),
    (qx.BatchProblem([1.0, 2.0], [0.5], [3], [4.0, 5.0, 6.0]), "BatchProblem(n=1, m=3, nnz_P=2, nnz_A=1)"),
    (qx.UpstreamGradients([1.0], [2.0, 3.0], [4.0, 5.0]), "UpstreamGradients(n=1, m=2)"),
    (qx.UpstreamGradients([1.0], [2.0, 3.0], [4.0, 5.0], dz_x=None), "UpstreamGradients(n=1, m=2)"),
])
def test_reprs(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize("call, message", [
    (lambda: qx.BatchProblem("ab", [], [], []), "argument 'P_values': a str cannot be read as a sequence of values"),
    (lambda: qx.BatchProblem([1.0], None, [], []), "argument 'q': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: qx.UpstreamGradients([1.0], [2.0], [3.0], dz_x="x"),
     "argument 'dz_x': a str cannot be read as a sequence of values"),
])
def test_constructor_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_values_and_setters():
    p = qx.BatchProblem([1.0, 2.0], [0.5], [3], [4.0])
    assert p.A_values == [3.0] and type(p.A_values[0]) is float
    got = p.q
    got.append(1.0)
    assert p.q == [0.5] and p.q is not p.q
    p.q = np.array([1.0, 2.0])
    assert p.q == [1.0, 2.0]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del p.b
    g = qx.UpstreamGradients([1.0], [2.0], [3.0])
    assert g.dz_x == []
    with pytest.raises(TypeError) as e:
        g.dz_x = None
    assert str(e.value) == "argument 'dz_x': 'NoneType' object cannot be converted to 'Sequence'"
    g.dz_x = [0.25]
    assert g.dz_x == [0.25]


def test_from_matrices():
    P = sp.csr_matrix(np.array([[2.0, 1.0], [1.0, 3.0]]))
    A = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 4.0]]))
    p = qx.BatchProblem.from_matrices(P, [1.0, 2.0], A, [5.0, 6.0])
    assert (p.P_values, p.A_values, p.q, p.b) == ([2.0, 1.0, 1.0, 3.0], [1.0, 4.0], [1.0, 2.0], [5.0, 6.0])
    with pytest.raises(AttributeError):
        qx.BatchProblem.from_matrices(object(), [1.0], A, [1.0])
    with pytest.raises(TypeError, match="^argument 'q'"):
        qx.BatchProblem.from_matrices(object(), "q", A, [1.0])

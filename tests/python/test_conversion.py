"""Argument conversion: cone lists, direct-x cone lists, CSR matrices, float lists and the settings
argument, with the argument-name prefix on TypeErrors only."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings, small_qp


def cone_class(name, **attrs):
    """A user class with the given type name, standing in for a module cone class."""
    cls = type(name, (), {})
    obj = cls()
    for k, v in attrs.items():
        setattr(obj, k, v)
    return obj


def build(**override):
    P, q, A, b, cones = small_qp()
    args = dict(P=P, q=q, A=A, b=b, cones=cones, settings=quiet_settings())
    args.update(override)
    return qx.DefaultSolver(**args)


def build_x(dir_cones, **override):
    P, q, A, b, cones = small_qp()
    args = dict(P=P, q=q, A=A, b=b, cones=cones, dir_cones=dir_cones, settings=quiet_settings())
    args.update(override)
    return qx.DefaultSolver.new_with_xcones(**args)


class FakeCsr:
    def __init__(self, shape, indptr, indices, data, fmt="csr"):
        self.format, self.shape, self.indptr, self.indices, self.data = fmt, shape, indptr, indices, data


@pytest.mark.parametrize("call, exc, message", [
    # cones
    (lambda: build(cones="zn"), TypeError, "argument 'cones': a str cannot be read as a sequence of values"),
    (lambda: build(cones=5), TypeError, "argument 'cones': 'int' object cannot be converted to 'Sequence'"),
    (lambda: build(cones=[cone_class("Foo")]), TypeError, "argument 'cones': Unrecognized cone type : Foo"),
    (lambda: build(cones=[qx.ZeroConeT(1), 3]), TypeError, "argument 'cones': Unrecognized cone type : int"),
    (lambda: build(cones=[cone_class("ZeroConeT")]), AttributeError, None),
    (lambda: build(cones=[cone_class("ZeroConeT", dim="1")]), TypeError,
     "argument 'cones': 'str' object cannot be interpreted as an integer"),
    (lambda: build(cones=[cone_class("ZeroConeT", dim=-1)]), OverflowError, None),
    (lambda: build(cones=[cone_class("PowerConeT", **{"\u03b1": "a"})]), TypeError,
     "argument 'cones': must be real number, not str"),
    # matrices
    (lambda: build(P=sp.csc_matrix(np.eye(2))), TypeError,
     "argument 'P': Expected CSR matrix (scipy.sparse.csr_matrix), got 'csc' format. Convert with: matrix.tocsr()"),
    (lambda: build(A=sp.coo_matrix(np.eye(3, 2))), TypeError,
     "argument 'A': Expected CSR matrix (scipy.sparse.csr_matrix), got 'coo' format. Convert with: matrix.tocsr()"),
    (lambda: build(P=np.eye(2)), AttributeError, None),
    (lambda: build(P=FakeCsr((2, 2), [0, 1, 2], [0, 1], [1.0, 1.0], fmt=7)), TypeError,
     "argument 'P': 'int' object cannot be converted to 'PyString'"),
    (lambda: build(P=FakeCsr((2, 2), [0, 1], [0], [1.0])), ValueError,
     "argument 'P': CSR matrix: len(indptr) = 2 differs from number of rows + 1 = 3"),
    (lambda: build(P=FakeCsr((2, 2), [0, 1, 2], [0, 5], [1.0, 1.0])), ValueError,
     "argument 'P': CSR matrix: column index 5 in row 1 out of bounds for 2 columns"),
    (lambda: build(P=FakeCsr((2, 2), [0, 2, 1], [0], [1.0])), ValueError,
     "argument 'P': CSR matrix: indptr decreases at row 1 (2 > 1)"),
    (lambda: build(P=FakeCsr((2, 2), [1, 1, 2], [0, 1], [1.0, 1.0])), ValueError,
     "argument 'P': CSR matrix: indptr[0] = 1, must be 0"),
    (lambda: build(P=FakeCsr((2, 2), [0, 1, 3], [0, 1], [1.0, 1.0])), ValueError,
     "argument 'P': CSR matrix: indptr[2] = 3 differs from number of entries 2"),
    (lambda: build(P=FakeCsr((2, 2), [0, 1, 2], [0, 1], [1.0])), ValueError,
     "argument 'P': CSR matrix: len(indices) = 2 differs from len(data) = 1"),
    (lambda: build(P=FakeCsr((2, 2), [0, 2, 2], [1, 1], [1.0, 1.0])), ValueError,
     "argument 'P': CSR matrix: duplicate entry at row 0, column 1"),
    (lambda: build(P=FakeCsr((2,), [0, 1, 2], [0, 1], [1.0, 1.0])), TypeError,
     "argument 'P': CSR shape must have two entries, got 1"),
    (lambda: build(P=FakeCsr((2, 2), [0, 1, 2], [0, -1], [1.0, 1.0])), OverflowError, None),
    (lambda: build(P=FakeCsr((2, 2), [0, 1, 2], [0, 1], ["a", 1.0])), TypeError,
     "argument 'P': must be real number, not str"),
    # vectors
    (lambda: build(q="ab"), TypeError, "argument 'q': a str cannot be read as a sequence of values"),
    (lambda: build(q=None), TypeError, "argument 'q': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: build(b=[1.0, "x", 0.0]), TypeError, "argument 'b': must be real number, not str"),
    # settings
    (lambda: build(settings=5), TypeError,
     "argument 'settings': 'int' object cannot be converted to 'DefaultSettings'"),
    (lambda: build(settings=qx.IPMSettings()), TypeError,
     "argument 'settings': 'IPMSettings' object cannot be converted to 'DefaultSettings'"),
    # binding
    (lambda: qx.DefaultSolver(), TypeError, None),
    (lambda: qx.DefaultSolver(*small_qp()), TypeError, None),
    (lambda: build(extra=1), TypeError, None),
])
def test_conversion_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message


def test_arguments_are_converted_in_signature_order():
    # A bad P and a bad settings: P is reported.
    with pytest.raises(TypeError, match="^argument 'P'"):
        build(P=sp.csc_matrix(np.eye(2)), settings=5)
    with pytest.raises(TypeError, match="^argument 'b'"):
        build(b="x", cones="y")


@pytest.mark.parametrize("item, message", [
    (cone_class("ExponentialXConeT", indices=[0, 1]), "ExponentialXConeT requires 3 indices, got 2"),
    (cone_class("PowerXConeT", indices=[0, 1, 0], alpha=1.0), "PowerXConeT alpha must be in (0, 1), got 1"),
    (cone_class("PowerXConeT", indices=[0, 1, 0], alpha=math.nan), "PowerXConeT alpha must be in (0, 1), got NaN"),
    (cone_class("PowerXConeT", indices=[0, 1, 0, 1], alpha=2.0), "PowerXConeT requires 3 indices, got 4"),
    (cone_class("GenPowerXConeT", indices=[0, 1, 0, 1, 0], alphas=[0.5, 0.5], dim2=2),
     "GenPowerXConeT indices.len() = 5 but alphas.len() + dim2 = 4"),
    (cone_class("Bar", indices=[0]), "Unrecognized direct-x cone type : Bar"),
    (qx.ZeroConeT(1), "Unrecognized direct-x cone type : ZeroConeT"),
    (cone_class("NonnegativeXConeT", indices="01"), "a str cannot be read as a sequence of values"),
])
def test_dir_cone_errors(item, message):
    with pytest.raises(TypeError) as e:
        build_x([item])
    assert str(e.value) == f"argument 'dir_cones': {message}"


def test_dir_cones_argument_itself():
    with pytest.raises(TypeError) as e:
        build_x(7)
    assert str(e.value) == "argument 'dir_cones': 'int' object cannot be converted to 'Sequence'"
    with pytest.raises(AttributeError):
        build_x([cone_class("PSDTriangleXConeT", indices=[0])])


def test_user_class_named_like_a_cone_is_accepted():
    reference = build().solve()
    sol = build(cones=[cone_class("ZeroConeT", dim=1), cone_class("NonnegativeConeT", dim=np.int64(2))]).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert np.allclose(sol.x, reference.x)


def test_cones_accept_any_sequence_and_numpy_inputs():
    P, q, A, b, cones = small_qp()
    sol = qx.DefaultSolver(P, np.array(q), A, tuple(b), tuple(cones), quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    # int32 and int64 index arrays, float32 data (converted item by item)
    P64 = sp.csr_matrix(P)
    P64.indices = P64.indices.astype(np.int64)
    P64.indptr = P64.indptr.astype(np.int64)
    A32 = sp.csr_matrix(A.astype(np.float32))
    sol2 = qx.DefaultSolver(P64, q, A32, b, cones, quiet_settings()).solve()
    assert np.allclose(sol.x, sol2.x)


def test_empty_cone_lists():
    P = sp.csr_matrix(np.eye(2))
    A = sp.csr_matrix((0, 2))
    sol = qx.DefaultSolver(P, [1.0, -1.0], A, [], [], quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert np.allclose(sol.x, [-1.0, 1.0], atol=1e-7)
    assert sol.s == [] and sol.z == []


def test_new_with_xcones_with_no_dir_cones_matches_constructor():
    a = build().solve()
    b = build_x([]).solve()
    assert a.x == b.x and a.z == b.z and a.s == b.s and b.z_x == []


BAD_ARGUMENT = {"P": sp.csc_matrix(np.eye(2)), "q": "q", "A": sp.csc_matrix(np.eye(3, 2)), "b": "b", "cones": "c",
                "dir_cones": "d", "settings": 5}
ORDER = ["P", "q", "A", "b", "cones", "settings"]
ORDER_X = ["P", "q", "A", "b", "cones", "dir_cones", "settings"]


@pytest.mark.parametrize("order, first_bad", [(o, k) for o in (ORDER, ORDER_X) for k in range(len(o))])
def test_first_bad_argument_in_signature_order_is_reported(order, first_bad):
    P, q, A, b, cones = small_qp()
    good = dict(P=P, q=q, A=A, b=b, cones=cones, dir_cones=[], settings=quiet_settings())
    args = {name: (BAD_ARGUMENT[name] if i >= first_bad else good[name]) for i, name in enumerate(order)}
    call = qx.DefaultSolver.new_with_xcones if order is ORDER_X else qx.DefaultSolver
    with pytest.raises(TypeError) as e:
        call(**args)
    assert str(e.value).startswith(f"argument '{order[first_bad]}': ")

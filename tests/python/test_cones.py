"""The thirteen cone classes: constructors, checks with their messages, attributes and reprs."""

import math

import pytest

from quorix_cpu import _cpu_solver as qx

ALPHA = "\u03b1"


@pytest.mark.parametrize("obj, text", [
    (qx.ZeroConeT(3), "ZeroConeT(3)"),
    (qx.NonnegativeConeT(0), "NonnegativeConeT(0)"),
    (qx.SecondOrderConeT(5), "SecondOrderConeT(5)"),
    (qx.PSDTriangleConeT(3), "PyPSDTriangleConeT(3)"),
    (qx.ExponentialConeT(), "ExponentialConeT()"),
    (qx.PowerConeT(0.5), "PowerConeT(0.5)"),
    (qx.PowerConeT(1.0), "PowerConeT(1)"),
    (qx.PowerConeT(1e-20), "PowerConeT(0.00000000000000000001)"),
    (qx.GenPowerConeT([0.25, 0.75], 2), "GenPowerConeT[\n    \u03b1 = [0.25, 0.75],\n dim2 = 2\n]"),
    (qx.GenPowerConeT([1.0, 1e-5], 0), "GenPowerConeT[\n    \u03b1 = [1.0, 1e-5],\n dim2 = 0\n]"),
    (qx.NonnegativeXConeT([0, 2]), "NonnegativeXConeT([0, 2])"),
    (qx.SecondOrderXConeT([]), "SecondOrderXConeT([])"),
    (qx.ExponentialXConeT([3, 1, 2]), "ExponentialXConeT([3, 1, 2])"),
    (qx.PowerXConeT([0, 1, 2], 0.5), "PowerXConeT([0, 1, 2], alpha=0.5)"),
    (qx.GenPowerXConeT([0, 1, 2], [0.5, 0.5], 1), "GenPowerXConeT([0, 1, 2], alphas=[0.5, 0.5], dim2=1)"),
    (qx.PSDTriangleXConeT([0, 1, 2], 2), "PSDTriangleXConeT([0, 1, 2], psd_k=2)"),
])
def test_reprs(obj, text):
    assert repr(obj) == text


def test_attributes_read_back_and_are_copies():
    g = qx.GenPowerXConeT(indices=[4, 5, 6], alphas=[0.25, 0.75], dim2=1)
    assert g.indices == [4, 5, 6] and g.alphas == [0.25, 0.75] and g.dim2 == 1
    g.indices.append(7)
    assert g.indices == [4, 5, 6]
    assert getattr(qx.PowerConeT(0.3), ALPHA) == 0.3
    c = qx.GenPowerConeT(**{ALPHA: (0.5, 0.5), "dim2": 3})
    assert getattr(c, ALPHA) == [0.5, 0.5] and c.dim2 == 3
    assert qx.PSDTriangleXConeT([0], 1).psd_k == 1
    assert qx.PowerXConeT([0, 1, 2], 0.25).alpha == 0.25
    assert qx.ZeroConeT(dim=4).dim == 4
    with pytest.raises(AttributeError):
        qx.ZeroConeT(4).dim = 5


@pytest.mark.parametrize("make, message", [
    (lambda: qx.ExponentialXConeT([0, 1]), "ExponentialXConeT requires exactly 3 indices, got 2"),
    (lambda: qx.PowerXConeT([0, 1], 0.5), "PowerXConeT requires exactly 3 indices, got 2"),
    (lambda: qx.PowerXConeT([0, 1, 2, 3], 7.0), "PowerXConeT requires exactly 3 indices, got 4"),
    (lambda: qx.PowerXConeT([0, 1, 2], 1.0), "PowerXConeT alpha must be in (0, 1), got 1"),
    (lambda: qx.PowerXConeT([0, 1, 2], 0.0), "PowerXConeT alpha must be in (0, 1), got 0"),
    (lambda: qx.PowerXConeT([0, 1, 2], math.nan), "PowerXConeT alpha must be in (0, 1), got NaN"),
    (lambda: qx.GenPowerXConeT([0], [], 0), "GenPowerXConeT requires alphas of length >= 1"),
    (lambda: qx.GenPowerXConeT([0], [1.0], 0), "GenPowerXConeT requires dim2 >= 1, got 0"),
    (lambda: qx.GenPowerXConeT([0, 1, 2], [0.5, 0.5], 2),
     "GenPowerXConeT indices.len() = 3 but alphas.len() + dim2 = 2 + 2 = 4"),
    (lambda: qx.GenPowerXConeT([0, 1, 2], [1.5, -0.5], 1), "GenPowerXConeT alphas[1] must be > 0, got -0.5"),
    (lambda: qx.GenPowerXConeT([0, 1, 2], [0.5, math.nan], 1), "GenPowerXConeT alphas[1] must be > 0, got NaN"),
    (lambda: qx.GenPowerXConeT([0, 1, 2], [0.5, 0.5 + 5e-8], 1),
     "GenPowerXConeT alphas must sum to 1, got 1.0000000500000001"),
    (lambda: qx.PSDTriangleXConeT([0, 1, 2, 3], 2), "PSDTriangleXConeT: indices.len() = 4 but psd_k = 2 requires 3"),
])
def test_constructor_checks(make, message):
    with pytest.raises(TypeError) as e:
        make()
    assert str(e.value) == message


def test_constructor_checks_accept_boundary_values():
    qx.PowerXConeT([0, 1, 2], 0.999)
    qx.GenPowerXConeT([0, 1, 2], [0.5, 0.5 + 5e-9], 1)
    qx.PSDTriangleXConeT([0, 1, 2], 2)
    # Nothing is judged for the slack cones at construction.
    qx.ZeroConeT(0)
    qx.PowerConeT(3.0)
    qx.GenPowerConeT([], 0)
    qx.NonnegativeXConeT([5, 5])


@pytest.mark.parametrize("make, exc, message", [
    (lambda: qx.ZeroConeT(-1), OverflowError, None),
    (lambda: qx.ZeroConeT(2 ** 64), OverflowError, None),
    (lambda: qx.ZeroConeT("3"), TypeError, "argument 'dim': 'str' object cannot be interpreted as an integer"),
    (lambda: qx.ZeroConeT(3.0), TypeError, "argument 'dim': 'float' object cannot be interpreted as an integer"),
    (lambda: qx.PowerConeT("x"), TypeError, "argument '\u03b1': must be real number, not str"),
    (lambda: qx.NonnegativeXConeT("012"), TypeError,
     "argument 'indices': a str cannot be read as a sequence of values"),
    (lambda: qx.NonnegativeXConeT(3), TypeError, "argument 'indices': 'int' object cannot be converted to 'Sequence'"),
    (lambda: qx.NonnegativeXConeT([0, -1]), OverflowError, None),
    (lambda: qx.NonnegativeXConeT([0, "a"]), TypeError,
     "argument 'indices': 'str' object cannot be interpreted as an integer"),
    (lambda: qx.GenPowerXConeT([0, 1], ["a"], 1), TypeError, "argument 'alphas': must be real number, not str"),
    (lambda: qx.ZeroConeT(), TypeError, None),
    (lambda: qx.ZeroConeT(1, 2), TypeError, None),
    (lambda: qx.ZeroConeT(size=1), TypeError, None),
    (lambda: qx.ExponentialConeT(1), TypeError, None),
])
def test_argument_conversion_errors(make, exc, message):
    with pytest.raises(exc) as e:
        make()
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message


def test_numpy_index_arrays_are_accepted():
    np = pytest.importorskip("numpy")
    assert qx.NonnegativeXConeT(np.array([3, 1], dtype=np.int32)).indices == [3, 1]
    assert qx.NonnegativeXConeT(np.array([3, 1], dtype=np.int64)).indices == [3, 1]
    assert qx.ZeroConeT(np.int64(4)).dim == 4
    with pytest.raises(OverflowError):
        qx.NonnegativeXConeT(np.array([3, -1]))

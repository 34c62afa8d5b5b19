"""SolverStatus and SolverType: comparison by value, integer conversion, hashing and reprs."""

import pytest

from quorix_cpu import _cpu_solver as qx

from conftest import solver_for

NAMES = ["Unsolved", "Solved", "PrimalInfeasible", "DualInfeasible", "AlmostSolved", "AlmostPrimalInfeasible",
         "AlmostDualInfeasible", "MaxIterations", "MaxTime", "NumericalError", "InsufficientProgress",
         "CallbackTerminated"]


@pytest.mark.parametrize("code, name", list(enumerate(NAMES)))
def test_status_members(code, name):
    st = getattr(qx.SolverStatus, name)
    assert int(st) == code
    assert hash(st) == code
    assert repr(st) == name
    assert st == code and code == st
    assert st != code + 1


def test_status_equality_rules():
    solved = qx.SolverStatus.Solved
    assert solved == 1 and 1 == solved
    assert solved == True  # noqa: E712 (bool is an integer)
    assert solved != 1.0
    assert not (solved == "Solved")
    assert solved != None  # noqa: E711
    assert solved != qx.SolverStatus.Unsolved
    assert solved != qx.SolverType.IPM


def test_status_from_a_solution_equals_class_attribute():
    status = solver_for().solve().status
    assert status == qx.SolverStatus.Solved
    assert status is not qx.SolverStatus.Solved


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_status_ordering_unsupported(op):
    a, b = qx.SolverStatus.Solved, qx.SolverStatus.MaxTime
    assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        a < b  # noqa: B015


def test_statuses_as_dict_keys():
    d = {qx.SolverStatus.NumericalError: "bad", qx.SolverStatus.Solved: "good"}
    assert d[solver_for().solve().status] == "good"
    assert d[9] == "bad"


def test_solver_type():
    ipm = qx.SolverType.IPM
    assert repr(ipm) == "SolverType.IPM"
    assert int(ipm) == 0
    assert ipm == 0 and ipm != 1
    assert ipm == qx.DefaultSettings().solver
    with pytest.raises(TypeError, match="unhashable"):
        hash(ipm)
    with pytest.raises(TypeError):
        ipm < ipm  # noqa: B015


@pytest.mark.parametrize("cls", [qx.SolverStatus, qx.SolverType])
def test_enum_classes_cannot_be_called(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
        cls()

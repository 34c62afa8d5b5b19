"""Attempts to break the module from Python: objects that bypass a class's constructor, sequences
whose __len__ lies, matrix shapes that are only large numbers, and sys.stdout replaced while the
solver writes to it. Each must end in a Python exception or a correct result, never in a crash or
an allocation sized by a number the caller made up."""

import contextlib
import io
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings, small_qp

CONSTRUCTIBLE = {
    "ZeroConeT": "qx.ZeroConeT(1)", "NonnegativeConeT": "qx.NonnegativeConeT(1)",
    "SecondOrderConeT": "qx.SecondOrderConeT(2)", "ExponentialConeT": "qx.ExponentialConeT()",
    "PowerConeT": "qx.PowerConeT(0.5)", "GenPowerConeT": "qx.GenPowerConeT([0.5, 0.5], 1)",
    "PSDTriangleConeT": "qx.PSDTriangleConeT(2)", "NonnegativeXConeT": "qx.NonnegativeXConeT([0])",
    "SecondOrderXConeT": "qx.SecondOrderXConeT([0, 1])", "ExponentialXConeT": "qx.ExponentialXConeT([0, 1, 2])",
    "PowerXConeT": "qx.PowerXConeT([0, 1, 2], 0.5)", "GenPowerXConeT": "qx.GenPowerXConeT([0, 1, 2], [0.5, 0.5], 1)",
    "PSDTriangleXConeT": "qx.PSDTriangleXConeT([0, 1, 2], 2)", "IPMSettings": "qx.IPMSettings()",
    "DefaultSettings": "qx.DefaultSettings()", "BatchProblem": "qx.BatchProblem([1.0], [1.0], [1.0], [1.0])",
    "UpstreamGradients": "qx.UpstreamGradients([1.0], [1.0], [1.0])",
}
# Every class; a replaced __new__ that calls object.__new__ yields a zero-filled object.
ALL_CLASSES = [n for n in qx.__all__ if isinstance(getattr(qx, n), type)]


def run_isolated(code, memory_limit=None):
    """Runs `code` in a fresh interpreter (a crash must not take the test run with it)."""
    prelude = "import resource\n"
    if memory_limit is not None:
        prelude += f"resource.setrlimit(resource.RLIMIT_AS, ({memory_limit}, {memory_limit}))\n"
    prelude += "from quorix_cpu import _cpu_solver as qx\n"
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, cwd=str(__import__("pathlib").Path(__file__).parent))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_object_made_past_the_constructor_is_refused_not_dereferenced(name):
    members = [m for m, v in vars(getattr(qx, name)).items()
               if not m.startswith("__") and (callable(v) or hasattr(v, "__get__"))]
    out = run_isolated(f"""
        cls = qx.{name}
        cls.__new__ = lambda c, *a, **k: object.__new__(c)
        obj = cls()
        refused = []
        def attempt(f):
            try:
                f()
            except TypeError as e:
                refused.append(str(e))
            except Exception:
                pass
        attempt(lambda: repr(obj))
        for member in {members!r}:
            attempt(lambda: getattr(obj, member)())
            attempt(lambda: setattr(obj, member, 1.0))
        attempt(lambda: hash(obj))
        attempt(lambda: int(obj))
        print(obj == 0, obj != 0)
        del obj
        print(sorted(set(r for r in refused if "initialised" in r)))
    """)
    eq_line, texts_line = out.strip().split("\n")
    assert eq_line == "False True"  # a refused comparison falls back to identity
    expected = repr([f"'{name}' object was not initialised by {name}.__new__"])
    if name in CONSTRUCTIBLE or name in ("SolverStatus", "SolverType", "DefaultSolution", "DefaultInfo",
                                         "DefaultSolver", "LinearSolverInfo", "BackwardResult"):
        assert texts_line == expected
    else:  # classes whose members come with other subsystems may have nothing to refuse yet
        assert texts_line in (expected, "[]")


def test_solver_made_past_its_constructor_cannot_solve():
    out = run_isolated("""
        qx.DefaultSolver.__new__ = lambda c, *a, **k: object.__new__(c)
        s = qx.DefaultSolver()
        for call in (s.solve, s.get_info, s.get_solution, s.get_settings, s.print_timers, s.print_configuration,
                     lambda: s.backward_batch([], [], [])):
            try:
                call()
            except TypeError as e:
                print(e)
    """)
    assert out.split("\n")[:-1] == ["'DefaultSolver' object was not initialised by DefaultSolver.__new__"] * 7


class LyingLength(list):
    def __len__(self):
        return 2 ** 62


@pytest.mark.parametrize("make", [
    lambda P, q, A, b, cones: qx.DefaultSolver(P, LyingLength(q), A, b, cones, quiet_settings()),
    lambda P, q, A, b, cones: qx.DefaultSolver(P, q, A, LyingLength(b), cones, quiet_settings()),
    lambda P, q, A, b, cones: qx.DefaultSolver(P, q, A, b, LyingLength(cones), quiet_settings()),
])
def test_sequence_whose_len_lies_is_read_by_iteration(make):
    sol = make(*small_qp()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert np.allclose(sol.x, [0.5, 0.5], atol=1e-7)


@pytest.mark.parametrize("make, value", [
    (lambda: qx.NonnegativeXConeT(LyingLength([3, 1])).indices, [3, 1]),
    (lambda: qx.GenPowerConeT(LyingLength([0.25, 0.75]), 1).__getattribute__("\u03b1"), [0.25, 0.75]),
])
def test_cone_lists_whose_len_lies(make, value):
    assert make() == value


class FakeCsr:
    def __init__(self, shape, indptr, indices, data):
        self.format, self.shape, self.indptr, self.indices, self.data = "csr", shape, indptr, indices, data


def test_shapes_that_are_only_large_numbers_allocate_nothing_per_column():
    # Run under an address-space limit: allocating per column of these shapes would fail there.
    out = run_isolated("""
        import scipy.sparse as sp
        from conftest import small_qp, quiet_settings
        P, q, A, b, cones = small_qp()
        class FakeCsr:
            def __init__(self, shape, indptr, indices, data):
                self.format, self.shape, self.indptr, self.indices, self.data = "csr", shape, indptr, indices, data
        cases = [
            (sp.csr_matrix((1, 2 ** 31)), q, A, b),
            (sp.csr_matrix((2, 2 ** 33)), q, A, b),
            (FakeCsr((2, 2 ** 63), [0, 0, 0], [], []), q, A, b),
            (P, q, sp.csr_matrix((3, 2 ** 33)), b),
            (P, q, FakeCsr((3, 2 ** 64 - 1), [0, 0, 0, 1], [2 ** 64 - 2], [1.0]), b),
        ]
        for P_, q_, A_, b_ in cases:
            try:
                qx.DefaultSolver(P_, q_, A_, b_, cones, quiet_settings())
            except Exception as e:
                print(type(e).__name__, e)
    """, memory_limit=6 * 2 ** 30)
    assert out.split("\n")[:-1] == [
        "Exception Bad input data: P must be square",
        "Exception Bad input data: P must be square",
        "Exception Bad input data: P must be square",
        "Exception Bad input data: A column dimension incompatible with q",
        "Exception Bad input data: A column dimension incompatible with q",
    ]


@pytest.mark.parametrize("P, b, text", [
    # P's shape is checked before A's, as the solver's validation orders them.
    (sp.csr_matrix((1, 2 ** 31)), [1.0, 0.0], "Bad input data: P must be square"),
    (sp.csr_matrix((3, 3)), [1.0, 0.0, 0.0], "Bad input data: P dimensions incompatible with q (expected n x n)"),
    # A P that is not symmetric is reported before a b of the wrong length.
    (sp.csr_matrix(np.array([[1.0, 0.0], [1.0, 1.0]])), [1.0], "Bad input data: P must be symmetric (or upper triangular)"),
])
def test_shape_errors_keep_the_validation_order(P, b, text):
    _, q, _, _, cones = small_qp()
    A = sp.csr_matrix((len(b), 2 ** 20))
    with pytest.raises(Exception) as e:
        qx.DefaultSolver(P, q, A, b, cones, quiet_settings())
    assert type(e.value) is Exception and str(e.value) == text


@pytest.mark.parametrize("indices, message", [
    # Whichever of a repeated column and a column out of range comes first in the row is reported.
    ([0, 0, 5], "CSR matrix: duplicate entry at row 0, column 0"),
    ([5, 0, 0], "CSR matrix: column index 5 in row 0 out of bounds for 2 columns"),
    ([1, 0, 1, 0], "CSR matrix: duplicate entry at row 0, column 1"),
    ([0, 1, 0, 0], "CSR matrix: duplicate entry at row 0, column 0"),
])
def test_csr_row_faults_reported_in_storage_order(indices, message):
    _, q, A, b, cones = small_qp()
    P = FakeCsr((2, 2), [0, len(indices), len(indices)], indices, [1.0] * len(indices))
    with pytest.raises(ValueError) as e:
        qx.DefaultSolver(P, q, A, b, cones, quiet_settings())
    assert str(e.value) == f"argument 'P': {message}"


class SwappingStdout(io.StringIO):
    """On its first write it puts another stream in place of sys.stdout and drops itself."""

    def __init__(self, replacement):
        super().__init__()
        self.replacement = replacement

    def write(self, text):
        sys.stdout = self.replacement
        return super().write(text)


def test_stdout_replaced_while_the_solver_writes():
    after = io.StringIO()
    first = SwappingStdout(after)
    P, q, A, b, cones = small_qp()
    solver = qx.DefaultSolver(P, q, A, b, cones, qx.DefaultSettings())
    with contextlib.redirect_stdout(first):
        sol = solver.solve()
    assert sol.status == qx.SolverStatus.Solved
    assert "Terminated with status = Solved" in after.getvalue()
    assert "Terminated" not in first.getvalue() and first.getvalue() != ""


@pytest.mark.parametrize("stdout", [None, "delete"])
def test_solving_verbosely_without_a_stdout(stdout):
    P, q, A, b, cones = small_qp()
    solver = qx.DefaultSolver(P, q, A, b, cones, qx.DefaultSettings())
    saved = sys.stdout
    try:
        if stdout == "delete":
            del sys.stdout
        else:
            sys.stdout = stdout
        sol = solver.solve()
    finally:
        sys.stdout = saved
    assert sol.status == qx.SolverStatus.Solved


class RaisingFloat:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class WrongFloat:
    def __float__(self):
        return "1.0"


class RaisingItems:
    """A sequence whose items cannot be read."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError("no items here")


class RaisingLength:
    """A sequence whose length cannot be read: its items are read all the same."""

    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        if i < 2:
            return -2.0
        raise IndexError(i)


@pytest.mark.parametrize("q, exc, message", [
    # Errors other than TypeError pass unchanged; a TypeError gets the argument prefix.
    ([RaisingFloat(ZeroDivisionError("boom")), 1.0], ZeroDivisionError, "boom"),
    ([RaisingFloat(TypeError("odd")), 1.0], TypeError, "argument 'q': odd"),
    ([WrongFloat(), 1.0], TypeError, "argument 'q': WrongFloat.__float__ returned non-float (type str)"),
    (RaisingItems(), KeyError, "'no items here'"),
    ([2 ** 2000, 1.0], OverflowError, "int too large to convert to float"),
])
def test_items_that_fail_their_conversion(q, exc, message):
    P, _, A, b, cones = small_qp()
    with pytest.raises(exc) as e:
        qx.DefaultSolver(P, q, A, b, cones, quiet_settings())
    assert type(e.value) is exc and str(e.value) == message


def test_sequence_whose_len_raises_is_read_by_iteration():
    P, _, A, b, cones = small_qp()
    sol = qx.DefaultSolver(P, RaisingLength(), A, b, cones, quiet_settings()).solve()
    assert np.allclose(sol.x, [0.5, 0.5], atol=1e-7)

"""Module entry: version, __all__, the five functions, and what all 31 classes share."""

import importlib
import math
import subprocess
import sys
import textwrap
import types

import pytest

from quorix_cpu import _cpu_solver as qx

FUNCTIONS = ["force_load_blas_lapack", "get_infinity", "set_infinity", "default_infinity", "buildinfo"]
CLASSES = [
    "ZeroConeT", "NonnegativeConeT", "SecondOrderConeT", "ExponentialConeT", "PowerConeT", "GenPowerConeT",
    "PSDTriangleConeT", "NonnegativeXConeT", "SecondOrderXConeT", "ExponentialXConeT", "PowerXConeT",
    "GenPowerXConeT", "PSDTriangleXConeT", "SolverStatus", "SolverType", "DefaultSolution", "BackwardResult",
    "IPMSettings", "DefaultSettings", "DefaultInfo", "LinearSolverInfo", "DefaultSolver", "BatchProblem",
    "UpstreamGradients", "ComputedGradients", "CompiledSolver", "BatchedSolutionFlat", "BatchedGradientsFlat",
    "ActiveSetSettings", "ActiveSetBackwardState", "ActiveSetSolver",
]
NO_CONSTRUCTOR = [
    "SolverStatus", "SolverType", "DefaultSolution", "BackwardResult", "DefaultInfo", "LinearSolverInfo",
    "ComputedGradients", "BatchedSolutionFlat", "BatchedGradientsFlat", "ActiveSetBackwardState",
]


@pytest.fixture(autouse=True)
def restore_infinity():
    yield
    qx.default_infinity()


def test_version_and_all_in_registration_order():
    assert qx.__version__ == "0.4.1"
    assert qx.__all__ == ["__version__"] + FUNCTIONS + CLASSES
    assert len(CLASSES) == 31


def test_second_import_returns_the_same_module():
    name = "quorix_cpu._cpu_solver"
    first = sys.modules.pop(name)
    try:
        again = importlib.import_module(name)
        assert again is first
    finally:
        sys.modules[name] = first


@pytest.mark.parametrize("name, signature", [(f, "(v)" if f == "set_infinity" else "()") for f in FUNCTIONS])
def test_function_signatures(name, signature):
    fn = getattr(qx, name)
    assert fn.__text_signature__ == signature
    assert not fn.__doc__


def test_infinity_get_set_reset():
    assert qx.get_infinity() == 1e20
    assert qx.set_infinity(5) is None
    assert qx.get_infinity() == 5.0 and isinstance(qx.get_infinity(), float)
    qx.set_infinity(v=3)
    assert qx.get_infinity() == 3.0
    assert qx.default_infinity() is None
    assert qx.get_infinity() == 1e20
    qx.set_infinity(math.inf)
    assert qx.get_infinity() == math.inf


@pytest.mark.parametrize("bad", [float("nan"), -1.0, 0.0, -0.0, -math.inf])
def test_set_infinity_refuses_non_positive_and_nan(bad):
    qx.set_infinity(7.0)
    with pytest.raises(ValueError, match="infinity bound must be a positive number"):
        qx.set_infinity(bad)
    assert qx.get_infinity() == 7.0


def test_set_infinity_argument_errors():
    with pytest.raises(TypeError) as e:
        qx.set_infinity("x")
    assert str(e.value).startswith("argument 'v': ")
    assert "real number" in str(e.value)
    with pytest.raises(TypeError):
        qx.set_infinity()
    with pytest.raises(TypeError):
        qx.set_infinity(1.0, 2.0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'w'"):
        qx.set_infinity(w=1.0)
    with pytest.raises(TypeError):
        qx.get_infinity(1)


def test_buildinfo_returns_none():
    assert qx.buildinfo() is None


def test_force_load_blas_lapack_is_repeatable():
    assert qx.force_load_blas_lapack() is None
    assert qx.force_load_blas_lapack() is None


def test_force_load_without_scipy_blas_names_blas(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.linalg.cython_blas", None)
    monkeypatch.setitem(sys.modules, "scipy.linalg.cython_lapack", None)
    with pytest.raises(ImportError) as e:
        qx.force_load_blas_lapack()
    msg = str(e.value)
    assert msg.startswith("quorix requires scipy for BLAS/LAPACK bindings; failed to load BLAS: ")
    assert "LAPACK" not in msg.split("failed to load BLAS")[1]


@pytest.mark.parametrize("capi, text", [
    ({"dsyevr": 5}, "'int' object cannot be converted to 'PyCapsule'"),
    ({}, "'dsyevr'"),
])
def test_force_load_with_broken_lapack_table(monkeypatch, capi, text):
    fake = types.ModuleType("scipy.linalg.cython_lapack")
    fake.__pyx_capi__ = capi
    monkeypatch.setitem(sys.modules, "scipy.linalg.cython_lapack", fake)
    with pytest.raises(ImportError) as e:
        qx.force_load_blas_lapack()
    assert str(e.value) == "quorix requires scipy for BLAS/LAPACK bindings; failed to load LAPACK: " + text


def run_fresh(code):
    """Runs `code` in a fresh interpreter, whose BLAS/LAPACK tables are still empty."""
    prelude = textwrap.dedent("""
        import sys
        import numpy as np
        import scipy.sparse as sp
        from quorix_cpu import _cpu_solver as qx
        def tables_imported():
            return sorted(m for m in sys.modules if m.startswith("scipy.linalg.cython_"))
        def build(cone, rows):
            s = qx.DefaultSettings()
            s.verbose = False
            return qx.DefaultSolver(sp.csr_matrix((2, 2)), [1.0, 1.0], sp.csr_matrix(-np.ones((rows, 2))),
                                    [0.0] * rows, [cone], s)
    """)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_only_a_solver_with_a_psd_cone_loads_the_tables():
    out = run_fresh("""
        print(tables_imported())
        build(qx.NonnegativeConeT(2), 2).solve()
        print(tables_imported())
        try:
            build(qx.PSDTriangleConeT(2), 3)
        except BaseException:
            pass  # the tables are loaded before the solver is built, whatever follows
        print(tables_imported())
    """)
    assert out == ["[]", "[]", "['scipy.linalg.cython_blas', 'scipy.linalg.cython_lapack']"]


def test_psd_solver_without_scipy_tables_fails_to_build_and_others_still_solve():
    out = run_fresh("""
        sys.modules["scipy.linalg.cython_blas"] = None
        try:
            build(qx.PSDTriangleConeT(2), 3)
        except BaseException as e:
            print(type(e).__name__, e)
        print(build(qx.NonnegativeConeT(2), 2).solve().status)
    """)
    assert out == ["QuorixPanic Failed to load SciPy BLAS bindings.: ModuleNotFoundError('import of "
                   "scipy.linalg.cython_blas halted; None in sys.modules')", "Solved"]


@pytest.mark.parametrize("name", CLASSES)
def test_every_class_reports_builtins_module_and_its_name(name):
    cls = getattr(qx, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name


@pytest.mark.parametrize("name", CLASSES)
def test_no_class_can_be_subclassed(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (getattr(qx, name),), {})


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(qx, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", CLASSES)
def test_bare_new_never_crashes(name):
    cls = getattr(qx, name)
    try:
        obj = cls.__new__(cls)
    except TypeError:
        return
    assert type(obj) is cls
    repr(obj)


@pytest.mark.parametrize("name, doc", [
    ("DefaultSolution", None),
    ("CompiledSolver", "Parallel batch solver using two-step API pattern.\n\nConstructor takes CSR structure "
                       "(row_offsets, col_indices), solve() takes values.\nAll values (input and output) are in "
                       "CSR order."),
    ("BatchProblem", "A single problem in a batch - stores only values, not structure"),
    ("BatchedSolutionFlat", "Batched solution with flat arrays."),
    ("BatchedGradientsFlat", "Batched gradients with flat arrays."),
    ("ActiveSetSettings", "Active-set solver settings exposed to Python."),
])
def test_class_docs(name, doc):
    assert getattr(qx, name).__doc__ == doc


def test_active_set_solver_doc_paragraphs():
    paragraphs = qx.ActiveSetSolver.__doc__.split("\n\n")
    assert paragraphs[0] == "Active-set QP solver exposed to Python."
    assert paragraphs[2] == "Supports batched solving, warm starting, and backward differentiation."


@pytest.mark.parametrize("name, signature", [
    ("ZeroConeT", "(dim)"), ("ExponentialConeT", "()"), ("PowerConeT", "(\u03b1)"), ("GenPowerConeT", "(\u03b1, dim2)"),
    ("PowerXConeT", "(indices, alpha)"), ("GenPowerXConeT", "(indices, alphas, dim2)"),
    ("PSDTriangleXConeT", "(indices, psd_k)"), ("IPMSettings", "()"), ("DefaultSettings", "()"),
    ("DefaultSolver", "(P, q, A, b, cones, settings)"), ("UpstreamGradients", "(dx, ds, dz, dz_x=None)"),
    ("BatchedSolutionFlat", None), ("SolverStatus", None),
])
def test_class_text_signatures(name, signature):
    assert getattr(qx, name).__text_signature__ == signature


def test_second_interpreter_is_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError) as e:
            si.run_string(interp, "import quorix_cpu._cpu_solver")
    finally:
        si.destroy(interp)
    assert "ImportError" in str(e.value) and "sub-interpreters" in str(e.value)
    # The first interpreter keeps its module.
    assert qx.get_infinity() == 1e20

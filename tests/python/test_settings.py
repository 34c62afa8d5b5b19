"""IPMSettings and DefaultSettings: defaults, setters with their conversions, copies, record texts
and the round trip through a solver's settings."""

import math
import types

import numpy as np
import pytest

from quorix_cpu import _cpu_solver as qx

from conftest import small_qp

REPR_ONLY = ["chordal_decomposition_merge_method", "chordal_decomposition_compact",
             "chordal_decomposition_complete_dual"]
U32 = {"equilibrate_max_iter", "max_threads", "iterative_refinement_max_iter"}
BOOLS = {"equilibrate_enable", "direct_kkt_solver", "static_regularization_enable", "dynamic_regularization_enable",
         "iterative_refinement_enable", "presolve_enable", "input_sparse_dropzeros", "chordal_decomposition_enable"}
TEXTS = {"direct_solve_method", "diff_method"}

# The one literal list of the IPMSettings attributes: their table order and their defaults.
DEFAULTS = {
    "max_step_fraction": 0.99, "tol_gap_abs": 1e-8, "tol_gap_rel": 1e-8, "tol_feas": 1e-8, "tol_infeas_abs": 1e-8,
    "tol_infeas_rel": 1e-8, "tol_ktratio": 1e-6, "reduced_tol_gap_abs": 5e-5, "reduced_tol_gap_rel": 5e-5,
    "reduced_tol_feas": 1e-4, "reduced_tol_infeas_abs": 5e-12, "reduced_tol_infeas_rel": 5e-5,
    "reduced_tol_ktratio": 1e-4, "equilibrate_enable": True, "equilibrate_max_iter": 10,
    "equilibrate_min_scaling": 1e-4, "equilibrate_max_scaling": 1e4, "linesearch_backtrack_step": 0.8,
    "min_switch_step_length": 0.1, "min_terminate_step_length": 1e-4, "max_threads": 0, "direct_kkt_solver": True,
    "direct_solve_method": "auto", "static_regularization_enable": True, "static_regularization_constant": 1e-8,
    "static_regularization_proportional": 2.0 ** -104, "dynamic_regularization_enable": True,
    "dynamic_regularization_eps": 1e-13, "dynamic_regularization_delta": 2e-7, "iterative_refinement_enable": True,
    "iterative_refinement_reltol": 1e-13, "iterative_refinement_abstol": 1e-12, "iterative_refinement_max_iter": 10,
    "iterative_refinement_stop_ratio": 5.0, "diff_method": "auto", "diff_smoothing_mu": 1e-4,
    "diff_smoothing_step_factor": 30.0, "presolve_enable": True, "input_sparse_dropzeros": False,
    "chordal_decomposition_enable": True,
}
IPM_ATTRIBUTES = list(DEFAULTS)
FLOATS = set(IPM_ATTRIBUTES) - U32 - BOOLS - TEXTS


def descriptors(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]


def test_attribute_tables_in_order():
    assert descriptors(qx.IPMSettings) == IPM_ATTRIBUTES
    assert descriptors(qx.DefaultSettings) == ["solver", "max_iter", "time_limit", "verbose", "yolo",
                                               "yolo_num_iters", "ipm"]
    for name in REPR_ONLY:
        assert not hasattr(qx.IPMSettings(), name)


@pytest.mark.parametrize("name", IPM_ATTRIBUTES)
def test_ipm_defaults_and_types(name):
    value = getattr(qx.IPMSettings(), name)
    assert value == DEFAULTS[name]
    expected_type = bool if name in BOOLS else int if name in U32 else str if name in TEXTS else float
    assert type(value) is expected_type


def test_default_settings_defaults():
    s = qx.DefaultSettings()
    assert s.solver == qx.SolverType.IPM
    assert (s.max_iter, s.time_limit, s.verbose, s.yolo, s.yolo_num_iters) == (200, math.inf, True, False, 15)
    assert repr(s.ipm) == repr(qx.IPMSettings())


def test_constructor_and_default_agree():
    assert repr(qx.IPMSettings()) == repr(qx.IPMSettings.default())
    assert repr(qx.DefaultSettings()) == repr(qx.DefaultSettings.default())
    assert type(qx.IPMSettings.default()) is qx.IPMSettings


@pytest.mark.parametrize("call", [lambda: qx.IPMSettings(1), lambda: qx.IPMSettings(tol_feas=1.0),
                                  lambda: qx.DefaultSettings(None), lambda: qx.IPMSettings.default(1)])
def test_constructors_take_no_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("name", sorted(FLOATS))
def test_float_setters(name):
    s = qx.IPMSettings()
    for value, stored in [(0.25, 0.25), (3, 3.0), (-1.0, -1.0), (np.float32(0.5), 0.5)]:
        setattr(s, name, value)
        assert getattr(s, name) == stored and type(getattr(s, name)) is float
    setattr(s, name, math.nan)
    assert math.isnan(getattr(s, name))
    with pytest.raises(TypeError) as e:
        setattr(s, name, "x")
    assert str(e.value) == f"argument '{name}': must be real number, not str"


@pytest.mark.parametrize("name", sorted(U32))
def test_u32_setters(name):
    s = qx.IPMSettings()
    setattr(s, name, 2 ** 32 - 1)
    assert getattr(s, name) == 2 ** 32 - 1
    setattr(s, name, np.int64(7))
    assert getattr(s, name) == 7
    for bad in (-1, 2 ** 32, 2 ** 63 - 1):
        with pytest.raises(OverflowError) as e:
            setattr(s, name, bad)
        assert str(e.value) == "out of range integral type conversion attempted"
    with pytest.raises(OverflowError) as e:
        setattr(s, name, 2 ** 64)
    assert not str(e.value).startswith("argument")
    with pytest.raises(TypeError) as e:
        setattr(s, name, 1.5)
    assert str(e.value) == f"argument '{name}': 'float' object cannot be interpreted as an integer"
    assert getattr(s, name) == 7


@pytest.mark.parametrize("name", sorted(BOOLS))
def test_bool_setters(name):
    s = qx.IPMSettings()
    setattr(s, name, False)
    assert getattr(s, name) is False
    setattr(s, name, np.bool_(True))
    assert getattr(s, name) is True
    with pytest.raises(TypeError) as e:
        setattr(s, name, 1)
    assert str(e.value) == f"argument '{name}': 'int' object cannot be converted to 'PyBool'"


@pytest.mark.parametrize("name", sorted(TEXTS))
def test_text_setters(name):
    s = qx.IPMSettings()
    setattr(s, name, "EXACT \"quoted\"")
    assert getattr(s, name) == "EXACT \"quoted\""
    assert f'{name}: "EXACT \\"quoted\\""' in repr(s)
    with pytest.raises(TypeError) as e:
        setattr(s, name, 5)
    assert str(e.value) == f"argument '{name}': 'int' object cannot be converted to 'PyString'"


@pytest.mark.parametrize("obj, name", [(qx.IPMSettings(), n) for n in IPM_ATTRIBUTES] +
                         [(qx.DefaultSettings(), n) for n in descriptors(qx.DefaultSettings)])
def test_deleting_any_attribute_is_refused(obj, name):
    with pytest.raises(AttributeError) as e:
        delattr(obj, name)
    assert str(e.value) == "can't delete attribute"


def test_default_settings_setters():
    s = qx.DefaultSettings()
    s.max_iter = 2 ** 32 - 1
    s.time_limit = 10
    s.verbose = False
    s.yolo = True
    s.yolo_num_iters = 3
    assert (s.max_iter, s.time_limit, s.verbose, s.yolo, s.yolo_num_iters) == (2 ** 32 - 1, 10.0, False, True, 3)
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            s.max_iter = bad
    with pytest.raises(TypeError, match="^argument 'verbose': "):
        s.verbose = 1
    s.solver = qx.SolverType.IPM
    with pytest.raises(TypeError) as e:
        s.solver = 0
    assert str(e.value) == "argument 'solver': 'int' object cannot be converted to 'SolverType'"
    with pytest.raises(TypeError) as e:
        s.ipm = qx.DefaultSettings()
    assert str(e.value) == "argument 'ipm': 'DefaultSettings' object cannot be converted to 'IPMSettings'"


def test_ipm_is_copied_both_ways():
    s = qx.DefaultSettings()
    inner = s.ipm
    inner.tol_feas = 1e-3
    assert s.ipm.tol_feas == 1e-8
    s.ipm = inner
    assert s.ipm.tol_feas == 1e-3
    inner.tol_feas = 0.5
    assert s.ipm.tol_feas == 1e-3
    assert s.ipm is not s.ipm


def test_ipm_repr_layout():
    lines = repr(qx.IPMSettings()).split("\n")
    assert lines[0] == "IPMSettings {"
    assert lines[-1] == "}"
    fields = lines[1:-1]
    assert len(fields) == 43
    assert [f.split(":")[0].strip() for f in fields] == IPM_ATTRIBUTES + REPR_ONLY
    assert all(f.startswith("    ") and not f.startswith("     ") and f.endswith(",") for f in fields)
    assert fields[0] == "    max_step_fraction: 0.99,"
    assert "    static_regularization_proportional: 4.930380657631324e-32," in fields
    assert '    chordal_decomposition_merge_method: "clique_graph",' in fields


@pytest.mark.parametrize("value, text", [
    (0.99, "0.99"), (200.0, "200.0"), (10000.0, "10000.0"), (1e-8, "1e-8"), (5e-5, "5e-5"), (1e20, "1e20"),
    (0.0001, "0.0001"), (1e16, "1e16"), (0.0, "0.0"), (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN"),
    (2.0 ** -104, "4.930380657631324e-32"),
])
def test_record_float_form(value, text):
    s = qx.IPMSettings()
    s.tol_feas = value
    assert f"    tol_feas: {text}," in repr(s).split("\n")


def test_default_settings_repr_layout():
    lines = repr(qx.DefaultSettings()).split("\n")
    assert lines[:8] == ["DefaultSettings {", "    solver: IPM,", "    max_iter: 200,", "    time_limit: inf,",
                         "    verbose: true,", "    yolo: false,", "    yolo_num_iters: 15,",
                         "    ipm: PyIPMSettings {"]
    assert lines[8] == "        max_step_fraction: 0.99,"
    assert lines[-2:] == ["    },", "}"]
    assert len(lines) == 8 + 43 + 2


@pytest.mark.parametrize("text, back", [("exact", "exact"), ("smoothed", "smoothed"), ("auto", "auto")])
def test_diff_method_round_trip_through_a_solver(text, back):
    s = qx.DefaultSettings()
    s.verbose = False
    ipm = s.ipm
    ipm.diff_method = text
    s.ipm = ipm
    assert s.ipm.diff_method == text
    P, q, A, b, cones = small_qp()
    got = qx.DefaultSolver(P, q, A, b, cones, s).get_settings()
    assert got.ipm.diff_method == back


def test_solver_settings_round_trip():
    s = qx.DefaultSettings()
    s.verbose = False
    s.max_iter = 77
    s.time_limit = 12.5
    s.yolo_num_iters = 4
    ipm = s.ipm
    ipm.tol_gap_abs = 3e-9
    ipm.max_threads = 3
    ipm.direct_solve_method = "qdldl"
    ipm.presolve_enable = False
    s.ipm = ipm
    P, q, A, b, cones = small_qp()
    solver = qx.DefaultSolver(P, q, A, b, cones, s)
    assert repr(solver.get_settings()) == repr(s)
    # Later changes of the Python object do not reach the solver.
    s.max_iter = 5
    assert solver.get_settings().max_iter == 77


@pytest.mark.parametrize("name, value, key", [
    ("direct_solve_method", "QDLDL", "direct_solve_method"),
    ("direct_kkt_solver", False, "direct_kkt_solver"),
    ("diff_smoothing_step_factor", 1.0, "diff_smoothing_step_factor"),
    ("diff_smoothing_mu", -0.0, "diff_smoothing_mu"),
    # A method name that names no method is a mistake, not a request for the automatic choice.
    ("diff_method", "bogus", "diff_method"),
    ("diff_method", "EXACT", "diff_method"),
    ("diff_method", "", "diff_method"),
])
def test_bad_settings_reach_python_as_exception(name, value, key):
    s = qx.DefaultSettings()
    s.verbose = False
    ipm = s.ipm
    setattr(ipm, name, value)
    s.ipm = ipm
    P, q, A, b, cones = small_qp()
    with pytest.raises(Exception) as e:
        qx.DefaultSolver(P, q, A, b, cones, s)
    assert type(e.value) is Exception
    assert str(e.value) == f'Bad settings: Bad value for field "{key}"'


def test_every_key_survives_the_round_trip_through_a_solver():
    # Distinct values for every key (within what a solver accepts), so a key copied into the wrong
    # field on the way in or out shows.
    s = qx.DefaultSettings()
    s.verbose, s.yolo, s.max_iter, s.time_limit, s.yolo_num_iters = False, True, 77, 12.5, 4
    ipm = s.ipm
    expected = {}
    for k, name in enumerate(sorted(FLOATS)):
        expected[name] = (2.0 if name == "diff_smoothing_step_factor" else 0.5) + (k + 1) / 1024
    expected["equilibrate_max_scaling"] += 1.0  # the scaling range must not be empty
    for k, name in enumerate(sorted(U32)):
        expected[name] = 7 + k
    for name in BOOLS - {"direct_kkt_solver"}:  # an indirect solver is refused
        expected[name] = not DEFAULTS[name]
    expected["direct_solve_method"] = "qdldl"
    expected["diff_method"] = "smoothed"
    for name, value in expected.items():
        setattr(ipm, name, value)
    s.ipm = ipm
    P, q, A, b, cones = small_qp()
    got = qx.DefaultSolver(P, q, A, b, cones, s).get_settings()
    assert {name: getattr(got.ipm, name) for name in expected} == expected
    assert (got.verbose, got.yolo, got.max_iter, got.time_limit, got.yolo_num_iters) == (False, True, 77, 12.5, 4)
    assert repr(got) == repr(s)

"""The README against the module: every python block of it runs, its cone table names every cone
class with the signature Python reports, the examples it points to exist, and each cone's convention
as the table states it holds — a point built by the stated rule is interior (a problem that puts s,
or x[indices], at that point solves), a point that breaks the rule is not (the problem is reported
infeasible, with a certificate in the dual cone as the README states it). Also: the exceptions the
README lists, with their types and texts, and the objects it says cannot be pickled or copied."""

import math
import pathlib
import re

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
SQRT2 = math.sqrt(2.0)

CONE_CLASSES = sorted(name for name in dir(qx) if name.endswith("ConeT"))


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)


def section(title):
    """The README text under the heading `title`, up to the next heading of the same or a higher level."""
    match = re.search(rf"^(#+) {re.escape(title)}$", README, flags=re.M)
    assert match, f"README has no section {title!r}"
    body = README[match.end():]
    end = re.search(rf"^#{{1,{len(match.group(1))}}} ", body, flags=re.M)
    return body[:end.start()] if end else body


# Names that the README's sketches leave to the reader (the CompiledSolver block), filled with the
# data of the README's first example, four copies of it.
SKETCH_NAMES = """
import numpy as np
import scipy.sparse as sp
from quorix_cpu import _cpu_solver as qx
P = sp.csr_matrix([[2.0, 1.0], [0.0, 2.0]])
A = sp.csr_matrix([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
q, b = [1.0, 1.0], [1.0, 0.0, -0.7]
n, m, batch = 2, 3, 4
cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(2)]
P_values_flat, A_values_flat = np.tile(P.data, batch), np.tile(A.data, batch)
q_flat, b_flat = np.tile(q, batch), np.tile(b, batch)
"""


def test_every_python_block_of_the_readme_runs():
    blocks = python_blocks(README)
    assert len(blocks) >= 4  # using it, settings, cones, exceptions
    namespace = {}
    exec(compile(SKETCH_NAMES, "<sketch names>", "exec"), namespace)
    for k, block in enumerate(blocks):
        exec(compile(block, f"README.md python block {k}", "exec"), namespace)


def test_cone_table_names_every_cone_class_with_its_signature():
    table = section("Cones")
    for name in CONE_CLASSES:
        shown = name + getattr(qx, name).__text_signature__
        assert f"`{shown}`" in table, f"the cone table does not show `{shown}`"


def test_readme_and_examples_point_to_each_other():
    named = set(re.findall(r"examples/(\w+\.py)", README))
    present = {p.name for p in (ROOT / "examples").glob("*.py")}
    assert named == present


# ---- conventions ---------------------------------------------------------------------------------

def svec_upper(M):
    """The stated packing: upper triangle column by column, off-diagonal entries times √2."""
    k = M.shape[0]
    return [M[i, j] * (1.0 if i == j else SQRT2) for j in range(k) for i in range(j + 1)]


def svec_lower(M):
    """A wrong guess: the lower triangle column by column (the upper triangle row by row)."""
    k = M.shape[0]
    return [M[i, j] * (1.0 if i == j else SQRT2) for j in range(k) for i in range(j, k)]


M3 = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.9], [0.0, 0.9, 1.0]])  # positive definite

# (label, cone, point, interior?). The rejected points are what a plausible wrong reading of the
# convention would build, or just outside the set.
CASES = [
    ("zero: s = 0", qx.ZeroConeT(2), [0.0, 0.0], True),
    ("zero: s != 0", qx.ZeroConeT(2), [0.0, 0.1], False),
    ("nonnegative: s > 0", qx.NonnegativeConeT(2), [1.0, 2.0], True),
    ("nonnegative: an entry < 0", qx.NonnegativeConeT(2), [1.0, -0.1], False),
    ("second-order: t first", qx.SecondOrderConeT(3), [2.0, 1.0, 1.0], True),
    ("second-order: t last", qx.SecondOrderConeT(3), [1.0, 1.0, 2.0], False),
    ("exponential: y exp(x/y) < z", qx.ExponentialConeT(), [-1.0, 1.0, 0.5], True),
    ("exponential: (z, y, x) order", qx.ExponentialConeT(), [3.0, 1.0, 0.0], False),
    ("exponential: y exp(x/y) > z", qx.ExponentialConeT(), [2.0, 1.0, 0.5], False),
    ("power: x^α y^(1-α) > |z|", qx.PowerConeT(α=0.3), [0.1, 4.0, 0.8], True),
    ("power: α on the second entry", qx.PowerConeT(α=0.3), [4.0, 0.1, 0.8], False),
    ("gen. power: u first", qx.GenPowerConeT(α=[0.2, 0.3, 0.5], dim2=2), [1.0, 1.0, 1.0, 0.5, 0.5], True),
    ("gen. power: w first", qx.GenPowerConeT(α=[0.2, 0.3, 0.5], dim2=2), [0.5, 0.5, 1.0, 1.0, 1.0], False),
    ("psd: upper by columns", qx.PSDTriangleConeT(3), svec_upper(M3), True),
    ("psd: lower by columns", qx.PSDTriangleConeT(3), svec_lower(M3), False),
    # (1, v, 1) is the matrix [[1, v/√2], [v/√2, 1]]: interior exactly when v < √2 = 1.414...
    ("psd: off-diagonal 1.40/√2", qx.PSDTriangleConeT(2), [1.0, 1.40, 1.0], True),
    ("psd: off-diagonal 1.43/√2", qx.PSDTriangleConeT(2), [1.0, 1.43, 1.0], False),
]
IDS = [c[0] for c in CASES]


def direct_x_form(cone, indices):
    """The direct-x class of a cone, with the keyword names the direct-x classes use."""
    kind = type(cone)
    if kind is qx.NonnegativeConeT:
        return qx.NonnegativeXConeT(indices)
    if kind is qx.SecondOrderConeT:
        return qx.SecondOrderXConeT(indices)
    if kind is qx.ExponentialConeT:
        return qx.ExponentialXConeT(indices)
    if kind is qx.PowerConeT:
        return qx.PowerXConeT(indices, alpha=cone.α)
    if kind is qx.GenPowerConeT:
        return qx.GenPowerXConeT(indices, alphas=cone.α, dim2=cone.dim2)
    return qx.PSDTriangleXConeT(indices, psd_k=cone.dim)


def expected_status(interior):
    return qx.SolverStatus.Solved if interior else qx.SolverStatus.PrimalInfeasible


def in_dual_cone(cone, z, tol):
    """z in the dual cone as the README states it."""
    kind = type(cone)
    if kind is qx.ZeroConeT:
        return True
    if kind is qx.NonnegativeConeT:
        return z.min() >= -tol
    if kind is qx.SecondOrderConeT:
        return z[0] >= np.linalg.norm(z[1:]) - tol
    if kind is qx.ExponentialConeT:
        x, y, w = z
        return x <= tol and w >= -tol and (x > -tol or y - x - x * math.log(max(w, 1e-300) / -x) >= -tol)
    if kind is qx.PowerConeT:
        a = cone.α
        return min(z[:2]) >= -tol and (max(z[0], 0) / a) ** a * (max(z[1], 0) / (1 - a)) ** (1 - a) >= abs(z[2]) - tol
    if kind is qx.GenPowerConeT:
        a = np.array(cone.α)
        u, w = z[:len(a)], z[len(a):]
        return u.min() >= -tol and np.prod((np.maximum(u, 0) / a) ** a) >= np.linalg.norm(w) - tol
    k = cone.dim
    Z = np.zeros((k, k))
    for j in range(k):
        for i in range(j + 1):
            Z[i, j] = Z[j, i] = z[j * (j + 1) // 2 + i] / (1.0 if i == j else SQRT2)
    return np.linalg.eigvalsh(Z)[0] >= -tol


@pytest.mark.parametrize("label, cone, point, interior", CASES, ids=IDS)
def test_slack_cone_convention(label, cone, point, interior):
    """minimise ½x² subject to 0·x + s = point, s in the cone: solvable exactly when the point is in
    the cone (and then s = point); otherwise z certifies it: z in the dual cone with pointᵀz < 0."""
    m = len(point)
    sol = qx.DefaultSolver(sp.csr_matrix(np.eye(1)), [0.0], sp.csr_matrix((m, 1)), point, [cone],
                           quiet_settings()).solve()
    assert sol.status == expected_status(interior)
    if interior:
        np.testing.assert_allclose(sol.s, point, atol=1e-8)
    else:
        z = np.asarray(sol.z)
        assert np.dot(point, z) < 0.0 and in_dual_cone(cone, z, 1e-8 * np.abs(z).max())


@pytest.mark.parametrize("label, cone, point, interior", [c for c in CASES if type(c[1]) is not qx.ZeroConeT],
                         ids=[i for i, c in zip(IDS, CASES) if type(c[1]) is not qx.ZeroConeT])
def test_direct_x_cone_convention(label, cone, point, interior):
    """x fixed by zero rows, its entries stored in reverse: the direct-x cone over the reversed
    indices sees x[indices] = point, entry i of the cone being x[indices[i]]."""
    n = len(point)
    indices = list(range(n))[::-1]
    sol = qx.DefaultSolver.new_with_xcones(sp.csr_matrix((n, n)), [0.0] * n, sp.csr_matrix(np.eye(n)),
                                           point[::-1], [qx.ZeroConeT(n)], [direct_x_form(cone, indices)],
                                           quiet_settings()).solve()
    assert sol.status == expected_status(interior)
    if interior:
        np.testing.assert_allclose(np.asarray(sol.x)[indices], point, atol=1e-7)


def test_psd_cone_takes_the_matrix_order():
    """PSDTriangleConeT(k) has k(k+1)/2 rows: given the row count instead, the rows do not add up."""
    point = svec_upper(M3)
    with pytest.raises(Exception, match=re.escape("Bad input data: Cone dimensions must sum to number of "
                                                  "constraints (m)")):
        qx.DefaultSolver(sp.csr_matrix(np.eye(1)), [0.0], sp.csr_matrix((6, 1)), point, [qx.PSDTriangleConeT(6)],
                         quiet_settings())


# ---- exceptions and what the module does not do --------------------------------------------------

def first_problem():
    P = sp.csr_matrix([[2.0, 1.0], [0.0, 2.0]])
    A = sp.csr_matrix([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
    return P, [1.0, 1.0], A, [1.0, 0.0, -0.7], [qx.ZeroConeT(1), qx.NonnegativeConeT(2)]


def build(cones=None, settings=None):
    P, q, A, b, default_cones = first_problem()
    return qx.DefaultSolver(P, q, A, b, cones or default_cones, settings or quiet_settings())


def compiled(enable_grad=False):
    P, q, A, b, cones = first_problem()
    cs = qx.CompiledSolver(2, 3, P.indptr, P.indices, A.indptr, A.indices, cones, quiet_settings(),
                           num_threads=1, enable_grad=enable_grad)
    cs.setup_flat(np.tile(P.data, 2), np.tile(A.data, 2), 2)
    return cs


def compiled_backward_with_short_dx():
    cs = compiled(enable_grad=True)
    cs.solve_flat(np.tile([1.0, 1.0], 2), np.tile([1.0, 0.0, -0.7], 2), 2)
    cs.backward_flat(np.zeros(3), np.zeros(6), np.zeros(6), 2)


def active_set(setup):
    P, q, A, b, _ = first_problem()
    solver = qx.ActiveSetSolver(2, 3, 1, P.indptr, P.indices, P.nnz, A.indptr, A.indices, A.nnz, 1, 2)
    if setup:
        solver.setup(P.data, A.data, True)
    return solver


def active_set_backward(dx):
    P, q, A, b, _ = first_problem()
    solver = qx.ActiveSetSolver(2, 3, 1, P.indptr, P.indices, P.nnz, A.indptr, A.indices, A.nnz, 1, 2,
                                enable_grad=True)
    solver.setup(P.data, A.data, True)
    solver.solve(np.asarray(q, float), np.asarray(b, float))
    return solver.backward(dx, np.zeros(3), np.zeros(3))


def duplicated_A():
    """A 3 × 2 CSR matrix whose entry (0, 0) is stored twice."""
    return sp.csr_matrix((np.array([0.5, 0.5, 1.0, -1.0, -1.0]), np.array([0, 0, 1, 0, 1]), np.array([0, 3, 4, 5])),
                         shape=(3, 2))


# (call, exception type, text): each text is quoted in the README's table.
EXCEPTIONS = [
    (lambda: build([qx.NonnegativeConeT(2)]), Exception,
     "Bad input data: Cone dimensions must sum to number of constraints (m)"),
    (lambda: build([qx.SecondOrderConeT(1), qx.NonnegativeConeT(2)]), Exception,
     "Bad input data: SecondOrderCone dimension must be >= 2"),
    (lambda: build([qx.PowerConeT(1.5)]), Exception, "Bad input data: PowerCone alpha must be in (0, 1)"),
    (lambda: build(settings=quiet_settings(max_step_fraction=2.0)), Exception,
     'Bad settings: Bad value for field "max_step_fraction"'),
    (lambda: build().backward_batch([1.0, 0.0], [0.0] * 3, [0.0] * 3), Exception,
     "Bad input data: backward pass needs a solution with status Solved or AlmostSolved, got Unsolved"),
    (lambda: compiled().solve_flat(np.zeros(3), np.zeros(6), 2), Exception,
     "Bad input data: q_flat length must be batch_size * n"),
    (lambda: qx.DefaultSolver(first_problem()[0].tocsc(), *first_problem()[1:], quiet_settings()), TypeError,
     "argument 'P': Expected CSR matrix (scipy.sparse.csr_matrix), got 'csc' format. Convert with: matrix.tocsr()"),
    (lambda: qx.ZeroConeT(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: qx.DefaultSolver(first_problem()[0].toarray(), *first_problem()[1:], quiet_settings()), AttributeError,
     "'numpy.ndarray' object has no attribute 'format'"),
    (lambda: delattr(qx.DefaultSettings(), "verbose"), AttributeError, "can't delete attribute"),
    (compiled_backward_with_short_dx, ValueError, "dx_flat length 3 != batch_size (2) * n (2)"),
    (lambda: active_set(True).solve(np.ones(3), np.ones(3)), ValueError, "q has 3 elements, expected 2"),
    (lambda: active_set(False).solve(np.ones(2), np.ones(3)), RuntimeError,
     "ActiveSetSolver::solve() called before setup()"),
    (lambda: qx.DefaultSolver(first_problem()[0], [math.nan, 1.0], *first_problem()[2:], quiet_settings()),
     Exception, "Bad input data: q[0] is NaN; P, q and A must be finite"),
    (lambda: qx.DefaultSolver(*first_problem()[:3], [1.0, math.nan, -0.7], first_problem()[4], quiet_settings()),
     Exception, "Bad input data: b[1] is NaN; b must not hold NaN"),
    (lambda: active_set_backward(np.array([0.0, math.nan])), Exception,
     "Bad input data: upstream gradient dx[1] is NaN; upstream gradients must be finite"),
    (lambda: active_set(True).solve([1.0, 1.0], np.ones(3)), TypeError, "argument 'q': Expected float64 buffer"),
    (lambda: compiled().solve_flat(np.zeros(8)[::2], np.zeros(6), 2), TypeError,
     "argument 'qs_flat': Expected float64 buffer: ndarray is not C-contiguous"),
    (lambda: qx.DefaultSolver(first_problem()[0], first_problem()[1], duplicated_A(), *first_problem()[3:],
                              quiet_settings()), ValueError,
     "argument 'A': CSR matrix: duplicate entry at row 0, column 0"),
    (lambda: qx.ActiveSetSolver(2, 3, 1, [0, 2, 3], [0, 1, 1], 3, duplicated_A().indptr, duplicated_A().indices, 5,
                                1, 2), ValueError, "A sparsity pattern: duplicate entry at row 0, column 0"),
    (lambda: active_set(True).solve(np.ones(2), np.ones(3), warm_x=np.ones(5)), ValueError,
     "warm start arrays have wrong dimensions: warm_x has 5 elements, expected 2"),
]


@pytest.mark.parametrize("call, kind, text", EXCEPTIONS, ids=[e[2][:40] for e in EXCEPTIONS])
def test_exception_table(call, kind, text):
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value) is kind and str(caught.value) == text
    assert text in section("Exceptions")


def test_power_cone_keyword_is_the_greek_letter():
    assert qx.PowerConeT(α=0.3).α == 0.3 and qx.GenPowerConeT(α=[1.0], dim2=1).dim2 == 1
    for make in (lambda: qx.PowerConeT(alpha=0.3), lambda: qx.GenPowerConeT(alpha=[1.0], dim2=1)):
        with pytest.raises(TypeError, match="unexpected keyword argument 'alpha'"):
            make()


@pytest.mark.parametrize("make", [lambda: qx.ZeroConeT(3), lambda: qx.PowerConeT(α=0.5), qx.DefaultSettings,
                                  qx.IPMSettings, lambda: build(), lambda: build().solve()],
                         ids=["ZeroConeT", "PowerConeT", "DefaultSettings", "IPMSettings", "DefaultSolver",
                              "DefaultSolution"])
def test_objects_are_neither_pickled_nor_copied(make):
    import copy
    import pickle

    obj = make()
    for operation in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match=f"cannot pickle 'builtins.{type(obj).__name__}' object"):
            operation(obj)


# ---- set-up: a fresh clone has no external data --------------------------------------------------

@pytest.mark.parametrize("name, source", [("maros_meszaros", "Maros–Meszaros"), ("sdplib", "SDPLIB")])
@pytest.mark.parametrize("required, outcome", [(None, pytest.skip.Exception), ("1", pytest.fail.Exception)],
                         ids=["skips", "QX_REQUIRE_DATA=1 fails"])
def test_missing_data_skips_naming_its_source_unless_required(tmp_path, monkeypatch, name, source, required,
                                                              outcome):
    from conftest import require_data

    monkeypatch.delenv("QX_REQUIRE_DATA", raising=False)
    if required:
        monkeypatch.setenv("QX_REQUIRE_DATA", required)
    (tmp_path / "present" / name).mkdir(parents=True)
    assert require_data(tmp_path / "present" / name) is None
    with pytest.raises(outcome) as caught:
        require_data(tmp_path / name)
    reason = str(caught.value)
    assert str(tmp_path / name) in reason and f"the {source}" in reason and "public" in reason
    assert "QX_REQUIRE_DATA=1" in section("Two commands")
    assert "export QX_REQUIRE_DATA=1" in (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    assert ".venv/" in (ROOT / ".gitignore").read_text(encoding="utf-8").split()


# ---- settings: every key with its default ---------------------------------------------------------

def settings_table(first_header):
    """{key: default cell} of the README table whose first header cell is `first_header`."""
    body = section("Settings")
    start = body.index(f"| {first_header} |")
    rows = {}
    for line in body[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        key, default = (cell.strip() for cell in line.strip("|").split("|")[:2])
        rows[key.strip("`")] = default
    return rows


def repr_fields(text):
    """{key: value text} of the top-level fields of a settings repr (nested records skipped)."""
    return dict(re.findall(r"^    (\w+): (.*?),?$", text, flags=re.M))


def readme_value(cell):
    if cell == "inf":
        return math.inf
    if cell.startswith("`"):  # `SolverType.IPM`, `IPMSettings()`
        return eval(cell.strip("`"), {"SolverType": qx.SolverType, "IPMSettings": qx.IPMSettings})
    return eval(cell, {})  # True, 200, 1e-8, "auto"


@pytest.mark.parametrize("cls, header", [(qx.DefaultSettings, "`DefaultSettings` key"),
                                         (qx.IPMSettings, "`IPMSettings` key")])
def test_settings_table_lists_every_key_with_its_default(cls, header):
    table = settings_table(header)
    fields = repr_fields(repr(cls()))
    assert list(table) == list(fields)  # every key, in the repr's order
    obj = cls()
    without_attribute = [key for key in table if not hasattr(obj, key)]
    for key, cell in table.items():
        want = readme_value(cell)
        if key in without_attribute:  # the repr is all there is to read
            assert fields[key] == cell.replace("True", "true").replace("False", "false")
            assert "(no attribute)" in README.split(f"| `{key}` |")[1].split("\n")[0]
            with pytest.raises(AttributeError):
                setattr(obj, key, want)
        elif key == "ipm":
            assert repr(obj.ipm) == repr(want)
        elif key == "solver":
            assert repr(obj.solver) == repr(want)
        else:
            got = getattr(obj, key)
            assert type(got) is type(want) and got == want, key
    assert without_attribute == ([] if cls is qx.DefaultSettings else
                                 ["chordal_decomposition_merge_method", "chordal_decomposition_compact",
                                  "chordal_decomposition_complete_dual"])


def test_yolo_runs_exactly_its_iterations_past_max_iter():
    P, q, A, b, cones = first_problem()
    settings = quiet_settings()
    settings.yolo, settings.yolo_num_iters, settings.max_iter = True, 12, 3
    sol = qx.DefaultSolver(P, q, A, b, cones, settings).solve()
    assert sol.status == qx.SolverStatus.MaxIterations and sol.iterations == 12


def test_direct_kkt_solver_false_is_refused():
    with pytest.raises(Exception) as e:
        build(settings=quiet_settings(direct_kkt_solver=False))
    text = str(e.value)
    assert text == 'Bad settings: Bad value for field "direct_kkt_solver"' and text in section("Settings")


def test_infinity_bound_functions():
    try:
        assert qx.get_infinity() == 1e20
        for value in (5.0, 1e-300, math.inf):
            assert qx.set_infinity(value) is None and qx.get_infinity() == value
        for value, shown in ((0.0, "0"), (-1.0, "-1"), (math.nan, "NaN")):
            with pytest.raises(ValueError) as e:
                qx.set_infinity(value)
            assert str(e.value) == f"infinity bound must be a positive number, got {shown}"
            assert qx.get_infinity() == math.inf  # unchanged
        assert qx.default_infinity() is None and qx.get_infinity() == 1e20
        assert 'ValueError "infinity bound must be a positive number, got -1"' in " ".join(section("Settings").split())
    finally:
        qx.default_infinity()


# ---- the gap test below |objective| = 1 ----------------------------------------------------------

def small_objective_qp(seed=91014, scale=1e-4):
    """A strictly convex QP built around a strictly complementary optimum (x*, s*, z*) (b = Ax* + s*,
    q = −Px* − Aᵀz*), restated with b and the cost times `scale`: its optimum is scale·x*, the
    objective scale²·f* (x → scale·x). Returns P (full), q, A, b, the equality count and the optimum."""
    g = np.random.default_rng(seed)
    n = int(g.integers(6, 14))
    nz, nl = 2, int(g.integers(n + 2, 2 * n + 4))
    m = nz + nl
    A = g.standard_normal((m, n))
    A[g.random((m, n)) < 0.3] = 0.0
    x0 = g.standard_normal(n)
    zeq = g.standard_normal(nz)
    mask = g.random(nl) < 0.5
    sl = np.where(mask, g.uniform(0.5, 2, nl), 0.0)
    zl = np.where(mask, 0.0, g.uniform(0.5, 2, nl))
    s0, z0 = np.concatenate([np.zeros(nz), sl]), np.concatenate([zeq, zl])
    b = A @ x0 + s0
    M = g.standard_normal((n, n))
    P = M @ M.T / n + 0.05 * np.eye(n)
    q = -(P @ x0) - A.T @ z0
    return P, scale * q, A, scale * b, nz, scale**2 * (0.5 * x0 @ P @ x0 + q @ x0)


def solve_small_objective(P, q, A, b, nz, **ipm):
    Pu = sp.triu(sp.csr_matrix(P), format="csr")
    cones = [qx.ZeroConeT(nz), qx.NonnegativeConeT(len(b) - nz)]
    return qx.DefaultSolver(Pu, list(q), sp.csr_matrix(A), list(b), cones, quiet_settings(**ipm)).solve()


def test_gap_test_reads_a_small_objective_in_its_own_units():
    """An objective of size 1e-8: the absolute gap tolerance alone called a point 11 % above the
    optimum Solved. The gap is read in the objective's own unit: Solved within 1e-5 of it with the
    defaults, closer with tol_gap_abs = 0 or both gap tolerances lowered, and with the cost scaled up."""
    P, q, A, b, nz, optimum = small_objective_qp()
    assert 1e-8 < optimum < 2e-8

    def error(sol, cost_scale=1.0):
        assert sol.status == qx.SolverStatus.Solved
        return abs(sol.obj_val / cost_scale - optimum) / optimum

    assert error(solve_small_objective(P, q, A, b, nz)) < 1e-5
    assert error(solve_small_objective(P, q, A, b, nz, tol_gap_abs=0.0)) < 1e-8
    assert error(solve_small_objective(P, q, A, b, nz, tol_gap_abs=1e-12, tol_gap_rel=1e-12)) < 1e-4
    assert error(solve_small_objective(P, q, A, b, nz, tol_gap_abs=1e-16, tol_gap_rel=1e-16)) < 1e-8
    assert error(solve_small_objective(1e8 * P, 1e8 * q, A, b, nz), cost_scale=1e8) < 1e-8


# ---- CompiledSolver: a warm solve ending AlmostSolved is kept ------------------------------------

def test_warm_solve_ending_almost_solved_is_not_redone_cold():
    """Gap tolerances of 0 leave every solve at the iteration limit with AlmostSolved. A cold solve
    again would give the cold start's bits (as a warm solve ending MaxIterations does); the warm
    answer differs, so it was kept."""
    P, q, A, b, cones = first_problem()
    settings = quiet_settings(tol_gap_abs=0.0, tol_gap_rel=0.0, tol_feas=1e-30)
    settings.max_iter = 8
    cs = qx.CompiledSolver(2, 3, P.indptr, P.indices, A.indptr, A.indices, cones, settings, num_threads=1)
    cs.setup([P.data], [A.data])
    cold = cs.solve([q], [b])[0]
    warm = cs.solve([q], [b], warm_x=[1.1 * np.asarray(cold.x)], warm_z=[1.1 * np.asarray(cold.z)],
                    warm_s=[1.1 * np.asarray(cold.s)])[0]
    assert cold.status == warm.status == qx.SolverStatus.AlmostSolved
    assert not np.array_equal(warm.x, cold.x)
    assert "AlmostSolved included, is kept and not solved again" in " ".join(section("Using it").split())


# ---- error texts the README explains -------------------------------------------------------------

def overflowing_backward():
    solver = build(settings=quiet_settings(diff_method="exact"))
    solver.solve()
    solver.backward_batch([1e308, 0.0], [0.0] * 3, [0.0] * 3)


def compiled_backward_flat_with_nan():
    cs = compiled(enable_grad=True)
    cs.solve_flat(np.tile([1.0, 1.0], 2), np.tile([1.0, 0.0, -0.7], 2), 2)
    cs.backward_flat(np.array([0.0, 0.0, 0.0, np.nan]), np.zeros(6), np.zeros(6), 2)


# (call, the start of its text, what the README's Exceptions section says of it)
EXPLAINED = [
    (lambda: qx.DefaultSolver(first_problem()[0], [1.0, 1.0, 1.0], *first_problem()[2:], quiet_settings()),
     "Bad input data: P dimensions incompatible with q (expected n x n)",
     ["Bad input data: P dimensions incompatible with q (expected n x n)\" means that the length of q differs "
      "from the order of P"]),
    (lambda: compiled(enable_grad=True).backward_flat(np.zeros(4), np.zeros(6), np.zeros(6), 2),
     "Bad input data: backward() requires solve_batch_parallel() to be called first",
     ["Bad input data: backward() requires solve_batch_parallel() to be called first\"",
      "any of them (`solve`, `solve_flat`, `solve_batch_shared`, `solve_batch_parallel`)"]),
    (compiled_backward_flat_with_nan,
     "Bad input data: upstream gradient dx_flat[3] is NaN; upstream gradients must be finite",
     ["by its buffer and flat index (\"upstream gradient dx_flat[5] is NaN; upstream gradients must be finite\")"]),
    (overflowing_backward, "Bad input data: backward pass overflowed: ",
     ["exceed the floating-point range", "\"Bad input data: backward pass overflowed: …\""]),
    (lambda: qx.DefaultSolver(sp.csr_matrix((1, 1)), [0.0], sp.csr_matrix((3, 1)), [0.0, 1.0, 1e21],
                              [qx.ExponentialConeT()], quiet_settings()),
     "Bad input data: b[2] lies beyond the infinity bound in a row of an ExponentialCone;", []),
]


@pytest.mark.parametrize("call, text, said", EXPLAINED, ids=[e[1][16:56] for e in EXPLAINED])
def test_error_texts_the_readme_explains(call, text, said):
    with pytest.raises(Exception) as caught:
        call()
    assert type(caught.value) is Exception and str(caught.value).startswith(text)
    explained = " ".join(section("Exceptions").split())
    for words in said:
        assert words in explained


# ---- set-up and what does not work yet -------------------------------------------------------------

def test_readme_names_every_package_setup_installs():
    script = (ROOT / "scripts" / "setup.sh").read_text(encoding="utf-8")
    packages = {name for group in re.findall(r"pkgs\+?=\(([^)]*)\)", script) for name in group.split()}
    assert {"liblapack-dev", "libsuitesparse-dev", "python3-dev"} <= packages
    text = section("Two commands")
    assert not [name for name in packages if f"`{name}`" not in text]


def test_scripts_and_pages_the_docs_point_to_exist():
    pages = [README, (ROOT / "docs" / "limits.md").read_text(encoding="utf-8")]
    named = {path for text in pages for path in re.findall(r"\b((?:bench|docs|scripts|tests/python)/[\w/]+\.(?:py|md|sh))",
                                                           text)}
    assert "docs/limits.md" in named and "bench/activeset_far.py" in named
    assert not [path for path in named if not (ROOT / path).is_file()]


def test_indefinite_p_is_not_checked():
    """min −x² on [−1, 1]: the stationary point x = 0, the maximiser, is reported Solved."""
    sol = qx.DefaultSolver(sp.csr_matrix([[-2.0]]), [0.0], sp.csr_matrix([[1.0], [-1.0]]), [1.0, 1.0],
                           [qx.NonnegativeConeT(2)], quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved and abs(sol.x[0]) < 1e-8
    assert "min −x² on [−1, 1] is reported Solved at the maximiser x = 0" in " ".join(
        section("What does not work yet").split())


def active_set_with_one_active_row(P_dense):
    """min ½xᵀPx + x₁ + 1.5x₂ s.t. x₁ + x₂ = 1, x ≥ 0, solved with gradients: x* is interior to
    x ≥ 0, so it moves with P (the equality row alone does not fix it)."""
    P = sp.csr_matrix(np.triu(P_dense))
    A = sp.csr_matrix([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
    solver = qx.ActiveSetSolver(2, 3, 1, P.indptr, P.indices, P.nnz, A.indptr, A.indices, A.nnz, 1, 2,
                                enable_grad=True)
    solver.setup(P.data, A.data, True)
    q, b = np.array([1.0, 1.5]), np.array([1.0, 0.0, 0.0])
    r = solver.solve(q, b)
    assert r["status"] == [int(qx.SolverStatus.Solved)] and min(r["x"]) > 0.1
    return solver, P.data, A.data, q, b, [np.array(r[k]) for k in ("x", "z", "s")]


@pytest.mark.parametrize("P_dense, P_read", [([[2.0, 1.0], [1.0, 2.0]], False), ([[1.0, 0.0], [0.0, 0.0]], True)],
                         ids=["P nonsingular", "P singular"])
def test_active_set_backward_with_data_differentiates_with_its_state(P_dense, P_read):
    """backward_with_data_flat takes P, q and b, but differentiates with the factor of P kept in the
    backward state: other P values change nothing unless the solve found P singular (no factor kept),
    q and b nothing at all. Where P is not read, a solve with 3P does give other gradients."""
    solver, P, A, q, b, point = active_set_with_one_active_row(np.array(P_dense))
    dx, zeros, state = np.array([1.0, -2.0]), np.zeros(3), solver.get_backward_state()

    def gradients(P_values, q_values, b_values):
        return solver.backward_with_data_flat(dx, zeros, zeros, P_values, A, q_values, b_values, *point, state)

    given = gradients(P, q, b)
    assert given == solver.backward(dx, zeros, zeros)
    assert gradients(P, 5.0 * q + 1.0, 7.0 * b - 1.0) == given
    assert (gradients(3.0 * P, q, b) != given) == P_read
    tripled, *_ = active_set_with_one_active_row(3.0 * np.array(P_dense))
    assert tripled.backward(dx, zeros, zeros)["dq"] != given["dq"]
    text = " ".join(section("What does not work yet").split())
    assert "`ActiveSetSolver.backward_with_data_flat` differentiates with the factor of P in its `backward_state`" in text

"""DefaultSolver from Python: construction errors, solving LPs and QPs against independent solvers,
infeasible and unbounded problems, the log on sys.stdout, the interpreter lock released during the
solve, borrow conflicts, and the result classes with their texts."""

import contextlib
import io
import sys
import threading
import time
import types

import numpy as np
import pytest
import scipy.optimize
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import quiet_settings, residuals, small_qp, solver_for


def lp_conic(c, A_ub, b_ub, A_eq, b_eq):
    """min cᵀx s.t. A_eq x = b_eq, A_ub x ≤ b_ub as a conic problem (zero cone first)."""
    n = len(c)
    A = sp.csr_matrix(np.vstack([A_eq, A_ub]))
    b = list(np.concatenate([b_eq, b_ub]))
    cones = [qx.ZeroConeT(len(b_eq)), qx.NonnegativeConeT(len(b_ub))]
    return sp.csr_matrix((n, n)), list(c), A, b, cones


def random_feasible_lp(rng, n, m_ub, m_eq):
    x0 = rng.uniform(0.5, 1.5, n)
    A_ub = rng.standard_normal((m_ub, n))
    A_ub = np.vstack([A_ub, -np.eye(n)])  # x ≥ 0 keeps it bounded together with c > 0 below
    b_ub = A_ub @ x0 + rng.uniform(0.1, 1.0, A_ub.shape[0])
    A_eq = rng.standard_normal((m_eq, n))
    b_eq = A_eq @ x0
    c = rng.uniform(0.1, 1.0, n)
    return c, A_ub, b_ub, A_eq, b_eq


@pytest.mark.parametrize("seed", range(4))
def test_random_lps_agree_with_highs(seed):
    rng = np.random.default_rng(seed)
    c, A_ub, b_ub, A_eq, b_eq = random_feasible_lp(rng, 8, 6, 2)
    ref = scipy.optimize.linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=(None, None),
                                 method="highs")
    assert ref.status == 0
    P, q, A, b, cones = lp_conic(c, A_ub, b_ub, A_eq, b_eq)
    sol = qx.DefaultSolver(P, q, A, b, cones, quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert sol.obj_val == pytest.approx(ref.fun, rel=1e-6, abs=1e-6)
    r_prim, r_dual, gap = residuals(P, np.asarray(q), A, np.asarray(b), sol)
    assert max(r_prim, r_dual, gap) < 1e-6
    assert min(sol.s[len(b_eq):]) >= -1e-9 and min(sol.z[len(b_eq):]) >= -1e-9


@pytest.mark.parametrize("seed", range(3))
def test_random_qps_agree_with_cvxopt(seed):
    cvxopt = pytest.importorskip("cvxopt")
    rng = np.random.default_rng(100 + seed)
    n, m = 10, 15
    M = rng.standard_normal((n, n))
    Pd = M @ M.T + 0.1 * np.eye(n)
    q = rng.standard_normal(n)
    G = rng.standard_normal((m, n))
    h = G @ rng.standard_normal(n) + rng.uniform(0.1, 1.0, m)
    cvxopt.solvers.options.update(show_progress=False, abstol=1e-11, reltol=1e-11, feastol=1e-11)
    ref = cvxopt.solvers.qp(cvxopt.matrix(Pd), cvxopt.matrix(q), cvxopt.matrix(G), cvxopt.matrix(h))
    assert ref["status"] == "optimal"
    P = sp.csr_matrix(np.triu(Pd))
    A = sp.csr_matrix(G)
    sol = qx.DefaultSolver(P, list(q), A, list(h), [qx.NonnegativeConeT(m)], quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert np.allclose(sol.x, np.array(ref["x"]).ravel(), atol=1e-6)
    assert sol.obj_val == pytest.approx(ref["primal objective"], rel=1e-6, abs=1e-6)


def test_small_qp_closed_form():
    sol = solver_for().solve()
    assert np.allclose(sol.x, [0.5, 0.5], atol=1e-7)
    assert sol.obj_val == pytest.approx(-1.5, abs=1e-7)
    assert sol.iterations > 0 and isinstance(sol.iterations, int)


def test_infeasible_and_unbounded_statuses():
    # x ≥ 1 and x ≤ 0: primal infeasible.
    A = sp.csr_matrix(np.array([[-1.0], [1.0]]))
    sol = qx.DefaultSolver(sp.csr_matrix((1, 1)), [1.0], A, [-1.0, 0.0], [qx.NonnegativeConeT(2)],
                           quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.PrimalInfeasible
    # min -x s.t. x ≥ 0: unbounded below, so the dual is infeasible.
    A = sp.csr_matrix(np.array([[-1.0]]))
    sol = qx.DefaultSolver(sp.csr_matrix((1, 1)), [-1.0], A, [0.0], [qx.NonnegativeConeT(1)],
                           quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.DualInfeasible


@pytest.mark.parametrize("override, text", [
    (dict(P=sp.csr_matrix(np.ones((2, 3)))), "Bad input data: P must be square"),
    (dict(b=[1.0, 0.0]), "Bad input data: A row dimension incompatible with b"),
    (dict(cones=[qx.ZeroConeT(1), qx.NonnegativeConeT(3)]),
     "Bad input data: Cone dimensions must sum to number of constraints (m)"),
])
def test_bad_input_data_raises_exception(override, text):
    P, q, A, b, cones = small_qp()
    args = dict(P=P, q=q, A=A, b=b, cones=cones, settings=quiet_settings())
    args.update(override)
    with pytest.raises(Exception) as e:
        qx.DefaultSolver(**args)
    assert type(e.value) is Exception
    assert str(e.value) == text


def test_order_one_psd_cone_is_a_nonnegative_row():
    P, q, A, b, _ = small_qp()
    cones = [qx.ZeroConeT(1), qx.PSDTriangleConeT(1), qx.NonnegativeConeT(1)]
    sol = qx.DefaultSolver(P, q, A, b, cones, quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert np.allclose(sol.x, [0.5, 0.5], atol=1e-6)


def test_log_goes_to_python_stdout():
    s = qx.DefaultSettings()
    solver = solver_for(settings=s)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        sol = solver.solve()
    text = buf.getvalue()
    assert sol.status == qx.SolverStatus.Solved
    assert "Terminated with status = Solved" in text
    assert "iter" in text and "pcost" in text


def test_quiet_solve_prints_nothing():
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        solver_for().solve()
    assert buf.getvalue() == ""


def test_print_configuration_prints_even_when_quiet_and_restores_verbose():
    solver = solver_for()
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        assert solver.print_configuration() is None
    assert "problem:" in buf.getvalue() and "settings:" in buf.getvalue()
    assert solver.get_settings().verbose is False
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        solver.solve()
    assert buf.getvalue() == ""


def test_print_timers_writes_to_process_stdout(capfd):
    solver = solver_for()
    solver.print_timers()
    solver.solve()
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        solver.print_timers()
    assert buf.getvalue() == ""
    out = capfd.readouterr().out
    assert "setup" in out and "solve" in out


class Hook(io.StringIO):
    """A sys.stdout that calls back into the solver on its first write."""

    def __init__(self, action):
        super().__init__()
        self.action = action
        self.fired = False

    def write(self, text):
        if not self.fired:
            self.fired = True
            self.action()
        return super().write(text)


BORROW_CONFLICTS = [("get_info", "Already mutably borrowed"),
                    ("get_solution", "Already mutably borrowed"),
                    ("get_settings", "Already mutably borrowed"),
                    ("print_timers", "Already mutably borrowed"),
                    ("__repr__", "Already mutably borrowed"),
                    ("solve", "Already borrowed"),
                    ("print_configuration", "Already borrowed")]


@pytest.mark.parametrize("method, message", BORROW_CONFLICTS)
def test_reentrant_stdout_hook_hits_the_borrow(method, message):
    solver = solver_for(settings=qx.DefaultSettings())
    hook = Hook(lambda: getattr(solver, method)())
    with contextlib.redirect_stdout(hook):
        with pytest.raises(RuntimeError) as e:
            solver.solve()
    assert str(e.value) == message
    # The borrow was released: the solver is usable again.
    assert solver.get_info() is not None
    quiet = solver_for()
    assert quiet.solve().status == qx.SolverStatus.Solved


def test_other_threads_run_during_a_solve(rng):
    n, m = 300, 400
    Pd = sp.random(n, n, density=0.05, random_state=1)
    P = sp.csr_matrix(sp.triu(Pd @ Pd.T + sp.eye(n)))
    A = sp.csr_matrix(sp.random(m, n, density=0.05, random_state=2) + sp.vstack([sp.eye(n), sp.csr_matrix((m - n, n))]))
    b = list(rng.uniform(1.0, 2.0, m))
    q = list(rng.standard_normal(n))
    solver = qx.DefaultSolver(P, q, A, b, [qx.NonnegativeConeT(m)], quiet_settings())
    counter = [0]
    started, done = threading.Event(), threading.Event()

    def worker():
        started.set()
        while not done.is_set():
            counter[0] += 1
            time.sleep(0)  # hands the lock back at once, so the main thread never waits for it

    # With an enormous switch interval the lock changes hands only when its holder lets go of it:
    # the worker can count only while the solve runs without the lock.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    t = threading.Thread(target=worker)
    try:
        t.start()
        started.wait()
        before = counter[0]
        sol = solver.solve()
        during = counter[0] - before
    finally:
        done.set()
        sys.setswitchinterval(old)
        t.join()
    assert sol.status == qx.SolverStatus.Solved
    assert during > 0


def test_solution_object():
    solver = solver_for()
    sol = solver.solve()
    a, b = solver.get_solution(), solver.get_solution()
    assert a is not b and repr(a) == repr(b) == repr(sol)
    x = sol.x
    x.append(99.0)
    assert len(sol.x) == 2
    assert sol.z_x == []
    with pytest.raises(AttributeError):
        sol.x = [1.0]
    assert type(sol).__name__ == "DefaultSolution"
    names = [k for k, v in vars(qx.DefaultSolution).items() if isinstance(v, types.GetSetDescriptorType)]
    assert names == ["x", "s", "z", "z_x", "status", "obj_val", "obj_val_dual", "construction_time", "setup_time",
                     "solve_time", "iterations", "r_prim", "r_dual"]
    assert qx.DefaultSolution.solve_time.__doc__ == "Time spent in IPM iterations (seconds)"


def test_solution_before_solve():
    sol = solver_for().get_solution()
    assert sol.status == qx.SolverStatus.Unsolved
    assert sol.x == [0.0, 0.0]


def test_solution_repr_layout():
    lines = repr(solver_for().solve()).split("\n")
    assert lines[0] == "DefaultSolution {" and lines[-1] == "}"
    assert [l.split(":")[0].strip() for l in lines[1:-1]] == [
        "x", "s", "z", "status", "obj_val", "obj_val_dual", "construction_time", "setup_time", "solve_time",
        "iterations", "r_prim", "r_dual"]
    assert "    status: Solved," in lines


@pytest.mark.parametrize("n, shown", [(5, None), (6, 3)])
def test_solution_vectors_abbreviated(n, shown):
    P = sp.csr_matrix(np.eye(n))
    A = sp.csr_matrix(-np.eye(n))
    sol = qx.DefaultSolver(P, [1.0] * n, A, [0.0] * n, [qx.NonnegativeConeT(n)], quiet_settings()).solve()
    x_line = [l for l in repr(sol).split("\n") if l.startswith("    x: ")][0]
    if shown is None:
        assert x_line.count(",") == n  # n - 1 separators and the trailing comma
        assert "more" not in x_line
    else:
        assert x_line.endswith(f" ... ({n - 3} more)],")


def test_info_object():
    solver = solver_for()
    solver.solve()
    info = solver.get_info()
    assert isinstance(info.iterations, int) and info.status == qx.SolverStatus.Solved
    lines = repr(info).split("\n")
    assert lines[0] == "DefaultInfo {"
    attributes = [k for k, v in vars(qx.DefaultInfo).items() if isinstance(v, types.GetSetDescriptorType)]
    assert attributes == ["mu", "sigma", "step_length", "iterations", "cost_primal", "cost_dual", "res_primal",
                          "res_dual", "res_primal_inf", "res_dual_inf", "gap_abs", "gap_rel", "ktratio",
                          "construction_time", "setup_time", "solve_time", "status", "linsolver"]
    # The record text shows the attributes, in the same order, and nothing else at the top level.
    assert [l.split(":")[0].strip() for l in lines[1:-1] if not l.startswith("     ")][:-1] == attributes
    assert qx.DefaultInfo.setup_time.__doc__ == "Time spent setting matrix values (seconds)"
    assert "    status: Solved," in lines
    i = lines.index("    linsolver: LinearSolverInfo {")
    assert lines[i + 1].startswith('        name: "')
    assert lines[i + 6] == "    },"
    lin = info.linsolver
    assert isinstance(lin.direct, bool) and isinstance(lin.threads, int) and isinstance(lin.name, str)
    assert repr(lin).startswith("LinearSolverInfo {\n    name: ")
    assert lin.nnzA > 0


def test_solver_repr_and_methods_on_wrong_objects():
    solver = solver_for()
    assert repr(solver) == "Quorix solver with Float precision: f64"
    with pytest.raises(TypeError):
        qx.DefaultSolver.get_info(5)
    with pytest.raises(TypeError):
        qx.DefaultSolver.solve(qx.DefaultSettings())


def test_solve_twice_gives_new_objects():
    solver = solver_for()
    a, b = solver.solve(), solver.solve()
    assert a is not b
    assert np.allclose(a.x, b.x)


class FailingStdout(io.StringIO):
    def write(self, text):
        raise ValueError("stdout is closed for business")


def test_print_configuration_failure_restores_verbose():
    solver = solver_for()
    with contextlib.redirect_stdout(FailingStdout()):
        with pytest.raises(ValueError, match="closed for business"):
            solver.print_configuration()
    assert solver.get_settings().verbose is False
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        assert solver.solve().status == qx.SolverStatus.Solved
    assert buf.getvalue() == ""


def test_failing_stdout_during_verbose_solve_raises_its_error():
    solver = solver_for(settings=qx.DefaultSettings())
    with contextlib.redirect_stdout(FailingStdout()):
        with pytest.raises(ValueError, match="closed for business"):
            solver.solve()
    assert solver_for().solve().status == qx.SolverStatus.Solved


@pytest.mark.parametrize("kwargs, message", [
    (dict(dx="a", ds=[0.0] * 3, dz=[0.0] * 3), "argument 'dx': a str cannot be read as a sequence of values"),
    (dict(dx=[0.0] * 2, ds=5, dz=[0.0] * 3), "argument 'ds': 'int' object cannot be converted to 'Sequence'"),
    (dict(dx=[0.0] * 2, ds=[0.0] * 3, dz=[0.0] * 3, dz_x=["x"]), "argument 'dz_x': must be real number, not str"),
])
def test_backward_batch_argument_errors(kwargs, message):
    solver = solver_for()
    solver.solve()
    with pytest.raises(TypeError) as e:
        solver.backward_batch(**kwargs)
    assert str(e.value) == message
    with pytest.raises(TypeError):
        solver.backward_batch([0.0] * 2)


def test_backward_batch_borrow_conflict_precedes_argument_errors():
    solver = solver_for(settings=qx.DefaultSettings())
    hook = Hook(lambda: solver.backward_batch("bad", "bad", "bad"))
    with contextlib.redirect_stdout(hook):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            solver.solve()


@pytest.mark.parametrize("method, message", BORROW_CONFLICTS + [("backward_batch", "Already borrowed")])
def test_call_from_another_thread_during_a_solve_is_refused_at_once(method, message):
    solver = solver_for(settings=qx.DefaultSettings())
    seen = []

    def other_thread():
        args = ([0.0] * 2, [0.0] * 3, [0.0] * 3) if method == "backward_batch" else ()
        try:
            getattr(solver, method)(*args)
        except RuntimeError as e:
            seen.append(str(e))

    def call_from_other_thread():
        t = threading.Thread(target=other_thread)
        t.start()
        t.join()  # waits without the interpreter lock: the other thread runs meanwhile

    with contextlib.redirect_stdout(Hook(call_from_other_thread)):
        assert solver.solve().status == qx.SolverStatus.Solved
    assert seen == [message]

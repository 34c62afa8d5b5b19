"""Small Maros–Meszaros QPs through DefaultSolver, checked against cvxopt on the same conic form."""

import numpy as np
import pytest

from conftest import require_data
from problems import MAROS_MESZAROS_DIR, load_maros_meszaros, symmetric_from_upper
from quorix_cpu import _cpu_solver as qx

require_data(MAROS_MESZAROS_DIR)


def cvxopt_objective(P, q, A, b, n_eq):
    cvxopt = pytest.importorskip("cvxopt")
    cvxopt.solvers.options.update(show_progress=False, abstol=1e-10, reltol=1e-10, feastol=1e-10, maxiters=200)
    m = lambda M: cvxopt.matrix(np.asarray(M, dtype=float))  # noqa: E731
    Ad = A.toarray()
    res = cvxopt.solvers.qp(m(P.toarray()), m(q), m(Ad[n_eq:]), m(b[n_eq:]),
                            *( (m(Ad[:n_eq]), m(b[:n_eq])) if n_eq else ()))
    assert res["status"] == "optimal"
    return res["primal objective"]


@pytest.mark.parametrize("name", ["HS21", "HS35", "HS35MOD", "HS76", "HS118", "DUALC1"])
@pytest.mark.parametrize("method", ["auto", "qdldl"])
def test_small_problems_agree_with_cvxopt(name, method):
    prob = load_maros_meszaros(MAROS_MESZAROS_DIR / f"{name}.mat")
    P, q, A, b, n_eq = symmetric_from_upper(prob.P), prob.q, prob.A, prob.b, prob.n_zero
    settings = qx.DefaultSettings()
    settings.verbose = False
    ipm = settings.ipm
    ipm.direct_solve_method = method
    settings.ipm = ipm
    cones = ([qx.ZeroConeT(n_eq)] if n_eq else []) + [qx.NonnegativeConeT(A.shape[0] - n_eq)]
    sol = qx.DefaultSolver(prob.P, list(q), A, list(b), cones, settings).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert 0 < sol.iterations < 50

    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    scale = 1.0 + max(np.abs(b).max(), np.abs(q).max())
    assert np.abs(A @ x + s - b).max() <= 1e-6 * scale
    assert np.abs(P @ x + q + A.T @ z).max() <= 1e-6 * scale
    assert s[n_eq:].min() >= -1e-9 and z[n_eq:].min() >= -1e-9 and np.all(s[:n_eq] == 0)

    ref = cvxopt_objective(P, q, A, b, n_eq)
    assert sol.obj_val == pytest.approx(ref, rel=1e-6, abs=1e-6)


def face_adjoint_gradients(prob, up):
    """dP (upper triangle, CSC order), dq, dA (CSC order), db of the loss dx·x + ds·s + dz·z from the
    KKT system of the optimum's face: the face's point and its adjoint, solved densely. The face: the
    zero rows and the rows with z > s after a tight solve, any row its point leaves off its cone read
    on its other side until none is (PRIMAL3 solved to 1e-12 has a row with s = 7.6e-7 > z = 2.7e-7
    whose slack the point of the face without it leaves 2e-5 of its terms below 0)."""
    P, A, q, b = symmetric_from_upper(prob.P).toarray(), prob.A.toarray(), prob.q, prob.b
    n, m = A.shape[1], A.shape[0]
    settings = qx.DefaultSettings()
    settings.verbose = False
    ipm = settings.ipm
    ipm.tol_gap_abs = ipm.tol_gap_rel = ipm.tol_feas = 1e-12
    settings.ipm = ipm
    cones = ([qx.ZeroConeT(prob.n_zero)] if prob.n_zero else []) + [qx.NonnegativeConeT(m - prob.n_zero)]
    sol = qx.DefaultSolver(prob.P, list(q), prob.A, list(b), cones, settings).solve()
    active = np.asarray(sol.z) > np.asarray(sol.s)
    active[:prob.n_zero] = True
    nonneg = np.arange(m) >= prob.n_zero
    for _ in range(5):
        Aa = A[active]
        K = np.block([[P, Aa.T], [Aa, np.zeros((Aa.shape[0], Aa.shape[0]))]])
        point = np.linalg.solve(K, np.r_[-q, b[active]])
        x, z = point[:n], np.zeros(m)
        z[active] = point[n:]
        slack, terms = b - A @ x, np.abs(A) @ np.abs(x) + np.abs(b)
        off = nonneg & np.where(active, z < -1e-9 * np.abs(z).max(), slack < -1e-9 * terms)
        if not off.any():
            break
        active ^= off
    assert not off.any()
    inactive, za = ~active, z[active]
    dx, ds, dz = up
    adj = np.linalg.solve(K.T, np.r_[dx - A[inactive].T @ ds[inactive], dz[active]])
    lx, lz = adj[:n], adj[n:]
    db = np.where(active, 0.0, ds)
    db[active] = lz
    dA = np.zeros((m, n))
    dA[active] = -(np.outer(za, lx) + np.outer(lz, x))
    dA[inactive] = -np.outer(ds[inactive], x)
    Ac, Pc = prob.A.tocsc(), prob.P.tocsc()
    Ac.sort_indices()
    Pc.sort_indices()
    cols = lambda M: np.repeat(np.arange(n), np.diff(M.indptr))  # noqa: E731
    i, j = Pc.indices, cols(Pc)
    sym = -0.5 * (lx[i] * x[j] + lx[j] * x[i])
    return np.where(i == j, sym, 2 * sym), -lx, dA[Ac.indices, cols(Ac)], db


@pytest.mark.parametrize("name", ["HS268", "HS35MOD", "DUAL4", "PRIMAL1", "PRIMAL3", "PRIMAL4"])
def test_exact_gradients_at_the_default_tolerances_match_the_face_adjoint(name):
    """Solved at the default tolerances, an answer's x and multipliers are accurate only to them (x 4e-3
    off in HS268, whose P is conditioned 1e6): the gradients read at it came out 3e-6 to 4e-3 off. Read
    at the point of the answer's face, they are those of the face's KKT system. (PRIMAL4's reading puts
    its face off the answer; with its weakly read rows on their other side, the face's point is the
    optimum, and was refused before.)"""
    prob = load_maros_meszaros(MAROS_MESZAROS_DIR / f"{name}.mat")
    n, m = prob.A.shape[1], prob.A.shape[0]
    settings = qx.DefaultSettings()
    settings.verbose = False
    ipm = settings.ipm
    ipm.diff_method = "exact"
    settings.ipm = ipm
    cones = ([qx.ZeroConeT(prob.n_zero)] if prob.n_zero else []) + [qx.NonnegativeConeT(m - prob.n_zero)]
    solver = qx.DefaultSolver(prob.P, list(prob.q), prob.A, list(prob.b), cones, settings)
    assert solver.solve().status == qx.SolverStatus.Solved
    rng = np.random.default_rng(7)
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m))
    g = solver.backward_batch(*(list(u) for u in up))
    for got, want in zip((g.dP_values, g.dq, g.dA_values, g.db), face_adjoint_gradients(prob, up)):
        assert np.abs(np.asarray(got) - want).max() <= 1e-8 * np.abs(want).max()


@pytest.mark.parametrize("name", ["KSIP", "GOULDQP3"])
def test_answers_off_their_reading_face_at_the_default_tolerances_are_refused(name):
    """Solved at the default tolerances, rows nearly active at the optimum (slack 7e-7 in KSIP) were
    read active: the face they make lies 3e-5 to 3e-4 (relative) from the answer and its point is
    infeasible, and the gradients read there came out 0.15 to 96 off. The pass refuses; solved to
    1e-12, the same problems are differentiated on their own faces."""
    prob = load_maros_meszaros(MAROS_MESZAROS_DIR / f"{name}.mat")
    n, m = prob.A.shape[1], prob.A.shape[0]
    cones = ([qx.ZeroConeT(prob.n_zero)] if prob.n_zero else []) + [qx.NonnegativeConeT(m - prob.n_zero)]
    rng = np.random.default_rng(7)
    up = [list(rng.standard_normal(k)) for k in (n, m, m)]
    for tight in (False, True):
        settings = qx.DefaultSettings()
        settings.verbose = False
        ipm = settings.ipm
        ipm.diff_method = "exact"
        if tight:
            ipm.tol_gap_abs = ipm.tol_gap_rel = ipm.tol_feas = 1e-12
        settings.ipm = ipm
        solver = qx.DefaultSolver(prob.P, list(prob.q), prob.A, list(prob.b), cones, settings)
        assert solver.solve().status == qx.SolverStatus.Solved
        if tight:
            g = solver.backward_batch(*up)
            want = face_adjoint_gradients(prob, tuple(np.asarray(u) for u in up))
            for got, w in zip((g.dP_values, g.dq, g.dA_values, g.db), want):
                assert np.abs(np.asarray(got) - w).max() <= 1e-8 * np.abs(w).max()
        else:
            with pytest.raises(Exception, match="could not be solved to accuracy.*off its reading's face"):
                solver.backward_batch(*up)

"""PSD triangle cones through DefaultSolver: closed-form optima at order 3 (closed-form
decompositions) and order 6 (LAPACK), random SDPs against cvxopt, and the small SDPLIB problems
against their published optima and infeasibility statuses. Every solution is also checked from
x, s, z: residuals, gap, and s and z inside the cones."""

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

import problems
from conftest import quiet_settings, require_data

SQRT2 = np.sqrt(2.0)


def svec(M):
    n = M.shape[0]
    return np.array([M[i, j] * (1.0 if i == j else SQRT2) for j in range(n) for i in range(j + 1)])


def smat(v, n):
    M = np.zeros((n, n))
    p = 0
    for j in range(n):
        for i in range(j + 1):
            M[i, j] = M[j, i] = v[p] if i == j else v[p] / SQRT2
            p += 1
    return M


def qx_cones(spec):
    return [{"zero": qx.ZeroConeT, "nonneg": qx.NonnegativeConeT, "psd": qx.PSDTriangleConeT}[k](d) for k, d in spec]


def check_certificate(q, A, b, spec, sol, tol):
    """Residuals and gap from x, s, z, relative to the sizes of the terms as the solver measures
    them, and s, z inside their cones (PSD blocks: smallest eigenvalue)."""
    x, s, z = (np.asarray(v) for v in (sol.x, sol.s, sol.z))
    inf = lambda v: float(np.abs(v).max(initial=0.0))  # noqa: E731
    Ax, Atz = A @ x, A.T @ z
    p_scale = 1.0 + max(inf(b), inf(Ax), inf(s))
    assert inf(Ax + s - b) <= tol * p_scale
    assert inf(q + Atz) <= tol * (1.0 + max(inf(q), inf(Atz)))
    assert abs(q @ x + b @ z) <= tol * (1.0 + min(abs(q @ x), abs(b @ z)))
    row = 0
    for kind, d in spec:
        if kind == "zero":
            assert inf(s[row:row + d]) <= tol * p_scale
            row += d
        elif kind == "nonneg":
            assert s[row:row + d].min() >= -tol * p_scale and z[row:row + d].min() >= -tol * (1.0 + inf(z))
            row += d
        else:
            k = d * (d + 1) // 2
            for v in (s[row:row + k], z[row:row + k]):
                assert np.linalg.eigvalsh(smat(v, d))[0] >= -tol * (1.0 + inf(v))
            row += k


def solve(q, A, b, spec, **ipm):
    m = A.shape[1]
    return qx.DefaultSolver(sp.csr_matrix((m, m)), list(q), sp.csr_matrix(A), list(b), qx_cones(spec),
                            quiet_settings(**ipm)).solve()


@pytest.mark.parametrize("n", [3, 6])
def test_smallest_eigenvalue_by_trace_constraint(n, rng):
    """min <C, X> s.t. trace X = 1, X psd: the value is lambda_min(C), X the projector on its eigenvector."""
    C = rng.standard_normal((n, n))
    C = C + C.T
    m = n * (n + 1) // 2
    q = svec(C)
    A = np.vstack([svec(np.eye(n))[None, :], -np.eye(m)])
    b = np.concatenate([[1.0], np.zeros(m)])
    spec = [("zero", 1), ("psd", n)]
    sol = solve(q, A, b, spec)
    assert sol.status == qx.SolverStatus.Solved
    w, V = np.linalg.eigh(C)
    assert sol.obj_val == pytest.approx(w[0], rel=1e-7, abs=1e-7)
    assert np.abs(smat(np.asarray(sol.x), n) - np.outer(V[:, 0], V[:, 0])).max() < 1e-5
    check_certificate(q, A, b, spec, sol, 1e-7)


@pytest.mark.parametrize("n", [3, 6])
def test_largest_eigenvalue_by_linear_matrix_inequality(n, rng):
    """min t s.t. t I - C psd: the value is lambda_max(C)."""
    C = rng.standard_normal((n, n))
    C = C + C.T
    A = -svec(np.eye(n))[:, None]
    b = -svec(C)
    spec = [("psd", n)]
    sol = solve(np.array([1.0]), A, b, spec)
    assert sol.status == qx.SolverStatus.Solved
    assert sol.obj_val == pytest.approx(np.linalg.eigvalsh(C)[-1], rel=1e-7, abs=1e-7)
    check_certificate(np.array([1.0]), A, b, spec, sol, 1e-7)


def random_sdp(rng, nv, orders, n_lin):
    """min c'x s.t. sum_i x_i G_i <= H per block, Gl x <= hl; strictly feasible on both sides, so
    the optimum is attained: H = sum x0_i G_i + S0 and c_i = -(sum <G_i, Z0> + Gl[:, i]'zl)."""
    x0 = rng.standard_normal(nv)
    blocks = []
    c = np.zeros(nv)
    for k in orders:
        G = [(lambda M: M + M.T)(rng.standard_normal((k, k))) for _ in range(nv)]
        B, Zb = rng.standard_normal((k, k)), rng.standard_normal((k, k))
        H = sum(xi * Gi for xi, Gi in zip(x0, G)) + B @ B.T + 0.1 * np.eye(k)
        Z0 = Zb @ Zb.T + 0.1 * np.eye(k)
        c -= np.array([np.sum(Gi * Z0) for Gi in G])
        blocks.append((G, H))
    Gl = rng.standard_normal((n_lin, nv))
    hl = Gl @ x0 + rng.uniform(0.1, 1.0, n_lin)
    c -= Gl.T @ rng.uniform(0.1, 1.0, n_lin)
    return c, Gl, hl, blocks


@pytest.mark.parametrize("seed", range(3))
def test_random_sdps_agree_with_cvxopt(seed):
    cvxopt = pytest.importorskip("cvxopt")
    rng = np.random.default_rng(500 + seed)
    nv, orders, n_lin = 6, [3, 5], 2
    c, Gl, hl, blocks = random_sdp(rng, nv, orders, n_lin)
    # 1e-9: tighter, cvxopt divides by zero on seed 1 with some BLAS kernels; the objective is compared to 1e-6.
    cvxopt.solvers.options.update(show_progress=False, abstol=1e-9, reltol=1e-9, feastol=1e-9, maxiters=200)
    cm = lambda M: cvxopt.matrix(np.asarray(M, dtype=float))  # noqa: E731
    Gs = [cm(np.column_stack([Gi.ravel(order="F") for Gi in G])) for G, _ in blocks]
    ref = cvxopt.solvers.sdp(cm(c), Gl=cm(Gl), hl=cm(hl), Gs=Gs, hs=[cm(H) for _, H in blocks])
    assert ref["status"] == "optimal"

    A = np.vstack([Gl] + [np.column_stack([svec(Gi) for Gi in G]) for G, _ in blocks])
    b = np.concatenate([hl] + [svec(H) for _, H in blocks])
    spec = [("nonneg", n_lin)] + [("psd", k) for k in orders]
    sol = solve(c, A, b, spec)
    assert sol.status == qx.SolverStatus.Solved
    assert sol.obj_val == pytest.approx(ref["primal objective"], rel=1e-6)
    check_certificate(c, A, b, spec, sol, 1e-7)


# ---- SDPLIB: the small problems here, all of them in bench/sdplib.py ----

SDPLIB_SMALL = ["truss1", "control1", "hinf1", "qap5", "theta1"]


def sdp_with_known_optimum(rng, order, nv):
    """min qᵀx s.t. b − Ax ⪰ 0, dense A, built around a strictly complementary optimum: the slack
    S0 and the multiplier Z0 share eigenvectors, S0 of rank r and Z0 of rank order − r."""
    Q, _ = np.linalg.qr(rng.standard_normal((order, order)))
    r = int(rng.integers(1, order))
    S0 = Q @ np.diag(np.concatenate([rng.uniform(0.5, 2.0, r), np.zeros(order - r)])) @ Q.T
    Z0 = Q @ np.diag(np.concatenate([np.zeros(r), rng.uniform(0.5, 2.0, order - r)])) @ Q.T
    A = rng.standard_normal((order * (order + 1) // 2, nv))
    return -A.T @ svec(Z0), A, A @ rng.standard_normal(nv) + svec(S0)


# The variables have no quadratic term, so their pivots are the static regularisation alone; taken
# before the PSD rows (which count as dense rows) they left rounding of size ‖a‖²/ε in the rows'
# Schur complement, and once μ was small the refinement failed and the steps fell to 0, with
# either backend but on different problems.
@pytest.mark.parametrize("seed", [2305, 2311, 2322, 2336])
def test_dense_sdps_reach_full_accuracy_on_both_backends(seed):
    rng = np.random.default_rng(seed)
    spec = [("psd", 20)]
    q, A, b = sdp_with_known_optimum(rng, 20, 60)
    sols = [solve(q, A, b, spec, direct_solve_method=method) for method in ("qdldl", "sldl")]
    for sol in sols:
        assert sol.status == qx.SolverStatus.Solved
        check_certificate(q, A, b, spec, sol, 1e-8)
    assert sols[0].obj_val == pytest.approx(sols[1].obj_val, rel=1e-8, abs=1e-8)


@pytest.fixture(scope="module")
def sdplib():
    require_data(problems.SDPLIB_DIR)
    return lambda name: problems.load_sdpa(problems.SDPLIB_DIR / f"{name}.dat-s")


def solve_sdp(p):
    return qx.DefaultSolver(p.P, list(p.q), p.A, list(p.b), qx_cones(p.cones), quiet_settings()).solve()


@pytest.mark.parametrize("name", SDPLIB_SMALL)
def test_sdplib_matches_published_optimum(sdplib, name):
    p = sdplib(name)
    published = problems.SDPLIB_OPTIMA[name]
    sol = solve_sdp(p)
    assert sol.status == qx.SolverStatus.Solved
    assert abs(sol.obj_val - float(published)) <= problems.sdplib_tolerance(published)
    check_certificate(p.q, p.A, p.b, p.cones, sol, 1e-6)


@pytest.mark.parametrize("name", ["infp1", "infd1"])
def test_sdplib_infeasible_problems(sdplib, name):
    sol = solve_sdp(sdplib(name))
    assert str(sol.status) == problems.SDPLIB_INFEASIBLE[name]


def test_sdpa_loader_poses_the_linear_matrix_inequality(tmp_path):
    """A two-block SDPA file by hand: min x1 + x2 s.t. [[x1, 1], [1, x2]] psd (block 1) and
    x1 - 0.5 >= 0 (a diagonal block): s = vec(x1 F1 + x2 F2 - F0)."""
    path = tmp_path / "tiny.dat-s"
    path.write_text('"a comment\n2\n2\n{2, -1}\n1.0 1.0\n'
                    "0 1 1 2 -1.0\n0 2 1 1 0.5\n1 1 1 1 1.0\n1 2 1 1 1.0\n2 1 2 2 1.0\n")
    p = problems.load_sdpa(path)
    assert p.cones == [("psd", 2), ("nonneg", 1)]
    x = np.array([2.0, 3.0])
    np.testing.assert_allclose(p.b - p.A @ x, [2.0, SQRT2, 3.0, 1.5])
    sol = solve_sdp(p)
    assert sol.status == qx.SolverStatus.Solved
    assert sol.obj_val == pytest.approx(2.0, abs=1e-7)  # x1 = x2 = 1 (x1 x2 >= 1, minimum of x1 + x2)
    assert problems.sdplib_tolerance("5.66517e-01") == pytest.approx(1e-6)

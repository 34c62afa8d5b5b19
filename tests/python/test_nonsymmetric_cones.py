"""Exponential and power cones end to end: closed-form optima, infeasibility certificates, random
problems checked by a KKT certificate computed here from x, s, z, and geometric programs against
cvxopt."""

import json
import math
import os

import cvxopt
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import check_kkt_certificate, in_cones_by, problem_through, quiet_settings
from problems import geometric_program, kl_projection, mixed_cone_problem, scale_blocks, scaled_pnorm
from quorix_cpu import _cpu_solver as qx

BACKENDS = ["qdldl", "sldl"]
E = math.e


def settings(method, **ipm):
    return quiet_settings(direct_solve_method=method, **ipm)


# ---- cone membership, with a tolerance, from the definitions of the cones ----

def in_exp(y, tol):
    if y[1] > tol:
        return y[1] * math.exp(min(y[0] / y[1], 700.0)) <= y[2] + tol
    return y[1] >= -tol and y[0] <= tol and y[2] >= -tol


def in_exp_dual(y, tol):
    # {(u, v, w): u < 0, -u exp(v/u) <= e w}, closed by u = 0, v >= 0, w >= 0.
    if y[0] < -tol:
        return -y[0] * math.exp(min(y[1] / y[0], 700.0)) <= E * y[2] + tol
    return y[0] <= tol and y[1] >= -tol and y[2] >= -tol


def in_pow(y, a, tol):
    return y[0] >= -tol and y[1] >= -tol and max(y[0], 0) ** a * max(y[1], 0) ** (1 - a) >= abs(y[2]) - tol


def in_pow_dual(y, a, tol):
    return in_pow([y[0] / a, y[1] / (1 - a), y[2]], a, tol)


def in_cone(c, y, dual, tol):
    if type(c).__name__ == "ExponentialConeT":
        return (in_exp_dual if dual else in_exp)(y[:3], tol), 3
    return (in_pow_dual if dual else in_pow)(y[:3], getattr(c, "\u03b1"), tol), 3


def in_cones(v, cones, dual, tol):
    return in_cones_by(v, cones, dual, tol, in_cone)


def check_kkt(P, q, A, b, cones, sol, tol=1e-6):
    check_kkt_certificate(P, q, A, b, sol, lambda v, dual, t: in_cones(v, cones, dual, t), tol)


# ---- closed-form optima ----

def entropy(c):
    """max sum_i -x_i log x_i + c_i x_i over the simplex: x = softmax(c), value log sum exp(c).
    Variables (x, t) with (t_i, x_i, 1) in K_exp, i.e. t_i <= -x_i log x_i."""
    c = np.asarray(c, float)
    n = len(c)
    A = np.zeros((1 + 3 * n, 2 * n))
    b = np.zeros(1 + 3 * n)
    A[0, :n], b[0] = 1.0, 1.0
    for i in range(n):
        A[1 + 3 * i, n + i] = -1.0
        A[2 + 3 * i, i] = -1.0
        b[3 + 3 * i] = 1.0
    q = np.concatenate([-c, -np.ones(n)])
    x = np.exp(c) / np.exp(c).sum()
    return (sp.csr_matrix((2 * n, 2 * n)), q, sp.csr_matrix(A), b,
            [qx.ZeroConeT(1)] + [qx.ExponentialConeT() for _ in range(n)],
            -math.log(np.exp(c).sum()), x)


def log_sum_exp(c):
    """min_x log sum_i exp(x_i + c_i) subject to sum x = 0: x_i = mean(c) - c_i, value
    log n + mean(c). Epigraph: min t, sum u <= 1, (x_i + c_i - t, 1, u_i) in K_exp."""
    c = np.asarray(c, float)
    n = len(c)
    nv = 2 * n + 1  # (x, t, u)
    A = np.zeros((2 + 3 * n, nv))
    b = np.zeros(2 + 3 * n)
    A[0, :n] = 1.0
    A[1, n + 1:], b[1] = 1.0, 1.0
    for i in range(n):
        r = 2 + 3 * i
        A[r, i], A[r, n], b[r] = -1.0, 1.0, c[i]
        b[r + 1] = 1.0
        A[r + 2, n + 1 + i] = -1.0
    q = np.zeros(nv)
    q[n] = 1.0
    x = np.concatenate([c.mean() - c, [math.log(n) + c.mean()], np.full(n, 1.0 / n)])
    return (sp.csr_matrix((nv, nv)), q, sp.csr_matrix(A), b,
            [qx.ZeroConeT(1), qx.NonnegativeConeT(1)] + [qx.ExponentialConeT() for _ in range(n)],
            math.log(n) + c.mean(), x)


def geometric_mean(a, p, r):
    """max x^a y^(1-a) subject to p x + r y <= 1: x = a/p, y = (1-a)/r (the weights of the mean
    are the budget shares). Variables (x, y, w) in K_pow(a), min -w."""
    A = np.array([[p, r, 0.0], [-1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]])
    x, y = a / p, (1 - a) / r
    w = x ** a * y ** (1 - a)
    return (sp.csr_matrix((3, 3)), [0.0, 0.0, -1.0], sp.csr_matrix(A), [1.0, 0, 0, 0],
            [qx.NonnegativeConeT(1), qx.PowerConeT(a)], -w, np.array([x, y, w]))


CLOSED_FORMS = {
    "entropy": lambda: entropy([0.3, -1.0, 2.0, 0.5]),
    "log_sum_exp": lambda: log_sum_exp([1.0, -2.0, 0.5, 3.0, 0.0]),
    "geomean_0.3": lambda: geometric_mean(0.3, 2.0, 0.5),
    "geomean_0.85": lambda: geometric_mean(0.85, 0.7, 3.0),
}


# A switch length of 1 makes the first combined step "too short", so the solve goes on with the
# dual scaling and its barrier-based step search.
@pytest.mark.parametrize("switch", [0.1, 1.0], ids=["primal_dual", "dual_after_switch"])
@pytest.mark.parametrize("method", BACKENDS)
@pytest.mark.parametrize("name", CLOSED_FORMS)
def test_closed_form_optimum(name, method, switch):
    P, q, A, b, cones, value, x = CLOSED_FORMS[name]()
    sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method, min_switch_step_length=switch)).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert sol.obj_val == pytest.approx(value, rel=1e-7, abs=1e-8)
    # The objective is flat at the optimum, so x is known to about the square root of the gap.
    np.testing.assert_allclose(sol.x[:len(x)], x, rtol=0, atol=5e-4)
    check_kkt(P, q, A, b, cones, sol)


# ---- infeasibility certificates ----

@pytest.mark.parametrize("method", BACKENDS)
def test_exponential_primal_infeasible_certificate(method):
    # (x, y, w) in K_exp needs w >= 0, but w = -1 is required.
    A = sp.csr_matrix(np.array([[0, 0, 1.0], [-1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]]))
    b = np.array([-1.0, 0, 0, 0])
    cones = [qx.ZeroConeT(1), qx.ExponentialConeT()]
    sol = qx.DefaultSolver(sp.csr_matrix((3, 3)), [1.0, 0, 0], A, list(b), cones, settings(method)).solve()
    assert sol.status == qx.SolverStatus.PrimalInfeasible
    z = np.array(sol.z)
    # A'z = 0, b'z < 0 and z in the dual cone prove that no s = b - Ax lies in the cone.
    assert np.linalg.norm(A.T @ z, np.inf) <= 1e-7 * np.linalg.norm(z, np.inf)
    assert b @ z < 0
    assert in_cones(z / np.linalg.norm(z, np.inf), cones, True, 1e-7)
    assert math.isnan(sol.obj_val)


@pytest.mark.parametrize("method", BACKENDS)
def test_exponential_dual_infeasible_certificate(method):
    # min x0 subject to x1 exp(x0/x1) <= 1, 0 <= x1 <= 1: unbounded along x0 -> -inf.
    A = sp.csr_matrix(np.array([[-1.0, 0], [0, -1.0], [0, 0], [0, -1.0], [0, 1.0]]))
    b = np.array([0.0, 0.0, 1.0, 0.0, 1.0])
    q = np.array([1.0, 0.0])
    cones = [qx.ExponentialConeT(), qx.NonnegativeConeT(2)]
    sol = qx.DefaultSolver(sp.csr_matrix((2, 2)), list(q), A, list(b), cones, settings(method)).solve()
    assert sol.status == qx.SolverStatus.DualInfeasible
    x, s = np.array(sol.x), np.array(sol.s)
    # A ray: q'x < 0, Ax + s = 0 with s in the cone.
    scale = np.linalg.norm(x, np.inf)
    assert q @ x < 0
    assert np.linalg.norm(A @ x + s, np.inf) <= 1e-7 * scale
    assert in_cones(s / scale, cones, False, 1e-7)



# Unbounded problems over two power cones with b of size 1e10 (seeded, built around an improving ray
# d: -A·d in K, about half its cone rows on the boundary, q'd = -1). Their steps collapse once the
# iterate already holds a ray to 1e-7…5e-7 of its rows.
with open(os.path.join(os.path.dirname(__file__), "data", "power_rays_b1e10.json")) as f:
    POWER_RAYS = json.load(f)


@pytest.mark.parametrize("case", POWER_RAYS, ids=lambda c: f"seed{c['seed']}")
def test_power_cone_rays_beside_large_b_are_full_certificates(case):
    q, A, b = np.array(case["q"]), np.array(case["A"]), np.array(case["b"])
    make = {"z": lambda d, a: qx.ZeroConeT(d), "l": lambda d, a: qx.NonnegativeConeT(d),
            "p": lambda d, a: qx.PowerConeT(a)}
    cones = [make[k](d, a) for k, d, a in case["cones"]]
    n = A.shape[1]
    sol = qx.DefaultSolver(sp.csr_matrix((n, n)), list(q), sp.csr_matrix(A), list(b), cones, quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.DualInfeasible
    x, s = np.array(sol.x), np.array(sol.s)
    # Each row of A·x + s = 0 against its own terms, divided by the share of its terms q'x keeps.
    cosine = -(q @ x) / (np.abs(q) @ np.abs(x))
    assert cosine > 0
    terms = np.maximum(np.abs(A) @ np.abs(x) + np.abs(s), 1e-2 * np.abs(A).max(axis=1) * np.abs(x).max())
    assert np.max(np.abs(A @ x + s) / terms) / cosine <= 1e-8
    powers = [c for c in cones if type(c).__name__ == "PowerConeT"]
    assert in_cones(s[-3 * len(powers):] / np.abs(x).max(), powers, False, 1e-9)

# ---- random feasible problems ----

def random_problem(rng, kinds):
    """A problem with a strictly feasible primal (b = A x0 + s0, s0 interior) and dual
    (q = -P x0 - A'z0, z0 interior): it has an optimum, which the KKT certificate checks."""
    cones, s0, z0 = [qx.NonnegativeConeT(2)], list(rng.uniform(0.5, 2, 2)), list(rng.uniform(0.5, 2, 2))
    for kind in kinds:
        if kind == "exp":
            cones.append(qx.ExponentialConeT())
            y, w = rng.uniform(0.5, 2, 2)
            s0 += [y * math.log(w / y) - rng.uniform(0.1, 1), y, w]
            u, w = rng.uniform(0.5, 2, 2)
            z0 += [-u, -u - u * math.log(w / u) + rng.uniform(0.1, 1), w]
        else:
            a = rng.uniform(0.15, 0.85)
            cones.append(qx.PowerConeT(a))
            y0, y1 = rng.uniform(0.5, 2, 2)
            s0 += [y0, y1, rng.uniform(-0.9, 0.9) * y0 ** a * y1 ** (1 - a)]
            y0, y1 = rng.uniform(0.5, 2, 2)
            z0 += [y0, y1, rng.uniform(-0.9, 0.9) * (y0 / a) ** a * (y1 / (1 - a)) ** (1 - a)]
    return problem_through(rng, cones, s0, z0, 5)


@pytest.mark.parametrize("method", BACKENDS)
@pytest.mark.parametrize("kinds", [("exp", "exp"), ("pow", "pow", "pow"), ("exp", "pow", "exp", "pow")])
def test_random_feasible_problems_meet_their_kkt_conditions(rng, kinds, method):
    for _ in range(5):
        P, q, A, b, cones = random_problem(rng, kinds)
        sol = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(method)).solve()
        assert sol.status == qx.SolverStatus.Solved
        check_kkt(P, q, A, b, cones, sol)


# ---- geometric programs against cvxopt ----

@pytest.mark.parametrize("method", BACKENDS)
def test_geometric_programs_match_cvxopt(rng, method):
    """min lse(F0 x + g0) s.t. lse(F1 x + g1) <= 0, lse(F2 x + g2) <= 0, -1 <= x <= 1, solved by
    cvxopt's gp and here through exponential cones: lse(y) <= t  <=>  sum u <= 1,
    (y_i - t, 1, u_i) in K_exp."""
    cvxopt.solvers.options["show_progress"] = False
    for _ in range(3):
        n, sizes = 3, [3, 2, 2]
        Fs = [rng.standard_normal((k, n)) for k in sizes]
        gs = [rng.uniform(-1, 0, k) for k in sizes]
        gs[1] -= 2.0
        gs[2] -= 2.0  # x = 0 strictly feasible
        ref = cvxopt.solvers.gp(sizes, cvxopt.matrix(np.vstack(Fs)), cvxopt.matrix(np.concatenate(gs)),
                                G=cvxopt.matrix(np.vstack([np.eye(n), -np.eye(n)])), h=cvxopt.matrix(np.ones(2 * n)))
        assert ref["status"] == "optimal"
        y = Fs[0] @ np.array(ref["x"]).ravel() + gs[0]
        ref_value = y.max() + math.log(np.exp(y - y.max()).sum())
        # Variables (x, t, u_0 ... ): t only for the objective's block, whose bound is 0 otherwise.
        nu = sum(sizes)
        nv = n + 1 + nu
        rows, b, cones = [], [], []
        for r in np.vstack([np.eye(n), -np.eye(n)]):
            rows.append(np.concatenate([r, np.zeros(1 + nu)]))
            b.append(1.0)
        ui = n + 1
        for g in gs:
            row = np.zeros(nv)
            row[ui:ui + len(g)] = 1.0
            rows.append(row)
            b.append(1.0)
            ui += len(g)
        ui = n + 1
        cones.append(qx.NonnegativeConeT(2 * n + len(sizes)))
        for blk, (F, g) in enumerate(zip(Fs, gs)):
            for i in range(len(g)):
                r = np.zeros(nv)
                r[:n] = -F[i]
                if blk == 0:
                    r[n] = 1.0
                rows.append(r)
                b.append(g[i])
                rows.append(np.zeros(nv))
                b.append(1.0)
                r = np.zeros(nv)
                r[ui + i] = -1.0
                rows.append(r)
                b.append(0.0)
                cones.append(qx.ExponentialConeT())
            ui += len(g)
        q = np.zeros(nv)
        q[n] = 1.0
        A = sp.csr_matrix(np.array(rows))
        sol = qx.DefaultSolver(sp.csr_matrix((nv, nv)), list(q), A, b, cones, settings(method)).solve()
        assert sol.status == qx.SolverStatus.Solved
        assert sol.obj_val == pytest.approx(ref_value, rel=1e-6, abs=1e-7)
        check_kkt(sp.csr_matrix((nv, nv)), q, A, b, cones, sol)


# ---- power cones whose blocks the caller scaled unevenly ----

def pnorm_by_newton(M, y, p=3.0):
    """The optimal value by SciPy's trust-region Newton method on the null space of 1ᵀ."""
    from scipy.optimize import minimize
    n = M.shape[1]
    Z = np.linalg.svd(np.ones((1, n)))[2][1:].T
    B, r0 = M @ Z, M @ np.full(n, 1.0 / n) - y
    f = lambda u: np.sum(np.abs(B @ u + r0) ** p)  # noqa: E731
    gr = lambda u: B.T @ (p * np.abs(B @ u + r0) ** (p - 1) * np.sign(B @ u + r0))  # noqa: E731
    H = lambda u: B.T @ ((p * (p - 1) * np.abs(B @ u + r0) ** (p - 2))[:, None] * B)  # noqa: E731
    u = minimize(f, np.zeros(n - 1), jac=gr, hess=H, method="trust-exact", options={"gtol": 1e-12}).x
    return f(u) ** (1.0 / p)


# Seeds whose equilibration, averaging each cone's row factors arithmetically, left rows of a cone
# up to a thousand times larger than the others and the columns out of balance: the iterate headed
# for a certificate that does not exist and ended InsufficientProgress (objective ~40 for ~4).
@pytest.mark.parametrize("seed", [7123, 7312, 7430, 7581])
def test_power_cone_blocks_scaled_unevenly_reach_the_optimum(seed):
    q, A, b, M, y = scaled_pnorm(seed)
    n = A.shape[1]
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(1)] + [qx.PowerConeT(1.0 / 3.0) for _ in range(100)]
    sol = qx.DefaultSolver(sp.csr_matrix((n, n)), list(q), sp.csr_matrix(A), list(b), cones,
                           quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert q @ np.asarray(sol.x) == pytest.approx(pnorm_by_newton(M, y), rel=1e-6)


# ---- exponential cones whose blocks the caller scaled unevenly ----

def kl_by_dual(pr, F, g):
    """The optimal value from the dual max over λ ≥ 0 of −log Σ pr_i e^(−(Fᵀλ)_i) − gᵀλ (SciPy)."""
    from scipy.optimize import minimize

    def f(lam):
        e = -(F.T @ lam)
        w = pr * np.exp(e - e.max())
        return e.max() + np.log(w.sum()) + g @ lam, -(F @ (w / w.sum())) + g
    r = minimize(f, np.zeros(len(g)), jac=True, method="L-BFGS-B", bounds=[(0, None)] * len(g),
                 options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 1000})
    return -r.fun


def gp_by_cvxopt(Ks, F, g, box):
    cvxopt.solvers.options.update(show_progress=False, abstol=1e-11, reltol=1e-11, feastol=1e-11)
    try:
        n = F.shape[1]
        ref = cvxopt.solvers.gp(Ks, cvxopt.matrix(F), cvxopt.matrix(g), G=cvxopt.matrix(np.vstack([np.eye(n), -np.eye(n)])),
                                h=cvxopt.matrix(np.full(2 * n, box)))
    finally:
        for k in ("abstol", "reltol", "feastol"):
            cvxopt.solvers.options.pop(k, None)
    y = F[:Ks[0]] @ np.array(ref["x"]).ravel() + g[:Ks[0]]
    return y.max() + math.log(np.exp(y - y.max()).sum())


# With each exponential cone's rows given one common factor by the geometric mean of their
# equilibration factors, these ended Solved with objectives 1e-7 off (KL projections: multipliers of
# rows with small entries are large, and their residuals, small against the other rows, were not
# against their own) or AlmostSolved (geometric programs).
@pytest.mark.parametrize("kind, seed, rexp", [
    ("kl", 5000100, 3.0), ("kl", 5000103, 3.0), ("kl", 5000101, 4.0),
    ("gp", 5000102, 3.0), ("gp", 5000117, 3.0),
])
def test_exponential_cone_blocks_scaled_unevenly_reach_the_optimum(kind, seed, rexp):
    q, A, b, blocks, ref_data = (kl_projection if kind == "kl" else geometric_program)(seed)
    ref = kl_by_dual(*ref_data) if kind == "kl" else gp_by_cvxopt(*ref_data)
    q, A, b = scale_blocks(q, A, b, blocks, seed, rexp)
    n = A.shape[1]
    cones = [{"z": qx.ZeroConeT, "l": qx.NonnegativeConeT}[k](d) if k in "zl" else qx.ExponentialConeT()
             for k, d in blocks]
    sol = qx.DefaultSolver(sp.csr_matrix((n, n)), list(q), A, list(b), cones, quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved
    assert abs(q @ np.asarray(sol.x) - ref) <= (1e-8 if kind == "kl" else 1e-7) * (1 + abs(ref))



# ---- every cone kind at once ----

# Around a strictly complementary optimum with zero, nonnegative, second-order, exponential, power
# and PSD cones: with the exponential cones' scaling weighed by the bound μ̃·‖M‖_F, seed 5000018 ended
# AlmostSolved in 16 iterations (residuals and gap at 1e-7 of the tolerances' sizes).
@pytest.mark.parametrize("seed", [5000012, 5000018])
def test_every_cone_kind_at_once_is_solved_at_its_optimum(seed):
    q, A, b, blocks, optimum = mixed_cone_problem(seed)
    make = {"z": qx.ZeroConeT, "l": qx.NonnegativeConeT, "q": qx.SecondOrderConeT, "p": qx.PowerConeT,
            "s": qx.PSDTriangleConeT}
    cones = [qx.ExponentialConeT() if c[0] == "e" else make[c[0]](c[1]) for c in blocks]
    n = A.shape[1]
    sol = qx.DefaultSolver(sp.csr_matrix((n, n)), list(q), A, list(b), cones, quiet_settings()).solve()
    assert sol.status == qx.SolverStatus.Solved, sol.status
    assert abs(q @ np.asarray(sol.x) - optimum) <= 1e-7 * (1 + abs(optimum))

"""Exact gradients given or refused, judged per problem by central differences of tightly solved
(polished) perturbed problems at steps 1e-6 and 1e-5, taken on the problem's unscaled twin (its rows
divided by their factors, the upstreams mapped so that the loss is the same): a problem has a derivative where the two agree
(to 1e-4). Verdicts: `right` (given, within --rtol of the differences), `wrong` (given, further off),
`lost` (refused where a derivative exists), `refused` (refused where the differences disagree),
`free` (given where they disagree: not judged), `skip` (the tight solve fails or misses the optimum).

Families (the units table's seeded problems with a chosen optimum, tests/python/problems.py): every
kind x form (slack rows, direct-x cones) x activity x equilibration, with a third of the row blocks
("third") or one zero/nonnegative row ("one") times 1e+-4, 1e+-8, 1e+-12, at the default tolerances (--tight: 1e-12); an answer more than 1e-6
from the chosen optimum is skipped (it measures the forward solve).

    python3 bench/gradient_refusals.py --seeds 3 [--tight] --out new.json   (once per build's interpreter)
    python3 bench/gradient_refusals.py --family layer|sdp|sdp-random|user-sdp --seeds 50|300|150 --out new.json
    python3 bench/gradient_refusals.py --compare prev.json main.json new.json

Measured (3f5789b / main 8d3611c / this branch; right, wrong, lost, refused, free):
  units, default tolerances (2592, 1294 skipped): 655 574 0 0 0 / 1273 6 19 0 0 / 1298 0 0 0 0
  units, tight (2592, 605 skipped):               1073 842 0 0 0 / 1956 0 31 0 0 / 1987 0 0 0 0
  QP layers (9600):                               8829 185 0 0 586 / 8981 0 33 1 585 / 9014 0 0 0 586
  SDPs around an optimum (300):                   296 2 0 0 2, the same in all three
  SDPs of random data (300, 7 skipped):           123 1 0 0 169 / 123 1 0 9 160 / 123 1 0 9 160
  (judged then by differences of 1e-12 solves; against polished answers, see below)
Sparse SDPs as a user writes them (user-sdp, 150, 53 infeasible: skip), 3f5789b / main 5228ff3 / this branch:
  75 4 0 0 18 / 76 2 1 18 0 / 78 0 1 17 1. Each refusal is an answer where Newton's method on the optimality conditions does
  not settle (its Jacobian singular: no unique, strictly complementary, nondegenerate optimum), but one
  (seed 112, k = 80) whose slack has an eigenvalue 2.6e-6 beside its null ones, refused for accuracy at
  an answer 1.4e-5 off: rightly, as the exact derivative of the optimality conditions at that answer is
  8.8% off the polished one (-71.48 against -78.41; the answer's slack has 3.9e-6 there and its dual
  9.3e-3, neither face read from it gives the derivative), and even a 1e-10 solve 5e-7 off gives it only
  to 1e-3. The wrong ones were answers whose completed dual was 2e-4 to 1.5e-3 off outside
  the cliques; 'free' is seed 115. sdp: 296 2 0 0 2 / 298 0 0 0 2; sdp-random unchanged.
(the skipped ones that 3f5789b judged right are forward solves that end farther from the optimum now;
the SDPs' wrong ones, the same in every build: the one examined is an answer whose completed dual is
1e-4 off, differentiated undecomposed at the same tolerances it is right to 7e-6.)
SDPs of random data against answers polished by Newton's method (as user-sdp), 3f5789b / main 5228ff3 /
e5a9e9c: 279 2 0 0 12 / 280 1 0 9 3 / 280 1 0 9 3 (7 skipped). The 1e-12 solves' differences (AlmostSolved, their
error smooth in the data) agreed at two steps but stood 2e-3 off the polished ones at seed 33, judged
wrong there (the pass is 1.3e-4 off the polished slope, 6.5908 against 6.5917; the undecomposed pass at
a 1e-12 answer 1.4e-6), and 156 of their 160 'free' have a derivative, given right. The one wrong now,
seed 235 (k = 18, strictly complementary, eigenvalues well apart), is a Solved answer 5.7e-5 off the
optimum: the pass at it is 1.4e-3 off, the undecomposed pass at the undecomposed answer 1.1e-3, at
1e-12 answers 8e-6 and 4.5e-5 (its accuracy is the forward solve's; what sets it apart, and
what does not: sdp_gradient_point_error.py). The 9 refused have no derivative
by the polished differences (given by 3f5789b: 'free').
"""
from __future__ import annotations

import argparse
import itertools
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gradient_row_scales import KINDS, polished_loss, units_case, units_solver  # noqa: E402

from quorix_cpu import _cpu_solver as qx  # noqa: E402

SCALES = [1e4, 1e-4, 1e8, 1e-8, 1e12, 1e-12]
OK = (qx.SolverStatus.Solved, qx.SolverStatus.AlmostSolved)


def one_row(case, factor, rng):
    """The scale-1 case with one zero or nonnegative row times `factor` (s, ds scale with it, z, dz
    inversely: the same loss)."""
    P, q, A, b, cones, xcones, up, x, kinds, xkinds = case
    rows, i = [], 0
    for kind, a in kinds:
        k = {"exp": 3, "pow": 3, "genpow": len(a[0]) + 2 if kind == "genpow" else 0,
             "psd": a * (a + 1) // 2 if kind == "psd" else 0}.get(kind, a)
        if kind in ("zero", "nonneg"):
            rows += list(range(i, i + k))
        i += k
    assert i == len(b), "row kinds tile the rows"
    r = rng.choice(rows)
    f = np.ones(len(b))
    f[r] = factor
    dx, ds, dz, dzx = up
    return P, q, A * f[:, None], b * f, cones, xcones, (dx, ds / f, dz * f, dzx), x, kinds, xkinds


def grads(case, equil, tight):
    P, q, A, b, cones, xcones, up, x_opt, kinds, xkinds = case
    sol_ = units_solver(P, q, A, b, cones, xcones, equil, tight)
    sol = sol_.solve()
    # An answer farther than 1e-6 from the optimum measures the forward solve, not the gradients.
    if sol.status not in OK or np.abs(np.asarray(sol.x) - x_opt).max() > 1e-6 * max(1.0, np.abs(x_opt).max()):
        return None
    dx, ds, dz, dzx = up
    try:
        g = sol_.backward_batch(list(dx), list(ds), list(dz), list(dzx) if xcones else None)
    except Exception as e:  # noqa: BLE001 - a refusal is a verdict
        if "could not be solved to accuracy" in str(e) or "non-finite" in str(e):
            return "refused"
        raise
    out = [np.asarray(g.dP_values), np.asarray(g.dq), np.asarray(g.dA_values), np.asarray(g.db)]
    return "refused" if not all(np.all(np.isfinite(v)) for v in out) else out


def twin(case, base):
    """The scale-1 problem `base` with the upstreams that give `case`'s loss (rows scaled by f: s = f·s',
    z = z'/f)."""
    f = np.abs(case[2]).max(1) / np.abs(base[2]).max(1)
    dx, ds, dz, dzx = case[6]
    return base[:6] + ((dx, ds * f, dz / f, dzx),) + base[7:]


def verdict(case, base, equil, rtol, tight=False):
    g = grads(case, equil, tight)
    truth = twin(case, base)
    P, q, A, b = truth[:4]
    if g is None:
        return "skip"
    import scipy.sparse as sp
    Pu = sp.triu(sp.csr_matrix(P)).tocsc()
    Pu.sort_indices()
    Ac = sp.csc_matrix(case[2])
    Ac.sort_indices()

    def loss(P2, q2, A2, b2):
        return polished_loss(truth, equil, P2, q2, A2, b2)

    rng = np.random.default_rng(7)
    worst, exists = 0.0, True
    for _ in range(2):
        DP = np.triu(rng.standard_normal(P.shape)) * np.abs(P)
        DA = rng.standard_normal(A.shape) * np.abs(A)
        Dq, Db = rng.standard_normal(len(q)) * np.abs(q), rng.standard_normal(len(b)) * np.abs(b)
        fds = []
        for h in (1e-6, 1e-5):
            lp = loss(P + h * (DP + np.triu(DP, 1).T), q + h * Dq, A + h * DA, b + h * Db)
            lm = loss(P - h * (DP + np.triu(DP, 1).T), q - h * Dq, A - h * DA, b - h * Db)
            fds.append(None if lp is None or lm is None else (lp - lm) / (2 * h))
        if None in fds or abs(fds[0] - fds[1]) > 1e-4 * max(abs(fds[0]), 1e-12):
            exists = False
            break
        if g != "refused":
            DA = DA * np.abs(case[2]) / np.where(A != 0, np.abs(A), 1.0)
            Db = Db * np.abs(case[3]) / np.where(b != 0, np.abs(b), 1.0)
            GP = sp.csc_matrix((g[0], Pu.indices, Pu.indptr), shape=P.shape).toarray()
            GA = sp.csc_matrix((g[2], Ac.indices, Ac.indptr), shape=A.shape).toarray()
            pred = float((GP * DP).sum() + (GA * DA).sum() + g[1] @ Dq + g[3] @ Db)
            worst = max(worst, abs(pred - fds[0]) / max(abs(fds[0]), 1e-12))
    if g == "refused":
        return "lost" if exists else "refused"
    if not exists:
        return "free"
    return "wrong" if worst > rtol else "right"


def run(seeds, rtol, out, tight):
    res = {}
    for kind, form, act, rows, scale, equil in itertools.product(
            KINDS, ["slack", "x"], ["active", "inactive", "mixed"], ["third", "one"], SCALES, (True, False)):
        for seed in range(seeds):
            sd = 5800000 + seed
            base = units_case(kind, form, act, 1.0, sd)
            case = (units_case(kind, form, act, scale, sd) if rows == "third"
                    else one_row(base, scale, np.random.default_rng(sd)))
            res[f"{kind} {form} {act} {rows} {scale:.0e} {equil} {sd}"] = verdict(case, base, equil, rtol, tight)
        print(kind, form, act, rows, scale, equil, flush=True, file=sys.stderr)
    json.dump(res, open(out, "w"), indent=0)


def layer_verdicts(seeds, rtol):
    """QP layers (min ½x'Px + q'x, 1'x = 1, 0 <= x <= 0.3, n = 15, default tolerances), loss w·x: the
    gradient dq along a random direction against central differences of 1e-12 solves (x is piecewise
    linear in q: the two steps agree unless a bound changes sides within them)."""
    import scipy.sparse as sp
    n, u, res = 15, 0.3, {}
    A = sp.vstack([sp.csr_matrix(np.ones((1, n))), -sp.identity(n), sp.identity(n)]).tocsr()
    b = np.r_[1.0, np.zeros(n), np.full(n, u)]
    cones = [qx.ZeroConeT(1), qx.NonnegativeConeT(2 * n)]

    def settings(tol):
        s = qx.DefaultSettings()
        s.verbose, ipm = False, s.ipm
        ipm.diff_method = "exact"
        if tol:
            ipm.tol_feas = ipm.tol_gap_abs = ipm.tol_gap_rel = tol
        s.ipm = ipm
        return s
    for seed in range(6000100, 6000100 + seeds):
        rng = np.random.default_rng(seed)
        F = rng.standard_normal((n, n))
        Pd, Ad = F @ F.T / n + 0.5 * np.eye(n), A.toarray()
        P = sp.triu(sp.csr_matrix(Pd)).tocsr()
        for k in range(192):
            q, w, d = rng.standard_normal(n) * [0.5, 1.0, 2.0][k % 3], rng.standard_normal(n), rng.standard_normal(n)
            s = qx.DefaultSolver(P, list(q), A, list(b), cones, settings(None))
            if s.solve().status not in OK:
                res[f"layer {seed} {k}"] = "skip"
                continue
            try:
                dq = np.asarray(s.backward_batch(list(w), [0.0] * A.shape[0], [0.0] * A.shape[0]).dq)
            except Exception:  # noqa: BLE001 - a refusal is a verdict
                dq = None
            def x(t):  # a 1e-12 solve polished onto its face (the rows with s < z held active)
                r = qx.DefaultSolver(P, list(q + t * d), A, list(b), cones, settings(1e-12)).solve()
                act = [0] + [i for i in range(1, len(b)) if r.s[i] < r.z[i]]
                K = np.block([[Pd, Ad[act].T], [Ad[act], np.zeros((len(act), len(act)))]])
                return np.linalg.lstsq(K, np.r_[-(q + t * d), b[act]], rcond=None)[0][:n]
            fds = [w @ (x(h) - x(-h)) / (2 * h) for h in (1e-6, 1e-5)]
            size = max(abs(fds[0]), 1e-6 * np.linalg.norm(w) * np.linalg.norm(d))  # x pinned: slope 0
            res[f"layer {seed} {k}"] = classify(np.nan if dq is None else dq @ d, fds, size, rtol)
    return res


def classify(pred, fds, size, rtol):
    """The verdict of a slope `pred` (NaN: refused) against central differences `fds` at two steps (None
    where a solve failed), both relative to `size`."""
    exists = None not in fds and all(np.isfinite(fds)) and abs(fds[0] - fds[1]) <= 1e-4 * size
    if not np.isfinite(pred):
        return "lost" if exists else "refused"
    if not exists:
        return "free"
    return "wrong" if abs(pred - fds[0]) > rtol * size else "right"


def random_sdp(gen, rng, k, mask):
    """min ½y'Py + q'y s.t. b − Ay ⪰ 0 on the pattern, data drawn at random (P = 0 half the time): no
    optimum chosen, its ranks whatever they come out."""
    def on_pattern():
        B = rng.standard_normal((k, k))
        B = (B + B.T) / 2
        B[~mask] = 0.0
        return B
    p = int(rng.integers(3, 9))
    A = -np.array([gen.svec(on_pattern()) for _ in range(p)]).T
    b = gen.svec(on_pattern() + k * np.eye(k) * rng.uniform(0.2, 1.0))
    W, B = rng.standard_normal((k, k)), rng.standard_normal((p, p)) / np.sqrt(p)
    P = B @ B.T * rng.choice([0.0, 1.0])
    return {"P": P, "q": -A.T @ gen.svec(W @ W.T / k) + 0.1 * rng.standard_normal(p), "A": A, "b": b, "k": k,
            "on": np.ones(len(b), bool)}


def sdp_slope(gen, pr, s, up, d):
    """The slope of solver `s`'s gradients (upstreams `up`) along the direction d of (q, A, b); NaN if refused."""
    try:
        got = gen.dense_grads(pr, s.backward_batch(*(list(u) for u in up)), "csc")
    except Exception:  # noqa: BLE001 - a refusal is a verdict
        return np.nan
    return sum(np.sum(got[g] * dv) for g, dv in zip(("dq", "dA", "db"), d))


def chordal_generator():
    """The chordal tests' problem generator (tests/python/test_chordal_gradients.py)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
    import test_chordal_gradients as gen
    return gen


def sdp_case(gen, seed, random_data):
    """The seeded sparse SDP of `sdp_verdicts` (built around an optimum, or of random data), its decomposed
    solver (default settings, exact method), random upstreams and a random direction of (q, A, b)."""
    rng = np.random.default_rng((9200000 if random_data else 9100000) + seed)
    k = int(rng.integers(8, 25) if random_data else rng.integers(10, 31))
    mask = [gen.banded(k, w=int(rng.integers(1, 4))), gen.block_arrow(k, block=4), gen.random_chordal(k, rng)][seed % 3]
    pr = random_sdp(gen, rng, k, mask) if random_data else gen.make_sdp(mask, rng)
    m, n = pr["A"].shape
    st = gen.quiet_settings(chordal_decomposition_enable=True, diff_method="exact")
    st.max_iter = 400
    s = qx.DefaultSolver(gen.csr(np.triu(pr["P"])), list(pr["q"]), gen.csr(pr["A"]), list(pr["b"]),
                         [qx.PSDTriangleConeT(k)], st)
    up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m) * pr["on"])
    d = (rng.standard_normal(n), rng.standard_normal((m, n)) * (pr["A"] != 0), rng.standard_normal(m))
    return pr, s, up, d


def sdp_verdicts(seeds, rtol, random_data):
    """Sparse SDPs decomposed (banded, block-arrow, random chordal patterns), default tolerances, random
    upstreams, the slope along a random direction: built around a chosen optimum (the chordal tests'
    generator, orders 10 to 30) against central differences of answers polished by Newton's method at
    steps 1e-6 and 1e-5; or of random data (orders 8 to 24) against those of `polished_fds` (no derivative
    where Newton's method does not settle at the answer)."""
    gen = chordal_generator()
    res = {}
    for seed in range(seeds):
        pr, s, up, d = sdp_case(gen, seed, random_data)
        sol = s.solve()
        if sol.status not in OK:
            res[f"sdp {seed}"] = "skip"
            continue
        pred = sdp_slope(gen, pr, s, up, d)
        try:
            fds = (polished_fds(pr, sol, up, d, gen) if random_data else
                   [gen.polished_slope(pr, up, sol, d, h) for h in (1e-6, 1e-5)])
        except np.linalg.LinAlgError:
            fds = [None, None]
        res[f"sdp {seed}"] = classify(pred, fds, max(abs(fds[0] or 0.0), 1e-8), rtol)
    return res


def user_sdp(gen, rng):
    """A sparse SDP as a user writes one: min ½y'Py + q'y s.t. C − Σ y_i A_i ⪰ 0 (b = svec C), order 10 to
    80, a banded, block-arrow or random chordal pattern, A_i and C random on it; C from a random feasible
    point or random outright, q bounded by a random dual point (dense, of random rank) or random outright,
    P = 0 or of low rank: some are infeasible, unbounded or degenerate."""
    k = int(rng.integers(10, 81))
    mask = [gen.banded(k, w=int(rng.integers(1, 5))), gen.block_arrow(k, block=int(rng.integers(3, 7))),
            gen.random_chordal(k, rng)][int(rng.integers(3))]

    def on_pattern(shift=0.0):
        B = rng.standard_normal((k, k))
        B = (B + B.T) / 2 + shift * np.eye(k)
        B[~mask] = 0.0
        return B
    p = int(rng.integers(2, min(k, 20) + 1))
    A = -np.array([gen.svec(on_pattern()) for _ in range(p)]).T
    b = (A @ rng.standard_normal(p) + gen.svec(on_pattern(np.sqrt(k) * rng.uniform(1.0, 3.0)))
         if rng.random() < 0.7 else gen.svec(on_pattern()))
    W = rng.standard_normal((k, int(rng.integers(1, k + 1))))
    q = -A.T @ gen.svec(W @ W.T / k) if rng.random() < 0.7 else rng.standard_normal(p)
    B = rng.standard_normal((p, int(rng.integers(1, p + 1))))
    return {"P": B @ B.T * rng.choice([0.0, 1.0]), "q": q, "A": A, "b": b, "k": k,
            "pattern": gen.svec(mask.astype(float)) != 0}


def polisher(P, A, k, gen):
    """Newton's method on the optimality conditions P y + q + A'z = 0, SZ + ZS = 0 (S = mat(b − Ay), Z =
    mat(z)): its Jacobian is nonsingular exactly where the optimum is unique, strictly complementary and
    nondegenerate. Returns polish(q, A, b, y, z, lu) → (y, s, z) or None where the steps do not settle;
    with `lu` (a factor at the base point) chord steps, else Newton's own, whose last factor it keeps."""
    import scipy.linalg as sla
    import scipy.sparse as sp
    i, j = gen.packed_index(k)
    w, off, rows = np.where(i == j, 1.0, 1 / np.sqrt(2.0)), i != j, np.arange(len(i))
    V = sp.csr_matrix((np.r_[w, w[off]], (np.r_[i + k * j, (j + k * i)[off]], np.r_[rows, rows[off]])),
                      shape=(k * k, len(i)))  # svec → vec
    U = sp.csr_matrix((1 / np.where(off, w, 1.0), (rows, i + k * j)), shape=(len(i), k * k))  # vec → svec
    I = sp.identity(k, format="csr")

    def F(q, A, b, y, z):
        S, Z = (V @ (b - A @ y)).reshape(k, k), (V @ z).reshape(k, k)
        return np.r_[P @ y + q + A.T @ z, U @ (S @ Z + Z @ S).ravel() / 2]

    def L(M):  # svec X → svec(XM + MX)/2
        M = sp.csr_matrix(M)
        return (U @ (sp.kron(I, M) + sp.kron(M, I)) @ V).toarray() / 2

    def polish(q, A, b, y, z, lu=None):
        y, z, n, size = np.array(y, float), np.array(z, float), len(y), 1.0 + np.abs(np.r_[y, z]).max()
        for _ in range(30 if lu is not None else 20):
            if lu is None or polish.own:
                S, Z = (V @ (b - A @ y)).reshape(k, k), (V @ z).reshape(k, k)
                lu = sla.lu_factor(np.block([[P, A.T], [-L(Z) @ A, L(S)]]))
                polish.own = True
            step = sla.lu_solve(lu, -F(q, A, b, y, z))
            if not np.all(np.isfinite(step)):
                return None
            y, z = y + step[:n], z + step[n:]
            if np.abs(step).max() <= 1e-13 * size:
                polish.lu = lu
                return y, b - A @ y, z
        return None
    polish.own = False
    return polish


def polished_fds(pr, sol, up, d, gen):
    """Central differences at steps 1e-6 and 1e-5 along d of the loss up·(y, s, z) at answers polished by
    `polisher` from the answer `sol` ([None, None] where Newton's method does not settle at it)."""
    polish = polisher(pr["P"], pr["A"], pr["k"], gen)
    base = polish(pr["q"], pr["A"], pr["b"], sol.x, sol.z)
    if base is None:
        return [None, None]

    def loss(t):
        a = polish(pr["q"] + t * d[0], pr["A"] + t * d[1], pr["b"] + t * d[2], base[0], base[2], polish.lu)
        return None if a is None else sum(float(u @ v) for u, v in zip(up, a))
    polish.own = False
    ls = [loss(t) for t in (1e-6, -1e-6, 1e-5, -1e-5)]
    return [None if None in ls[2 * i:2 * i + 2] else (ls[2 * i] - ls[2 * i + 1]) / (2e-6 * 10 ** i) for i in range(2)]


def user_sdp_verdicts(seeds, rtol):
    """`user_sdp` decomposed at the default settings, random upstreams, the slope along a random direction of
    (q, A and b on their pattern: off it the problem is no longer sparse) against central differences at
    steps 1e-6 and 1e-5 of answers polished by Newton's method (`polisher`) from the answer: where Newton's
    method does not settle at the answer, its optimum is not unique, strictly complementary and
    nondegenerate, and no derivative is taken to exist."""
    gen = chordal_generator()
    res = {}
    for seed in range(seeds):
        rng = np.random.default_rng(9300000 + seed)
        pr = user_sdp(gen, rng)
        m, n = pr["A"].shape
        st = gen.quiet_settings(chordal_decomposition_enable=True, diff_method="exact")
        st.max_iter = 400
        s = qx.DefaultSolver(gen.csr(np.triu(pr["P"])), list(pr["q"]), gen.csr(pr["A"]), list(pr["b"]),
                             [qx.PSDTriangleConeT(pr["k"])], st)
        sol = s.solve()
        up = (rng.standard_normal(n), rng.standard_normal(m), rng.standard_normal(m))
        d = (rng.standard_normal(n), rng.standard_normal((m, n)) * (pr["A"] != 0),
             rng.standard_normal(m) * pr["pattern"])
        key = f"user-sdp {seed} k={pr['k']} {str(sol.status).split('.')[-1]}"
        if sol.status not in OK:
            res[key] = "skip"
            continue
        pred = sdp_slope(gen, pr, s, up, d)
        fds = polished_fds(pr, sol, up, d, gen)
        res[key] = classify(pred, fds, max(abs(fds[0] or 0.0), 1e-8), rtol)
    return res

def compare(files):
    runs = [json.load(open(f)) for f in files]
    cols = ["right", "wrong", "lost", "refused", "free", "skip"]
    print(f"{'build':28s} " + " ".join(f"{c:>8s}" for c in cols))
    for f, r in zip(files, runs):
        print(f"{os.path.basename(f):28s} " + " ".join(f"{list(r.values()).count(c):8d}" for c in cols))
    last = runs[-1]
    for f, r in zip(files[:-1], runs[:-1]):
        worse = [k for k in last if r.get(k) == "right" and last[k] != "right"]
        print(f"right in {os.path.basename(f)}, not in {os.path.basename(files[-1])}: {len(worse)}")
        for k in worse:
            print(f"  {k}: {last[k]}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--rtol", type=float, default=1e-3)
    ap.add_argument("--out", default="gradient_refusals.json")
    ap.add_argument("--family", choices=["units", "layer", "sdp", "sdp-random", "user-sdp"], default="units")
    ap.add_argument("--compare", nargs="+")
    ap.add_argument("--tight", action="store_true", help="solve the problem itself to 1e-12 too (units family)")
    a = ap.parse_args()
    if a.compare:
        compare(a.compare)
    elif a.family == "units":
        run(a.seeds, a.rtol, a.out, a.tight)
    else:
        verdicts = (layer_verdicts(a.seeds, a.rtol) if a.family == "layer" else
                    user_sdp_verdicts(a.seeds, a.rtol) if a.family == "user-sdp" else
                    sdp_verdicts(a.seeds, a.rtol, a.family == "sdp-random"))
        json.dump(verdicts, open(a.out, "w"), indent=0)

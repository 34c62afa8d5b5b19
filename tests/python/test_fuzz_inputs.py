"""Seeded hostile inputs to every class the module exports: wrong types, NaN and infinities, negative
and huge sizes and indices, corrupted CSR structures, wrong-dtype and strided buffers, calls in the
wrong order, re-entrant calls from sys.stdout. Every call must end in a result or an ordinary
exception: never a crash, a hang, or the module's panic exception. The cases run in a fresh
interpreter, so that a crash names its case instead of ending the test run."""

import json
import random
import subprocess
import sys
import textwrap

import pytest

PRELUDE = r'''
import json, sys
import numpy as np, scipy.sparse as sp
from quorix_cpu import _cpu_solver as qx

def S():
    s = qx.DefaultSettings(); s.verbose = False; return s

def qp():
    P = sp.csr_matrix(np.array([[2.0, 0.5], [0.0, 1.0]]))
    A = sp.csr_matrix(np.array([[1.0, 1.0], [-1.0, 0.0], [0.0, -1.0]]))
    return P, [1.0, -1.0], A, [1.0, 0.0, 0.0], [qx.ZeroConeT(1), qx.NonnegativeConeT(2)]

def csr(shape, data, indices, indptr):
    """A CSR matrix whose arrays are taken as given, consistent or not."""
    M = sp.csr_matrix((2, 2))
    M.data, M.indices, M.indptr = np.asarray(data, float), np.asarray(indices), np.asarray(indptr)
    M._shape = tuple(shape)
    return M

def cs(**kw):
    return qx.CompiledSolver(2, 3, [0, 2, 3], [0, 1, 1], [0, 2, 3, 4], [0, 1, 0, 1],
                             [qx.ZeroConeT(1), qx.NonnegativeConeT(2)], S(), **kw)

def aset(batch=1, **kw):
    return qx.ActiveSetSolver(2, 3, batch, [0, 2, 3], [0, 1, 1], 3, [0, 2, 3, 4], [0, 1, 0, 1], 4, 1, 2, **kw)

PV, AV = np.array([2.0, 0.5, 1.0]), np.array([1.0, 1.0, -1.0, -1.0])
'''

RUNNER = PRELUDE + r'''
for i, code in json.loads(sys.stdin.read()):
    print("START", i, flush=True)
    try:
        exec(code, dict(globals()))
    except Exception:
        pass
    except BaseException as e:
        print("BASE", i, type(e).__name__, str(e)[:200], flush=True)
print("DONE", flush=True)
'''

SIZES = ["-1", "0", "2**31", "2**63", "2**64", "1.5", "'3'", "None", "float('nan')", "np.int64(-1)"]
FLOATS = ["float('nan')", "float('inf')", "-float('inf')", "1e308", "'x'", "None", "[1.0]"]
SEQS = ["[]", "[float('nan')]", "'abc'", "None", "1", "np.arange(10.)[::2]", "np.ones((2, 2))",
        "np.ones(3, dtype=np.float32)", "np.ones(3, dtype=np.int64)", "b'abcdefgh'", "[[1.0]]", "[None]",
        "np.ones(3)", "np.ones(4)", "np.ones(3, dtype='>f8')", "np.ones(3, dtype=complex)", "(x for x in [1.0])"]
INDICES = ["[]", "[0, 0, 0]", "[-1]", "[2**31]", "[2**63]", "[2**64 - 1]", "[5, 6, 7]", "[1, 1]",
           "np.array([-1, 0, 1])", "np.array([0, 1, 2], dtype=np.uint8)", "[0.5]", "[0, 1, 2**40]"]
CONES = ["[qx.ZeroConeT(2**63)]", "[qx.NonnegativeConeT(2**64 - 1)]", "[qx.SecondOrderConeT(0)]",
         "[qx.PSDTriangleConeT(2**32)]", "[qx.PSDTriangleConeT(3037000500)]", "[qx.PowerConeT(float('nan'))]",
         "[qx.GenPowerConeT([], 3)]", "[qx.GenPowerConeT([1.0], 2**64 - 1)]", "[qx.NonnegativeXConeT([0])]",
         "[qx.NonnegativeConeT(2**63), qx.NonnegativeConeT(2**63)]", "[]", "[object()]"]
XCONES = ["[qx.NonnegativeXConeT([5])]", "[qx.NonnegativeXConeT([2**63])]", "[qx.SecondOrderXConeT([])]",
          "[qx.ExponentialXConeT([0, 1, 9])]", "[qx.PowerXConeT([0, 1, 0], 0.5)]", "[qx.PSDTriangleXConeT([], 0)]",
          "[qx.GenPowerXConeT([0, 1, 2**40], [0.5, 0.5], 1)]", "[qx.PSDTriangleXConeT([0, 1, 7], 2)]",
          "[qx.ZeroConeT(1)]", "[qx.NonnegativeXConeT([0, 0]), qx.NonnegativeXConeT([0])]"]
MATRICES = ["csr((2, 2), [1.0, 1.0], [0, 5], [0, 1, 2])", "csr((2, 2), [1.0, 1.0], [0, 1], [0, 2, 1])",
            "csr((2, 2), [1.0, 1.0], [0, 1], [0, 1, 9])", "csr((2, 2), [1.0], [0, 1], [0, 1, 2])",
            "csr((2, 2), [1.0, 1.0], [0, -1], [0, 1, 2])", "csr((2**63, 2), [], [], [0])",
            "csr((2, 2**40), [1.0], [0], [0, 1, 1])", "csr((2, 2), [1.0, 1.0], [0, 0], [0, 2, 2])",
            "csr((2,), [], [], [0, 0, 0])", "csr((3, 2), [1.0] * 3, [0, 1, 0], [0, 1, 2, 2**63])",
            "sp.csc_matrix(np.eye(2))", "np.eye(2)", "sp.csr_matrix(np.ones((3, 3)))"]
ANY = SIZES + FLOATS + SEQS + ["object()", "S()", "qx.ZeroConeT(1)"]

# (setup code, call template with one {} per argument, valid arguments, hostile pool per argument)
SURFACES = [
    ("", "qx.GenPowerXConeT({}, {}, {})", ["[0, 1, 2]", "[0.5, 0.5]", "1"], [INDICES, SEQS, SIZES]),
    ("", "qx.PSDTriangleXConeT({}, {})", ["[0, 1, 2]", "2"], [INDICES, SIZES]),
    ("", "qx.PowerXConeT({}, {})", ["[0, 1, 2]", "0.5"], [INDICES, FLOATS]),
    ("", "qx.SecondOrderConeT({})", ["2"], [SIZES]),
    ("", "qx.GenPowerConeT({}, {})", ["[0.5, 0.5]", "1"], [SEQS, SIZES]),
    ("P, q, A, b, cones = qp()", "qx.DefaultSolver({}, {}, {}, {}, {}, {}).solve()",
     ["P", "q", "A", "b", "cones", "S()"], [MATRICES, SEQS, MATRICES, SEQS, CONES, ANY]),
    ("P, q, A, b, cones = qp()", "qx.DefaultSolver.new_with_xcones({}, {}, {}, {}, {}, {}, S()).solve()",
     ["P", "q", "A", "b", "cones", "[]"], [MATRICES, SEQS, MATRICES, SEQS, CONES, XCONES]),
    ("P, q, A, b, cones = qp(); sv = qx.DefaultSolver(P, q, A, b, cones, S())",
     "sv.backward_batch({}, {}, {}, {})", ["[1.0, 1.0]", "[0.0] * 3", "[0.0] * 3", "None"], [SEQS] * 4),
    ("", "cs(num_threads={}, enable_grad={}, dir_cones={}, b_sparsity_pattern={})",
     ["2", "False", "None", "None"], [SIZES, ["1", "None"], XCONES, ["[True] * 4", "[1, 0]", "'abc'"]]),
    ("", "qx.CompiledSolver({}, {}, {}, {}, {}, {}, {}, S(), num_threads=1)",
     ["2", "3", "[0, 2, 3]", "[0, 1, 1]", "[0, 2, 3, 4]", "[0, 1, 0, 1]", "[qx.ZeroConeT(1), qx.NonnegativeConeT(2)]"],
     [SIZES, SIZES, INDICES, INDICES, INDICES, INDICES, CONES]),
    ("c = cs(num_threads=2)", "c.setup_flat({}, {}, {}); c.solve([[1.0, -1.0]], [[1.0, 0.0, 0.0]])",
     ["PV", "AV", "1"], [SEQS, SEQS, SIZES]),
    ("c = cs(num_threads=2); c.setup_shared(PV, AV, 1)", "c.solve({}, {}, {}, {}, {})",
     ["[[1.0, -1.0]]", "[[1.0, 0.0, 0.0]]", "None", "None", "None"], [SEQS + ["[[]]", "[[1.0] * 5]"]] * 5),
    ("c = cs(num_threads=2); c.setup_shared(PV, AV, 2)", "c.solve_flat({}, {}, {})",
     ["np.ones(4)", "np.ones(6)", "2"], [SEQS, SEQS, SIZES]),
    ("c = cs(num_threads=2)", "c.solve_batch_parallel({})",
     ["[qx.BatchProblem(PV, [1.0, -1.0], AV, [1.0, 0.0, 0.0])]"],
     [["[qx.BatchProblem([], [], [], [])]", "[None]", "(1, 2)", "[qx.BatchProblem([1.0] * 9, [1.0], [1.0], [1.0])]"]]),
    ("", "qx.BatchProblem.from_matrices({}, {}, {}, {})",
     ["sp.csr_matrix(np.eye(2))", "[1.0, 1.0]", "sp.csr_matrix(np.eye(2))", "[1.0, 1.0]"], [MATRICES, SEQS] * 2),
    ("", "aset({}, enable_grad=True)", ["1"], [SIZES]),
    ("", "qx.ActiveSetSolver(2, 3, 1, {}, {}, {}, {}, {}, {}, {}, {})",
     ["[0, 2, 3]", "[0, 1, 1]", "3", "[0, 2, 3, 4]", "[0, 1, 0, 1]", "4", "1", "2"],
     [INDICES, INDICES, SIZES, INDICES, INDICES, SIZES, SIZES, SIZES]),
    ("a = aset(enable_grad=True)", "a.setup({}, {}, True); a.solve({}, {}); a.backward({}, {}, {})",
     ["PV", "AV", "np.array([1.0, -1.0])", "np.array([1.0, 0.0, 0.0])", "np.ones(2)", "np.ones(3)", "np.ones(3)"],
     [SEQS] * 7),
    ("a = aset(enable_grad=True)", "a._make_backward_state_from_flat({}, {}, {}, {}, {}, {}, {})",
     ["np.ones(3)", "np.ones(2)", "[0]", "[1]", "[0, 1, 2]", "[1, 1, 1]", "np.ones(3)"],
     [SEQS, SEQS, INDICES, INDICES + ["[2**31 - 1]"], INDICES + ["[3, 3, 3]"], INDICES, SEQS]),
    ("", "qx.ActiveSetSettings(primal_tol={}, iter_limit={}, diff_smoothing_mu={})", ["1e-6", "100", "1e-4"],
     [FLOATS, SIZES, FLOATS]),
]

# Calls in the wrong order, repeated, or from Python threads.
FIXED = [
    "cs(num_threads=2).solve([[1.0, -1.0]], [[1.0, 0.0, 0.0]])",
    "cs(num_threads=2).solve_batch_shared([1.0, -1.0], [1.0, 0.0, 0.0], 1)",
    "c = cs(num_threads=2); c.setup_shared(PV, AV, 2**62); c.solve_flat(np.ones(2), np.ones(3), 2**62)",
    "c = cs(num_threads=2); c.setup_shared(PV, AV, 0); c.solve_flat(np.ones(0), np.ones(0), 0)",
    "c = cs(num_threads=1); c.setup_shared(PV, AV, 1); c.solve([[1.0, -1.0]], [[1.0, 0.0, 0.0]]); "
    "c.setup_shared(PV, AV, 3); c.solve([[1.0, -1.0]] * 3, [[1.0, 0.0, 0.0]] * 3)",
    "aset().solve(np.array([1.0, -1.0]), np.array([1.0, 0.0, 0.0]))",
    "aset(enable_grad=True).backward(np.ones(2), np.ones(3), np.ones(3))",
    "aset(enable_grad=True).get_backward_state()._to_flat_dict()",
    "P, q, A, b, cones = qp(); qx.DefaultSolver(P, q, A, b, cones, S()).backward_batch([1.0] * 2, [0.0] * 3, [0.0] * 3)",
    """import threading
c = cs(num_threads=2); c.setup_shared(PV, AV, 2)
P, q, A, b, cones = qp(); sv = qx.DefaultSolver(P, q, A, b, cones, S())
a = aset(enable_grad=True); a.setup(PV, AV, True)
def work():
    for f in (lambda: c.solve([[1.0, -1.0]] * 2, [[1.0, 0.0, 0.0]] * 2), lambda: c.setup_shared(PV, AV, 2),
              sv.solve, lambda: a.solve(np.array([1.0, -1.0]), np.array([1.0, 0.0, 0.0])),
              lambda: a.backward(np.ones(2), np.ones(3), np.ones(3))):
        try:
            f()
        except RuntimeError:
            pass  # a conflicting borrow
ts = [threading.Thread(target=work) for _ in range(6)]
[t.start() for t in ts]; [t.join() for t in ts]""",
]


def cases(seed, count):
    r = random.Random(seed)
    out = list(FIXED)
    for _ in range(count):
        setup, call, valid, pools = r.choice(SURFACES)
        args = list(valid)
        for _ in range(r.choice([1, 1, 2])):
            k = r.randrange(len(args))
            args[k] = r.choice(ANY) if r.random() < 0.15 else r.choice(pools[k])
        out.append(f"{setup}\n{call.format(*args)}")
    return out


def run_cases(codes, timeout=120):
    proc = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps(list(enumerate(codes))),
                          capture_output=True, text=True, timeout=timeout)
    lines = proc.stdout.splitlines()
    started = [int(l.split()[1]) for l in lines if l.startswith("START ")]
    assert proc.returncode == 0 and lines[-1:] == ["DONE"], (
        f"exit {proc.returncode} in case:\n{codes[started[-1]] if started else '(none)'}\n{proc.stderr[-2000:]}")
    return [l for l in lines if l.startswith("BASE ")]


def test_hostile_calls_end_in_results_or_exceptions():
    codes = cases(20261214, 300)
    escaped = run_cases(codes)
    assert escaped == [], "\n".join(f"{line}\n{codes[int(line.split()[1])]}" for line in escaped)


def run_script(code):
    """Runs `code` in a fresh interpreter; a hang fails the test through the timeout."""
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split("\n")[-2]


VERBOSE_CS = """
    s = qx.DefaultSettings(); s.verbose = True
    c = qx.CompiledSolver(2, 3, [0, 2, 3], [0, 1, 1], [0, 2, 3, 4], [0, 1, 0, 1],
                          [qx.ZeroConeT(1), qx.NonnegativeConeT(2)], s, num_threads={threads})
    c.setup_shared(PV, AV, 2)
    real = sys.stdout
"""


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("call, what", [
    ("c.solve([[1.0, -1.0]] * 2, [[1.0, 0.0, 0.0]] * 2)", "a solve"),
    ("c.solve_batch_parallel([qx.BatchProblem(PV, [1.0, -1.0], AV, [1.0, 0.0, 0.0])])", "a solve"),
    ("c.backward([qx.UpstreamGradients([1.0, 0.0], [0.0] * 3, [0.0] * 3, [])])", "a backward pass"),
])
def test_solve_started_from_a_running_solves_output_is_refused(threads, call, what):
    # The inner solve would wait for a slot that only the writing task, its own caller, frees.
    out = run_script(VERBOSE_CS.format(threads=threads) + f"""
    refused = set()
    class Hook:
        def write(self, text):
            try:
                {call}
            except RuntimeError as e:
                refused.add(str(e))
            return len(text)
        def flush(self):
            pass
    sys.stdout = Hook()
    n = len(c.solve([[1.0, -1.0]] * 2, [[1.0, 0.0, 0.0]] * 2))
    sys.stdout = real
    print(n, sorted(refused))
    """)
    assert out == f"2 ['CompiledSolver: cannot start {what} from the output of a running batch solve']"


@pytest.mark.parametrize("threads", [1, 2])
def test_a_failed_write_ends_that_call_and_leaves_every_slot_usable(threads):
    out = run_script(VERBOSE_CS.format(threads=threads) + """
    class Broken:
        def write(self, text):
            raise ValueError("stream closed")
        def flush(self):
            pass
    seen = []
    for k in range(4):
        sys.stdout = Broken() if k == 0 else real
        try:
            c.solve([[1.0, -1.0]] * 2, [[1.0, 0.0, 0.0]] * 2)
            seen.append("ok")
        except BaseException as e:
            seen.append(f"{type(e).__name__}: {e}")
    sys.stdout = real
    print(seen)
    """)
    first, *later = eval(out)
    assert first == "ValueError: stream closed"
    assert later == ["ok"] * 3

"""The solver's text on Python's sys.stdout: chunks reach the stream's write() unchanged and
whole, the stream's flush() runs during a verbose solve, and nothing is run in or added to the
__main__ module to do so."""

import io
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from quorix_cpu import _cpu_solver as qx

from conftest import small_qp


class Recorder(io.StringIO):
    def __init__(self):
        super().__init__()
        self.chunks = []
        self.flushes = 0
        self.flushed_after = []  # how many chunks had been written at each flush

    def write(self, text):
        self.chunks.append(text)
        return super().write(text)

    def flush(self):
        self.flushes += 1
        self.flushed_after.append(len(self.chunks))


@pytest.mark.parametrize("action", ["solve", "print_configuration"])
def test_chunks_arrive_whole_and_verbatim(action):
    P, q, A, b, cones = small_qp()
    solver = qx.DefaultSolver(P, q, A, b, cones, qx.DefaultSettings())
    rec = Recorder()
    saved = sys.stdout
    sys.stdout = rec
    try:
        getattr(solver, action)()
    finally:
        sys.stdout = saved
    text = rec.getvalue()
    assert "".join(rec.chunks) == text and all(isinstance(c, str) for c in rec.chunks)
    assert "\ufffd" not in text  # no multi-byte character was split between chunks
    assert "problem:" in text and "settings:" in text
    # Every chunk but a final one without newline ends a line: lines are never cut.
    assert all(c.endswith("\n") for c in rec.chunks[:-1])
    if action == "solve":
        assert "\u2500" * 93 + "\n" in text
        # One flush per solve, right after the rule under the iteration-log header.
        assert rec.flushes == 1
        assert "".join(rec.chunks[:rec.flushed_after[0]]).endswith("step      \n" + "\u2500" * 93 + "\n")


def test_long_output_is_not_truncated():
    # A problem whose summary and log exceed what a fixed-size C buffer would hold.
    n = 40
    P = sp.csr_matrix(np.eye(n))
    A = sp.csr_matrix(-np.eye(n))
    cones = [qx.NonnegativeConeT(1) if i % 2 else qx.ZeroConeT(1) for i in range(n)]
    solver = qx.DefaultSolver(P, [1.0] * n, A, [0.0] * n, cones, qx.DefaultSettings())
    rec = Recorder()
    saved = sys.stdout
    sys.stdout = rec
    try:
        solver.solve()
    finally:
        sys.stdout = saved
    text = rec.getvalue()
    assert len(text) > 1000
    assert text.rstrip().split("\n")[-1].startswith("solve time = ")


def test_flush_leaves_main_module_alone():
    code = textwrap.dedent("""
        import sys, types
        from conftest import small_qp
        from quorix_cpu import _cpu_solver as qx
        fresh = types.ModuleType("__main__")
        sys.modules["__main__"] = fresh
        P, q, A, b, cones = small_qp()
        out = qx.DefaultSolver(P, q, A, b, cones, qx.DefaultSettings()).solve()
        print(sorted(k for k in vars(fresh) if not k.startswith("__") or k == "__builtins__"), out.status)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          cwd=str(__import__("pathlib").Path(__file__).parent))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().split("\n")[-1] == "[] Solved"

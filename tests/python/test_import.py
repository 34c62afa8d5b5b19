import quorix_cpu
from quorix_cpu import _cpu_solver


def test_version():
    assert _cpu_solver.__version__ == "0.4.1"
    assert quorix_cpu.__version__ == "0.4.1"

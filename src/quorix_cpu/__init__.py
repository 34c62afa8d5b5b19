"""quorix_cpu: CPU back end of the quorix conic solver."""

from . import _cpu_solver  # noqa: F401

__version__ = _cpu_solver.__version__

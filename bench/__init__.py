"""End-to-end benchmark of the frame path: our library against what a Python user would write
without it, both measured in the same run on this machine (scripts/bench.sh runs run.py).

- ``baseline``: the Python client a user writes without the library
- ``clients``: the two client kinds behind one interface
- ``sender``: the native loopback sender, as a child process
- ``measure``: memory, CPU time (and per 1,000 frames), a busy thread, percentiles, the machine
- ``figures``: what the scenarios report: rows of the table with their targets, percentiles
- ``scenarios``: what is measured, one function per scenario returning a dataclass of figures
  whose ``rows()`` judge them by the targets declared beside them (``client_paths``: the
  Client's; ``wakeup``: the asyncio wake-up)
- ``report``: prints the rows as a table, the machine and the console; computes nothing
"""

import os

# numpy's OpenBLAS keeps worker threads spinning after a call; on a 2-core machine they take
# CPU from the threads being measured (seen as blas_thread_server in perf). None of the work
# here needs them. Set before any module of the package imports numpy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

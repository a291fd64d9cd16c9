"""End-to-end benchmark of the frame path: our library against what a Python user would write
without it, both measured in the same run on this machine (scripts/bench.sh runs run.py).

- ``baseline``: the Python client a user writes without the library
- ``clients``: the two client kinds behind one interface
- ``sender``: the native loopback sender, as a child process
- ``measure``: memory, CPU time, a busy thread, percentiles
- ``scenarios``: what is measured, one function per scenario (``client_paths``: the Client's)
- ``report``: the table, the machine, the console
"""

import os

# numpy's OpenBLAS keeps worker threads spinning after a call; on a 2-core machine they take
# CPU from the threads being measured (seen as blas_thread_server in perf). None of the work
# here needs them. Set before any module of the package imports numpy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

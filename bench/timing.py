"""Wall time and peak memory of one process, for the benchmarks that run the helper."""

import subprocess
import sys

# Times one run and reads its peak memory from wait4(). A forked child's peak starts at its
# parent's size, so the run is started from a fresh small interpreter, not from the benchmark,
# which holds the large documents.
TIMER = """
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss)
"""


def timed(command):
    """Wall seconds and peak resident KiB of one run of `command`; ends the benchmark when it fails."""
    out = subprocess.run([sys.executable, "-c", TIMER, *command], capture_output=True, text=True,
                         check=True).stdout.split()
    status = int(out[0])
    if status != 0:
        raise SystemExit(f"failed with status {status}: {' '.join(command)}")
    return float(out[1]), int(out[2])

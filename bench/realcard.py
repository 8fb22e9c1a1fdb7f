#!/usr/bin/env python3
"""Round trips and latency on the emulated PIV card through OpenSC (the real-card tier's stack): the
APDUs of one GET /certificate and of one RSA SignedInfo signing, counted in the card's APDU log, and
the median latency of each over several runs.

Usage (root): python3 bench/realcard.py BUILD_FOLDER [RUNS]
"""

import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIER = os.path.join(ROOT, "tests", "realcard")


def figures(stack, runs, report):
    from stack import signed_info_request, timed_call

    def answered(method, path, body):
        status, answer, took = timed_call(method, path, body)
        if status != 200:
            raise RuntimeError(f"{method} {path}: {status} {answer}")
        return took

    def apdus_of(method, path, body=None):
        mark = len(stack.apdu_lines())
        answered(method, path, body)
        return stack.apdus(mark)

    def median_ms(method, path, body=None):
        return statistics.median(answered(method, path, body) for _ in range(runs)) * 1000

    timed_call("GET", "/certificate")  # the module's first load is not what a page waits for later
    signing = signed_info_request("AQ==")
    rows = (("APDUs of one GET /certificate", apdus_of("GET", "/certificate"), ""),
            ("APDUs of one RSA SignedInfo signing", apdus_of("POST", "/signature/signedinfo", signing), ""),
            (f"GET /certificate, median of {runs}", median_ms("GET", "/certificate"), " ms"),
            (f"RSA SignedInfo signing, median of {runs}", median_ms("POST", "/signature/signedinfo", signing),
             " ms"))
    for name, value, unit in rows:
        print(f"{name:<45} {value:8.1f}{unit}" if unit else f"{name:<45} {value:8d}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--in-stack":
        sys.path.insert(0, TIER)
        from stack import run_tier
        runs = int(os.environ.get("VARNO_BENCH_RUNS", "15"))
        del sys.argv[1]
        run_tier(lambda stack, args, report: figures(stack, runs, report), success="")
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = sys.argv[2] if len(sys.argv) > 2 else "15"
    with tempfile.TemporaryDirectory(prefix="varno-realcard-bench-") as cards:
        subprocess.run(["bash", os.path.join(TIER, "make-cards.sh"), cards], check=True)
        result = subprocess.run(["bash", os.path.join(TIER, "run.sh"), os.path.abspath(__file__), "--in-stack",
                                 os.path.join(os.path.abspath(build), "varno-imza"), cards],
                                env=dict(os.environ, VARNO_BENCH_RUNS=runs))
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()

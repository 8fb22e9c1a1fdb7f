"""Run time (median of several runs) and peak resident memory of hsm-service.jar for signing
and validating XML of 10 KB, 1 MB and 20 MB and a 1 MB PDF, run as the agent runs it."""

import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "helper"))
from helpertest import tiny_pdf  # noqa: E402

RUNS = {"10 KB": 7, "1 MB": 5, "20 MB": 3}


def xml_document(size):
    rows, total, i = [], 0, 0
    while total < size:
        row = f'<satir no="{i}"><ad>Ürün {i} ığüşöç</ad><tutar para="TRY">{i * 3}.50</tutar></satir>\n'
        rows.append(row)
        total += len(row.encode())
        i += 1
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<liste>\n' + "".join(rows) + "</liste>").encode()


def pdf_document(size):
    line = "Varno imza olcum satiri " * 3
    count = size // (len(line) + 30)
    return tiny_pdf((") Tj T* (".join([line] * count)))


# Times one run and reads its peak memory from wait4(). A forked child's peak starts at its
# parent's size, so the run is started from a fresh small interpreter, not from this process,
# which holds the large documents.
TIMER = """
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss)
"""


def run(jar, args):
    """Wall time in seconds and peak resident set size in KiB of one helper run."""
    timed = subprocess.run([sys.executable, "-c", TIMER, "java", "-jar", jar, *args], capture_output=True,
                           check=True, text=True).stdout.split()
    status, elapsed, peak = int(timed[0]), float(timed[1]), int(timed[2])
    if status != 0:
        raise SystemExit(f"helper failed with status {status}: java -jar {jar} {' '.join(args)}")
    return elapsed, peak


def measure(jar, args, runs):
    results = [run(jar, args) for _ in range(runs)]
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def main():
    jar = sys.argv[1]
    if shutil.which("java") is None or not os.path.isfile(jar):
        raise SystemExit("java or the jar is missing")
    work = tempfile.mkdtemp(prefix="helper-bench-")
    try:
        key, pem = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                        "-days", "1", "-subj", "/CN=Bench"], check=True, capture_output=True)
        der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        cert = os.path.join(work, "cert.b64")
        with open(cert, "wb") as f:
            f.write(base64.b64encode(der))
        result, data = os.path.join(work, "result"), os.path.join(work, "data")
        print(f"{'input':<14}{'command':<10}{'runs':>5}{'median s':>10}{'peak MiB':>10}")
        cases = [("XML 10 KB", "xml", xml_document(10 << 10), RUNS["10 KB"]),
                 ("XML 1 MB", "xml", xml_document(1 << 20), RUNS["1 MB"]),
                 ("XML 20 MB", "xml", xml_document(20 << 20), RUNS["20 MB"]),
                 ("PDF 1 MB", "pdf", pdf_document(1 << 20), RUNS["1 MB"])]
        for name, kind, content, runs in cases:
            document = os.path.join(work, "document")
            with open(document, "wb") as f:
                f.write(content)
            seconds, peak = measure(jar, ["-s", kind, "-c", "sign", "-i", document, "-r", cert,
                                          "-o", result, "-m", data], runs)
            print(f"{name:<14}{'sign':<10}{runs:>5}{seconds:>10.2f}{peak / 1024:>10.0f}", flush=True)
            # Validate a signed copy: fill the placeholder with a real signature first.
            with open(result, "rb") as f:
                prepared = f.read()
            with open(data, "rb") as f:
                value = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=f.read(),
                                       check=True, capture_output=True).stdout
            if kind == "xml":
                signed = prepared.replace(b"31naimvzEfgF", base64.b64encode(value), 1)
            else:
                hex_value = value.hex().encode()
                at = prepared.index(b"7" * len(hex_value))
                signed = prepared[:at] + hex_value + prepared[at + len(hex_value):]
            with open(document, "wb") as f:
                f.write(signed)
            seconds, peak = measure(jar, ["-c", "validate", "-i", document, "-o", result, "-m", data], runs)
            print(f"{name:<14}{'validate':<10}{runs:>5}{seconds:>10.2f}{peak / 1024:>10.0f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

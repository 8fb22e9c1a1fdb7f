"""Run time (median of several runs) and peak resident memory of hsm-service.jar for signing
and validating XML of 10 KB, 1 MB and 20 MB and a 1 MB PDF, and signing that PDF with a P-384 key,
run as the agent runs it."""

import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "helper"))
from sample_documents import pdf_document, xml_document  # noqa: E402
from timing import timed  # noqa: E402

RUNS = {"10 KB": 7, "1 MB": 5, "20 MB": 3}


def run(jar, args):
    """Wall time in seconds and peak resident set size in KiB of one helper run."""
    return timed(["java", "-jar", jar, *args])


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
        # An EC key: SHA-384 digests and the curve's longest ECDSA value reserved in the CMS.
        ec_key, ec_pem = os.path.join(work, "ec-key.pem"), os.path.join(work, "ec-cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes",
                        "-keyout", ec_key, "-out", ec_pem, "-days", "1", "-subj", "/CN=Bench"],
                       check=True, capture_output=True)
        ec_der = subprocess.run(["openssl", "x509", "-in", ec_pem, "-outform", "DER"], check=True,
                                capture_output=True).stdout
        ec_cert = os.path.join(work, "ec-cert.b64")
        with open(ec_cert, "wb") as f:
            f.write(base64.b64encode(ec_der))
        document = os.path.join(work, "document")
        with open(document, "wb") as f:
            f.write(pdf_document(1 << 20))
        seconds, peak = measure(jar, ["-s", "pdf", "-c", "sign", "-i", document, "-r", ec_cert,
                                      "-o", result, "-m", data], RUNS["1 MB"])
        print(f"{'PDF 1 MB EC':<14}{'sign':<10}{RUNS['1 MB']:>5}{seconds:>10.2f}{peak / 1024:>10.0f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The installed agent answers: GET /certificate lists the SoftHSM token's certificates, and an XML
signed through POST /signature (with the helper jar of the installed package) passes xmlsec1.

Arguments: COMMAND TOKEN_FOLDER. Run under xvfb-run in a private network namespace, with
LD_LIBRARY_PATH and SOFTHSM2_CONF pointing at the token. Prints "ok - ..." / "not ok - ..." lines.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BASE = "http://127.0.0.1:14100"
command, token = sys.argv[1], sys.argv[2]
failures = []


def report(ok, what, detail=""):
    print(("ok - " if ok else "not ok - ") + what + ("" if ok or not detail else ": " + str(detail)[:800]), flush=True)
    if not ok:
        failures.append(what)
    return ok


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(BASE + path, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=120) as answer:
            return answer.status, json.loads(answer.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def main():
    work = tempfile.mkdtemp(prefix="varno-package-")
    log_path = os.path.join(work, "agent.log")
    log = open(log_path, "wb")
    process = subprocess.Popen([command], stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, NO_AT_BRIDGE="1"))
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                call("OPTIONS", "/")
                break
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    report(False, f"{command} listens on 127.0.0.1:14100", open(log_path).read())
                    return
                time.sleep(0.2)
        report(os.readlink(f"/proc/{process.pid}/exe") == "/usr/lib/varno-imza/varno-imza",
               f"{command} runs /usr/lib/varno-imza/varno-imza", os.readlink(f"/proc/{process.pid}/exe"))

        status, answer = call("GET", "/certificate")
        with open(os.path.join(token, "rsa-cert.der"), "rb") as f:
            rsa = base64.b64encode(f.read()).decode()
        listed = {c.get("keyId"): c.get("value") for c in (answer or {}).get("certificate", [])}
        report(status == 200 and listed.get("AQ==") == rsa, "GET /certificate lists the token's certificates", answer)

        with open(os.path.join(token, "pin")) as f:
            pin = f.read().strip()
        document = '<?xml version="1.0" encoding="UTF-8"?><fatura><kalem>Çay ve şeker</kalem></fatura>'
        status, answer = call("POST", "/signature", {
            "certificate": {"keyId": "AQ==", "value": rsa}, "document": document, "pin": pin})
        signed = os.path.join(work, "signed.xml")
        with open(signed, "wb") as f:
            f.write(((answer or {}).get("signedDocument") or "").encode())
        verified = subprocess.run(["xmlsec1", "--verify", "--id-attr:Id", "SignedProperties", "--trusted-pem",
                                   os.path.join(token, "ca.pem"), signed], capture_output=True, text=True)
        report(status == 200 and verified.returncode == 0,
               "an XML signed through POST /signature verifies with xmlsec1",
               answer if status != 200 else verified.stderr)
    finally:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""The installed agent answers: GET /certificate lists the SoftHSM token's certificates, and an XML
signed through POST /signature (with the helper jar of the installed package) passes xmlsec1.

Arguments: COMMAND TOKEN_FOLDER. Run under xvfb-run in a private network namespace, with
LD_LIBRARY_PATH and SOFTHSM2_CONF pointing at the token. Prints "ok - ..." / "not ok - ..." lines.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from agentcheck import Report, Token, call, end, start_agent  # noqa: E402

command, token = sys.argv[1], Token(sys.argv[2])
report = Report(limit=800)


def main():
    work = tempfile.mkdtemp(prefix="varno-package-")
    log_path = os.path.join(work, "agent.log")
    process, answers = start_agent(command, log_path)
    try:
        if not answers:
            with open(log_path, errors="replace") as log:
                report(False, f"{command} listens on 127.0.0.1:14100", log.read())
            return
        report(os.readlink(f"/proc/{process.pid}/exe") == "/usr/lib/varno-imza/varno-imza",
               f"{command} runs /usr/lib/varno-imza/varno-imza", os.readlink(f"/proc/{process.pid}/exe"))

        status, answer = call("GET", "/certificate")
        rsa = token.certificate_b64("rsa-cert.der")
        listed = {c.get("keyId"): c.get("value") for c in (answer or {}).get("certificate", [])}
        report(status == 200 and listed.get("AQ==") == rsa, "GET /certificate lists the token's certificates", answer)

        document = '<?xml version="1.0" encoding="UTF-8"?><fatura><kalem>Çay ve şeker</kalem></fatura>'
        status, answer = call("POST", "/signature", {
            "certificate": {"keyId": "AQ==", "value": rsa}, "document": document, "pin": token.pin()})
        signed = os.path.join(work, "signed.xml")
        with open(signed, "wb") as f:
            f.write(((answer or {}).get("signedDocument") or "").encode())
        verified = subprocess.run(["xmlsec1", "--verify", "--id-attr:Id", "SignedProperties", "--trusted-pem",
                                   token.path("ca.pem"), signed], capture_output=True, text=True)
        report(status == 200 and verified.returncode == 0,
               "an XML signed through POST /signature verifies with xmlsec1",
               answer if status != 200 else verified.stderr)
    finally:
        process.terminate()
        end(process)
        shutil.rmtree(work, ignore_errors=True)


main()
sys.exit(1 if report.failures else 0)

#!/usr/bin/env python3
"""All six endpoints of the real varno-imza, with the SoftHSM token as the card and the helper jar
beside the executable, checked by independent verifiers (openssl, xmlsec1, pdfsig).

Run under `xvfb-run -a` with LD_LIBRARY_PATH and SOFTHSM2_CONF pointing at the SoftHSM fixture.
Arguments: AGENT TOKEN_FOLDER. Each step prints "ok - ..." or "not ok - ..."; exit 1 on any failure.
"""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helper"))
from helpertest import tiny_pdf  # noqa: E402

BASE = "http://127.0.0.1:14100"
agent, token = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="varno-endpoints-")
opened = os.path.join(work, "opened")  # where the recording opener copies what it was given
failures = []


def report(ok, what, detail=""):
    print(("ok - " if ok else "not ok - ") + what + ("" if ok or not detail else ": " + str(detail)[:500]),
          flush=True)
    if not ok:
        failures.append(what)
    return ok


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(BASE + path, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=120) as answer:
            status, text = answer.status, answer.read()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read()
    return status, json.loads(text) if text else None


def path_of(name, content):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def verifies(command):
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr


def der_of_raw_ecdsa(raw):
    """r||s as the card returns it, as the DER SEQUENCE that openssl verifies."""
    def integer(value):
        value = value.lstrip(b"\0") or b"\0"
        if value[0] & 0x80:
            value = b"\0" + value
        return b"\x02" + bytes([len(value)]) + value
    half = len(raw) // 2
    body = integer(raw[:half]) + integer(raw[half:])
    return b"\x30" + bytes([len(body)]) + body


def certificate_b64(name):
    with open(os.path.join(token, name), "rb") as f:
        return base64.b64encode(f.read()).decode()


def main():
    # A recording opener for the certificate viewer, first on PATH.
    opener_folder = os.path.join(work, "bin")
    os.makedirs(opener_folder)
    with open(os.path.join(opener_folder, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\ncat "$1" > "{opened}"\n')
    os.chmod(os.path.join(opener_folder, "xdg-open"), 0o755)
    env = dict(os.environ, PATH=opener_folder + os.pathsep + os.environ["PATH"], NO_AT_BRIDGE="1")

    log = open(os.path.join(work, "agent.log"), "wb")
    process = subprocess.Popen([agent], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                call("OPTIONS", "/")
                break
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    report(False, "the agent listens on 127.0.0.1:14100")
                    return
                time.sleep(0.2)
        run_endpoints()
    finally:
        process.terminate()
        process.wait(timeout=20)


def run_endpoints():
    rsa, ec = certificate_b64("rsa-cert.der"), certificate_b64("ec-cert.der")
    pin = open(os.path.join(token, "pin")).read().strip()
    ca = os.path.join(token, "ca.pem")

    status, answer = call("GET", "/certificate?hsmtype=akis")
    listed = {c["keyId"]: c["value"] for c in answer.get("certificate", [])}
    report(status == 200 and listed.get("AQ==") == rsa and listed.get("Ag==") == ec,
           "GET /certificate lists the token's certificates with their keyIds", answer)

    signed_info = b"<ds:SignedInfo>imza</ds:SignedInfo>"
    for key_id, certificate, digest, raw in (("AQ==", "rsa-cert.pem", "-sha256", False),
                                             ("Ag==", "ec-cert.pem", "-sha384", True)):
        status, answer = call("POST", "/signature/signedinfo", {
            "certificate": {"keyId": key_id}, "signedInfo": base64.b64encode(signed_info).decode(),
            "pin": pin, "base64": True})
        value = base64.b64decode(answer.get("signedDocument", ""))
        if raw:
            value = der_of_raw_ecdsa(value)
        key = path_of("public.pem", subprocess.run(
            ["openssl", "x509", "-in", os.path.join(token, certificate), "-pubkey", "-noout"],
            capture_output=True).stdout)
        ok, detail = verifies(["openssl", "dgst", digest, "-verify", key, "-signature",
                               path_of("value.bin", value), path_of("data.bin", signed_info)])
        report(status == 200 and ok, f"POST /signature/signedinfo with key {key_id} verifies with openssl",
               detail if status == 200 else answer)

    status, answer = call("POST", "/signature/signedinfo", {
        "certificate": {"keyId": "AQ=="}, "signedInfo": "x", "pin": "0000"})
    report(status == 500 and answer["error"] == {"errorCode": "CKR_PIN_INCORRECT", "errorMessage": "Hatalı PIN kodu"},
           "a wrong PIN answers CKR_PIN_INCORRECT", answer)

    # One key's identifier with another certificate: the card signs, but nothing is returned.
    status, answer = call("POST", "/signature/signedinfo", {
        "certificate": {"keyId": "AQ==", "value": ec}, "signedInfo": "x", "pin": pin})
    report(status == 500 and answer["error"]["errorCode"] == "SIGNATURE_CERTIFICATE_MISMATCH",
           "a key with another key's certificate answers SIGNATURE_CERTIFICATE_MISMATCH", answer)

    # A body above 256 MiB is refused from its Content-Length alone, before a byte of it is sent.
    with socket.create_connection(("127.0.0.1", 14100), timeout=30) as connection:
        connection.sendall(b"POST /signature/validate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Content-Length: 1073741824\r\n\r\n")
        refused = b""
        while chunk := connection.recv(65536):
            refused += chunk
    head, _, body = refused.partition(b"\r\n\r\n")
    report(head.startswith(b"HTTP/1.1 413 ") and json.loads(body)["error"]["errorCode"] == "REQUEST_TOO_LARGE",
           "a 1 GB body is refused with 413 REQUEST_TOO_LARGE before it is sent", refused[:300])

    document = '<?xml version="1.0" encoding="UTF-8"?><fatura><kalem>Çay ve şeker</kalem></fatura>'
    status, answer = call("POST", "/signature", {
        "certificate": {"keyId": "AQ==", "value": rsa}, "document": document, "pin": pin})
    signed_xml = answer.get("signedDocument", "").encode()
    ok, detail = verifies(["xmlsec1", "--verify", "--id-attr:Id", "SignedProperties", "--trusted-pem", ca,
                           path_of("signed.xml", signed_xml)])
    report(status == 200 and ok, "POST /signature (xml) passes xmlsec1", detail if status == 200 else answer)

    status, answer = call("POST", "/signature", {
        "certificate": {"keyId": "AQ==", "value": rsa}, "signatureType": "pdf", "base64": True, "pin": pin,
        "document": base64.b64encode(tiny_pdf("Varno")).decode()})
    signed_pdf = path_of("signed.pdf", base64.b64decode(answer.get("signedDocument", "")))
    pdfsig = subprocess.run(["pdfsig", signed_pdf], capture_output=True, text=True).stdout
    report(status == 200 and "Signature is Valid." in pdfsig, "POST /signature (pdf, base64) passes pdfsig",
           pdfsig if status == 200 else answer)

    status, answer = call("POST", "/signaturecounter", {
        "service": "local", "certificate": {"keyId": "Ag==", "value": ec}, "document": signed_xml.decode(),
        "pin": pin})
    countered = answer.get("signedDocument", "").encode()
    ids = re.findall(rb'<ds:Signature Id="([^"]+)"', countered)
    ok, detail = len(ids) == 2, "expected two signatures"
    if ok:
        ok, detail = verifies(["xmlsec1", "--verify", "--id-attr:Id", "SignedProperties", "--id-attr:Id",
                               "SignatureValue", "--id-attr:Id", "Signature", "--trusted-pem", ca,
                               "--node-id", ids[1].decode(), path_of("countered.xml", countered)])
    report(status == 200 and ok, "POST /signaturecounter passes xmlsec1 --node-id",
           detail if status == 200 else answer)

    status, answer = call("POST", "/signature/validate", {"document": countered.decode()})
    values = [c["value"] for c in answer.get("certificate", [])]
    report(status == 200 and values == [rsa, ec], "POST /signature/validate lists both signers in order", answer)

    shown = "-----BEGIN CERTIFICATE-----\r\n" + rsa + "\r\n-----END CERTIFICATE-----\r\n"
    status, answer = call("POST", "/certificate/show", {"certificate": shown})
    for _ in range(50):
        if os.path.exists(opened):
            break
        time.sleep(0.1)
    content = open(opened, "rb").read() if os.path.exists(opened) else b""
    report(status == 200 and answer == {} and content == shown.encode(),
           "POST /certificate/show hands the exact bytes to the opener", answer)


if __name__ == "__main__":
    for tool in ("openssl", "xmlsec1", "pdfsig", "java"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            sys.exit(77)
    try:
        main()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all endpoints ok")
    sys.exit(1 if failures else 0)

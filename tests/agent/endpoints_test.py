#!/usr/bin/env python3
"""All six endpoints of the real varno-imza, with the SoftHSM token as the card and the helper jar
beside the executable, checked by independent verifiers (openssl, xmlsec1, Mono's SignedXml, pdfsig).

Run under `xvfb-run -a` with LD_LIBRARY_PATH and SOFTHSM2_CONF pointing at the SoftHSM fixture.
Arguments: AGENT TOKEN_FOLDER. Each step prints "ok - ..." or "not ok - ..."; exit 1 on any failure.
"""

import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "helper"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from agentcheck import Report, Token, call, end, skip_without, start_agent  # noqa: E402
from desktop import RecordingDesktop  # noqa: E402
from sample_documents import tiny_pdf  # noqa: E402

agent, token = sys.argv[1], Token(sys.argv[2])
work = tempfile.mkdtemp(prefix="varno-endpoints-")
report = Report()
# A certificate viewer, and a browser for every type that a hostile "certificate" could be sniffed as.
desktop = RecordingDesktop(os.path.join(work, "desktop"), {
    "viewer": ["application/pkix-cert"],
    "browser": ["text/html", "application/xhtml+xml", "image/svg+xml", "application/pdf", "text/x-shellscript",
                "application/x-shellscript", "text/plain"]})


def path_of(name, content):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def signedxml_verdicts(document):
    """Mono's SignedXml over every ds:Signature: the verdict of each, in document order."""
    result = subprocess.run(["mono", os.environ["VARNO_SIGNEDXML_VERIFIER"], path_of("signedxml.xml", document)],
                            capture_output=True, text=True)
    return [line.partition(" ")[2] for line in result.stdout.splitlines()]


UBL = """<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
         xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
         xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"
         xmlns:ext="urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2">
  <ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent/></ext:UBLExtension></ext:UBLExtensions>
  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>
  <cbc:ID>GIB2026000000007</cbc:ID>
  <cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:Note>Çay ve şeker</cbc:Note></cac:InvoiceLine>
</Invoice>
"""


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


def main():
    process, answers = start_agent(agent, os.path.join(work, "agent.log"),
                                   env=dict(os.environ, **desktop.environment()))
    try:
        if report(answers, "the agent listens on 127.0.0.1:14100"):
            run_endpoints()
    finally:
        process.terminate()
        end(process)


def run_endpoints():
    rsa, ec = token.certificate_b64("rsa-cert.der"), token.certificate_b64("ec-cert.der")
    pin = token.pin()
    ca = token.path("ca.pem")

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
            ["openssl", "x509", "-in", token.path(certificate), "-pubkey", "-noout"],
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


    # A UBL invoice, at the document element and in ExtensionContent as e-invoices carry it.
    signed = {}
    for tag in (None, "ExtensionContent"):
        body = {"certificate": {"keyId": "AQ==", "value": rsa}, "document": UBL, "pin": pin}
        if tag:
            body["tag"] = tag
        status, answer = call("POST", "/signature", body)
        signed[tag] = signed_xml = answer.get("signedDocument", "").encode()
        ok, detail = verifies(["xmlsec1", "--verify", "--id-attr:Id", "SignedProperties", "--trusted-pem", ca,
                               path_of("signed.xml", signed_xml)])
        report(status == 200 and ok, f"POST /signature (xml, tag {tag}) passes xmlsec1",
               detail if status == 200 else answer)
        verdicts = signedxml_verdicts(signed_xml)
        report(status == 200 and verdicts == ["valid"], f"POST /signature (xml, tag {tag}) passes SignedXml",
               verdicts)

    # A second signature would break the first: refused with its code and text.
    status, answer = call("POST", "/signature", {
        "certificate": {"keyId": "Ag==", "value": ec}, "document": signed[None].decode(), "pin": pin})
    report(status == 500 and answer["error"]["errorCode"] == "EXISTING_SIGNATURE_WOULD_BREAK"
           and answer["error"]["errorMessage"].startswith("Belgedeki mevcut imza"),
           "POST /signature on a signed document answers EXISTING_SIGNATURE_WOULD_BREAK", answer)

    # The second signer counter-signs; with the RSA key both signatures pass SignedXml too.
    status, answer = call("POST", "/signaturecounter", {
        "service": "local", "certificate": {"keyId": "AQ==", "value": rsa},
        "document": signed["ExtensionContent"].decode(), "pin": pin})
    verdicts = signedxml_verdicts(answer.get("signedDocument", "").encode())
    report(status == 200 and verdicts == ["valid", "valid"], "POST /signaturecounter (RSA) passes SignedXml",
           verdicts if status == 200 else answer)
    signed_xml = signed[None]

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
    ids = re.findall(rb'<ds:Signature\b[^>]*?\sId="([^"]+)"', countered)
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

    # Whatever a page sends as the certificate reaches the certificate viewer, byte for byte, and nothing else.
    for kind, shown in (
            ("a certificate", "-----BEGIN CERTIFICATE-----\r\n" + rsa + "\r\n-----END CERTIFICATE-----\r\n"),
            ("HTML", "<!DOCTYPE html><html><script>fetch('http://127.0.0.1:14100/certificate')</script></html>"),
            ("SVG", '<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'),
            ("PDF", tiny_pdf("Varno").decode("latin-1")),
            ("a shell script", "#!/bin/sh\ntouch /tmp/varno-imza-pwned\n"),
            ("nothing", "")):
        status, answer = call("POST", "/certificate/show", {"certificate": shown})
        received = desktop.take("viewer", 1)
        elsewhere = desktop.take("browser", 0, limit=0.5)
        report(status == 200 and answer == {} and received == [shown.encode("utf-8")] and elsewhere == [],
               f"POST /certificate/show opens {kind} in the certificate viewer only",
               (answer, received, elsewhere))


if __name__ == "__main__":
    skip_without("openssl", "xmlsec1", "pdfsig", "java", "mono")
    if not os.path.isfile(os.environ.get("VARNO_SIGNEDXML_VERIFIER", "")):
        print("SKIP: the SignedXml verifier is not built")
        sys.exit(77)
    report.run(main, work, "all endpoints ok")

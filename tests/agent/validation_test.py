#!/usr/bin/env python3
"""POST /signature/validate of the real varno-imza, one table, XML and PDF side by side: documents the
agent signed with the SoftHSM token, then changed the ways a forger or an accident would. Each row gives
the signers `certificate` must list (by common name) and every signature's status and reason (and for
PDF whether it covers the whole file). The forged-signer rows need no private key of the signer: a
certificate for the signer's own public key under another name, issued by the forger's key.

Run under `xvfb-run -a` with LD_LIBRARY_PATH and SOFTHSM2_CONF pointing at the SoftHSM fixture.
Arguments: AGENT TOKEN_FOLDER. Prints "ok - ..." / "not ok - ..." and the table of answers; exit 1 on any failure.
"""

import base64
import datetime
import hashlib
import os
import re
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "helper"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from agentcheck import Report, Token, call, end, skip_without, start_agent  # noqa: E402
from sample_documents import tiny_pdf  # noqa: E402

agent, token = sys.argv[1], Token(sys.argv[2])
work = tempfile.mkdtemp(prefix="varno-validation-")
report = Report(limit=1500)

SIGNER = "Çağla Gümüşsu Işıkoğlu"  # the RSA certificate of the token
EC_SIGNER = "Test EC Signer"
FORGED = "Mehmet Sahte"
DOCUMENT = '<?xml version="1.0" encoding="UTF-8"?>\n<belge><veri no="1">içerik</veri></belge>'


# ---- DER, as far as the CMS surgery needs it ----------------------------------------------------

def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def parse(data, at=0):
    """One element at `at`: [tag, content or children, end]; constructed elements are parsed down."""
    tag = data[at]
    length, start = data[at + 1], at + 2
    if length & 0x80:
        size = length & 0x7f
        length, start = int.from_bytes(data[start:start + size], "big"), start + size
    end = start + length
    if tag & 0x20:
        children, child = [], start
        while child < end:
            node = parse(data, child)
            children.append(node)
            child = node[2]
        return [tag, children, end]
    return [tag, data[start:end], end]


def encode(node):
    tag, body = node[0], node[1]
    return tlv(tag, b"".join(encode(c) for c in body) if isinstance(body, list) else body)


class Cms:
    """The CMS in a signed PDF's /Contents (the last signature's when several), parsed for editing
    and written back into the same hex string, padded with zeroes."""

    def __init__(self, pdf, index=-1):
        self.pdf = pdf
        start = [m.end() for m in re.finditer(rb"/Contents <", pdf)][index]
        self.start, self.end = start, pdf.index(b">", start)
        self.root = parse(bytes.fromhex(pdf[self.start:self.end].decode()))

    def signed_data(self):
        return self.root[1][1][1][0]

    def signer_info(self):
        return self.signed_data()[1][-1][1][0]

    def signed_attributes(self):
        return next(c for c in self.signer_info()[1] if c[0] == 0xa0)

    def attribute(self, oid):
        return next(a for a in self.signed_attributes()[1] if a[1][0][1] == oid)

    def certificates(self):
        return next(c for c in self.signed_data()[1] if c[0] == 0xa0)

    def resign(self, key):
        """A new signature value over the (changed) signed attributes, made with the signer's key."""
        attributes = encode([0x31, self.signed_attributes()[1]])
        self.signer_info()[1][-1][1] = key.sign(attributes, padding.PKCS1v15(), hashes.SHA256())

    def written(self):
        hexed = encode(self.root).hex().encode()
        room = self.end - self.start
        assert len(hexed) <= room, "the changed CMS no longer fits"
        return self.pdf[:self.start] + hexed + b"0" * (room - len(hexed)) + self.pdf[self.end:]


SIGNING_CERTIFICATE_V2 = bytes.fromhex("2a864886f70d010910022f")


def ess_cert_id(cms):
    """ESSCertIDv2 { certHash, issuerSerial } of the signingCertificateV2 attribute."""
    return cms.attribute(SIGNING_CERTIFICATE_V2)[1][1][1][0][1][0][1][0]


# ---- the forged signer --------------------------------------------------------------------------

def forged_certificate(genuine_der):
    """A certificate for the genuine one's public key, another name and serial, issued by the forger's key."""
    genuine = x509.load_der_x509_certificate(genuine_der)
    forger = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime(2025, 1, 1)
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "TR"),
                                     x509.NameAttribute(NameOID.SERIAL_NUMBER, "TCKN99999999999"),
                                     x509.NameAttribute(NameOID.COMMON_NAME, FORGED)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Sahte Kök")]))
            .public_key(genuine.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now.replace(year=2045))
            .sign(forger, hashes.SHA256())
            .public_bytes(serialization.Encoding.DER))


def issuer_and_serial(certificate_der):
    """The DER IssuerAndSerialNumber naming a certificate, as a SignerIdentifier carries it."""
    certificate = parse(certificate_der)[1][0][1]
    at = 1 if certificate[0][0] == 0xa0 else 0
    return [0x30, [certificate[at + 2], certificate[at]]]


# ---- XML edits ----------------------------------------------------------------------------------

def nth_signature_start(document, n):
    return [m.start() for m in re.finditer(rb"<ds:Signature ", document)][n]


def replace_in(document, after, element, text):
    """Replaces the text of the first given element after the first `after`."""
    at = document.index(b">", document.index(b"<" + element, document.index(after))) + 1
    return document[:at] + text + document[document.index(b"<", at):]


def replace_text(document, element, text, n=0):
    """Replaces the text of the first given element inside the n-th signature."""
    start = nth_signature_start(document, n)
    at = document.index(b">", document.index(b"<" + element, start)) + 1
    return document[:at] + text + document[document.index(b"<", at):]


def flip_text(document, element, n=0):
    start = nth_signature_start(document, n)
    at = document.index(b">", document.index(b"<" + element, start)) + 1
    return document[:at] + (b"A" if document[at:at + 1] != b"A" else b"B") + document[at + 1:]


def resign_xml(document):
    """A new value and digests for the only signature, made with the signer's key by xmlsec1: the
    signed properties may then say anything. KeyInfo, which nothing signs, is left out while xmlsec1
    signs (with it there, xmlsec1 1.2.37 writes a value that does not verify) and put back after."""
    key_info = re.search(rb"<ds:KeyInfo.*?</ds:KeyInfo>", document, re.S)
    path = os.path.join(work, "resign.xml")
    with open(path, "wb") as f:
        f.write(document[:key_info.start()] + document[key_info.end():])
    made = subprocess.run(["xmlsec1", "--sign", "--id-attr:Id", "SignedProperties", "--privkey-pem",
                           token.path("rsa-key.pem"), path], capture_output=True)
    assert made.returncode == 0, made.stderr.decode()
    at = made.stdout.index(b"</ds:SignatureValue>") + len(b"</ds:SignatureValue>")
    return made.stdout[:at] + key_info.group(0) + made.stdout[at:]


def issuer_serial_v2(certificate_der):
    """XAdES IssuerSerialV2: DER IssuerSerial { GeneralNames { directoryName }, serial }."""
    name, serial = issuer_and_serial(certificate_der)[1]
    return base64.b64encode(encode([0x30, [[0x30, [[0xa4, [name]]]], serial]]))


def signing_certificate_v1(document, certificate_der, serial_change=0):
    """The XAdES V1 form e-invoices must carry: SigningCertificate with IssuerSerial (issuer name as
    text, serial as a decimal), in place of SigningCertificateV2 with IssuerSerialV2."""
    certificate = x509.load_der_x509_certificate(certificate_der)
    start = document.index(b"<xades:IssuerSerialV2")
    end = document.index(b"</xades:IssuerSerialV2>") + len(b"</xades:IssuerSerialV2>")
    v1 = ("<xades:IssuerSerial><ds:X509IssuerName>%s</ds:X509IssuerName><ds:X509SerialNumber>%d"
          "</ds:X509SerialNumber></xades:IssuerSerial>" % (certificate.issuer.rfc4514_string(),
                                                          certificate.serial_number + serial_change)).encode()
    return (document[:start] + v1 + document[end:]).replace(b"xades:SigningCertificateV2>", b"xades:SigningCertificate>")


# ---- PDF edits ----------------------------------------------------------------------------------

def appended_update(pdf, text):
    """An incremental update after the signature that gives the page new text."""
    stream = f"BT /F1 24 Tf 72 720 Td ({text}) Tj ET".encode()
    size = int(re.findall(rb"/Size (\d+)", pdf)[-1])
    root = re.findall(rb"/Root (\d+ \d+ R)", pdf)[-1]
    previous = int(re.findall(rb"startxref\s+(\d+)", pdf)[-1])
    body = b"\n4 0 obj\n<< /Length %d >>\nstream\n%s\nendstream\nendobj\n" % (len(stream), stream)
    offset = len(pdf) + 1
    xref = len(pdf) + len(body)
    return (pdf + body + b"xref\n0 1\n0000000000 65535 f \n4 1\n%010d 00000 n \n" % offset
            + b"trailer\n<< /Size %d /Root %s /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, previous, xref))


def substituted_pdf(pdf, forged):
    cms = Cms(pdf)
    certificates = cms.certificates()
    certificates[1] = [parse(forged)]
    cms.signer_info()[1][1] = issuer_and_serial(forged)  # the SignerIdentifier, unsigned too
    return cms.written()


def sid_changed(pdf, other_der):
    cms = Cms(pdf)
    cms.signer_info()[1][1] = issuer_and_serial(other_der)
    return cms.written()


def pdf_ess_changed(pdf, change, key):
    cms = Cms(pdf)
    change(ess_cert_id(cms))
    cms.resign(key)
    return cms.written()


SHA384 = [0x30, [[0x06, bytes.fromhex("608648016503040202")]]]
ECDSA_WITH_SHA384 = [0x30, [[0x06, bytes.fromhex("2a8648ce3d040303")]]]
MESSAGE_DIGEST = bytes.fromhex("2a864886f70d010904")


def ec_signed_pdf(pdf, certificate_der, key):
    """The agent's RSA signature of a PDF made over as a P-384 one, as a card with an EC key gives it:
    SHA-384 digests, ecdsa-with-SHA384, the EC certificate named by the SignerIdentifier and ESS."""
    cms = Cms(pdf)
    start, first, second, length = map(int, re.findall(rb"/ByteRange \[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]", pdf)[-1])
    content = pdf[start:start + first] + pdf[second:second + length]
    cms.signed_data()[1][1] = [0x31, [SHA384]]
    cms.certificates()[1] = [parse(certificate_der)]
    signer = cms.signer_info()[1]
    signer[1] = issuer_and_serial(certificate_der)
    signer[2] = SHA384
    cms.attribute(MESSAGE_DIGEST)[1][1][1][0][1] = hashlib.sha384(content).digest()
    name, serial = issuer_and_serial(certificate_der)[1]
    ess = ess_cert_id(cms)
    ess[1][0][1] = hashlib.sha256(certificate_der).digest()
    ess[1][1] = [0x30, [[0x30, [[0xa4, [name]]]], serial]]
    signer[4] = ECDSA_WITH_SHA384
    signer[5][1] = key.sign(encode([0x31, cms.signed_attributes()[1]]), ec.ECDSA(hashes.SHA384()))
    return cms.written()


def pdf_value_flipped(pdf):
    cms = Cms(pdf)
    value = bytearray(cms.signer_info()[1][-1][1])
    value[10] ^= 0x01
    cms.signer_info()[1][-1][1] = bytes(value)
    return cms.written()


def pdf_signing_time_changed(pdf):
    at = pdf.rindex(b"/M (D:") + len(b"/M (D:")
    return pdf[:at] + (b"1" if pdf[at:at + 1] != b"1" else b"2") + pdf[at + 1:]


# ---- the table ----------------------------------------------------------------------------------

def summary(answer):
    """(names in `certificate`, [(status, reason[, coversWholeDocument])...]) of a validate answer."""
    if not isinstance(answer, dict) or "signatures" not in answer:
        return ([c.get("commonName") for c in (answer or {}).get("certificate", [])], None)
    rows = []
    for s in answer["signatures"]:
        row = (s["status"], s["reason"]) + ((s["coversWholeDocument"],) if "coversWholeDocument" in s else ())
        rows.append(row)
    return [c["commonName"] for c in answer["certificate"]], rows


def validate(document, base64_transport):
    body = {"document": base64.b64encode(document).decode(), "base64": True} if base64_transport \
        else {"document": document.decode()}
    status, answer = call("POST", "/signature/validate", body)
    return status, answer


def main():
    process, answers = start_agent(agent, os.path.join(work, "agent.log"))
    try:
        if report(answers, "the agent listens on 127.0.0.1:14100"):
            run_table()
    finally:
        process.terminate()
        end(process)


def sign(body):
    status, answer = call("POST", "/signature", dict(body, pin=token.pin()))
    assert status == 200, answer
    return answer["signedDocument"]


def run_table():
    rsa_der = base64.b64decode(token.certificate_b64("rsa-cert.der"))
    ec_der = base64.b64decode(token.certificate_b64("ec-cert.der"))
    rsa = {"keyId": "AQ==", "value": token.certificate_b64("rsa-cert.der")}
    with open(token.path("rsa-key.pem"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    with open(token.path("ec-key.pem"), "rb") as f:
        ec_key = serialization.load_pem_private_key(f.read(), None)
    forged = forged_certificate(rsa_der)

    xml = sign({"certificate": rsa, "document": DOCUMENT}).encode()
    status, answer = call("POST", "/signaturecounter", {
        "service": "", "certificate": {"keyId": "Ag==", "value": token.certificate_b64("ec-cert.der")},
        "document": xml.decode(), "pin": token.pin()})
    assert status == 200, answer
    countered = answer["signedDocument"].encode()
    unsigned_pdf = tiny_pdf("Varno doğrulama")
    pdf = base64.b64decode(sign({"certificate": rsa, "signatureType": "pdf", "base64": True,
                                 "document": base64.b64encode(unsigned_pdf).decode()}))
    pdf_twice = base64.b64decode(sign({"certificate": rsa, "signatureType": "pdf", "base64": True,
                                       "document": base64.b64encode(pdf).decode()}))
    second = pdf_twice.index(b"/Type /Sig", len(pdf))

    def ess_hash(node):
        node[1][0][1] = hashlib.sha256(ec_der).digest()

    def ess_serial(node):
        serial = node[1][1][1][1]
        serial[1] = serial[1][:-1] + bytes([serial[1][-1] ^ 0x01])

    good = ("valid", "")
    # title, XML document or None, expected XML (names, rows), PDF document or None, expected PDF (names, rows)
    rows = [
        ("untouched", xml, ([SIGNER], [good + (True,)]), pdf, ([SIGNER], [good + (True,)])),
        ("content byte changed", xml.replace(b'no="1"', b'no="2"'),
         ([], [("invalid", "DOCUMENT_CHANGED", True)]),
         pdf.replace(b"(Varno do", b"(Varno Do", 1), ([], [("invalid", "DOCUMENT_CHANGED", True)])),
        ("signing time changed", replace_text(xml, b"xades:SigningTime", b"2020-01-01T00:00:00Z"),
         ([], [("invalid", "PROPERTIES_CHANGED", True)]),
         pdf_signing_time_changed(pdf), ([], [("invalid", "DOCUMENT_CHANGED", True)])),
        ("signature value changed", flip_text(xml, b"ds:SignatureValue"),
         ([], [("invalid", "SIGNATURE_VALUE_WRONG", True)]),
         pdf_value_flipped(pdf), ([], [("invalid", "SIGNATURE_VALUE_WRONG", True)])),
        ("certificate substituted (Mehmet Sahte)",
         replace_text(xml, b"ds:X509Certificate", base64.b64encode(forged)),
         ([], [("invalid", "CERTIFICATE_MISMATCH", True)]),
         substituted_pdf(pdf, forged), ([], [("invalid", "CERTIFICATE_MISMATCH", True)])),
        ("CertDigest changed, re-signed",
         resign_xml(replace_in(xml, b"<xades:CertDigest", b"ds:DigestValue",
                               base64.b64encode(hashlib.sha256(ec_der).digest()))),
         ([], [("invalid", "CERTIFICATE_MISMATCH", True)]),
         pdf_ess_changed(pdf, ess_hash, key), ([], [("invalid", "CERTIFICATE_MISMATCH", True)])),
        ("IssuerSerial mismatch, re-signed",
         resign_xml(replace_text(xml, b"xades:IssuerSerialV2", issuer_serial_v2(ec_der))),
         ([], [("invalid", "CERTIFICATE_MISMATCH", True)]),
         pdf_ess_changed(pdf, ess_serial, key), ([], [("invalid", "CERTIFICATE_MISMATCH", True)])),
        ("SigningCertificate V1 with IssuerSerial, re-signed", resign_xml(signing_certificate_v1(xml, rsa_der)),
         ([SIGNER], [good + (True,)]), None, None),
        ("SigningCertificate V1, IssuerSerial's serial wrong, re-signed",
         resign_xml(signing_certificate_v1(xml, rsa_der, serial_change=1)),
         ([], [("invalid", "CERTIFICATE_MISMATCH", True)]), None, None),
        ("SignerIdentifier names another certificate", None, None,
         sid_changed(pdf, ec_der), ([], [("indeterminate", "CERTIFICATE_MISSING", True)])),
        ("EC key (P-384, SHA-384)", None, None,
         ec_signed_pdf(pdf, ec_der, ec_key), ([EC_SIGNER], [good + (True,)])),
        ("EC key, certificate substituted", None, None,
         substituted_pdf(ec_signed_pdf(pdf, ec_der, ec_key), forged_certificate(ec_der)),
         ([], [("invalid", "CERTIFICATE_MISMATCH", True)])),
        ("update appended after signing", None, None,
         appended_update(pdf, "Sonradan degisti"), ([SIGNER], [good + (False,)])),
        ("second of two signatures broken", None, None,
         pdf_twice[:second] + b"/Type /SiG" + pdf_twice[second + 10:],
         ([SIGNER], [good + (False,), ("invalid", "DOCUMENT_CHANGED", True)])),
        ("counter-signature broken, parent intact", flip_text(countered, b"ds:SignatureValue", n=1),
         ([SIGNER], [good + (True,), ("invalid", "SIGNATURE_VALUE_WRONG", False)]), None, None),
        ("counter-signed, untouched", countered, ([SIGNER, EC_SIGNER], [good + (True,), good + (False,)]), None, None),
        ("unsigned", DOCUMENT.encode(), ([], []), unsigned_pdf, ([], [])),
    ]

    table = []
    for title, xml_document, xml_expected, pdf_document, pdf_expected in rows:
        cells = []
        for kind, document, expected in (("XML", xml_document, xml_expected), ("PDF", pdf_document, pdf_expected)):
            if document is None:
                cells.append("-")
                continue
            if os.environ.get("VARNO_VALIDATION_DUMP"):  # the documents, for looking into a failed row
                with open(os.path.join(os.environ["VARNO_VALIDATION_DUMP"],
                                       re.sub(r"\W+", "-", title) + "." + kind.lower()), "wb") as f:
                    f.write(document)
            status, answer = validate(document, kind == "PDF")
            got = summary(answer) if status == 200 else (status, answer)
            report(status == 200 and got == expected, f"{kind}, {title}: expected {expected}", got)
            cells.append(str(got))
        table.append((title, *cells))

    # The rest of an entry: the claimed time, the certificate facts, the counter-signature's parent.
    status, answer = validate(countered, False)
    first, counter = (answer.get("signatures") or [{}, {}])[:2]
    report(counter.get("counterSignatureOf") == 0 and "counterSignatureOf" not in first,
           "the counter-signature names the signature it signs", answer)
    report(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", first.get("signingTime", "")) is not None
           and first.get("certificateValidAtSigningTime") is True and first.get("keyUsageAllowsSigning") is True
           and counter.get("keyUsageAllowsSigning") is True,
           "a signature gives its signing time and the certificate facts at that time", first)
    status, answer = validate(replace_text(xml, b"xades:SigningTime", b"2020-01-01T00:00:00Z"), False)
    entry = (answer.get("signatures") or [{}])[0]
    report(entry.get("signingTime") == "2020-01-01T00:00:00Z" and entry.get("certificateValidAtSigningTime") is False
           and entry.get("certificate", {}).get("commonName") == SIGNER,
           "a claimed time before the certificate's validity is told", entry)
    status, answer = validate(replace_text(xml, b"ds:X509Certificate", base64.b64encode(forged)), False)
    report((answer.get("signatures") or [{}])[0].get("certificate", {}).get("commonName") == FORGED
           and answer["certificate"] == [],
           "the substituted certificate is shown in its invalid entry only", answer)

    print("\n| Row | XML: certificate names, signatures | PDF: certificate names, signatures |")
    print("|---|---|---|")
    for title, xml_cell, pdf_cell in table:
        print(f"| {title} | {xml_cell} | {pdf_cell} |")


if __name__ == "__main__":
    skip_without("xmlsec1", "java")
    report.run(main, work, "all validation rows ok")

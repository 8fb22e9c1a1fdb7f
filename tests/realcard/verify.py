"""Independent checks of what the agent signed with the emulated card: openssl for a SignedInfo
signature against the card's certificate, xmlsec1 for XML documents, pdfsig for PDF documents."""

import os
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec, utils


def _file(folder, name, content):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def signature_verifies(certificate_der, data, value):
    """(ok, detail): openssl's verdict on `value` over `data` with the certificate's key: SHA-256 for
    RSA, SHA-384 for EC, whose value comes from the card as r||s and is DER-encoded here."""
    certificate = x509.load_der_x509_certificate(certificate_der)
    digest = "-sha256"
    if isinstance(certificate.public_key(), ec.EllipticCurvePublicKey):
        digest, half = "-sha384", len(value) // 2
        value = utils.encode_dss_signature(int.from_bytes(value[:half], "big"), int.from_bytes(value[half:], "big"))
    with tempfile.TemporaryDirectory() as folder:
        key = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", _file(folder, "c.der", certificate_der),
                              "-pubkey", "-noout"], capture_output=True).stdout
        result = subprocess.run(["openssl", "dgst", digest, "-verify", _file(folder, "k.pem", key), "-signature",
                                 _file(folder, "s.bin", value), _file(folder, "d.bin", data)],
                                capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr


def xml_verifies(document, ca):
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run(["xmlsec1", "--verify", "--id-attr:Id", "SignedProperties", "--trusted-pem", ca,
                                 _file(folder, "signed.xml", document)], capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr


def pdf_verifies(document):
    # pdfsig's exit status is 0 even for an invalid signature: its words are the verdict.
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run(["pdfsig", _file(folder, "signed.pdf", document)], capture_output=True, text=True)
    return "Signature is Valid." in result.stdout, result.stdout + result.stderr

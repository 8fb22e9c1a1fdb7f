"""The signature rules a UBL-TR e-document (e-Fatura, e-Arşiv, e-İrsaliye, application response)
must meet before the Revenue Administration accepts it, checked on a signed document:

- xades:SigningCertificate (the XAdES 1.3.2 form) with xades:Cert, xades:CertDigest and
  xades:IssuerSerial holding ds:X509IssuerName and ds:X509SerialNumber; we also hold the digest and
  the serial number against the certificate in ds:KeyInfo, so a wrong one is caught as well;
- every ds:Reference has ds:Transforms, with at most one ds:Transform in it;
- ds:KeyInfo/ds:X509Data/ds:X509Certificate;
- a ds:Object holding xades:SigningTime;
- exactly one ds:Reference with URI="" in an invoice;
- no rsa-sha1 anywhere;
- no empty ds:X509SubjectName.

violations(document) gives one line per broken rule, naming the rule and the signature."""

import base64
import hashlib
import subprocess
import xml.etree.ElementTree as ET

DS = "{http://www.w3.org/2000/09/xmldsig#}"
XADES = "{http://uri.etsi.org/01903/v1.3.2#}"
UBL = "urn:oasis:names:specification:ubl:schema:xsd:"
RSA_SHA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"


def text(element):
    return (element.text or "").strip() if element is not None else ""


def certificate_serial(der):
    """The certificate's serial number as a decimal integer, read by openssl."""
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                         capture_output=True, check=True).stdout.decode()
    return int(out.strip().split("=", 1)[1], 16)


def signature_violations(signature):
    name = signature.get("Id") or "(no Id)"
    found = []

    def rule(ok, what):
        if not ok:
            found.append(f"{what}: {name}")

    references = signature.findall(f"{DS}SignedInfo/{DS}Reference")
    rule(references != [], "no ds:Reference")
    for reference in references:
        transforms = reference.find(f"{DS}Transforms")
        rule(transforms is not None, "ds:Reference without ds:Transforms")
        if transforms is not None:
            rule(len(transforms.findall(f"{DS}Transform")) <= 1, "more than one ds:Transform in a ds:Reference")

    certificates = [text(c) for c in signature.findall(f"{DS}KeyInfo/{DS}X509Data/{DS}X509Certificate")]
    rule(any(certificates), "no ds:KeyInfo/ds:X509Data/ds:X509Certificate")
    for subject in signature.iter(f"{DS}X509SubjectName"):
        rule(text(subject) != "", "empty ds:X509SubjectName")

    times = [t for o in signature.findall(f"{DS}Object") for t in o.iter(f"{XADES}SigningTime")]
    rule(any(text(t) for t in times), "no ds:Object with xades:SigningTime")

    cert = None
    for o in signature.findall(f"{DS}Object"):
        for signing in o.iter(f"{XADES}SigningCertificate"):
            if cert is None:
                cert = signing.find(f"{XADES}Cert")
    rule(cert is not None, "no xades:SigningCertificate/xades:Cert")
    if cert is not None:
        method = cert.find(f"{XADES}CertDigest/{DS}DigestMethod")
        value = text(cert.find(f"{XADES}CertDigest/{DS}DigestValue"))
        issuer = text(cert.find(f"{XADES}IssuerSerial/{DS}X509IssuerName"))
        serial = text(cert.find(f"{XADES}IssuerSerial/{DS}X509SerialNumber"))
        rule(method is not None and value != "", "no xades:CertDigest")
        rule(issuer != "", "no ds:X509IssuerName in xades:IssuerSerial")
        rule(serial != "", "no ds:X509SerialNumber in xades:IssuerSerial")
        if any(certificates) and method is not None and value:
            der = base64.b64decode(certificates[0])
            rule(method.get("Algorithm") == SHA256
                 and base64.b64decode(value) == hashlib.sha256(der).digest(),
                 "xades:CertDigest is not the SHA-256 of the certificate")
            rule(serial.isdigit() and int(serial) == certificate_serial(der),
                 "ds:X509SerialNumber is not the certificate's")
    return found


def violations(document):
    """Every broken rule of a signed UBL-TR document (bytes), one line each; empty when all hold."""
    root = ET.fromstring(document)
    found = []
    if not root.tag.startswith("{" + UBL):
        found.append("not a UBL document")
    signatures = list(root.iter(f"{DS}Signature"))
    if not signatures:
        found.append("no ds:Signature")
    for signature in signatures:
        found += signature_violations(signature)
    for element in root.iter():
        if RSA_SHA1 in element.attrib.values():
            found.append(f"rsa-sha1: {element.tag}")
    if root.tag.endswith("}Invoice"):
        whole = [r for r in root.iter(f"{DS}Reference") if r.get("URI") == ""]
        if len(whole) != 1:
            found.append(f"{len(whole)} ds:Reference with URI=\"\" in an invoice, not one")
    return found

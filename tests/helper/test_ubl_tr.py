"""UBL-TR e-documents (an invoice, a despatch advice, an application response) signed with RSA and
EC keys into ext:ExtensionContent meet the Revenue Administration's signature rules (ubl_tr_rules),
verify with xmlsec1 and, for RSA, with the .NET API (Mono's SignedXml), and validate lists their
signers; so does an invoice counter-signed twice. A document of another kind keeps the European
SigningCertificateV2. The rule check itself is shown to catch each rule broken on a signed invoice."""

import os
import re
import sys

from helpertest import Harness, require_tools, signature_ids, signedxml_verifier
from ubl_tr_rules import violations

require_tools("java", "xmlsec1", "openssl")
signedxml_verifier()
h = Harness(sys.argv[1])
h.make_ca()
rsa = h.make_signer("rsa", "rsa:2048", "/C=TR/O=Varno Yazılım A.Ş./serialNumber=1234567890/CN=Ayşe Yılmaz")
ec = h.make_signer("ec", "ec", "/C=TR/O=Örnek Gıda Ltd. Şti./CN=Ömer Çağlar")
rsa2 = h.make_signer("rsa2", "rsa:2048", "/C=TR/CN=Zeynep Kaya")

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "ubl-tr")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def ids_of(document):
    return [i.decode() for i in signature_ids(document)]


def verified(case, signed, ec_ids=()):
    """No rule broken, every verifier accepts every signature, validate lists one signer each."""
    broken = violations(signed)
    h.check(f"{case}: UBL-TR rules hold", broken == [], "; ".join(broken))
    h.all_verify(case, signed, without_signedxml=ec_ids)
    ids = ids_of(signed)
    listed = h.validate(case, signed)
    h.check(f"{case}: validate lists every signer", listed is not None and len(listed) == len(ids), str(listed))
    return listed


DOCUMENTS = ["invoice.xml", "despatch-advice.xml", "application-response.xml"]
signed_invoice = None
for name in DOCUMENTS:
    document = fixture(name)
    for signer in (rsa, ec):
        case = f"{name}/{signer['name']}"
        signed = h.sign_xml(case, document, signer, tag="ext:ExtensionContent")
        if signed is None:
            continue
        listed = verified(case, signed, ids_of(signed) if signer["type"] == "ec" else ())
        h.check(f"{case}: validate names the signer", listed == [signer["cert"]], str(listed))
        h.check(f"{case}: signature in ext:ExtensionContent",
                re.search(rb"<ext:ExtensionContent><ds:Signature ", signed) is not None)
        h.check(f"{case}: no SigningCertificateV2", b"SigningCertificateV2" not in signed)
        h.check(f"{case}: no role claimed", b"ClaimedRole" not in signed)
        if name == "invoice.xml" and signer is rsa:
            signed_invoice = signed

# A second and a third signer counter-sign the invoice: the counter-signatures meet the rules too.
if signed_invoice is not None:
    countered = h.sign_xml("counter RSA", signed_invoice, rsa2, command="sign-counter")
    if countered is not None:
        verified("counter RSA", countered)
        twice = h.sign_xml("counter EC", countered, ec, command="sign-counter")
        if twice is not None:
            ids = ids_of(twice)
            h.check("counter EC: three signatures", len(ids) == 3, str(ids))
            verified("counter EC", twice, ids[-1:])

# Any other document keeps the European baseline form (and its counter-signature too).
other = h.sign_xml("other document", b'<fatura xmlns="urn:varno:fatura"><kalem>1</kalem></fatura>', rsa)
if other is not None:
    other_counter = h.sign_xml("other counter", other, rsa2, command="sign-counter")
    for case, signed in [("other document", other), ("other counter", other_counter)]:
        if signed is None:
            continue
        h.check(f"{case}: SigningCertificateV2 alone",
                signed.count(b"<xades:SigningCertificateV2>") == len(ids_of(signed))
                and b"<xades:SigningCertificate>" not in signed)
        h.all_verify(case, signed)

# The rule check catches each rule broken on a signed invoice (and nothing on the untouched one).
ENVELOPED = b'<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
C14N = b'<ds:Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'


def first_reference(document):
    return re.search(rb'<ds:Reference [^>]*URI="">.*?</ds:Reference>', document).group(0)


def swap_serial(document):
    serial = re.search(rb"<ds:X509SerialNumber>(\d+)<", document).group(1)
    return document.replace(serial, str(int(serial) + 1).encode(), 1)


def other_digest(document):
    at = re.search(rb"<xades:CertDigest>.*?<ds:DigestValue>", document).end()
    flip = b"A" if document[at:at + 1] != b"A" else b"B"
    return document[:at] + flip + document[at + 1:]


BROKEN = [
    ("SigningCertificateV2 instead", lambda d: d.replace(b"xades:SigningCertificate>", b"xades:SigningCertificateV2>"),
     "no xades:SigningCertificate/xades:Cert"),
    ("two transforms", lambda d: d.replace(ENVELOPED, ENVELOPED + C14N, 1), "more than one ds:Transform"),
    ("no transforms", lambda d: re.sub(rb"(#SignedProperties-[^>]*>)<ds:Transforms>.*?</ds:Transforms>", rb"\1", d,
                                       count=1), "without ds:Transforms"),
    ("no certificate", lambda d: re.sub(rb"<ds:X509Certificate>[^<]*</ds:X509Certificate>", b"", d, count=1),
     "no ds:KeyInfo/ds:X509Data/ds:X509Certificate"),
    ("no signing time", lambda d: re.sub(rb"<xades:SigningTime>[^<]*</xades:SigningTime>", b"", d, count=1),
     "no ds:Object with xades:SigningTime"),
    ("no issuer name", lambda d: re.sub(rb"<ds:X509IssuerName>[^<]*</ds:X509IssuerName>", b"", d, count=1),
     "no ds:X509IssuerName"),
    ("no serial number", lambda d: re.sub(rb"<ds:X509SerialNumber>[^<]*</ds:X509SerialNumber>", b"", d, count=1),
     "no ds:X509SerialNumber"),
    ("another serial number", swap_serial, "ds:X509SerialNumber is not the certificate's"),
    ("another certificate digest", other_digest, "xades:CertDigest is not the SHA-256"),
    ("two whole-document references", lambda d: d.replace(first_reference(d), first_reference(d) * 2, 1),
     '2 ds:Reference with URI=""'),
    ("rsa-sha1", lambda d: d.replace(b"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
                                     b"http://www.w3.org/2000/09/xmldsig#rsa-sha1", 1), "rsa-sha1"),
    ("empty subject name", lambda d: d.replace(b"<ds:X509Data>", b"<ds:X509Data><ds:X509SubjectName/>", 1),
     "empty ds:X509SubjectName"),
    ("unsigned", lambda d: re.sub(rb"<ds:Signature .*</ds:Signature>", b"", d, flags=re.S), "no ds:Signature"),
]
if signed_invoice is not None:
    h.check("rules: the signed invoice breaks none", violations(signed_invoice) == [])
    for name, change, rule in BROKEN:
        changed = change(signed_invoice)
        h.check(f"rules {name}: document changed", changed != signed_invoice)
        found = violations(changed)
        h.check(f"rules {name}: caught", any(rule in line for line in found), str(found))

h.close()

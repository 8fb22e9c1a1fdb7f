"""validate: the certificates of the intact and bound signatures, in order (counter-signatures after
their parent, PDF signatures by the end of their byte range), none for a broken one; documents
signed the current way and those signed earlier with XPath Filter 2.0 references alike."""

import os
import subprocess
import sys

from helpertest import Harness, require_tools, signature_ids, tiny_pdf

require_tools("java", "xmlsec1", "openssl")
h = Harness(sys.argv[1])
h.make_ca()
rsa = h.make_signer("rsa", "rsa:2048", "/CN=Birinci")
ec = h.make_signer("ec", "ec", "/CN=İkinci")
rsa2 = h.make_signer("rsa2", "rsa:2048", "/CN=Üçüncü")

DOCUMENT = b'<fatura xmlns="urn:f"><kalem adet="2">Kalem</kalem><imzalar/></fatura>'

# First signature, its counter-signature, then a second counter-signature of the first.
first = h.sign_xml("first", DOCUMENT, rsa, tag="imzalar")
countered = h.sign_xml("counter", first, ec, command="sign-counter")
signed = h.sign_xml("second counter", countered, rsa2, command="sign-counter")
ids = signature_ids(signed)

# Signed, parallel-signed and counter-signed before signatures took the enveloped transform.
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
with open(os.path.join(FIXTURES, "filter2-signed.xml"), "rb") as f:
    legacy = f.read()
with open(os.path.join(FIXTURES, "filter2-signers.txt")) as f:
    legacy_signers = [{"cert": line} for line in f.read().split()]


def tamper_in(document, signature_index, before, after):
    """Changes the first occurrence of before inside the given signature."""
    start = document.index(b'<ds:Signature Id="' + ids[signature_index])
    at = document.index(before, start)
    return document[:at] + after + document[at + len(before):]


def flip_value(document, signature_index):
    """Changes the first character of a signature's value."""
    start = document.index(b'<ds:Signature Id="' + ids[signature_index])
    at = document.index(b">", document.index(b"<ds:SignatureValue", start)) + 1
    flipped = b"A" if document[at:at + 1] != b"A" else b"B"
    return document[:at] + flipped + document[at + 1:]


unsigned_pdf = tiny_pdf("Varno doğrulama")
pdf_once, _ = h.sign_pdf("pdf 1", unsigned_pdf, rsa)
pdf_twice, _ = h.sign_pdf("pdf 2", pdf_once, rsa2)
# A byte of the second revision only, outside its /Contents: the first signature is unaffected.
second_revision = pdf_twice.index(b"/Type /Sig", len(pdf_once))
pdf_second_broken = pdf_twice[:second_revision] + b"/Type /SiG" + pdf_twice[second_revision + 10:]
pdf_first_broken = pdf_twice.replace(b"Varno do", b"Varno Do", 1)


def value_of(document, signature_index, element):
    """The text of the first given element inside a signature, and where it starts."""
    start = document.index(b'<ds:Signature Id="' + ids[signature_index])
    at = document.index(b">", document.index(b"<ds:" + element, start)) + 1
    return document[at:document.index(b"<", at)], at


def replace_value(document, signature_index, element, text):
    value, at = value_of(document, signature_index, element)
    return document[:at] + text + document[at + len(value):]


def garbage_contents(pdf, after):
    """The /Contents hex of the signature that starts after the given offset, all zeroes."""
    start = pdf.index(b"/Contents <", after) + len(b"/Contents <")
    end = pdf.index(b">", start)
    return pdf[:start] + b"0" * (end - start) + pdf[end:]


CASES = [
    ("unsigned xml", DOCUMENT, []),
    ("one signature", first, [rsa]),
    ("counter-signature after its parent", countered, [rsa, ec]),
    ("second counter-signature after the first", signed, [rsa, ec, rsa2]),
    ("document changed: only the counter-signatures hold",
     signed.replace(b'adet="2"', b'adet="3"'), [ec, rsa2]),
    ("second counter-signature's signing time changed",
     tamper_in(signed, 2, b"<xades:SigningTime>", b"<xades:SigningTime>1"), [rsa, ec]),
    ("XPath Filter 2.0: parallel and counter-signed", legacy, legacy_signers),
    ("XPath Filter 2.0: document changed", legacy.replace(b"GIB2024000000001", b"GIB2024000000002"),
     [legacy_signers[1]]),
    ("counter signature value changed", flip_value(signed, 1), [rsa, rsa2]),
    ("unsigned pdf", unsigned_pdf, []),
    ("pdf two signatures", pdf_twice, [rsa, rsa2]),
    ("pdf second revision changed", pdf_second_broken, [rsa]),
    ("pdf first revision changed", pdf_first_broken, []),
    # Damage the libraries report with their own exceptions still reads as a broken signature.
    ("signature value not Base64", replace_value(signed, 2, b"SignatureValue", b"A"), [rsa, ec]),
    ("certificate not DER", replace_value(signed, 2, b"X509Certificate", b"AAAA"), [rsa, ec]),
    ("unknown signature method", tamper_in(signed, 2, b"xmldsig-more#", b"xmldsig-less#"), [rsa, ec]),
    ("pdf second signature not CMS", garbage_contents(pdf_twice, len(pdf_once)), [rsa]),
]

# Duplicate Ids: an element carrying the Id of the first signature's SignedProperties, put
# where no signature covers it (a ds:Object of the second counter-signature).
props_at = signed.index(b'SignedProperties Id="') + len(b'SignedProperties Id="')
props_id = signed[props_at:signed.index(b'"', props_at)]
object_at = signed.index(b"<ds:Object>", signed.index(b'<ds:Signature Id="' + ids[2])) + len(b"<ds:Object>")
duplicate = signed[:object_at] + b'<kopya xmlns="" Id="' + props_id + b'"/>' + signed[object_at:]
CASES.append(("duplicate Id after the referenced element", duplicate, [ec, rsa2]))
# The same before it in document order (in the first signature's KeyInfo, which nothing signs).
key_info_at = signed.index(b">", signed.index(b"<ds:KeyInfo")) + 1
duplicate_first = signed[:key_info_at] + b'<kopya xmlns="" Id="' + props_id + b'"/>' + signed[key_info_at:]
CASES.append(("duplicate Id before the referenced element", duplicate_first, [ec, rsa2]))

for name, document, expected in CASES:
    lines = h.validate(name, document)
    if lines is None:
        continue
    h.check(f"{name}: certificates in order", lines == [s["cert"] for s in expected],
            f"got {len(lines)} lines, expected {len(expected)}")

# A signature xmlsec1 made itself (plain enveloped transform, certificate in KeyInfo).
template = h.write("template.xml", b"""<belge><veri>xmlsec1 imzasi</veri>
<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>
<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
<Reference URI=""><Transforms><Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></Transforms>
<DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue/></Reference></SignedInfo>
<SignatureValue/><KeyInfo><X509Data/></KeyInfo></Signature></belge>""")
made = subprocess.run(["xmlsec1", "--sign", "--privkey-pem", f"{rsa['key']},{rsa['pem']}", template],
                      capture_output=True)
if h.check("xmlsec1 signs its template", made.returncode == 0, made.stderr.decode()):
    # Intact, but nothing signed names its certificate: any certificate for the same key would pass.
    found = h.findings("xmlsec1", made.stdout) or [{}]
    h.check("xmlsec1 signature: intact but not bound to its certificate, so not listed",
            [(f.get("status"), f.get("reason"), f.get("certificate")) for f in found]
            == [("indeterminate", "CERTIFICATE_NOT_BOUND", rsa["cert"])], found)
    # Counter-signing a plain XML-DSig signature adds the XAdES structure it needs.
    countered = h.sign_xml("counter xmlsec1", made.stdout, ec, command="sign-counter")
    found = h.findings("xmlsec1 countered", countered) or []
    h.check("counter-signed xmlsec1 signature: the counter-signature is valid and points at its parent",
            [(f["status"], f["counterSignatureOf"]) for f in found] == [("indeterminate", "-"), ("valid", "0")],
            found)

for name, document, code in [("not a document", b"\x00\x01 binary", "NOT_AN_XML_DOCUMENT"),
                             ("broken pdf", b"%PDF-1.4\nbroken", "NOT_A_PDF_DOCUMENT"),
                             ("doctype", b"<!DOCTYPE r><r/>", "DOCTYPE_NOT_ALLOWED")]:
    rc, err, result, _ = h.helper("validate", document)
    h.check(f"validate {name}: {code}", rc == 1 and err == code, f"rc={rc} err={err!r}")

h.close()

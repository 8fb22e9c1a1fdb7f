"""validate: the certificates of the intact and bound signatures, in order (counter-signatures after
their parent, PDF signatures by the end of their byte range), none for a broken one; documents
signed the current way and those signed earlier with XPath Filter 2.0 references alike. What an XML
signature covers: the document element, or the elements it names by Id where they really are (a
signed element moved into the signature and an unsigned one put in its place), an Id carried twice,
the signature a counter-signature references wherever it sits. A PDF's CMS holding a false
certificate under the signer's issuer and serial before the real one."""

import base64
import hashlib
import os
import re
import subprocess
import sys

from helpertest import Harness, der_element, der_split, require_tools, signature_ids, signed_elements, tiny_pdf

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

# ---- what an XML signature covers ------------------------------------------------------------------

def covering(found):
    """(status, reason, counterSignatureOf, coversWholeDocument, signedElements) of every finding."""
    return [(f["status"], f["reason"], f["counterSignatureOf"], f["coversWholeDocument"],
             signed_elements(f["signedElements"])) for f in found or []]


def resigned(document, signer, *id_attributes):
    """A new value and digests for the only signature, by xmlsec1 with the signer's key. KeyInfo, which
    nothing signs, is left out while xmlsec1 signs (with it, xmlsec1 writes a value that does not verify)."""
    key_info = re.search(rb"<ds:KeyInfo.*?</ds:KeyInfo>", document, re.S)
    path = h.write("resign.xml", document[:key_info.start()] + document[key_info.end():])
    args = ["xmlsec1", "--sign", "--id-attr:Id", "SignedProperties"]
    for name in id_attributes:
        args += ["--id-attr:Id", name]
    made = subprocess.run(args + ["--privkey-pem", signer["key"], path], capture_output=True)
    h.check("xmlsec1 signs again", made.returncode == 0, made.stderr.decode())
    at = made.stdout.index(b"</ds:SignatureValue>") + len(b"</ds:SignatureValue>")
    return made.stdout[:at] + key_info.group(0) + made.stdout[at:]


# One item signed by its Id (exclusive canonicalization, so that it still verifies wherever it is
# moved), beside an unsigned item of the same name: our XAdES signature with its data reference
# turned from the whole document to "#k1".
ITEMS = b'<f:fatura xmlns:f="urn:f"><f:kalem Id="k1" adet="2">Kalem</f:kalem><f:kalem adet="1">Diger</f:kalem>' \
        b'<f:imzalar/></f:fatura>'
SIGNED_ITEM = b'<f:kalem Id="k1" adet="2">Kalem</f:kalem>'
enveloped = h.sign_xml("items", ITEMS, rsa, tag="imzalar")
data_reference = re.search(rb'<ds:Reference ([^>]*)URI="">.*?</ds:Transforms>', enveloped, re.S)
by_id = resigned(enveloped[:data_reference.start()] + b'<ds:Reference ' + data_reference.group(1)
                 + b'URI="#k1"><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
                 b'</ds:Transforms>' + enveloped[data_reference.end():], rsa, "urn:f:kalem")


def wrapped(copy, in_wrapper=False):
    """The signed item moved into the signature's ds:Object (or a wrapper element at the end of the
    document), copy put in its place."""
    moved = by_id.replace(SIGNED_ITEM, copy, 1)
    if in_wrapper:
        return moved.replace(b"</f:fatura>", b"<f:eski>" + SIGNED_ITEM + b"</f:eski></f:fatura>")
    at = moved.index(b"<ds:Object>") + len(b"<ds:Object>")
    return moved[:at] + SIGNED_ITEM + moved[at:]


def with_id(value):
    """The signed item's Id and the reference naming it changed to value (XML text): the value breaks."""
    return by_id.replace(b'Id="k1"', b'Id="' + value + b'"', 1).replace(b'URI="#k1"', b'URI="#' + value + b'"')


first_value_id = re.search(rb'<ds:SignatureValue Id="([^"]+)"', first).group(1).decode()
COUNTER_VALUE = ("valid", "-", "0", "false",
                 [(first_value_id, "ds:SignatureValue", "/fatura/imzalar/ds:Signature/ds:SignatureValue")])
IN_OBJECT = "/f:fatura/f:imzalar/ds:Signature/ds:Object/f:kalem"
LONG_ID = "u" * 300

# The legacy document: signature 0 with counter-signature 1 inside it, signature 2 beside them. Its
# whole-document references leave every ds:Signature out, so moving one keeps all of them valid.
counter_start = legacy.index(b"<ds:Signature", legacy.index(b"<xades:CounterSignature>"))
counter_end = legacy.index(b"</ds:Signature>", counter_start) + len(b"</ds:Signature>")
counter = legacy[counter_start:counter_end]
without_counter = legacy[:counter_start] + legacy[counter_end:]
last_object = without_counter.rindex(b"<ds:Object>") + len(b"<ds:Object>")
counter_under_last = without_counter[:last_object] + counter + without_counter[last_object:]
first_properties_id = re.search(rb'URI="#(SignedProperties-[^"]+)"', legacy).group(1)
counter_of_nothing = legacy[:counter_start] + re.sub(rb'URI="#SignatureValue-[^"]+"',
                                                     b'URI="#' + first_properties_id + b'"', counter, 1) \
    + legacy[counter_end:]

COVERING = [
    ("enveloped over the whole document", first, [("valid", "-", "-", "true", [])]),
    ("counter-signature: the signature value it references", countered,
     [("valid", "-", "-", "true", []), COUNTER_VALUE]),
    ("XPath Filter 2.0 without signatures covers the whole document", legacy,
     [("valid", "-", "-", "true", []), ("valid", "-", "0", "false", None), ("valid", "-", "-", "true", [])]),
    ("one element by Id, where it is", by_id,
     [("valid", "-", "-", "false", [("k1", "f:kalem", "/f:fatura/f:kalem[1]")])]),
    # The wrapped copy keeps the Id where the page looks: which element is signed depends on who looks.
    ("signed element moved into ds:Object, unsigned copy with its Id in its place",
     wrapped(b'<f:kalem Id="k1" adet="200">Kalem</f:kalem>'),
     [("invalid", "DUPLICATE_ELEMENT_ID", "-", "false", [])]),
    ("signed element moved into a wrapper, unsigned copy with its Id in its place",
     wrapped(b'<f:kalem Id="k1" adet="200">Kalem</f:kalem>', in_wrapper=True),
     [("invalid", "DUPLICATE_ELEMENT_ID", "-", "false", [])]),
    # Without the Id the signature holds, for the element where it really is, not for the copy.
    ("signed element moved into ds:Object, unsigned copy without Id in its place",
     wrapped(b'<f:kalem adet="200">Kalem</f:kalem>'),
     [("valid", "-", "-", "false", [("k1", "f:kalem", IN_OBJECT)])]),
    ("Id with a tab, a line feed and markup", with_id(b"k&#9;1&#10;&lt;x&gt;"),
     [("invalid", "SIGNATURE_VALUE_WRONG", "-", "false", [("k\t1\n<x>", "f:kalem", "/f:fatura/f:kalem[1]")])]),
    ("overlong Id shortened, its end marked", with_id(LONG_ID.encode()),
     [("invalid", "SIGNATURE_VALUE_WRONG", "-", "false",
       [(LONG_ID[:255] + "\u2026", "f:kalem", "/f:fatura/f:kalem[1]")])]),
    ("counter-signature moved under another signature: still of the one it references",
     counter_under_last, [("valid", "-", "-", "true", []), ("valid", "-", "-", "true", []),
                          ("valid", "-", "0", "false", None)]),
    ("counter-signature nested in a signature whose value it does not reference: of none",
     counter_of_nothing, [("valid", "-", "-", "true", []), ("invalid", "SIGNATURE_VALUE_WRONG", "-", "false", None),
                          ("valid", "-", "-", "true", [])]),
]

for name, document, expected in COVERING:
    got = covering(h.findings(name, document))
    # None: the elements are the fixture's own, only their count is checked.
    got = [g if e[4] is not None else g[:4] + (None,) for g, e in zip(got, expected)] + got[len(expected):]
    h.check(f"covering: {name}", got == expected, f"\n got {got}\n expected {expected}")

# Duplicate Ids from the table above: the signature naming one is invalid for that reason of its own.
for name, document in [("after", duplicate), ("before", duplicate_first)]:
    found = h.findings(f"duplicate Id {name}", document) or [{}]
    h.check(f"duplicate Id {name} the referenced element: DUPLICATE_ELEMENT_ID",
            (found[0].get("status"), found[0].get("reason")) == ("invalid", "DUPLICATE_ELEMENT_ID"), found[:1])

# ---- a PDF's CMS with several certificates under the signer's name ----------------------------------
# The CMS certificates are not signed: a forger may put a false one under the signer's issuer and serial
# before the real one. The signer here has a P-256 key, so that two certificates fit in the /Contents
# reserved for an RSA-4096 signer's one; the signed attributes and the value are made again for it.

def der_children(element):
    """(tag, [child encodings]) of a constructed element."""
    tag, content = der_split(element)
    children = []
    while content:
        child_tag, child_content = der_split(content)
        size = len(der_element(child_tag, child_content))
        children.append(content[:size])
        content = content[size:]
    return tag, children


def issuer_and_serial(certificate_der):
    """(issuer Name, serial INTEGER) encodings of a certificate."""
    _, tbs = der_children(der_children(certificate_der)[1][0])
    at = 1 if tbs[0][0] == 0xA0 else 0
    return tbs[at + 2], tbs[at]


SIGNING_CERTIFICATE_V2_OID = der_element(0x06, bytes.fromhex("2a864886f70d010910022f"))
ECDSA_WITH_SHA256 = der_element(0x30, der_element(0x06, bytes.fromhex("2a8648ce3d040302")))


def pdf_with_certificates(pdf, certificates, signer):
    """The last signature's CMS with these certificates, signed again by signer (SignerIdentifier, ESS
    signingCertificateV2 and value), written back into its /Contents."""
    signer_der = base64.b64decode(signer["cert"])
    start = pdf.rindex(b"/Contents <") + len(b"/Contents <")
    end = pdf.index(b">", start)
    _, (content_type, explicit) = der_children(bytes.fromhex(pdf[start:end].decode()))
    _, (signed_data,) = der_children(explicit)
    _, fields = der_children(signed_data)
    fields[3] = der_element(0xA0, b"".join(certificates))
    _, (signer_info,) = der_children(fields[-1])
    _, info = der_children(signer_info)
    issuer, serial = issuer_and_serial(signer_der)
    info[1] = der_element(0x30, issuer + serial)
    _, attributes = der_children(info[3])
    ess = der_element(0x30, der_element(0x04, hashlib.sha256(signer_der).digest())
                      + der_element(0x30, der_element(0x30, der_element(0xA4, issuer)) + serial))
    attributes = [der_element(0x30, SIGNING_CERTIFICATE_V2_OID
                              + der_element(0x31, der_element(0x30, der_element(0x30, ess))))
                  if der_children(a)[1][0] == SIGNING_CERTIFICATE_V2_OID else a for a in attributes]
    longest = max(len(a) for a in attributes)
    attributes.sort(key=lambda a: a + b"\0" * (longest - len(a)))  # DER order of a SET OF
    info[3] = der_element(0xA0, b"".join(attributes))
    info[4] = ECDSA_WITH_SHA256
    info[5] = der_element(0x04, h.openssl("dgst", "-sha256", "-sign", signer["key"],
                                          data=der_element(0x31, b"".join(attributes))))
    fields[-1] = der_element(0x31, der_element(0x30, b"".join(info)))
    cms = der_element(0x30, content_type + der_element(0xA0, der_element(0x30, b"".join(fields))))
    hexed = cms.hex().encode()
    h.check("the changed CMS fits in /Contents", len(hexed) <= end - start)
    return pdf[:start] + hexed + b"0" * (end - start - len(hexed)) + pdf[end:]


def certificate_for(name, key, subject, serial):
    """A certificate from the test CA for key under subject, with the given serial (hex)."""
    csr = h.path(f"{name}.csr")
    pem = h.path(f"{name}.pem")
    h.openssl("req", "-new", "-key", key, "-out", csr, "-subj", subject)
    h.openssl("x509", "-req", "-in", csr, "-CA", h.ca_pem, "-CAkey", h.ca_key, "-set_serial", "0x" + serial,
              "-days", "30", "-out", pem)
    return h.openssl("x509", "-in", pem, "-outform", "DER")


large = h.make_signer("large", "rsa:4096", "/CN=Genis Yer")
real = h.make_signer("real", "ec:P-256", "/CN=Gercek")
real_der = base64.b64decode(real["cert"])
real_serial = h.openssl("x509", "-in", real["pem"], "-noout", "-serial").decode().strip().split("=")[1]
other_key = h.path("other.key")
h.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other_key)
other_key_certificate = certificate_for("other-key", other_key, "/CN=Gercek", real_serial)
other_name_certificate = certificate_for("other-name", real["key"], "/CN=Sahte", real_serial)
pdf_large, _ = h.sign_pdf("pdf for several certificates", unsigned_pdf, large)


def b64(der):
    return base64.b64encode(der).decode()


for name, certificates, expected in [
    ("a certificate for another key before the signer's", [other_key_certificate, real_der],
     ("valid", "-", real["cert"])),
    ("a certificate for the signer's key under another name before the signer's", [other_name_certificate, real_der],
     ("valid", "-", real["cert"])),
    ("the signer's certificate before a false one", [real_der, other_key_certificate], ("valid", "-", real["cert"])),
    ("only a certificate for another key", [other_key_certificate],
     ("invalid", "SIGNATURE_VALUE_WRONG", b64(other_key_certificate))),
    ("only a certificate for the signer's key under another name", [other_name_certificate],
     ("invalid", "CERTIFICATE_MISMATCH", b64(other_name_certificate))),
]:
    found = h.findings(name, pdf_with_certificates(pdf_large, certificates, real)) or [{}]
    got = [(f.get("status"), f.get("reason"), f.get("certificate")) for f in found]
    h.check(f"pdf, {name}", got == [expected], f"got {[g[:2] for g in got]}, expected {expected[:2]}")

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

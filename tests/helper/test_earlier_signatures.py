"""Signing a document that already holds signatures: the result keeps every earlier signature
that was intact valid, or the helper refuses with EXISTING_SIGNATURE_WOULD_BREAK and writes
nothing. What is kept is checked with xmlsec1 and Mono's SignedXml."""

import os
import subprocess
import sys

from helpertest import Harness, require_tools, signature_ids, signedxml_verifier

require_tools("java", "xmlsec1", "openssl")
signedxml_verifier()
h = Harness(sys.argv[1])
h.make_ca()
first = h.make_signer("first", "rsa:2048", "/C=TR/CN=Birinci İmzacı")
second = h.make_signer("second", "rsa:2048", "/C=TR/CN=İkinci İmzacı")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
WOULD_BREAK = "EXISTING_SIGNATURE_WOULD_BREAK"
# The earlier signatures made by xmlsec1 refer to elements by these Id attributes.
ID_ATTRIBUTES = ("--id-attr:Id", "veri", "--id-attr:Id", "fatura")

UBL = b"""<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:ext="urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
<ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent/></ext:UBLExtension></ext:UBLExtensions>
<cbc:ID>GIB2026000000042</cbc:ID><cbc:Note>Birinci kalem</cbc:Note></Invoice>"""


def xmlsec_signed(body, reference_uri, enveloped):
    """A document signed by xmlsec1 whose one reference is reference_uri; "@SIG@" in body marks
    where the signature goes."""
    transforms = ('<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
                  if enveloped else "")
    template = (
        '<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="xmlsec-signature"><ds:SignedInfo>'
        '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
        '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>'
        f'<ds:Reference URI="{reference_uri}"><ds:Transforms>{transforms}'
        '<ds:Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/></ds:Transforms>'
        '<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue/>'
        '</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>')
    path = h.write("template.xml", body.replace("@SIG@", template))
    made = subprocess.run(["xmlsec1", "--sign", *ID_ATTRIBUTES, "--privkey-pem", f"{first['key']},{first['pem']}",
                           path], capture_output=True)
    h.check(f"xmlsec1 signs {reference_uri}", made.returncode == 0, made.stderr.decode())
    return made.stdout


# A signature over one element, outside it; and an enveloped one over one element, inside it.
over_element = xmlsec_signed('<belge><veri Id="data">Sözleşme</veri><ek><not/></ek>@SIG@</belge>', "#data", False)
enveloped_element = xmlsec_signed(
    '<belge><fatura Id="f"><satir>1</satir>@SIG@</fatura><ek><not/></ek></belge>', "#f", True)
ours = h.sign_xml("ours", UBL, first, tag="ExtensionContent")
ours_broken = ours.replace(b"Birinci kalem", b"Birinci kalem!")
with open(os.path.join(FIXTURES, "filter2-signed.xml"), "rb") as f:
    legacy = f.read()
legacy_ids = [i.decode() for i in signature_ids(legacy)]

# name, earlier document, command, tag, what happens ("kept" or the refusal code)
CASES = [
    ("ours: again into the same element", ours, "sign", "ExtensionContent", WOULD_BREAK),
    ("ours: at the document element", ours, "sign", None, WOULD_BREAK),
    ("ours: into its SignedInfo", ours, "sign", "ds:SignedInfo", WOULD_BREAK),
    ("ours: into its signed properties", ours, "sign", "SignedProperties", WOULD_BREAK),
    ("ours: counter-signed", ours, "sign-counter", None, "kept"),
    ("ours, already broken: nothing left to keep", ours_broken, "sign", "Note", "kept"),
    ("element reference: outside the element", over_element, "sign", "ek", "kept"),
    ("element reference: inside the element", over_element, "sign", "veri", WOULD_BREAK),
    ("enveloped element: outside it", enveloped_element, "sign", "ek", "kept"),
    ("enveloped element: inside it", enveloped_element, "sign", "satir", WOULD_BREAK),
    ("enveloped element: beside the earlier signature", enveloped_element, "sign", "fatura", WOULD_BREAK),
    ("XPath Filter 2.0 signatures: a new one", legacy, "sign", "ExtensionContent", "kept"),
    ("XPath Filter 2.0 signatures: counter-signed", legacy, "sign-counter", None, "kept"),
]

for name, document, command, tag, expected in CASES:
    before = set(i.decode() for i in signature_ids(document))
    rc, err, result, data = h.helper(command, document, second, tag=tag)
    if expected != "kept":
        h.check(f"{name}: refused with {expected}", rc == 1 and err == expected and result is None,
                f"rc={rc} err={err!r}")
        continue
    if not h.check(f"{name}: signs", rc == 0 and result is not None, f"rc={rc} err={err!r}"):
        continue
    signed = result.replace(b"31naimvzEfgF", __import__("base64").b64encode(h.card_sign(second, data)), 1)
    added = [i.decode() for i in signature_ids(signed) if i.decode() not in before]
    if not h.check(f"{name}: one signature added", len(added) == 1, str(added)):
        continue
    ok, log = h.xmlsec_verify(signed, node_id=added[0], extra=ID_ATTRIBUTES)
    h.check(f"{name}: xmlsec1 verifies the new signature", ok, log)
    verdicts = h.signedxml_verify(signed)
    h.check(f"{name}: SignedXml verifies the new signature", verdicts.get(added[0]) == "valid", str(verdicts))
    if document is legacy:
        # Signed before this change, with certificates of a test CA long gone: the helper's own
        # validation checks them (SignedXml does not know their transform).
        lines = h.validate(name, signed)
        if lines is not None and second["cert"] in lines:
            lines.remove(second["cert"])
        h.check(f"{name}: earlier signatures still valid", lines == h.validate("legacy", legacy))
    elif document is not ours_broken:
        for signature_id in before:
            ok, log = h.xmlsec_verify(signed, node_id=signature_id, extra=ID_ATTRIBUTES)
            h.check(f"{name}: xmlsec1 still verifies {signature_id}", ok, log)
            h.check(f"{name}: SignedXml still verifies {signature_id}", verdicts.get(signature_id) == "valid",
                    str(verdicts.get(signature_id)))

# A newer signature that covers an earlier one freezes it: counter-signing the earlier one then
# would break the newer one, so it is refused too.
rc, _, over_legacy, data = h.helper("sign", legacy, second, tag="ExtensionContent")
over_legacy = over_legacy.replace(b"31naimvzEfgF", __import__("base64").b64encode(h.card_sign(second, data)), 1)
rc, err, result, _ = h.helper("sign-counter", over_legacy, first)
h.check("counter-signing a signature a newer one covers: refused", rc == 1 and err == WOULD_BREAK and result is None,
        f"rc={rc} err={err!r}")

h.close()

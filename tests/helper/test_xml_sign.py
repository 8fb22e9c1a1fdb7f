"""XML signing and counter-signing: every signed document verifies with xmlsec1 for RSA and EC
keys and with the .NET API (Mono's SignedXml) for RSA keys, keeps its content, and a changed byte
anywhere in the signed content breaks it."""

import sys
import xml.etree.ElementTree as ET

from helpertest import DS, Harness, require_tools, signature_ids, signedxml_verifier, xml_document

require_tools("java", "xmlsec1", "openssl")
signedxml_verifier()
h = Harness(sys.argv[1])
h.make_ca()
signers = [h.make_signer("rsa", "rsa:2048", "/C=TR/CN=Ayşe Yılmaz"),
           h.make_signer("ec", "ec", "/C=TR/CN=Ömer Çağlar")]
second_rsa = h.make_signer("rsa2", "rsa:2048", "/C=TR/CN=Zeynep Kaya")

UBL = """<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
         xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
         xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"
         xmlns:ext="urn:oasis:names:specification:ubl:schema:xsd:CommonExtensionComponents-2">
  <ext:UBLExtensions>
    <ext:UBLExtension>
      <ext:ExtensionContent/>
    </ext:UBLExtension>
  </ext:UBLExtensions>
  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>
  <cbc:ID>GIB2024000000001</cbc:ID>
  <cac:AccountingSupplierParty><cac:Party><cbc:Name>Varno Yazılım A.Ş.</cbc:Name></cac:Party></cac:AccountingSupplierParty>
  <cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity unitCode="C62">3</cbc:InvoicedQuantity></cac:InvoiceLine>
</Invoice>
"""

TURKISH = "<belge><başlık>Çağrı Şişli ığüşöç İĞÜŞÖÇ</başlık><not>€ ve ‰</not></belge>"


# name, input bytes, tag, local name of the element expected to hold the signature
DOCUMENTS = [
    ("namespaces", b'<?xml version="1.0"?><a:kok xmlns:a="urn:a" xmlns="urn:d" xml:lang="tr">'
                   b'<b:ic xmlns:b="urn:b" b:nit="1" a:nit="2"><bos/><c xmlns=""/></b:ic>'
                   b'<ds:Signature-not xmlns:ds="urn:other"/></a:kok>', None, "kok"),
    ("turkish-utf8", TURKISH.encode("utf-8"), None, "belge"),
    ("iso-8859-9", ('<?xml version="1.0" encoding="ISO-8859-9"?>\n<belge><ad>Şule Ağaoğlu ıİ</ad></belge>')
                   .encode("iso-8859-9"), None, "belge"),
    ("utf-16", ('<?xml version="1.0" encoding="UTF-16"?>' + TURKISH).encode("utf-16"), None, "belge"),
    ("comments-pi", b'<?xml version="1.0"?>\n<!-- before --><?app x?>\n<r><!-- in --><?keep me?>t</r>\n'
                    b'<!-- after -->', None, "r"),
    ("cdata", b'<r><![CDATA[ <b>&amp; ]] > ]]><![CDATA[x]]></r>', None, "r"),
    ("escaped-whitespace", b'<r a="x&#9;y&#10;z&#13;" b=\'"q"\'>l1&#13;\nl2\t&lt;&gt;&amp;</r>', None, "r"),
    ("astral", "<r k=\"\U0001F600\">\U0001F4DD imza \U0001D11E</r>".encode(), None, "r"),
    ("ubl-tag", UBL.encode(), "ExtensionContent", "ExtensionContent"),
    ("prefixed-tag", UBL.encode(), "cac:Party", "Party"),
    ("1mb", xml_document(1 << 20, row="satır", declaration=False), None, "liste"),
]

# SignedXml writes the document out and parses it again before it digests it; a tab in an
# attribute value and a carriage return in text come back from that as a space and a line feed,
# so it cannot verify any signature over such content. xmlsec1 checks these cases.
SIGNEDXML_CANNOT = {"escaped-whitespace"}


def content(document):
    """The document's content without signatures, for comparison with the input."""
    root = ET.fromstring(document)
    for parent in list(root.iter()):
        for child in list(parent):
            if child.tag == f"{{{DS}}}Signature":
                parent.remove(child)
    return ET.canonicalize(ET.tostring(root, encoding="unicode"))


ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"


def transforms_of(document):
    """Transforms of the first signature's document reference (the one whose URI is empty)."""
    for reference in ET.fromstring(document).iter(f"{{{DS}}}Reference"):
        if reference.get("URI") == "":
            return [t.get("Algorithm") for t in reference.iter(f"{{{DS}}}Transform")]
    return None


def key_info_children(document):
    key_info = ET.fromstring(document).find(f".//{{{DS}}}KeyInfo")
    return [child.tag.split("}")[-1] for child in key_info] if key_info is not None else None


def holder_of_signature(document, signature_id):
    root = ET.fromstring(document)
    for parent in root.iter():
        for child in parent:
            if child.tag == f"{{{DS}}}Signature" and child.get("Id") == signature_id:
                return parent.tag.split("}")[-1]
    return None


for name, document, tag, holder in DOCUMENTS:
    for signer in signers:
        case = f"{name}/{signer['name']}"
        signed = h.sign_xml(case, document, signer, tag=tag)
        if signed is None:
            continue
        h.check(f"{case}: written as UTF-8", signed.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'))
        h.all_verify(case, signed, [] if signer["type"] == "rsa" and name not in SIGNEDXML_CANNOT
                     else [i.decode() for i in signature_ids(signed)])
        h.check(f"{case}: content kept", content(signed) == content(document))
        h.check(f"{case}: enveloped transform alone", transforms_of(signed) == [ENVELOPED],
                str(transforms_of(signed)))
        h.check(f"{case}: certificate and key value in KeyInfo", key_info_children(signed) == ["X509Data", "KeyValue"],
                str(key_info_children(signed)))
        ids = signature_ids(signed)
        h.check(f"{case}: signature in {holder}", len(ids) == 1 and holder_of_signature(signed, ids[0].decode()) == holder)
        method = b"rsa-sha256" if signer["type"] == "rsa" else b"ecdsa-sha384"
        h.check(f"{case}: signature method", b'xmldsig-more#' + method + b'"' in signed)

# A changed byte anywhere in what is signed: the document, the signed properties, SignedInfo.
base = h.sign_xml("tamper", UBL.encode(), signers[0], tag="ExtensionContent")
TAMPERS = [
    ("document text", b"GIB2024000000001", b"GIB2024000000002"),
    ("document attribute", b'unitCode="C62"', b'unitCode="C63"'),
    ("signing time", b"<xades:SigningTime>2", b"<xades:SigningTime>1"),
    ("mime type", b"<xades:MimeType>text/xml", b"<xades:MimeType>text/xmL"),
    ("signed info", b'<ds:Reference Id="Reference-', b'<ds:Reference Id="Reference-x'),
]
ok, log = h.xmlsec_verify(base)
h.check("tamper: untouched verifies", ok, log)
for name, before, after in TAMPERS:
    h.check(f"tamper {name}: pattern present", base.count(before) == 1)
    changed = base.replace(before, after, 1)
    ok, _ = h.xmlsec_verify(changed)
    h.check(f"tamper {name}: xmlsec1 refuses", not ok)
    h.check(f"tamper {name}: SignedXml refuses", "valid" not in h.signedxml_verify(changed).values())

# A second signer counter-signs: both signatures verify everywhere, the first stays unchanged.
first = h.sign_xml("counter base", UBL.encode(), signers[0], tag="ExtensionContent")
countered = h.sign_xml("counter", first, second_rsa, command="sign-counter")
ids_after = [i.decode() for i in signature_ids(countered)]
h.check("counter: two signatures", len(ids_after) == 2, str(ids_after))
h.all_verify("counter", countered)
# An EC counter-signer on top (xmlsec1 alone: Mono cannot read EC keys); every signature holds.
twice = h.sign_xml("counter EC", countered, signers[1], command="sign-counter")
ids_twice = [i.decode() for i in signature_ids(twice)]
h.all_verify("counter EC", twice, [ids_twice[-1]])
h.check("counter EC: three signatures", len(ids_twice) == 3, str(ids_twice))
root = ET.fromstring(countered)
XADES = "{http://uri.etsi.org/01903/v1.3.2#}"
holders = root.findall(f".//{{{DS}}}Signature/{{{DS}}}Object/{XADES}QualifyingProperties/{XADES}UnsignedProperties/"
                       f"{XADES}UnsignedSignatureProperties/{XADES}CounterSignature/{{{DS}}}Signature")
h.check("counter: inside the first signature", len(holders) == 1 and ids_after[1] == holders[0].get("Id"))
refs = holders[0].findall(f"{{{DS}}}SignedInfo/{{{DS}}}Reference") if holders else []
h.check("counter: references the first signature value",
        any(r.get("Type") == "http://uri.etsi.org/01903#CountersignedSignature" for r in refs))
# The counter-signature covers the first signature's value and its own signed properties.
counter_at = countered.index(b'<ds:Signature Id="' + ids_after[1].encode())
time_at = countered.index(b"<xades:SigningTime>", counter_at) + len(b"<xades:SigningTime>")
own_time = countered[:time_at] + b"1" + countered[time_at + 1:]
value_at = countered.index(b"<ds:SignatureValue", countered.index(b'<ds:Signature Id="' + ids_after[0].encode()))
value_at = countered.index(b">", value_at) + 1
flip = b"A" if countered[value_at:value_at + 1] != b"A" else b"B"
other_value = countered[:value_at] + flip + countered[value_at + 1:]
for name, changed in [("its signing time", own_time), ("the countersigned value", other_value)]:
    ok, _ = h.xmlsec_verify(changed, node_id=ids_after[1])
    h.check(f"counter: changing {name} breaks it", not ok)
    h.check(f"counter: SignedXml sees {name} changed",
            h.signedxml_verify(changed).get(ids_after[1]) != "valid")

# Capitals in the signature type still choose XML (the agent then refuses the type itself).
h.check("type XML in capitals signs", h.sign_xml("capitals", TURKISH.encode(), signers[0], sig_type="XML") is not None)

# Refusals, each with its code.
unfinished = h.helper("sign", TURKISH.encode(), signers[0])[2]
REFUSALS = [
    ("doctype", "sign", b'<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>', None, None, "DOCTYPE_NOT_ALLOWED"),
    ("not xml", "sign", b"%PDF-1.4 nope", None, None, "NOT_AN_XML_DOCUMENT"),
    ("malformed", "sign", b"<r><a></r>", None, None, "NOT_AN_XML_DOCUMENT"),
    ("tag missing", "sign", UBL.encode(), "Imza", None, "TAG_NOT_FOUND"),
    ("placeholder in text", "sign", b"<r>31naimvzEfgF</r>", None, None, "DOCUMENT_HOLDS_PLACEHOLDER"),
    ("sign unfinished", "sign", unfinished, None, None, "UNFINISHED_SIGNATURE"),
    ("counter unfinished", "sign-counter", unfinished, None, None, "UNFINISHED_SIGNATURE"),
    ("counter unsigned", "sign-counter", UBL.encode(), None, None, "NO_SIGNATURE_TO_COUNTER_SIGN"),
    ("unknown type", "sign", TURKISH.encode(), None, "cades", "UNSUPPORTED_SIGNATURE_TYPE"),
]
for name, command, document, tag, sig_type, code in REFUSALS:
    rc, err, result, _ = h.helper(command, document, signers[0], sig_type=sig_type, tag=tag)
    h.check(f"refuse {name}: {code}", rc == 1 and err == code and result is None, f"rc={rc} err={err!r}")

h.close()

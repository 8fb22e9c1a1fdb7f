"""PDF signing: for RSA 2048, 3072 and 4096 keys, EC P-256 and P-384 keys and a table of inputs (plain,
object streams, already signed, encrypted), the placeholder is one run of 2N '7' in the ByteRange gap
(for EC, N is the curve's longest DER ECDSA value, filled as the agent does), the filled file passes
pdfsig and openssl cms -verify, earlier signatures stay valid, and a changed byte breaks it."""

import re
import subprocess
import sys

from helpertest import Harness, require_tools, tiny_pdf

require_tools("java", "pdfsig", "qpdf", "openssl")
h = Harness(sys.argv[1])
h.make_ca()
signers = [h.make_signer(f"rsa{bits}", f"rsa:{bits}", f"/C=TR/CN=İmzacı {bits}") for bits in (2048, 3072, 4096)]
signers += [h.make_signer("ec384", "ec", "/C=TR/CN=EC P-384"), h.make_signer("ec256", "ec:P-256", "/CN=EC P-256")]

SIGNING_CERTIFICATE_V2 = bytes.fromhex("060b2a864886f70d010910022f")
SIGNING_TIME = bytes.fromhex("06092a864886f70d010905")


def qpdf(document, *args):
    source = h.write("qpdf-in.pdf", document)
    target = h.path("qpdf-out.pdf")
    subprocess.run(["qpdf", *args, source, target], check=True)
    return h.read(target)


simple = tiny_pdf("Varno imza deneme")
signed_once, _ = h.sign_pdf("fixture", simple, signers[0])
INPUTS = [
    ("simple", simple, 0),
    ("object streams", qpdf(simple, "--object-streams=generate"), 0),
    ("already signed", signed_once, 1),
    ("encrypted", qpdf(simple, "--encrypt", "", "owner", "256", "--"), 0),
]


def runs_of_seven(document, length):
    return [(m.start(), m.end() - m.start()) for m in re.finditer(rb"7+", document) if m.end() - m.start() >= length]


for name, document, earlier in INPUTS:
    for signer in signers:
        case = f"{name}/{signer['name']}"
        filled, prepared = h.sign_pdf(case, document, signer)
        if filled is None:
            continue
        result, data, hex_length = prepared
        h.check(f"{case}: incremental update", result.startswith(document))
        runs = runs_of_seven(result, hex_length)
        h.check(f"{case}: one run of exactly 2N sevens", len(runs) == 1 and runs[0][1] == hex_length, str(runs))
        ranges = re.findall(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]", result[len(document):])
        if h.check(f"{case}: byte range", len(ranges) == 1) and runs:
            start, length, gap_end, _ = map(int, ranges[0])
            h.check(f"{case}: run inside the gap", start + length < runs[0][0] and runs[0][0] + hex_length < gap_end)
        h.check(f"{case}: data is the signed attribute set",
                data[:1] == b"\x31" and SIGNING_CERTIFICATE_V2 in data and SIGNING_TIME not in data)
        count, valid, log = h.pdfsig(filled)
        h.check(f"{case}: pdfsig finds every signature valid", count == earlier + 1 and valid == count, log)
        verified, log = h.cms_verify(filled)
        h.check(f"{case}: openssl cms -verify", verified, log)

# A changed byte in the signed range breaks the new signature.
filled, _ = h.sign_pdf("tamper", simple, signers[1])
at = filled.index(b"Varno imza deneme")
count, valid, log = h.pdfsig(filled[:at] + b"W" + filled[at + 1:])
h.check("tamper: pdfsig refuses", count == 1 and valid == 0, log)
gap = filled.index(b"/Type /Sig")
count, valid, log = h.pdfsig(filled[:gap] + b"/Type /SiG" + filled[gap + 10:])
h.check("tamper signature dictionary: pdfsig refuses", valid == 0, log)

REFUSALS = [
    ("not a pdf", b"<r/>", signers[0], "NOT_A_PDF_DOCUMENT"),
    ("broken pdf", b"%PDF-1.7\n garbage", signers[0], "NOT_A_PDF_DOCUMENT"),
    ("user password", qpdf(simple, "--encrypt", "user", "owner", "256", "--"), signers[0], "PDF_PASSWORD_REQUIRED"),
    ("placeholder run in input", simple.replace(b"Varno imza deneme", b"7" * 600), signers[0],
     "DOCUMENT_HOLDS_PLACEHOLDER"),
]
for name, document, signer, code in REFUSALS:
    rc, err, result, _ = h.helper("sign", document, signer, sig_type="pdf")
    h.check(f"refuse {name}: {code}", rc == 1 and err == code and result is None, f"rc={rc} err={err!r}")

h.close()

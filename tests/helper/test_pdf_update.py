"""The incremental update on PDFs whose cross-references are out of the ordinary: a trailer that
understates /Size, a /Prev chain that loops, more than 2 KB after the last %%EOF, a hybrid file (table
with an XRefStm), a linearized file and one with object streams. Each is signed and filled as the
agent does, then must pass qpdf --check, still give its page's text to pdftotext, verify with pdfsig,
point its /Prev at the file's own last cross-reference section, and number its new objects above every
object of the file. The path that made it is checked too: the helper's own writer puts /ByteRange
ahead of /Contents in the signature dictionary, PDFBox writes them the other way round."""

import re
import subprocess
import sys
import time

from helpertest import Harness, require_tools, tiny_pdf

require_tools("java", "pdfsig", "qpdf", "pdftotext", "openssl")
h = Harness(sys.argv[1])
h.make_ca()
signer = h.make_signer("rsa", "rsa:2048", "/C=TR/CN=Imzaci")
TEXT = "Varno imza deneme"
HEADER = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
PAGE_OBJECTS = [b"<< /Type /Catalog /Pages 2 0 R >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                b"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>"]
STREAM = b"BT /F1 24 Tf 72 720 Td (" + TEXT.encode() + b") Tj ET"
CONTENT = b"<< /Length %d >>\nstream\n" % len(STREAM) + STREAM + b"\nendstream"
FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def body(objects, out):
    """Appends "N 0 obj" for each (number, text); returns {number: offset}."""
    offsets = {}
    for number, text in objects:
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + text + b"\nendobj\n"
    return offsets


def table(offsets):
    """A cross-reference table: one subsection per run of numbers, object 0 free."""
    rows = {0: b"0000000000 65535 f \n"}
    rows.update({n: b"%010d 00000 n \n" % offset for n, offset in offsets.items()})
    out, numbers = b"xref\n", sorted(rows)
    while numbers:
        run = [numbers.pop(0)]
        while numbers and numbers[0] == run[-1] + 1:
            run.append(numbers.pop(0))
        out += b"%d %d\n" % (run[0], len(run)) + b"".join(rows[n] for n in run)
    return out


def understated_size():
    """Objects 1-5, all in the table, and a trailer that says /Size 4."""
    return tiny_pdf(TEXT).replace(b"/Size 6", b"/Size 4")


def prev_loop():
    """About 85 KB: two thousand small objects, and two cross-reference sections whose /Prev name
    each other."""
    out = bytearray(HEADER)
    objects = list(enumerate(PAGE_OBJECTS + [CONTENT, FONT], 1))
    objects += [(n, b"<< /Varno %d >>" % n) for n in range(6, 2006)]
    offsets = body(objects, out)
    first = len(out)
    out += table(offsets) + b"trailer\n<< /Size 2006 /Root 1 0 R /Prev 0000000000 >>\nstartxref\n%d\n%%%%EOF\n" % first
    update = body([(5, FONT)], out)
    second = len(out)
    out += table(update) + b"trailer\n<< /Size 2006 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (first, second)
    return bytes(out).replace(b"/Prev 0000000000", b"/Prev %010d" % second)


def trailing_bytes():
    return tiny_pdf(TEXT) + b"Varno: bytes after the end of the file\n" * 80


def hybrid():
    """A table for readers before PDF 1.5, which leaves the font out, and an XRefStm that finds the font
    in an object stream."""
    out = bytearray(HEADER)
    offsets = body(list(enumerate(PAGE_OBJECTS + [CONTENT], 1)), out)
    packed = b"5 0 " + FONT
    offsets.update(body([(6, b"<< /Type /ObjStm /N 1 /First 4 /Length %d >>\nstream\n" % len(packed)
                              + packed + b"\nendstream")], out))
    rows = bytes([2, 0, 6, 0])
    offsets.update(body([(7, b"<< /Type /XRef /Size 8 /W [1 2 1] /Index [5 1] /Length %d >>\nstream\n"
                              % len(rows) + rows + b"\nendstream")], out))
    xref = len(out)
    out += table(offsets)
    out += b"trailer\n<< /Size 8 /Root 1 0 R /XRefStm %d >>\nstartxref\n%d\n%%%%EOF\n" % (offsets[7], xref)
    return bytes(out)


def qpdf(document, *args):
    source = h.write("qpdf-in.pdf", document)
    target = h.path("qpdf-out.pdf")
    subprocess.run(["qpdf", *args, source, target], check=True)
    return h.read(target)


def last_startxref(document):
    return int(re.findall(rb"startxref\s+(\d+)", document)[-1])


def highest_object(document):
    """The highest object number qpdf finds, object streams included."""
    listing = subprocess.run(["qpdf", "--show-xref", h.write("xref.pdf", document)],
                             capture_output=True).stdout.decode()
    return max(int(n) for n in re.findall(r"^(\d+)/\d+:", listing, re.M))


def qpdf_check(document):
    completed = subprocess.run(["qpdf", "--check", h.write("check.pdf", document)], capture_output=True)
    return completed.returncode, (completed.stdout + completed.stderr).decode("utf-8", "replace")


def page_text(document):
    return subprocess.run(["pdftotext", h.write("text.pdf", document), "-"], capture_output=True).stdout.decode()


simple = tiny_pdf(TEXT)
# name, document, the path that makes the update, seconds the helper may take at most (a loop guard)
CASES = [
    ("understated /Size", understated_size(), "own", 60),
    ("/Prev loop", prev_loop(), "own", 5),
    ("more than 2 KB after %%EOF", trailing_bytes(), "pdfbox", 60),
    ("/Prev loop, more than 2 KB after %%EOF", prev_loop() + trailing_bytes()[len(simple):], "pdfbox", 5),
    ("hybrid", hybrid(), "own", 60),
    ("linearized", qpdf(simple, "--linearize"), "own", 60),
    ("object streams", qpdf(simple, "--object-streams=generate"), "own", 60),
]

for name, document, path, seconds in CASES:
    fixture_status, log = qpdf_check(document)
    # The fixtures are sound apart from what each row is about (qpdf warns about the loop).
    h.check(f"{name}: fixture has no errors", fixture_status in (0, 3) and TEXT in page_text(document), log)
    began = time.monotonic()
    filled, prepared = h.sign_pdf(name, document, signer)
    took = time.monotonic() - began
    h.check(f"{name}: signed within {seconds} s", took < seconds, f"{took:.1f} s")
    if filled is None:
        continue
    update = filled[len(document):]
    h.check(f"{name}: incremental update", filled.startswith(document))
    made_by = "own" if re.search(rb"/ByteRange \[[^\]]*\]\s*/Contents <", update) else \
        "pdfbox" if re.search(rb"/Contents <[0-9a-fA-F]+>\s*/ByteRange", update) else "?"
    h.check(f"{name}: made by the {path} path", made_by == path, made_by)
    prev = re.findall(rb"/Prev (\d+)", update)
    h.check(f"{name}: /Prev is the file's last cross-reference section",
            [int(p) for p in prev] == [last_startxref(document)], f"{prev} {last_startxref(document)}")
    # Every object of the update but the catalog and the page it writes again is a new one.
    new = {int(n) for n, text in re.findall(rb"(?ms)^(\d+) 0 obj(.*?)endobj", update)
           if not re.search(rb"/Type\s*/(Catalog|Page)\b", text)}
    highest = max(highest_object(document), 5)
    h.check(f"{name}: new objects above every object of the file", min(new) > highest, f"{sorted(new)} {highest}")
    # Warnings about the original's own sections stay: they lie in the signed bytes.
    status, log = qpdf_check(filled)
    h.check(f"{name}: qpdf --check", status == 0 or status == fixture_status == 3, log)
    h.check(f"{name}: pdftotext gives the page's text", TEXT in page_text(filled))
    count, valid, log = h.pdfsig(filled)
    h.check(f"{name}: pdfsig finds the signature valid", count == 1 and valid == 1, log)

h.close()

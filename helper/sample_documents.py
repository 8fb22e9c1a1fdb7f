"""Small documents made to order: the class-data-sharing archive is trained on them (make_archive.py),
and the helper's tests and benchmarks sign and validate them. Plain Python, no third-party modules."""


def tiny_pdf(text="Varno"):
    """A one-page PDF with a line of text and a classic cross-reference table with exact offsets."""
    stream = f"BT /F1 24 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
               b"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def pdf_document(size):
    """A one-page PDF of at least `size` bytes: the page's text is one long run of lines."""
    line = "Varno imza olcum satiri " * 3
    count = size // (len(line) + len(") Tj T* (")) + 1
    return tiny_pdf(") Tj T* (".join([line] * count))


def xml_document(size, row="satir", declaration=True):
    """UTF-8 XML of at least `size` bytes: a <liste> of <`row`> elements with Turkish text, an
    attribute and a number each."""
    rows, total, i = [], 0, 0
    while total < size:
        line = f'<{row} no="{i}"><ad>Ürün {i} ığüşöç</ad><tutar para="TRY">{i * 3}.50</tutar></{row}>\n'
        rows.append(line)
        total += len(line.encode())
        i += 1
    head = '<?xml version="1.0" encoding="UTF-8"?>\n' if declaration else ""
    return (head + "<liste>\n" + "".join(rows) + "</liste>").encode()

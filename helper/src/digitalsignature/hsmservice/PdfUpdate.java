package digitalsignature.hsmservice;

import digitalsignature.hsmservice.PdfIncrement.Dict;
import digitalsignature.hsmservice.PdfIncrement.Located;
import digitalsignature.hsmservice.PdfIncrement.Ref;
import digitalsignature.hsmservice.PdfIncrement.Unsupported;
import digitalsignature.hsmservice.PdfIncrement.Value;
import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.TimeZone;

/**
 * The incremental update that signs a PDF: a signature dictionary, a signature field that is its
 * own (invisible) widget on the first page, the catalog with the field in its form, and that page
 * with the widget among its annotations, then cross-references of the same kind as the file's
 * newest. The original bytes stay as they are, in front.
 */
final class PdfUpdate {
    private static final int BYTE_RANGE_WIDTH = 10;
    /** Cross-reference entries by object number (a class, not a lambda: no bootstrap at run time). */
    private static final Comparator<long[]> BY_NUMBER = new Comparator<long[]>() {
        @Override
        public int compare(long[] a, long[] b) {
            return Long.compare(a[0], b[0]);
        }
    };

    private final PdfIncrement pdf;
    private final Located catalog;
    private final Located page;
    private final List<Value> fields;
    private final Dict form;
    private final String fieldName;

    private PdfUpdate(PdfIncrement pdf, Located catalog, Located page, Dict form, List<Value> fields,
                      String fieldName) {
        this.pdf = pdf;
        this.catalog = catalog;
        this.page = page;
        this.form = form;
        this.fields = fields;
        this.fieldName = fieldName;
    }

    static PdfUpdate prepare(PdfIncrement pdf) throws Unsupported {
        Located catalog = pdf.resolve(pdf.trailer.get("Root").ref());
        Dict root = catalog.dict();
        if (root.containsKey("Perms")) {
            throw new Unsupported("document permissions");
        }
        Located node = pdf.resolve(refOf(root.get("Pages")));
        for (int depth = 0; !PdfIncrement.isName(node.dict().get("Type"), "Page"); depth++) {
            List<Value> kids = PdfIncrement.array(pdf.direct(node.dict().get("Kids")));
            if (depth > 64 || kids.isEmpty()) {
                throw new Unsupported("page tree");
            }
            node = pdf.resolve(refOf(kids.get(0)));
        }
        Value formValue = pdf.direct(root.get("AcroForm"));
        Dict form = formValue == null ? new Dict() : PdfIncrement.dict(formValue);
        Value fieldsValue = pdf.direct(form.get("Fields"));
        List<Value> fields = fieldsValue == null ? new ArrayList<>() : PdfIncrement.array(fieldsValue);
        List<String> names = new ArrayList<>();
        for (Value field : fields) {
            Value name = pdf.direct(field).parsed instanceof Dict ? PdfIncrement.dict(pdf.direct(field)).get("T") : null;
            if (name != null) {
                names.add(new String(name.source, name.start, name.end - name.start, StandardCharsets.ISO_8859_1));
            }
        }
        int n = fields.size() + 1;
        while (names.contains("(Signature" + n + ")")) {
            n++;
        }
        return new PdfUpdate(pdf, catalog, node, form, fields, "Signature" + n);
    }

    private static Ref refOf(Value value) throws Unsupported {
        if (value == null || value.ref() == null) {
            throw new Unsupported("reference expected");
        }
        return value.ref();
    }

    /** Signs with original, the digest of the original file being taken. */
    Result sign(SignerCertificate signer, String resultPath, Digest.Background<Digest> original) throws Exception {
        int valueLength = signer.signatureValueLength();
        byte[] input = pdf.file;
        if (Bytes.firstRun(input, (byte) '7', 2 * valueLength) >= 0) {
            throw new HelperException("DOCUMENT_HOLDS_PLACEHOLDER");
        }
        int reserved = CadesContent.reservedLength(signer);
        int signatureNumber = pdf.size;
        int fieldNumber = pdf.size + 1;
        int xrefNumber = pdf.size + 2;

        ByteArrayOutputStream out = new ByteArrayOutputStream(4 * reserved + 8192);
        long now = System.currentTimeMillis();
        long base = input.length;
        List<long[]> offsets = new ArrayList<>();
        text(out, "\n");

        offsets.add(new long[] {signatureNumber, 0, base + out.size()});
        text(out, signatureNumber + " 0 obj\n<<\n/Type /Sig\n/Filter /Adobe.PPKLite\n/SubFilter /ETSI.CAdES.detached\n/M ("
                + signingTime(now, TimeZone.getDefault().getOffset(now)) + ")\n/ByteRange [0 ");
        int byteRangeAt = out.size();
        text(out, spaces(3 * BYTE_RANGE_WIDTH + 2) + "]\n/Contents ");
        int contentsAt = out.size();
        text(out, "<");
        byte[] zeros = new byte[2 * reserved];
        java.util.Arrays.fill(zeros, (byte) '0');
        out.write(zeros);
        text(out, ">");
        int contentsEnd = out.size();
        text(out, "\n>>\nendobj\n");

        offsets.add(new long[] {fieldNumber, 0, base + out.size()});
        text(out, fieldNumber + " 0 obj\n<<\n/Type /Annot\n/Subtype /Widget\n/FT /Sig\n/F 132\n/T (" + fieldName
                + ")\n/V " + signatureNumber + " 0 R\n/P " + page.number + " " + page.generation
                + " R\n/Rect [0 0 0 0]\n>>\nendobj\n");

        offsets.add(new long[] {catalog.number, catalog.generation, base + out.size()});
        text(out, catalog.number + " " + catalog.generation + " obj\n<<");
        for (Map.Entry<String, Value> entry : catalog.dict().entrySet()) {
            if (!entry.getKey().equals("AcroForm")) {
                writeEntry(out, entry.getKey(), entry.getValue());
            }
        }
        text(out, "\n/AcroForm <<");
        for (Map.Entry<String, Value> entry : form.entrySet()) {
            if (!entry.getKey().equals("Fields") && !entry.getKey().equals("SigFlags")) {
                writeEntry(out, entry.getKey(), entry.getValue());
            }
        }
        text(out, "\n/SigFlags 3\n/Fields [");
        for (Value field : fields) {
            field.writeTo(out);
            text(out, " ");
        }
        text(out, fieldNumber + " 0 R]\n>>\n>>\nendobj\n");

        offsets.add(new long[] {page.number, page.generation, base + out.size()});
        text(out, page.number + " " + page.generation + " obj\n<<");
        Dict pageDict = page.dict();
        for (Map.Entry<String, Value> entry : pageDict.entrySet()) {
            if (!entry.getKey().equals("Annots")) {
                writeEntry(out, entry.getKey(), entry.getValue());
            }
        }
        text(out, "\n/Annots [");
        Value annots = pdf.direct(pageDict.get("Annots"));
        if (annots != null) {
            for (Value annotation : PdfIncrement.array(annots)) {
                annotation.writeTo(out);
                text(out, " ");
            }
        }
        text(out, fieldNumber + " 0 R]\n>>\nendobj\n");

        long xrefAt = base + out.size();
        writeCrossReferences(out, offsets, xrefNumber, xrefAt);
        text(out, "startxref\n" + xrefAt + "\n%%EOF\n");
        byte[] update = out.toByteArray();

        long gapStart = base + contentsAt;
        long gapEnd = base + contentsEnd;
        long total = base + update.length;
        String range = gapStart + " " + gapEnd + " " + (total - gapEnd);
        if (range.length() > 3 * BYTE_RANGE_WIDTH + 2) {
            throw new Unsupported("byte range");
        }
        byte[] rangeBytes = range.getBytes(StandardCharsets.US_ASCII);
        System.arraycopy(rangeBytes, 0, update, byteRangeAt, rangeBytes.length);

        // The signed bytes: the original file and the update around the /Contents gap, where they lie.
        Digest digest = original.join();
        digest.update(update, 0, contentsAt);
        digest.update(update, contentsEnd, update.length - contentsEnd);
        CadesContent cms = CadesContent.build(signer, digest.digest());
        if (cms.cms.length != reserved) {
            throw new HelperException("SIGNATURE_ERROR");
        }
        byte[] hex = Bytes.hex(cms.cms);
        System.arraycopy(hex, 0, update, contentsAt + 1, hex.length);
        // The signature value closes the CMS: its run of '7' ends right before '>'.
        int value = contentsAt + 1 + 2 * cms.signatureOffset(valueLength);
        if (Bytes.firstRun(update, (byte) '7', 2 * valueLength) != value || update[value - 1] == '7') {
            throw new HelperException("SIGNATURE_ERROR");
        }
        try (OutputStream file = new FileOutputStream(resultPath)) {
            Bytes.write(file, input);
            Bytes.write(file, update);
        } catch (IOException e) {
            throw new HelperException("RESULT_NOT_WRITABLE", e);
        }
        return Result.written(cms.signedAttributes);
    }

    private void writeCrossReferences(ByteArrayOutputStream out, List<long[]> offsets, int xrefNumber, long xrefAt)
            throws IOException {
        offsets.sort(BY_NUMBER);
        if (!pdf.xrefStream) {
            text(out, "xref\n");
            for (long[] entry : offsets) {
                text(out, entry[0] + " 1\n" + digits(entry[2], 10) + " " + digits(entry[1], 5) + " n\r\n");
            }
            text(out, "trailer\n<<\n/Size " + (pdf.size + 2));
            writeTrailerEntries(out);
            text(out, "\n/Prev " + pdf.lastXref + "\n>>\n");
            return;
        }
        offsets.add(new long[] {xrefNumber, 0, xrefAt});
        ByteArrayOutputStream rows = new ByteArrayOutputStream();
        StringBuilder index = new StringBuilder();
        for (long[] entry : offsets) {
            index.append(entry[0]).append(" 1 ");
            rows.write(1);
            for (int shift = 24; shift >= 0; shift -= 8) {
                rows.write((int) (entry[2] >> shift));
            }
            rows.write((int) (entry[1] >> 8));
            rows.write((int) entry[1]);
        }
        text(out, xrefNumber + " 0 obj\n<<\n/Type /XRef\n/Size " + (pdf.size + 3) + "\n/W [1 4 2]\n/Index ["
                + index.toString().trim() + "]");
        writeTrailerEntries(out);
        text(out, "\n/Prev " + pdf.lastXref + "\n/Length " + rows.size() + "\n>>\nstream\n");
        rows.writeTo(out);
        text(out, "\nendstream\nendobj\n");
    }

    private void writeTrailerEntries(ByteArrayOutputStream out) throws IOException {
        for (String key : new String[] {"Root", "Info", "ID"}) {
            Value value = pdf.trailer.get(key);
            if (value != null) {
                writeEntry(out, key, value);
            }
        }
    }

    private static void writeEntry(ByteArrayOutputStream out, String key, Value value) throws IOException {
        text(out, "\n/" + key + " ");
        value.writeTo(out);
    }

    /**
     * Local time with its offset from UTC, as PDF dates are written. Counted by hand: a date
     * formatter would load the locale data, a tenth of a small document's whole run.
     */
    static String signingTime(long millis, int offsetMillis) {
        long seconds = Math.floorDiv(millis + offsetMillis, 1000L);
        long days = Math.floorDiv(seconds, 86400L);
        long secondOfDay = seconds - days * 86400L;
        // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
        long z = days + 719468;
        long era = Math.floorDiv(z, 146097);
        long dayOfEra = z - era * 146097;
        long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        long monthIndex = (5 * dayOfYear + 2) / 153;
        long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
        long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
        long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        int offsetMinutes = Math.abs(offsetMillis) / 60000;
        return "D:" + digits(year, 4) + digits(month, 2) + digits(day, 2) + digits(secondOfDay / 3600, 2)
                + digits(secondOfDay / 60 % 60, 2) + digits(secondOfDay % 60, 2) + (offsetMillis < 0 ? "-" : "+")
                + digits(offsetMinutes / 60, 2) + "'" + digits(offsetMinutes % 60, 2) + "'";
    }

    /** The number with leading zeros to the width. */
    static String digits(long value, int width) {
        StringBuilder text = new StringBuilder(Long.toString(value));
        while (text.length() < width) {
            text.insert(0, '0');
        }
        return text.toString();
    }

    private static String spaces(int count) {
        StringBuilder text = new StringBuilder(count);
        for (int i = 0; i < count; i++) {
            text.append(' ');
        }
        return text.toString();
    }

    private static void text(OutputStream out, String text) throws IOException {
        out.write(text.getBytes(StandardCharsets.ISO_8859_1));
    }
}

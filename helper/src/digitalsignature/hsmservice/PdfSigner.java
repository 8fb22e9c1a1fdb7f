package digitalsignature.hsmservice;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Calendar;
import org.apache.pdfbox.cos.COSDocument;
import org.apache.pdfbox.io.IOUtils;
import org.apache.pdfbox.io.RandomAccessBuffer;
import org.apache.pdfbox.pdfparser.PDFParser;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.encryption.InvalidPasswordException;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.ExternalSigningSupport;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.SignatureOptions;

/**
 * PAdES signing: an incremental update adding a signature field whose /Contents is a CAdES
 * detached CMS. The signature value inside it is a run of 2N '7' hex digits (N bytes 0x77): for RSA
 * the agent overwrites it with the card's signature in lowercase hex; for ECDSA, N is the curve's
 * longest DER value and the agent writes the CMS again around the real one ({@link CadesContent}).
 */
final class PdfSigner {
    private PdfSigner() {
    }

    /** The header may follow some leading bytes; readers look for it in the first kilobyte. */
    static boolean looksLikePdf(byte[] content) {
        byte[] header = "%PDF-".getBytes(StandardCharsets.US_ASCII);
        return Bytes.indexOf(content, header, 0, Math.min(content.length, 1024 + header.length), false) >= 0;
    }

    static PDDocument load(byte[] content) throws HelperException {
        if (!looksLikePdf(content)) {
            throw new HelperException("NOT_A_PDF_DOCUMENT");
        }
        try {
            // Encrypted documents open with the empty user password, as viewers open them.
            PDFParser parser = new PDFParser(new RandomAccessBuffer(content), "");
            // PDFBox looks for startxref in the last 2 KB only; past that it rebuilds the document from
            // its objects and knows no cross-reference section, so an update it writes points at none
            // (/Prev 0) and readers lose objects.
            int tail = lastStartxref(content);
            if (tail >= 0 && content.length - tail > DEFAULT_EOF_LOOKUP_RANGE) {
                parser.setEOFLookupRange(content.length - tail);
            }
            parser.parse();
            return parser.getPDDocument();
        } catch (InvalidPasswordException e) {
            throw new HelperException("PDF_PASSWORD_REQUIRED", e);
        } catch (IOException | RuntimeException e) {
            throw new HelperException("NOT_A_PDF_DOCUMENT", e);
        }
    }

    /** PDFBox's own range, in bytes from the end, for the file's last startxref. */
    private static final int DEFAULT_EOF_LOOKUP_RANGE = 2048;

    /** Where the file's last "startxref" keyword starts, or -1. */
    static int lastStartxref(byte[] content) {
        byte[] keyword = "startxref".getBytes(StandardCharsets.US_ASCII);
        for (int i = content.length - keyword.length; i >= 0; i--) {
            int j = 0;
            while (j < keyword.length && content[i + j] == keyword[j]) {
                j++;
            }
            if (j == keyword.length) {
                return i;
            }
        }
        return -1;
    }

    /**
     * Signs into resultPath. A plain file (not encrypted, with cross-references this reader knows)
     * gets its update written here directly, after the original bytes, without an object tree of
     * the document; any other goes through PDFBox.
     */
    static Result sign(byte[] input, SignerCertificate signer, String resultPath) throws Exception {
        if (!looksLikePdf(input)) {
            throw new HelperException("NOT_A_PDF_DOCUMENT");
        }
        // The original bytes are signed as they are: their digest is taken while the update is made.
        Digest.Background<Digest> original = new Digest.Background<>(Digest.forKey(signer.keyType), input);
        PdfUpdate update;
        try {
            update = PdfUpdate.prepare(new PdfIncrement(input));
        } catch (PdfIncrement.Unsupported | RuntimeException e) {
            return sign(input, signer);
        }
        return update.sign(signer, resultPath, original);
    }

    static Result sign(byte[] input, SignerCertificate signer) throws Exception {
        int valueLength = signer.signatureValueLength();
        int reserved = CadesContent.reservedLength(signer);
        byte[] output;
        CadesContent cms;
        try (PDDocument document = load(input); SignatureOptions options = new SignatureOptions()) {
            PDSignature signature = new PDSignature();
            signature.setFilter(PDSignature.FILTER_ADOBE_PPKLITE);
            signature.setSubFilter(PDSignature.SUBFILTER_ETSI_CADES_DETACHED);
            signature.setSignDate(Calendar.getInstance());
            options.setPreferredSignatureSize(reserved);
            // PDFBox numbers new objects above the highest it read from the cross-references; from a
            // file it had to rebuild (a /Prev loop, say) that can be an existing object's number.
            COSDocument objects = document.getDocument();
            objects.setHighestXRefObjectNumber(Math.max(objects.getHighestXRefObjectNumber(),
                                                        PdfIncrement.highestObjectNumber(input)));
            document.addSignature(signature, options);
            ByteArrayOutputStream out = new ByteArrayOutputStream(input.length + 2 * reserved + (1 << 16));
            ExternalSigningSupport external = document.saveIncrementalForExternalSigning(out);
            byte[] signed = IOUtils.toByteArray(external.getContent());
            Digest digest = Digest.forKey(signer.keyType);
            digest.update(signed, 0, signed.length);
            cms = CadesContent.build(signer, digest.digest());
            external.setSignature(cms.cms);
            output = out.toByteArray();
        }
        checkPlaceholder(output, input.length, cms, valueLength);
        return new Result(output, cms.signedAttributes);
    }

    /**
     * The agent overwrites the first run of 2N '7' characters in the file: it must be the one
     * inside this signature's /Contents, with no '7' right before or after it.
     */
    private static void checkPlaceholder(byte[] pdf, int appendedFrom, CadesContent cms, int valueLength)
            throws HelperException {
        // PDFBox writes the hex digits in upper case; the search takes either.
        byte[] hex = Bytes.hex(cms.cms);
        int contents = Bytes.indexOf(pdf, hex, appendedFrom, pdf.length, true);
        if (contents < 0) {
            throw new HelperException("SIGNATURE_ERROR");
        }
        // In an encrypted document the reserved /Contents was written encrypted, so the CMS is
        // followed by the rest of that ciphertext, not by zeros. Pad it with zeros as elsewhere.
        int end = contents + hex.length;
        while (end < pdf.length && Character.digit(pdf[end], 16) >= 0) {
            pdf[end++] = '0';
        }
        if (end >= pdf.length || pdf[end] != '>') {
            throw new HelperException("SIGNATURE_ERROR");
        }
        int value = contents + 2 * cms.signatureOffset(valueLength);
        int run = Bytes.firstRun(pdf, (byte) '7', 2 * valueLength);
        if (run < value) {
            throw new HelperException("DOCUMENT_HOLDS_PLACEHOLDER");
        }
        int after = value + 2 * valueLength;
        if (run != value || pdf[value - 1] == '7' || (after < pdf.length && pdf[after] == '7')) {
            throw new HelperException("SIGNATURE_ERROR");
        }
    }
}

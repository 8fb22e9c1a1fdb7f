package digitalsignature.hsmservice;

import java.nio.charset.StandardCharsets;
import java.security.cert.CertificateEncodingException;
import java.security.cert.CertificateExpiredException;
import java.security.cert.CertificateNotYetValidException;
import java.security.cert.X509Certificate;
import java.time.Instant;
import java.time.LocalDateTime;
import java.time.OffsetDateTime;
import java.time.ZoneOffset;
import java.time.format.DateTimeParseException;
import java.time.temporal.ChronoUnit;
import java.util.Base64;
import java.util.Date;
import java.util.List;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.GeneralName;
import org.bouncycastle.asn1.x509.IssuerSerial;

/**
 * What validation found out about one signature, and its line in the result file. The agent reads
 * the file as outside input; the format is fixed here and in the agent's reader alone:
 *
 * <pre>
 * VARNO-VALIDATION 1
 * status TAB reason TAB certificate TAB signingTime TAB counterSignatureOf TAB coversWholeDocument
 *     TAB certificateValidAtSigningTime TAB keyUsageAllowsSigning TAB signedElements
 * </pre>
 *
 * one line per signature, in document order, each ended by a line feed; "-" marks an absent field.
 * status is valid, invalid or indeterminate; reason a code of capitals and underscores ("-" when
 * valid); certificate Base64 DER; signingTime UTC as yyyy-MM-ddTHH:mm:ssZ; counterSignatureOf the
 * index of an earlier line; the next three true or false; signedElements (XML only) the elements a
 * reference names by Id, comma-separated (an empty field for none), each as Base64 of the UTF-8 Id,
 * element name and path joined by dots: the document's own text, which may hold tabs and line feeds.
 */
final class SignatureFinding {
    static final String HEADER = "VARNO-VALIDATION 1";

    // The signature's value verifies with the certificate, every reference holds and the signed
    // properties name that certificate.
    static final String VALID = "valid";
    // Something the signature covers, or the signature itself, was changed; or it names another certificate.
    static final String INVALID = "invalid";
    // Whether it holds cannot be told: an algorithm this helper lacks, no certificate, no signed reference to one.
    static final String INDETERMINATE = "indeterminate";

    /** The signed content's digest no longer matches (an XML data reference, a PDF's byte range). */
    static final String DOCUMENT_CHANGED = "DOCUMENT_CHANGED";
    /** XAdES signed properties (signing time, the certificate reference) no longer match their digest. */
    static final String PROPERTIES_CHANGED = "PROPERTIES_CHANGED";
    static final String SIGNATURE_VALUE_WRONG = "SIGNATURE_VALUE_WRONG";
    /** The certificate given is not the one the signed properties or attributes name. */
    static final String CERTIFICATE_MISMATCH = "CERTIFICATE_MISMATCH";
    /** Nothing signed names a certificate, so the one given could be anyone's with the same key. */
    static final String CERTIFICATE_NOT_BOUND = "CERTIFICATE_NOT_BOUND";
    static final String CERTIFICATE_MISSING = "CERTIFICATE_MISSING";
    static final String UNSUPPORTED_ALGORITHM = "UNSUPPORTED_ALGORITHM";
    static final String MALFORMED_SIGNATURE = "MALFORMED_SIGNATURE";
    /**
     * A reference names an Id that more than one element carries: which one is signed depends on
     * who looks (a signature-wrapping copy keeps the Id on the unsigned element where the page looks).
     */
    static final String DUPLICATE_ELEMENT_ID = "DUPLICATE_ELEMENT_ID";

    /** The most signedElements a line carries; the agent's reader refuses more. */
    static final int MOST_SIGNED_ELEMENTS = 64;
    // Lengths in characters: the values are the document's own text and only need to be recognized.
    private static final int LONGEST_ID = 256;
    private static final int LONGEST_NAME = 256;
    private static final int LONGEST_PATH = 1024;
    /** Marks a shortened value; no XML name holds it, so a shortened path cannot pass for a real one. */
    private static final String ELLIPSIS = "\u2026";

    /** One element a reference of an XML signature names by Id, and where it really is. */
    static final class SignedElement {
        final String id;
        final String element;
        final String path;

        SignedElement(String id, String element, String path) {
            this.id = shortened(id, LONGEST_ID);
            this.element = shortened(element, LONGEST_NAME);
            this.path = shortenedInside(path, LONGEST_PATH);
        }
    }

    String status = INVALID;
    String reason = MALFORMED_SIGNATURE;
    X509Certificate certificate;
    Instant signingTime;
    int counterSignatureOf = -1;
    Boolean coversWholeDocument;
    /** XML only; null for PDF. */
    List<SignedElement> signedElements;

    SignatureFinding fail(String failureStatus, String failureReason) {
        status = failureStatus;
        reason = failureReason;
        return this;
    }

    SignatureFinding valid() {
        status = VALID;
        reason = null;
        return this;
    }

    /** The claimed time of an xsd:dateTime; a time without a zone is taken as UTC. Null when unreadable. */
    static Instant parseDateTime(String text) {
        String trimmed = text.trim();
        Instant time;
        try {
            time = OffsetDateTime.parse(trimmed).toInstant();
        } catch (DateTimeParseException e) {
            try {
                time = LocalDateTime.parse(trimmed).toInstant(ZoneOffset.UTC);
            } catch (DateTimeParseException again) {
                return null;
            }
        }
        return inFourDigitYears(time) ? time : null;
    }

    /** The result file writes years with four digits; other claimed times are left out. */
    static boolean inFourDigitYears(Instant time) {
        int year = time.atOffset(ZoneOffset.UTC).getYear();
        return year >= 1 && year <= 9999;
    }

    /**
     * Whether a DER IssuerSerial (XAdES IssuerSerialV2, ESS) names this certificate's issuer and
     * serial. Here rather than in XmlValidator, whose classes a PDF run need not load.
     */
    static boolean namesIssuer(IssuerSerial issuerSerial, X509Certificate certificate) {
        if (!issuerSerial.getSerial().getValue().equals(certificate.getSerialNumber())) {
            return false;
        }
        X500Name issuer = X500Name.getInstance(certificate.getIssuerX500Principal().getEncoded());
        for (GeneralName name : issuerSerial.getIssuer().getNames()) {
            if (name.getTagNo() == GeneralName.directoryName && X500Name.getInstance(name.getName()).equals(issuer)) {
                return true;
            }
        }
        return false;
    }

    String line() throws CertificateEncodingException {
        StringBuilder line = new StringBuilder();
        line.append(status).append('\t');
        line.append(reason == null ? "-" : reason).append('\t');
        line.append(certificate == null ? "-" : Xades.base64(certificate.getEncoded())).append('\t');
        line.append(signingTime == null ? "-" : signingTime.truncatedTo(ChronoUnit.SECONDS).toString()).append('\t');
        line.append(counterSignatureOf < 0 ? "-" : Integer.toString(counterSignatureOf)).append('\t');
        line.append(coversWholeDocument == null ? "-" : coversWholeDocument.toString()).append('\t');
        line.append(certificate == null || signingTime == null ? "-" : Boolean.toString(validAt(signingTime)))
                .append('\t');
        line.append(certificate == null ? "-" : Boolean.toString(keyUsageAllowsSigning())).append('\t');
        if (signedElements == null) {
            line.append('-');
        } else {
            for (int i = 0; i < signedElements.size() && i < MOST_SIGNED_ELEMENTS; i++) {
                SignedElement signed = signedElements.get(i);
                line.append(i == 0 ? "" : ",").append(utf8Base64(signed.id)).append('.')
                        .append(utf8Base64(signed.element)).append('.').append(utf8Base64(signed.path));
            }
        }
        return line.append('\n').toString();
    }

    private static String utf8Base64(String text) {
        return Base64.getEncoder().encodeToString(text.getBytes(StandardCharsets.UTF_8));
    }

    /** At most limit characters, the end replaced by the ellipsis; never half a surrogate pair. */
    static String shortened(String text, int limit) {
        if (text.length() <= limit) {
            return text;
        }
        return text.substring(0, codePointStart(text, limit - 1)) + ELLIPSIS;
    }

    /** At most limit characters, the middle replaced by the ellipsis: a path's both ends tell most. */
    static String shortenedInside(String text, int limit) {
        if (text.length() <= limit) {
            return text;
        }
        int head = codePointStart(text, (limit - 1) / 2);
        int tail = text.length() - (limit - 1 - head);
        if (Character.isLowSurrogate(text.charAt(tail))) {
            tail++;
        }
        return text.substring(0, head) + ELLIPSIS + text.substring(tail);
    }

    /** at, or one before it when at would split a surrogate pair. */
    private static int codePointStart(String text, int at) {
        return at > 0 && Character.isLowSurrogate(text.charAt(at)) && Character.isHighSurrogate(text.charAt(at - 1))
                ? at - 1 : at;
    }

    private boolean validAt(Instant time) {
        try {
            certificate.checkValidity(Date.from(time));
            return true;
        } catch (CertificateExpiredException | CertificateNotYetValidException e) {
            return false;
        }
    }

    /** digitalSignature or nonRepudiation, or no key usage extension at all (then any use is allowed). */
    private boolean keyUsageAllowsSigning() {
        boolean[] usage = certificate.getKeyUsage();
        return usage == null || (usage.length > 0 && usage[0]) || (usage.length > 1 && usage[1]);
    }
}

package digitalsignature.hsmservice;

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
import java.util.Date;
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
 *     TAB certificateValidAtSigningTime TAB keyUsageAllowsSigning
 * </pre>
 *
 * one line per signature, in document order, each ended by a line feed; "-" marks an absent field.
 * status is valid, invalid or indeterminate; reason a code of capitals and underscores ("-" when
 * valid); certificate Base64 DER; signingTime UTC as yyyy-MM-ddTHH:mm:ssZ; counterSignatureOf the
 * index of an earlier line; the last three true or false.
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

    String status = INVALID;
    String reason = MALFORMED_SIGNATURE;
    X509Certificate certificate;
    Instant signingTime;
    int counterSignatureOf = -1;
    Boolean coversWholeDocument;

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
        line.append(certificate == null ? "-" : Boolean.toString(keyUsageAllowsSigning()));
        return line.append('\n').toString();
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

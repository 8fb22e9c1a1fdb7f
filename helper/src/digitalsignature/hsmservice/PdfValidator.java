package digitalsignature.hsmservice;

import java.io.IOException;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.cert.CertificateException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Calendar;
import java.util.Collection;
import java.util.Comparator;
import java.util.List;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.bouncycastle.asn1.ASN1Encodable;
import org.bouncycastle.asn1.ASN1OctetString;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.cms.CMSAttributes;
import org.bouncycastle.asn1.cms.SignedData;
import org.bouncycastle.asn1.cms.Time;
import org.bouncycastle.asn1.ess.ESSCertID;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificate;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.asn1.tsp.TSTInfo;
import org.bouncycastle.asn1.x509.IssuerSerial;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;
import org.bouncycastle.cms.CMSException;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignerDigestMismatchException;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.operator.OperatorCreationException;
import org.bouncycastle.util.Selector;

/**
 * Validates every signature of a PDF. A signature is valid when its CMS verifies over the byte range
 * with a certificate its SignerIdentifier names and the signed attributes name that certificate
 * too (ESS signing-certificate-v2 or signing-certificate: certHash, and issuerSerial when given):
 * the CMS lies outside the byte range, so its certificate and SignerIdentifier are not signed.
 */
final class PdfValidator {
    private PdfValidator() {
    }

    private static final class Field {
        final PDSignature signature;
        final long end;

        Field(PDSignature signature, long end) {
            this.signature = signature;
            this.end = end;
        }
    }

    /** One finding per signature, in the order their signed ranges end: the order they were made. */
    static List<SignatureFinding> findings(byte[] pdf) throws HelperException {
        List<Field> fields = new ArrayList<>();
        try (PDDocument document = PdfSigner.load(pdf)) {
            for (PDSignature signature : document.getSignatureDictionaries()) {
                int[] range = signature.getByteRange();
                long end = range.length == 4 ? (long) range[2] + range[3] : Long.MAX_VALUE;
                fields.add(new Field(signature, end));
            }
            fields.sort(Comparator.comparingLong(f -> f.end));
            List<SignatureFinding> findings = new ArrayList<>();
            for (Field field : fields) {
                findings.add(examine(field.signature, pdf));
            }
            return findings;
        } catch (IOException e) {
            throw new HelperException("NOT_A_PDF_DOCUMENT", e);
        }
    }

    private static SignatureFinding examine(PDSignature signature, byte[] pdf) {
        SignatureFinding finding = new SignatureFinding();
        // The dictionary's /M, inside the signed range; a signingTime attribute replaces it below.
        Calendar claimed = signature.getSignDate();
        if (claimed != null && SignatureFinding.inFourDigitYears(claimed.toInstant())) {
            finding.signingTime = claimed.toInstant();
        }
        int[] range = signature.getByteRange();
        if (range.length != 4 || range[0] != 0 || range[1] < 1 || range[2] <= range[1] || range[3] < 0
                || (long) range[2] + range[3] > pdf.length || pdf[range[1]] != '<' || pdf[range[2] - 1] != '>') {
            // The gap must be exactly the /Contents string: any other byte there would be unsigned.
            return finding.fail(SignatureFinding.INVALID, SignatureFinding.MALFORMED_SIGNATURE);
        }
        finding.coversWholeDocument = (long) range[2] + range[3] == pdf.length;
        try {
            byte[] signedContent = signature.getSignedContent(pdf);
            byte[] contents = signature.getContents(pdf);
            String subFilter = String.valueOf(signature.getSubFilter());
            CMSSignedData cms;
            if ("adbe.pkcs7.sha1".equals(subFilter)) {
                cms = new CMSSignedData(contents);
                byte[] digest = MessageDigest.getInstance("SHA-1").digest(signedContent);
                if (!MessageDigest.isEqual(digest, encapsulated(cms))) {
                    return finding.fail(SignatureFinding.INVALID, SignatureFinding.DOCUMENT_CHANGED);
                }
            } else if ("ETSI.RFC3161".equals(subFilter)) {
                cms = new CMSSignedData(contents);
                TSTInfo info = TSTInfo.getInstance(encapsulated(cms));
                String algorithm = info.getMessageImprint().getHashAlgorithm().getAlgorithm().getId();
                byte[] digest = MessageDigest.getInstance(algorithm).digest(signedContent);
                if (!MessageDigest.isEqual(digest, info.getMessageImprint().getHashedMessage())) {
                    return finding.fail(SignatureFinding.INVALID, SignatureFinding.DOCUMENT_CHANGED);
                }
            } else {
                cms = new CMSSignedData(new CMSProcessableByteArray(signedContent), contents);
            }
            Collection<SignerInformation> signers = cms.getSignerInfos().getSigners();
            if (signers.isEmpty()) {
                return finding;
            }
            SignerInformation signer = signers.iterator().next();
            AttributeTable attributes = signer.getSignedAttributes();
            Attribute time = attributes == null ? null : attributes.get(CMSAttributes.signingTime);
            if (time != null && time.getAttrValues().size() == 1) {
                java.time.Instant signed = Time.getInstance(time.getAttrValues().getObjectAt(0)).getDate().toInstant();
                finding.signingTime = SignatureFinding.inFourDigitYears(signed) ? signed : null;
            }
            @SuppressWarnings("unchecked")
            Collection<X509CertificateHolder> matches =
                    cms.getCertificates().getMatches((Selector<X509CertificateHolder>) signer.getSID());
            if (matches.isEmpty()) {
                return finding.fail(SignatureFinding.INDETERMINATE, SignatureFinding.CERTIFICATE_MISSING);
            }
            return bindSigner(finding, signer, attributes, matches);
        } catch (NoSuchAlgorithmException e) {
            return finding.fail(SignatureFinding.INDETERMINATE, SignatureFinding.UNSUPPORTED_ALGORITHM);
        } catch (IOException | GeneralSecurityException | CMSException | IllegalArgumentException
                | IllegalStateException | ClassCastException e) {
            // What PDFBox, BouncyCastle and the JCA throw for a damaged or forged CMS; anything else is
            // a fault of ours and goes to the error channel instead of reading as a finding.
            return finding.fail(SignatureFinding.INVALID, SignatureFinding.MALFORMED_SIGNATURE);
        }
    }

    /**
     * Tries each certificate the SignerIdentifier names: the CMS certificates are not signed, so a
     * forger may put others under the same issuer and serial (or key identifier) before the real one.
     * Valid when one verifies the value and is the one the signed ESS attribute names; otherwise the
     * failure of the first that verifies, else of the value.
     */
    private static SignatureFinding bindSigner(SignatureFinding finding, SignerInformation signer,
                                               AttributeTable attributes, Collection<X509CertificateHolder> matches)
            throws GeneralSecurityException {
        JcaX509CertificateConverter converter = new JcaX509CertificateConverter();
        X509Certificate verified = null;
        boolean unsupported = false;
        for (X509CertificateHolder match : matches) {
            X509Certificate certificate;
            try {
                certificate = converter.getCertificate(match);
            } catch (CertificateException e) {
                continue;
            }
            if (finding.certificate == null) {
                finding.certificate = certificate;
            }
            try {
                // Verified against the bare key: no validity-period or chain check, only the math.
                if (!signer.verify(new JcaSimpleSignerInfoVerifierBuilder().build(certificate.getPublicKey()))) {
                    continue;
                }
            } catch (CMSSignerDigestMismatchException e) {
                return finding.fail(SignatureFinding.INVALID, SignatureFinding.DOCUMENT_CHANGED);
            } catch (CMSException | OperatorCreationException | RuntimeException e) {
                unsupported |= unsupported(e);
                continue;
            }
            String failure = bindingFailure(attributes, certificate);
            if (failure == null) {
                finding.certificate = certificate;
                return finding.valid();
            }
            if (SignatureFinding.CERTIFICATE_NOT_BOUND.equals(failure)) {
                finding.certificate = certificate;
                return finding.fail(SignatureFinding.INDETERMINATE, failure);
            }
            if (verified == null) {
                verified = certificate;
            }
        }
        if (verified != null) {
            finding.certificate = verified;
            return finding.fail(SignatureFinding.INVALID, SignatureFinding.CERTIFICATE_MISMATCH);
        }
        if (finding.certificate == null) {
            return finding.fail(SignatureFinding.INVALID, SignatureFinding.MALFORMED_SIGNATURE);
        }
        return unsupported ? finding.fail(SignatureFinding.INDETERMINATE, SignatureFinding.UNSUPPORTED_ALGORITHM)
                           : finding.fail(SignatureFinding.INVALID, SignatureFinding.SIGNATURE_VALUE_WRONG);
    }

    /**
     * Null when the signed ESS attribute naming the signer's certificate (the first ESSCertID) names
     * this one; else CERTIFICATE_NOT_BOUND (no such attribute) or CERTIFICATE_MISMATCH.
     */
    private static String bindingFailure(AttributeTable attributes, X509Certificate certificate)
            throws GeneralSecurityException {
        Attribute v2 = attributes == null ? null
                : attributes.get(PKCSObjectIdentifiers.id_aa_signingCertificateV2);
        Attribute v1 = attributes == null ? null
                : attributes.get(PKCSObjectIdentifiers.id_aa_signingCertificate);
        String digestAlgorithm;
        byte[] hash;
        IssuerSerial issuerSerial;
        if (v2 != null) {
            ESSCertIDv2[] ids = SigningCertificateV2.getInstance(single(v2)).getCerts();
            if (ids.length == 0) {
                return SignatureFinding.CERTIFICATE_NOT_BOUND;
            }
            digestAlgorithm = ids[0].getHashAlgorithm().getAlgorithm().getId();
            hash = ids[0].getCertHash();
            issuerSerial = ids[0].getIssuerSerial();
        } else if (v1 != null) {
            ESSCertID[] ids = SigningCertificate.getInstance(single(v1)).getCerts();
            if (ids.length == 0) {
                return SignatureFinding.CERTIFICATE_NOT_BOUND;
            }
            digestAlgorithm = "SHA-1";
            hash = ids[0].getCertHash();
            issuerSerial = ids[0].getIssuerSerial();
        } else {
            return SignatureFinding.CERTIFICATE_NOT_BOUND;
        }
        byte[] actual = MessageDigest.getInstance(digestAlgorithm).digest(certificate.getEncoded());
        if (!MessageDigest.isEqual(actual, hash)
                || (issuerSerial != null && !SignatureFinding.namesIssuer(issuerSerial, certificate))) {
            return SignatureFinding.CERTIFICATE_MISMATCH;
        }
        return null;
    }

    /** An attribute with exactly one value, as ESS attributes must be. */
    private static ASN1Encodable single(Attribute attribute) {
        if (attribute.getAttrValues().size() != 1) {
            throw new IllegalArgumentException("attribute with " + attribute.getAttrValues().size() + " values");
        }
        return attribute.getAttrValues().getObjectAt(0);
    }

    private static boolean unsupported(Throwable failure) {
        for (Throwable t = failure; t != null; t = t.getCause() == t ? null : t.getCause()) {
            if (t instanceof NoSuchAlgorithmException || t instanceof OperatorCreationException) {
                return true;
            }
        }
        return false;
    }

    private static byte[] encapsulated(CMSSignedData cms) {
        SignedData data = SignedData.getInstance(cms.toASN1Structure().getContent());
        ASN1OctetString content = ASN1OctetString.getInstance(data.getEncapContentInfo().getContent());
        return content == null ? new byte[0] : Arrays.copyOf(content.getOctets(), content.getOctets().length);
    }
}

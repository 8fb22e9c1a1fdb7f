package digitalsignature.hsmservice;

import java.io.IOException;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.Comparator;
import java.util.List;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.bouncycastle.asn1.ASN1OctetString;
import org.bouncycastle.asn1.ASN1ParsingException;
import org.bouncycastle.asn1.cms.SignedData;
import org.bouncycastle.asn1.tsp.TSTInfo;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;
import org.bouncycastle.cms.CMSException;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.SignerInformation;
import org.bouncycastle.cms.jcajce.JcaSimpleSignerInfoVerifierBuilder;
import org.bouncycastle.operator.OperatorCreationException;
import org.bouncycastle.util.Selector;

/** Lists the certificates of the intact signatures of a PDF. */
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

    /** One Base64 certificate per intact signature, in the order their signed ranges end. */
    static List<String> certificates(byte[] pdf) throws HelperException {
        List<Field> fields = new ArrayList<>();
        try (PDDocument document = PdfSigner.load(pdf)) {
            for (PDSignature signature : document.getSignatureDictionaries()) {
                int[] range = signature.getByteRange();
                long end = range.length == 4 ? (long) range[2] + range[3] : Long.MAX_VALUE;
                fields.add(new Field(signature, end));
            }
            fields.sort(Comparator.comparingLong(f -> f.end));
            List<String> certificates = new ArrayList<>();
            for (Field field : fields) {
                String certificate = signer(field.signature, pdf);
                if (certificate != null) {
                    certificates.add(certificate);
                }
            }
            return certificates;
        } catch (IOException e) {
            throw new HelperException("NOT_A_PDF_DOCUMENT", e);
        }
    }

    /** The signer's certificate when the CMS signature and its digest of the range hold. */
    private static String signer(PDSignature signature, byte[] pdf) {
        try {
            int[] range = signature.getByteRange();
            if (range.length != 4 || range[0] != 0 || range[1] < 0 || range[2] < range[1] || range[3] < 0
                    || (long) range[2] + range[3] > pdf.length) {
                return null;
            }
            byte[] signedContent = signature.getSignedContent(pdf);
            byte[] contents = signature.getContents(pdf);
            String subFilter = String.valueOf(signature.getSubFilter());
            CMSSignedData cms;
            if ("adbe.pkcs7.sha1".equals(subFilter)) {
                cms = new CMSSignedData(contents);
                byte[] digest = MessageDigest.getInstance("SHA-1").digest(signedContent);
                if (!MessageDigest.isEqual(digest, encapsulated(cms))) {
                    return null;
                }
            } else if ("ETSI.RFC3161".equals(subFilter)) {
                cms = new CMSSignedData(contents);
                TSTInfo info = TSTInfo.getInstance(encapsulated(cms));
                String algorithm = info.getMessageImprint().getHashAlgorithm().getAlgorithm().getId();
                byte[] digest = MessageDigest.getInstance(algorithm).digest(signedContent);
                if (!MessageDigest.isEqual(digest, info.getMessageImprint().getHashedMessage())) {
                    return null;
                }
            } else {
                cms = new CMSSignedData(new CMSProcessableByteArray(signedContent), contents);
            }
            Collection<SignerInformation> signers = cms.getSignerInfos().getSigners();
            if (signers.isEmpty()) {
                return null;
            }
            SignerInformation signer = signers.iterator().next();
            @SuppressWarnings("unchecked")
            Collection<X509CertificateHolder> matches =
                    cms.getCertificates().getMatches((Selector<X509CertificateHolder>) signer.getSID());
            for (X509CertificateHolder holder : matches) {
                PublicKey key = new JcaX509CertificateConverter().getCertificate(holder).getPublicKey();
                // Verified against the bare key: no validity-period or chain check, only the math.
                if (signer.verify(new JcaSimpleSignerInfoVerifierBuilder().build(key))) {
                    return Xades.base64(holder.getEncoded());
                }
            }
            return null;
        } catch (IOException | GeneralSecurityException | CMSException | OperatorCreationException
                | IllegalArgumentException | ASN1ParsingException e) {
            // What PDFBox, BouncyCastle and the JCA throw for a damaged or forged signature; anything
            // else is a fault of ours and goes to the error channel instead of reading as unsigned.
            return null;
        }
    }

    private static byte[] encapsulated(CMSSignedData cms) {
        SignedData data = SignedData.getInstance(cms.toASN1Structure().getContent());
        ASN1OctetString content = ASN1OctetString.getInstance(data.getEncapContentInfo().getContent());
        return content == null ? new byte[0] : Arrays.copyOf(content.getOctets(), content.getOctets().length);
    }
}

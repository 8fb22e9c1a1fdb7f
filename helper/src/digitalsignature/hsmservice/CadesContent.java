package digitalsignature.hsmservice;

import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.util.Arrays;
import java.util.Map;
import org.bouncycastle.asn1.ASN1EncodableVector;
import org.bouncycastle.asn1.ASN1Encoding;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.DERNull;
import org.bouncycastle.asn1.DEROctetString;
import org.bouncycastle.asn1.DERSet;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.cms.CMSAttributes;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.cert.jcajce.JcaX509CertificateHolder;
import org.bouncycastle.cms.CMSAttributeTableGenerator;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.CMSTypedData;
import org.bouncycastle.cms.SignerInfoGenerator;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;

/**
 * A CAdES detached CMS over some content, with an RSA PKCS#1 v1.5 SHA-256 signature value that
 * the card provides later: the value is held by a run of 0x77 bytes of the final length.
 */
final class CadesContent {
    static final byte PLACEHOLDER_BYTE = 0x77;

    /** The DER CMS and the DER SET OF signed attributes, the bytes the card signs. */
    final byte[] cms;
    final byte[] signedAttributes;

    private CadesContent(byte[] cms, byte[] signedAttributes) {
        this.cms = cms;
        this.signedAttributes = signedAttributes;
    }

    static CadesContent build(SignerCertificate signer, byte[] content) throws Exception {
        return build(signer, new CMSProcessableByteArray(content));
    }

    /** The same over content that writes itself, so that a large document is never copied. */
    static CadesContent build(SignerCertificate signer, CMSTypedData content) throws Exception {
        PlaceholderSigner contentSigner = new PlaceholderSigner(signer.rsaSignatureLength());
        SignerInfoGenerator signerInfo =
                new JcaSignerInfoGeneratorBuilder(new JcaDigestCalculatorProviderBuilder().build())
                        .setSignedAttributeGenerator(new Attributes(signer))
                        .build(contentSigner, signer.certificate);
        CMSSignedDataGenerator generator = new CMSSignedDataGenerator();
        generator.addSignerInfoGenerator(signerInfo);
        generator.addCertificate(new JcaX509CertificateHolder(signer.certificate));
        CMSSignedData signed = generator.generate(content, false);
        byte[] cms = signed.getEncoded(ASN1Encoding.DER);
        // The signature value closes the DER: no unsigned attributes follow it.
        byte[] tail = Arrays.copyOfRange(cms, cms.length - contentSigner.length, cms.length);
        byte[] expected = new byte[contentSigner.length];
        Arrays.fill(expected, PLACEHOLDER_BYTE);
        if (!Arrays.equals(tail, expected)) {
            throw new HelperException("SIGNATURE_ERROR");
        }
        return new CadesContent(cms, contentSigner.signed.toByteArray());
    }

    /** Offset in cms of the signature value. */
    int signatureOffset(int length) {
        return cms.length - length;
    }

    /** contentType, messageDigest and signingCertificateV2; no signingTime, the PDF holds it. */
    private static final class Attributes implements CMSAttributeTableGenerator {
        private final ESSCertIDv2 signingCertificate;

        Attributes(SignerCertificate signer) throws HelperException {
            signingCertificate = new ESSCertIDv2(SignerCertificate.sha256(signer.encoded()), signer.issuerSerial());
        }

        @Override
        @SuppressWarnings("rawtypes")
        public AttributeTable getAttributes(Map parameters) {
            ASN1ObjectIdentifier contentType = (ASN1ObjectIdentifier) parameters.get(CONTENT_TYPE);
            byte[] digest = (byte[]) parameters.get(DIGEST);
            ASN1EncodableVector attributes = new ASN1EncodableVector();
            attributes.add(new Attribute(CMSAttributes.contentType, new DERSet(contentType)));
            attributes.add(new Attribute(CMSAttributes.messageDigest, new DERSet(new DEROctetString(digest))));
            attributes.add(new Attribute(PKCSObjectIdentifiers.id_aa_signingCertificateV2,
                                         new DERSet(new SigningCertificateV2(new ESSCertIDv2[] {signingCertificate}))));
            return new AttributeTable(attributes);
        }
    }

    /** Records what it is asked to sign and answers with the placeholder value. */
    private static final class PlaceholderSigner implements ContentSigner {
        final int length;
        final ByteArrayOutputStream signed = new ByteArrayOutputStream();

        PlaceholderSigner(int length) {
            this.length = length;
        }

        @Override
        public AlgorithmIdentifier getAlgorithmIdentifier() {
            return new AlgorithmIdentifier(PKCSObjectIdentifiers.sha256WithRSAEncryption, DERNull.INSTANCE);
        }

        @Override
        public OutputStream getOutputStream() {
            return signed;
        }

        @Override
        public byte[] getSignature() {
            byte[] value = new byte[length];
            Arrays.fill(value, PLACEHOLDER_BYTE);
            return value;
        }
    }
}

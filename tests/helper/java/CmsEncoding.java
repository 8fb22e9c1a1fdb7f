package digitalsignature.hsmservice;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.Arrays;
import java.util.Base64;
import java.util.Date;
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
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.asn1.x509.IssuerSerial;
import org.bouncycastle.asn1.x9.X9ObjectIdentifiers;
import org.bouncycastle.cert.jcajce.JcaX509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaX509v1CertificateBuilder;
import org.bouncycastle.cert.jcajce.JcaX509v3CertificateBuilder;
import org.bouncycastle.cms.CMSAttributeTableGenerator;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.SignerInfoGenerator;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;

/**
 * The helper's own DER on the PDF path, against BouncyCastle's and the runtime's: for certificates
 * of every key size, serial numbers with and without a sign byte, a version 1 certificate and a
 * many-part issuer, the CMS, the signed attributes and the IssuerSerial must be BouncyCastle's byte
 * for byte; and the certificate reader must take and refuse what the runtime's certificate factory
 * takes and refuses, with the key type and signature length it reads.
 *
 * Run with the helper's jar and this class on the class path; exit 0 when every case holds.
 */
public final class CmsEncoding {
    private static int failures;

    private CmsEncoding() {
    }

    public static void main(String[] args) throws Exception {
        KeyPair rsa2048 = rsa(2048);
        KeyPair[] keys = {rsa2048, rsa(3072), rsa(4096), rsa(2047)};
        BigInteger[] serials = {BigInteger.ONE, BigInteger.valueOf(0x80), BigInteger.valueOf(0x7f),
                                new BigInteger("00ff112233445566778899aabbccddeeff001122", 16),
                                new BigInteger("7fffffffffffffffffffffffffffffffffffffff", 16)};
        String[] issuers = {"CN=Varno Test CA",
                            "C=TR,O=Varno,OU=Imza,L=Ankara,CN=Varno Nitelikli CA,SERIALNUMBER=1234"};
        int n = 0;
        for (KeyPair key : keys) {
            for (BigInteger serial : serials) {
                for (String issuer : issuers) {
                    checkSameAsBouncyCastle("v3 #" + n++, v3(key, rsa2048, issuer, serial));
                }
            }
        }
        checkSameAsBouncyCastle("v1", v1(rsa2048, BigInteger.TEN));
        // EC keys: SHA-384 and ecdsa-with-SHA384, the value reserved at the curve's longest DER ECDSA-Sig-Value.
        int[][] curves = {{256, 72}, {384, 104}, {521, 141}};
        for (int[] curve : curves) {
            for (BigInteger serial : serials) {
                checkSameAsBouncyCastleEc("P-" + curve[0] + " serial " + serial.toString(16),
                                          v3(ec(curve[0]), rsa2048, issuers[1], serial), curve[1]);
            }
        }

        // What the reader takes and refuses, as the runtime's factory does.
        X509Certificate rsa = v3(rsa2048, rsa2048, issuers[1], serials[3]);
        byte[] der = rsa.getEncoded();
        String base64 = Base64.getEncoder().encodeToString(der);
        checkDecoded("Base64 in lines, blanks and NULs around", wrapped(base64, 64, "\r\n", " \t\0"), der, "RSA");
        checkDecoded("PEM", ("-----BEGIN CERTIFICATE-----\n" + Base64.getMimeEncoder().encodeToString(der)
                             + "\n-----END CERTIFICATE-----\n").getBytes(StandardCharsets.US_ASCII), der, "RSA");
        byte[] trailing = Arrays.copyOf(der, der.length + 3);
        checkDecoded("bytes after the certificate", ascii(Base64.getEncoder().encodeToString(trailing)), der, "RSA");
        X509Certificate ec = v3(ec(), rsa2048, issuers[0], BigInteger.ONE);
        checkDecoded("EC key", ascii(Base64.getEncoder().encodeToString(ec.getEncoded())), ec.getEncoded(), "EC");
        KeyPairGenerator dsa = KeyPairGenerator.getInstance("DSA");
        dsa.initialize(2048);
        X509Certificate dsaCertificate = v3(dsa.generateKeyPair(), rsa2048, issuers[0], BigInteger.ONE);
        checkRefused("DSA key", ascii(Base64.getEncoder().encodeToString(dsaCertificate.getEncoded())),
                     "UNSUPPORTED_KEY_TYPE");
        checkRefused("not Base64", ascii("MII*"), "CERTIFICATE_INVALID");
        checkRefused("Base64 of text", ascii(Base64.getEncoder().encodeToString(ascii("not a certificate"))),
                     "CERTIFICATE_INVALID");
        for (int cut : new int[] {1, 10, der.length / 2, der.length - 1}) {
            checkRefused("cut to " + cut + " bytes",
                         ascii(Base64.getEncoder().encodeToString(Arrays.copyOf(der, cut))), "CERTIFICATE_INVALID");
        }
        byte[] longer = der.clone();
        longer[3] += 1;  // the outer length claims a byte more than there is
        checkRefused("outer length past the end", ascii(Base64.getEncoder().encodeToString(longer)),
                     "CERTIFICATE_INVALID");
        byte[] indefinite = der.clone();
        indefinite[1] = (byte) 0x80;
        checkRefused("indefinite length", ascii(Base64.getEncoder().encodeToString(indefinite)), "CERTIFICATE_INVALID");

        System.out.println(failures == 0 ? "all cases hold" : failures + " failure(s)");
        System.exit(failures == 0 ? 0 : 1);
    }

    private static void checkSameAsBouncyCastle(String name, X509Certificate certificate) throws Exception {
        SignerCertificate signer = SignerCertificate.decode(ascii(Base64.getEncoder().encodeToString(
                certificate.getEncoded())));
        int bits = ((RSAPublicKey) certificate.getPublicKey()).getModulus().bitLength();
        check(name + ": signature length", signer.rsaSignatureLength() == (bits + 7) / 8);
        byte[] issuerSerial = new IssuerSerial(X500Name.getInstance(certificate.getIssuerX500Principal().getEncoded()),
                                               certificate.getSerialNumber()).getEncoded(ASN1Encoding.DER);
        check(name + ": IssuerSerial", Arrays.equals(signer.issuerSerial(), issuerSerial));
        byte[] content = ascii("the signed bytes of " + name);
        CadesContent ours = CadesContent.build(signer, Sha256.of(content));
        byte[][] theirs = bouncyCastle(certificate, content, signer.rsaSignatureLength());
        check(name + ": CMS", Arrays.equals(ours.cms, theirs[0]));
        check(name + ": signed attributes", Arrays.equals(ours.signedAttributes, theirs[1]));
        check(name + ": signature value closes the CMS",
              ours.signatureOffset(signer.rsaSignatureLength()) == ours.cms.length - signer.rsaSignatureLength());
    }

    private static void checkSameAsBouncyCastleEc(String name, X509Certificate certificate, int valueLength)
            throws Exception {
        SignerCertificate signer = SignerCertificate.decode(ascii(Base64.getEncoder().encodeToString(
                certificate.getEncoded())));
        check(name + ": reserved value length " + valueLength + " (got " + signer.signatureValueLength() + ")",
              signer.signatureValueLength() == valueLength);
        byte[] content = ascii("the signed bytes of " + name);
        CadesContent ours = CadesContent.build(signer, Sha384.of(content));
        byte[][] theirs = bouncyCastle(certificate, content, valueLength);
        check(name + ": CMS", Arrays.equals(ours.cms, theirs[0]));
        check(name + ": signed attributes", Arrays.equals(ours.signedAttributes, theirs[1]));
    }

    private static void checkDecoded(String name, byte[] text, byte[] der, String keyType) {
        try {
            SignerCertificate signer = SignerCertificate.decode(text);
            check(name + ": the certificate's own DER", Arrays.equals(signer.encoded(), der));
            check(name + ": key type " + keyType, signer.keyType.name().equals(keyType));
            check(name + ": the runtime reads the same", Arrays.equals(signer.x509().getEncoded(), der));
        } catch (Exception e) {
            check(name + ": " + e, false);
        }
    }

    private static void checkRefused(String name, byte[] text, String code) throws Exception {
        String runtime;
        try {
            CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(
                    Base64.getMimeDecoder().decode(text)));
            runtime = "taken";
        } catch (Exception e) {
            runtime = "refused";
        }
        String ours;
        try {
            SignerCertificate.decode(text);
            ours = "taken";
        } catch (HelperException e) {
            ours = e.code();
        }
        boolean keyType = "UNSUPPORTED_KEY_TYPE".equals(code);
        check(name + ": refused with " + code + " (got " + ours + ")", ours.equals(code));
        check(name + ": the runtime " + (keyType ? "takes" : "refuses") + " it too (" + runtime + ")",
              runtime.equals(keyType ? "taken" : "refused"));
    }

    /** The CMS and signed attributes as the helper made them with BouncyCastle's generator. */
    private static byte[][] bouncyCastle(X509Certificate certificate, byte[] content, final int length)
            throws Exception {
        final ByteArrayOutputStream signed = new ByteArrayOutputStream();
        ContentSigner placeholder = new ContentSigner() {
            @Override
            public AlgorithmIdentifier getAlgorithmIdentifier() {
                return certificate.getPublicKey().getAlgorithm().equals("EC")
                        ? new AlgorithmIdentifier(X9ObjectIdentifiers.ecdsa_with_SHA384)
                        : new AlgorithmIdentifier(PKCSObjectIdentifiers.sha256WithRSAEncryption, DERNull.INSTANCE);
            }

            @Override
            public OutputStream getOutputStream() {
                return signed;
            }

            @Override
            public byte[] getSignature() {
                byte[] value = new byte[length];
                Arrays.fill(value, CadesContent.PLACEHOLDER_BYTE);
                return value;
            }
        };
        final ESSCertIDv2 id = new ESSCertIDv2(
                java.security.MessageDigest.getInstance("SHA-256").digest(certificate.getEncoded()),
                new IssuerSerial(X500Name.getInstance(certificate.getIssuerX500Principal().getEncoded()),
                                 certificate.getSerialNumber()));
        CMSAttributeTableGenerator attributes = new CMSAttributeTableGenerator() {
            @Override
            @SuppressWarnings("rawtypes")
            public AttributeTable getAttributes(Map parameters) {
                ASN1EncodableVector vector = new ASN1EncodableVector();
                vector.add(new Attribute(CMSAttributes.contentType,
                                         new DERSet((ASN1ObjectIdentifier) parameters.get(CONTENT_TYPE))));
                vector.add(new Attribute(CMSAttributes.messageDigest,
                                         new DERSet(new DEROctetString((byte[]) parameters.get(DIGEST)))));
                vector.add(new Attribute(PKCSObjectIdentifiers.id_aa_signingCertificateV2,
                                         new DERSet(new SigningCertificateV2(new ESSCertIDv2[] {id}))));
                return new AttributeTable(vector);
            }
        };
        SignerInfoGenerator signerInfo =
                new JcaSignerInfoGeneratorBuilder(new JcaDigestCalculatorProviderBuilder().build())
                        .setSignedAttributeGenerator(attributes).build(placeholder, certificate);
        CMSSignedDataGenerator generator = new CMSSignedDataGenerator();
        generator.addSignerInfoGenerator(signerInfo);
        generator.addCertificate(new JcaX509CertificateHolder(certificate));
        byte[] cms = generator.generate(new CMSProcessableByteArray(content), false).getEncoded(ASN1Encoding.DER);
        return new byte[][] {cms, signed.toByteArray()};
    }

    private static KeyPair rsa(int bits) throws Exception {
        KeyPairGenerator generator = KeyPairGenerator.getInstance("RSA");
        generator.initialize(bits);
        return generator.generateKeyPair();
    }

    private static KeyPair ec() throws Exception {
        return ec(384);  // P-384, the curve of the cards' EC keys
    }

    private static KeyPair ec(int bits) throws Exception {
        KeyPairGenerator generator = KeyPairGenerator.getInstance("EC");
        generator.initialize(bits);
        return generator.generateKeyPair();
    }

    private static X509Certificate v3(KeyPair subject, KeyPair issuer, String issuerName, BigInteger serial)
            throws Exception {
        Date from = new Date(System.currentTimeMillis() - 86400000L);
        Date to = new Date(System.currentTimeMillis() + 86400000L);
        return convert(new JcaX509v3CertificateBuilder(new X500Name(issuerName), serial, from, to,
                                                       new X500Name("C=TR,CN=Varno Kullanici"), subject.getPublic())
                               .build(new JcaContentSignerBuilder("SHA256withRSA").build(issuer.getPrivate()))
                               .getEncoded());
    }

    private static X509Certificate v1(KeyPair key, BigInteger serial) throws Exception {
        Date from = new Date(System.currentTimeMillis() - 86400000L);
        Date to = new Date(System.currentTimeMillis() + 86400000L);
        return convert(new JcaX509v1CertificateBuilder(new X500Name("CN=Varno v1"), serial, from, to,
                                                       new X500Name("CN=Varno v1"), key.getPublic())
                               .build(new JcaContentSignerBuilder("SHA256withRSA").build(key.getPrivate()))
                               .getEncoded());
    }

    private static X509Certificate convert(byte[] der) throws Exception {
        return (X509Certificate) CertificateFactory.getInstance("X.509")
                .generateCertificate(new ByteArrayInputStream(der));
    }

    /** Base64 text in lines, with the given blanks before and after. */
    private static byte[] wrapped(String base64, int width, String newline, String blanks) {
        StringBuilder text = new StringBuilder(blanks);
        for (int at = 0; at < base64.length(); at += width) {
            text.append(base64, at, Math.min(base64.length(), at + width)).append(newline);
        }
        return ascii(text.append(blanks).toString());
    }

    private static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.ISO_8859_1);
    }

    private static void check(String name, boolean holds) {
        if (!holds) {
            failures++;
        }
        System.out.println((holds ? "ok - " : "FAIL - ") + name);
    }
}

package digitalsignature.hsmservice;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.PublicKey;
import java.security.cert.CertificateEncodingException;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.Base64;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x509.IssuerSerial;

/** The signer's certificate as the agent hands it over: Base64 text of the DER encoding. */
final class SignerCertificate {
    enum KeyType { RSA, EC }

    final X509Certificate certificate;
    final KeyType keyType;

    private SignerCertificate(X509Certificate certificate, KeyType keyType) {
        this.certificate = certificate;
        this.keyType = keyType;
    }

    static SignerCertificate decode(byte[] text) throws HelperException {
        X509Certificate certificate = parse(text);
        PublicKey key = certificate.getPublicKey();
        String algorithm = key.getAlgorithm();
        if ("RSA".equals(algorithm) && key instanceof RSAPublicKey) {
            return new SignerCertificate(certificate, KeyType.RSA);
        }
        if ("EC".equals(algorithm)) {
            return new SignerCertificate(certificate, KeyType.EC);
        }
        throw new HelperException("UNSUPPORTED_KEY_TYPE");
    }

    private static X509Certificate parse(byte[] text) throws HelperException {
        byte[] der;
        String ascii = new String(text, StandardCharsets.ISO_8859_1);
        if (ascii.contains("-----BEGIN")) {
            der = text;
        } else {
            try {
                der = Base64.getDecoder().decode(ascii.replaceAll("[\\s\\x00]", ""));
            } catch (IllegalArgumentException e) {
                throw new HelperException("CERTIFICATE_INVALID", e);
            }
        }
        try {
            CertificateFactory factory = CertificateFactory.getInstance("X.509");
            return (X509Certificate) factory.generateCertificate(new ByteArrayInputStream(der));
        } catch (CertificateException | RuntimeException e) {
            throw new HelperException("CERTIFICATE_INVALID", e);
        }
    }

    byte[] encoded() throws HelperException {
        try {
            return certificate.getEncoded();
        } catch (CertificateEncodingException e) {
            throw new HelperException("CERTIFICATE_INVALID", e);
        }
    }

    /** Issuer and serial number, as XAdES IssuerSerialV2 and the CMS ESSCertIDv2 carry them. */
    IssuerSerial issuerSerial() {
        X500Name issuer = X500Name.getInstance(certificate.getIssuerX500Principal().getEncoded());
        return new IssuerSerial(issuer, certificate.getSerialNumber());
    }

    /** Length in bytes of an RSA signature made with this certificate's key. */
    int rsaSignatureLength() {
        int bits = ((RSAPublicKey) certificate.getPublicKey()).getModulus().bitLength();
        return (bits + 7) / 8;
    }

    static byte[] sha256(byte[] data) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(data);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}

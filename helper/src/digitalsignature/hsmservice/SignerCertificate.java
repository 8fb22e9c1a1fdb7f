package digitalsignature.hsmservice;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.security.cert.CertificateEncodingException;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Base64;

/**
 * The signer's certificate as the agent hands it over: Base64 text of the DER encoding. The fields
 * the signatures name (issuer, serial number, key) are read from the DER directly; the runtime's
 * certificate object, which the XML library needs, is made only by the XML commands.
 */
final class SignerCertificate {
    enum KeyType { RSA, EC }

    private static final byte[] RSA_ENCRYPTION = Der.fromHex("2a864886f70d010101");
    private static final byte[] EC_PUBLIC_KEY = Der.fromHex("2a8648ce3d0201");

    final KeyType keyType;
    private final byte[] encoded;
    /** The issuer's Name, as the certificate encodes it. */
    private final byte[] issuer;
    /** The serial number's INTEGER contents, in their shortest form. */
    private final byte[] serial;
    /** RSA: the modulus length in bits; EC: the length in bytes of a coordinate of the curve's points. */
    private final int keySize;
    private X509Certificate certificate;

    private SignerCertificate(byte[] encoded, KeyType keyType, byte[] issuer, byte[] serial, int keySize,
                              X509Certificate certificate) {
        this.encoded = encoded;
        this.keyType = keyType;
        this.issuer = issuer;
        this.serial = serial;
        this.keySize = keySize;
        this.certificate = certificate;
    }

    static SignerCertificate decode(byte[] text) throws HelperException {
        if (new String(text, StandardCharsets.ISO_8859_1).contains("-----BEGIN")) {
            // PEM as the runtime reads it; its DER then as any other.
            X509Certificate parsed = parse(text);
            try {
                return fromDer(parsed.getEncoded(), parsed);
            } catch (CertificateEncodingException e) {
                throw new HelperException("CERTIFICATE_INVALID", e);
            }
        }
        byte[] der;
        try {
            der = Base64.getDecoder().decode(withoutBlanks(text));
        } catch (IllegalArgumentException e) {
            throw new HelperException("CERTIFICATE_INVALID", e);
        }
        return fromDer(der, null);
    }

    /** The text without white space and NUL bytes, which Base64 text may carry around and inside. */
    private static byte[] withoutBlanks(byte[] text) {
        byte[] kept = new byte[text.length];
        int n = 0;
        for (byte b : text) {
            if (b != ' ' && b != '\t' && b != '\n' && b != 0x0b && b != '\f' && b != '\r' && b != 0) {
                kept[n++] = b;
            }
        }
        return java.util.Arrays.copyOf(kept, n);
    }

    /** Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }; bytes after it are ignored. */
    private static SignerCertificate fromDer(byte[] der, X509Certificate parsed) throws HelperException {
        try {
            Der.Element whole = new Der.Reader(der, 0, der.length).next(Der.SEQUENCE);
            Der.Reader outer = whole.children();
            Der.Element tbs = outer.next(Der.SEQUENCE);
            outer.next(Der.SEQUENCE);
            outer.next(Der.BIT_STRING);
            Der.Reader fields = tbs.children();
            fields.nextIf(0xa0);
            byte[] serial = Der.minimalInteger(fields.next(Der.INTEGER).content());
            fields.next(Der.SEQUENCE);
            byte[] issuer = fields.next(Der.SEQUENCE).encoded();
            fields.next(Der.SEQUENCE);
            fields.next(Der.SEQUENCE);
            Der.Reader keyInfo = fields.next(Der.SEQUENCE).children();
            Der.Element algorithm = keyInfo.next(Der.SEQUENCE).children().next(Der.OBJECT_IDENTIFIER);
            Der.Element key = keyInfo.next(Der.BIT_STRING);
            if (algorithm.contentEquals(RSA_ENCRYPTION)) {
                return new SignerCertificate(whole.encoded(), KeyType.RSA, issuer, serial, modulusBits(key), parsed);
            }
            if (algorithm.contentEquals(EC_PUBLIC_KEY)) {
                return new SignerCertificate(whole.encoded(), KeyType.EC, issuer, serial, coordinateBytes(key), parsed);
            }
        } catch (Der.Malformed e) {
            throw new HelperException("CERTIFICATE_INVALID", e);
        }
        throw new HelperException("UNSUPPORTED_KEY_TYPE");
    }

    /** RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }, inside the key's BIT STRING. */
    private static int modulusBits(Der.Element key) throws Der.Malformed {
        if (key.end - key.contentStart < 2 || key.source[key.contentStart] != 0) {
            throw new Der.Malformed("RSA key with unused bits");
        }
        Der.Reader rsa = new Der.Reader(key.source, key.contentStart + 1, key.end).next(Der.SEQUENCE).children();
        byte[] modulus = Der.minimalInteger(rsa.next(Der.INTEGER).content());
        rsa.next(Der.INTEGER);
        if (modulus[0] < 0) {
            throw new Der.Malformed("RSA modulus negative");
        }
        // The shortest form keeps a zero byte only ahead of a high first bit, or as the number zero.
        int first = modulus[0] == 0 ? 1 : 0;
        if (first == modulus.length) {
            throw new Der.Malformed("RSA modulus zero");
        }
        return 8 * (modulus.length - first - 1) + (32 - Integer.numberOfLeadingZeros(modulus[first] & 0xff));
    }

    /**
     * ECPoint inside the key's BIT STRING: 04 X Y uncompressed, 02 or 03 X compressed. The curve's
     * coordinates have the length of its order on every curve a card uses, and r and s each take
     * that length in the card's signature; read from the point, no table of curves is needed.
     */
    private static int coordinateBytes(Der.Element key) throws Der.Malformed {
        int length = key.end - key.contentStart - 1;
        if (length < 2 || key.source[key.contentStart] != 0) {
            throw new Der.Malformed("EC key with unused bits");
        }
        int form = key.source[key.contentStart + 1];
        if (form == 4 && length % 2 == 1) {
            return (length - 1) / 2;
        }
        if (form == 2 || form == 3) {
            return length - 1;
        }
        throw new Der.Malformed("EC point form " + form);
    }

    /** The runtime's certificate object, made once; a certificate the runtime refuses is invalid here too. */
    X509Certificate x509() throws HelperException {
        if (certificate == null) {
            certificate = parse(encoded);
        }
        return certificate;
    }

    /** This certificate, with the runtime's object made now, so that one it refuses fails here. */
    SignerCertificate withX509() throws HelperException {
        x509();
        return this;
    }

    private static X509Certificate parse(byte[] encoding) throws HelperException {
        try {
            CertificateFactory factory = CertificateFactory.getInstance("X.509");
            return (X509Certificate) factory.generateCertificate(new ByteArrayInputStream(encoding));
        } catch (CertificateException | RuntimeException e) {
            throw new HelperException("CERTIFICATE_INVALID", e);
        }
    }

    byte[] encoded() {
        return encoded.clone();
    }

    /**
     * DER IssuerSerial ::= SEQUENCE { GeneralNames (one directoryName), serial }, as XAdES and
     * ESSCertIDv2 carry it.
     */
    byte[] issuerSerial() {
        return Der.sequence(Der.sequence(Der.element(0xa4, issuer)), Der.element(Der.INTEGER, serial));
    }

    /** DER IssuerAndSerialNumber ::= SEQUENCE { Name, serial }, as a CMS SignerInfo names its certificate. */
    byte[] issuerAndSerialNumber() {
        return Der.sequence(issuer, Der.element(Der.INTEGER, serial));
    }

    /** Length in bytes of an RSA signature made with this certificate's key. */
    int rsaSignatureLength() {
        return (keySize + 7) / 8;
    }

    /**
     * Length in bytes of the value a CMS SignerInfo holds for this key: the RSA signature, or the
     * longest DER ECDSA-Sig-Value of the curve (r and s each with a sign byte), which the agent's
     * shorter DER value replaces.
     */
    int signatureValueLength() {
        if (keyType == KeyType.RSA) {
            return rsaSignatureLength();
        }
        int integer = Der.headerLength(keySize + 1) + keySize + 1;
        return Der.headerLength(2 * integer) + 2 * integer;
    }
}

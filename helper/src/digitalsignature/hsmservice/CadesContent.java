package digitalsignature.hsmservice;

import java.util.Arrays;

/**
 * A CAdES detached CMS over some content, with a signature value that the card provides later: RSA
 * PKCS#1 v1.5 with SHA-256, or ECDSA with SHA-384 (the digests the card takes for each key type). The
 * value is held by a run of 0x77 bytes: an RSA value's final length, or for ECDSA the longest DER
 * ECDSA-Sig-Value of the curve, which the agent replaces with the real, shorter DER value and then
 * writes every enclosing length again (the value closes each element around it). Written as DER
 * directly: its shape is fixed, and only the digest, the certificate and the value vary.
 */
final class CadesContent {
    static final byte PLACEHOLDER_BYTE = 0x77;

    private static final byte[] SIGNED_DATA = Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("2a864886f70d010702"));
    private static final byte[] DATA = Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("2a864886f70d010701"));
    private static final byte[] CONTENT_TYPE = Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("2a864886f70d010903"));
    private static final byte[] MESSAGE_DIGEST = Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("2a864886f70d010904"));
    private static final byte[] SIGNING_CERTIFICATE_V2 =
            Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("2a864886f70d010910022f"));
    /** SHA-256 without parameters, as digest algorithms are named. */
    private static final byte[] SHA256 =
            Der.sequence(Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("608648016503040201")));
    private static final byte[] SHA256_WITH_RSA = Der.sequence(
            Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("2a864886f70d01010b")), Der.element(Der.NULL));
    private static final byte[] SHA384 =
            Der.sequence(Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("608648016503040202")));
    /** ecdsa-with-SHA384 takes no parameters at all, not even NULL. */
    private static final byte[] ECDSA_WITH_SHA384 =
            Der.sequence(Der.element(Der.OBJECT_IDENTIFIER, Der.fromHex("2a8648ce3d040303")));
    private static final byte[] VERSION_1 = Der.element(Der.INTEGER, new byte[] {1});

    /** The DER CMS and the DER SET OF signed attributes, the bytes the card signs. */
    final byte[] cms;
    final byte[] signedAttributes;

    private CadesContent(byte[] cms, byte[] signedAttributes) {
        this.cms = cms;
        this.signedAttributes = signedAttributes;
    }

    /** Length in bytes of the content digest for this signer's key: SHA-256 for RSA, SHA-384 for EC. */
    static int digestLength(SignerCertificate signer) {
        return signer.keyType == SignerCertificate.KeyType.EC ? Sha384.LENGTH : Sha256.LENGTH;
    }

    /** The CMS's length, the same whatever the content: its digest has a fixed size. */
    static int reservedLength(SignerCertificate signer) {
        return build(signer, new byte[digestLength(signer)]).cms.length;
    }

    /**
     * The CMS for content whose digest ({@link Digest#forKey}) is given. Its length depends on the
     * certificate alone, so a zero digest gives the size to reserve for the real one.
     */
    static CadesContent build(SignerCertificate signer, byte[] digest) {
        if (digest.length != digestLength(signer)) {
            throw new IllegalArgumentException("digest of " + digestLength(signer) + " bytes expected");
        }
        boolean ec = signer.keyType == SignerCertificate.KeyType.EC;
        // OpenSSL hashes the signed attributes with the digest algorithm named here, so it must be
        // the one the card takes.
        byte[] digestAlgorithm = ec ? SHA384 : SHA256;
        byte[] certificate = signer.encoded();
        // contentType, messageDigest and signingCertificateV2; no signingTime, the PDF holds it.
        byte[] essCertId = Der.sequence(Der.element(Der.OCTET_STRING, Sha256.of(certificate)),
                                        signer.issuerSerial());
        byte[][] attributes = {
            Der.sequence(CONTENT_TYPE, Der.setOf(Der.SET, DATA)),
            Der.sequence(MESSAGE_DIGEST, Der.setOf(Der.SET, Der.element(Der.OCTET_STRING, digest))),
            Der.sequence(SIGNING_CERTIFICATE_V2, Der.setOf(Der.SET, Der.sequence(Der.sequence(essCertId)))),
        };
        byte[] signedAttributes = Der.setOf(Der.SET, attributes);
        byte[] value = new byte[signer.signatureValueLength()];
        Arrays.fill(value, PLACEHOLDER_BYTE);
        byte[] signerInfo = Der.sequence(
                VERSION_1, signer.issuerAndSerialNumber(), digestAlgorithm,
                // [0] IMPLICIT: the same SET OF under the context tag.
                Der.setOf(0xa0, attributes),
                ec ? ECDSA_WITH_SHA384 : SHA256_WITH_RSA, Der.element(Der.OCTET_STRING, value));
        byte[] signedData = Der.sequence(
                VERSION_1, Der.setOf(Der.SET, digestAlgorithm), Der.sequence(DATA), Der.element(0xa0, certificate),
                Der.setOf(Der.SET, signerInfo));
        byte[] cms = Der.sequence(SIGNED_DATA, Der.element(0xa0, signedData));
        return new CadesContent(cms, signedAttributes);
    }

    /** Offset in cms of the signature value, which closes the DER: no unsigned attributes follow it. */
    int signatureOffset(int length) {
        return cms.length - length;
    }
}

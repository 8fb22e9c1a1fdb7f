package digitalsignature.hsmservice;

import java.math.BigInteger;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Base64;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import javax.security.auth.x500.X500Principal;
import org.apache.xml.security.algorithms.JCEMapper;
import org.apache.xml.security.algorithms.SignatureAlgorithm;
import org.apache.xml.security.exceptions.XMLSecurityException;
import org.apache.xml.security.keys.KeyInfo;
import org.apache.xml.security.keys.content.X509Data;
import org.apache.xml.security.signature.Reference;
import org.apache.xml.security.signature.SignedInfo;
import org.apache.xml.security.signature.XMLSignature;
import org.bouncycastle.asn1.x509.IssuerSerial;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;

/**
 * Validates every ds:Signature of an XML document. A signature is valid when its value verifies
 * with a certificate from its KeyInfo, every reference holds, and the signed XAdES properties name
 * that certificate (CertDigest with its digest method, and IssuerSerial or IssuerSerialV2 when
 * given): KeyInfo itself is not signed, so a certificate made for the same key under another name
 * would otherwise pass as the signer.
 */
final class XmlValidator {
    private XmlValidator() {
    }

    /** How a certificate compares with one xades:Cert reference. */
    private enum Match { SAME, DIFFERENT, UNSUPPORTED }

    /** One finding per ds:Signature, in document order: counter-signatures come after the one they sign. */
    static List<SignatureFinding> findings(byte[] input) throws HelperException {
        Xades.init();
        Document document = XmlDocuments.parse(input);
        List<Element> signatures = XmlDocuments.scan(document, null).signatures;
        Map<Element, Integer> indexes = new IdentityHashMap<>();
        List<SignatureFinding> findings = new ArrayList<>();
        for (Element element : signatures) {
            SignatureFinding finding = new SignatureFinding();
            finding.counterSignatureOf = enclosingSignature(element, indexes);
            examine(element, document, finding);
            indexes.put(element, findings.size());
            findings.add(finding);
        }
        return findings;
    }

    /** The index of the nearest ds:Signature holding this one, or -1. */
    private static int enclosingSignature(Element element, Map<Element, Integer> indexes) {
        for (Node n = element.getParentNode(); n != null; n = n.getParentNode()) {
            Integer index = indexes.get(n);
            if (index != null) {
                return index;
            }
        }
        return -1;
    }

    private static void examine(Element element, Document document, SignatureFinding finding) {
        XMLSignature signature;
        List<X509Certificate> certificates = new ArrayList<>();
        try {
            signature = new XMLSignature(element, "", true);
            KeyInfo keyInfo = signature.getKeyInfo();
            for (int i = 0; keyInfo != null && i < keyInfo.lengthX509Data(); i++) {
                X509Data data = keyInfo.itemX509Data(i);
                for (int j = 0; j < data.lengthCertificate(); j++) {
                    X509Certificate certificate = data.itemCertificate(j).getX509Certificate();
                    if (certificate != null) {
                        certificates.add(certificate);
                    }
                }
            }
        } catch (XMLSecurityException | IllegalArgumentException e) {
            // What Santuario throws for a damaged signature (Base64 it cannot decode included).
            finding.fail(unsupported(e) ? SignatureFinding.INDETERMINATE : SignatureFinding.INVALID,
                         unsupported(e) ? SignatureFinding.UNSUPPORTED_ALGORITHM : SignatureFinding.MALFORMED_SIGNATURE);
            return;
        }

        SignedInfo signedInfo = signature.getSignedInfo();
        Element signedProperties = signedProperties(signedInfo, document);
        List<Element> certificateReferences = certificateReferences(signedProperties);
        if (signedProperties != null) {
            Element time = child(child(signedProperties, "SignedSignatureProperties"), "SigningTime");
            if (time != null) {
                finding.signingTime = SignatureFinding.parseDateTime(time.getTextContent());
            }
        }
        if (certificates.isEmpty()) {
            finding.fail(SignatureFinding.INDETERMINATE, SignatureFinding.CERTIFICATE_MISSING);
            return;
        }

        // The certificate the signed properties name comes first; the value decides which one signed.
        List<X509Certificate> candidates = new ArrayList<>();
        for (X509Certificate certificate : certificates) {
            if (match(certificate, certificateReferences) == Match.SAME) {
                candidates.add(certificate);
            }
        }
        for (X509Certificate certificate : certificates) {
            if (!candidates.contains(certificate)) {
                candidates.add(certificate);
            }
        }
        finding.certificate = candidates.get(0);
        byte[] canonical;
        byte[] value;
        try {
            canonical = signedInfo.getCanonicalizedOctetStream();
            value = signature.getSignatureValue();
        } catch (XMLSecurityException | RuntimeException e) {
            finding.fail(unsupported(e) ? SignatureFinding.INDETERMINATE : SignatureFinding.INVALID,
                         unsupported(e) ? SignatureFinding.UNSUPPORTED_ALGORITHM : SignatureFinding.MALFORMED_SIGNATURE);
            return;
        }
        X509Certificate signer = null;
        for (X509Certificate certificate : candidates) {
            if (verifies(signedInfo.getSignatureAlgorithm(), certificate, canonical, value)) {
                signer = certificate;
                break;
            }
        }
        if (signer == null) {
            finding.fail(SignatureFinding.INVALID, SignatureFinding.SIGNATURE_VALUE_WRONG);
            return;
        }
        finding.certificate = signer;

        String brokenReference = brokenReference(signedInfo, signedProperties);
        if (brokenReference != null) {
            finding.fail(SignatureFinding.UNSUPPORTED_ALGORITHM.equals(brokenReference)
                                 ? SignatureFinding.INDETERMINATE : SignatureFinding.INVALID, brokenReference);
            return;
        }
        if (certificateReferences.isEmpty()) {
            finding.fail(SignatureFinding.INDETERMINATE, SignatureFinding.CERTIFICATE_NOT_BOUND);
            return;
        }
        switch (match(signer, certificateReferences)) {
            case SAME:
                finding.valid();
                break;
            case UNSUPPORTED:
                finding.fail(SignatureFinding.INDETERMINATE, SignatureFinding.UNSUPPORTED_ALGORITHM);
                break;
            default:
                finding.fail(SignatureFinding.INVALID, SignatureFinding.CERTIFICATE_MISMATCH);
                break;
        }
    }

    private static boolean verifies(SignatureAlgorithm algorithm, X509Certificate certificate, byte[] canonical,
                                    byte[] value) {
        try {
            algorithm.initVerify(certificate.getPublicKey());
            algorithm.update(canonical);
            return algorithm.verify(value);
        } catch (XMLSecurityException | RuntimeException e) {
            // A value that is not even of the key's form (an ECDSA value of the wrong length, say).
            return false;
        }
    }

    /**
     * Null when every reference holds; otherwise the reason: the signed properties or the document
     * changed, or an algorithm (digest, transform) this helper does not know.
     */
    private static String brokenReference(SignedInfo signedInfo, Element signedProperties) {
        try {
            if (signedInfo.verify(false)) {
                return null;
            }
            for (int i = 0; i < signedInfo.getLength(); i++) {
                if (!signedInfo.getVerificationResult(i)) {
                    Reference reference = signedInfo.item(i);
                    if (signedProperties != null && refersTo(reference.getURI(), signedProperties)) {
                        return SignatureFinding.PROPERTIES_CHANGED;
                    }
                }
            }
            return SignatureFinding.DOCUMENT_CHANGED;
        } catch (XMLSecurityException | RuntimeException e) {
            // A reference to something that is no longer there.
            return unsupported(e) ? SignatureFinding.UNSUPPORTED_ALGORITHM : SignatureFinding.DOCUMENT_CHANGED;
        }
    }

    /** The xades:SignedProperties that a reference of this SignedInfo covers; null when none is signed. */
    private static Element signedProperties(SignedInfo signedInfo, Document document) {
        for (int i = 0; i < signedInfo.getLength(); i++) {
            String uri;
            try {
                uri = signedInfo.item(i).getURI();
            } catch (XMLSecurityException e) {
                continue;
            }
            if (uri == null || !uri.startsWith("#") || uri.length() < 2) {
                continue;
            }
            Element target = document.getElementById(uri.substring(1));
            if (target != null && Xades.XADES.equals(target.getNamespaceURI())
                    && "SignedProperties".equals(target.getLocalName())) {
                return target;
            }
        }
        return null;
    }

    private static boolean refersTo(String uri, Element element) {
        return uri != null && uri.startsWith("#") && element.getOwnerDocument().getElementById(uri.substring(1)) == element;
    }

    /** The xades:Cert elements of SigningCertificateV2 or SigningCertificate (V1). */
    private static List<Element> certificateReferences(Element signedProperties) {
        List<Element> found = new ArrayList<>();
        Element properties = child(signedProperties, "SignedSignatureProperties");
        for (String name : new String[] {"SigningCertificateV2", "SigningCertificate"}) {
            Element holder = child(properties, name);
            for (Node n = holder == null ? null : holder.getFirstChild(); n != null; n = n.getNextSibling()) {
                if (n instanceof Element && Xades.XADES.equals(n.getNamespaceURI()) && "Cert".equals(n.getLocalName())) {
                    found.add((Element) n);
                }
            }
        }
        return found;
    }

    /** SAME when one reference names this certificate by its digest and, where it gives one, its issuer and serial. */
    private static Match match(X509Certificate certificate, List<Element> references) {
        boolean unsupported = false;
        for (Element reference : references) {
            Match match = matchOne(certificate, reference);
            if (match == Match.SAME) {
                return match;
            }
            unsupported |= match == Match.UNSUPPORTED;
        }
        return unsupported ? Match.UNSUPPORTED : Match.DIFFERENT;
    }

    private static Match matchOne(X509Certificate certificate, Element reference) {
        Element digest = child(reference, "CertDigest");
        Element method = XmlDocuments.firstChild(digest == null ? reference : digest, Xades.DS, "DigestMethod");
        Element value = XmlDocuments.firstChild(digest == null ? reference : digest, Xades.DS, "DigestValue");
        if (digest == null || method == null || value == null) {
            return Match.DIFFERENT;
        }
        try {
            String algorithm = JCEMapper.translateURItoJCEID(method.getAttributeNS(null, "Algorithm"));
            if (algorithm == null) {
                return Match.UNSUPPORTED;
            }
            byte[] expected = Base64.getMimeDecoder().decode(value.getTextContent().trim());
            byte[] actual = MessageDigest.getInstance(algorithm).digest(certificate.getEncoded());
            if (!MessageDigest.isEqual(expected, actual)) {
                return Match.DIFFERENT;
            }
        } catch (NoSuchAlgorithmException e) {
            return Match.UNSUPPORTED;
        } catch (GeneralSecurityException | IllegalArgumentException e) {
            return Match.DIFFERENT;
        }
        return issuerSerialHolds(certificate, reference) ? Match.SAME : Match.DIFFERENT;
    }

    /** IssuerSerial (ds:X509IssuerName, ds:X509SerialNumber) or IssuerSerialV2 (DER), when present, name this certificate. */
    private static boolean issuerSerialHolds(X509Certificate certificate, Element reference) {
        try {
            Element v1 = child(reference, "IssuerSerial");
            if (v1 != null) {
                Element name = XmlDocuments.firstChild(v1, Xades.DS, "X509IssuerName");
                Element serial = XmlDocuments.firstChild(v1, Xades.DS, "X509SerialNumber");
                if (name == null || serial == null) {
                    return false;
                }
                return new X500Principal(name.getTextContent().trim()).equals(certificate.getIssuerX500Principal())
                        && new BigInteger(serial.getTextContent().trim()).equals(certificate.getSerialNumber());
            }
            Element v2 = child(reference, "IssuerSerialV2");
            if (v2 != null) {
                IssuerSerial issuerSerial =
                        IssuerSerial.getInstance(Base64.getMimeDecoder().decode(v2.getTextContent().trim()));
                return SignatureFinding.namesIssuer(issuerSerial, certificate);
            }
            return true;
        } catch (IllegalArgumentException | IllegalStateException e) {
            // Unreadable names, numbers or DER (BouncyCastle's parse errors are of these kinds).
            return false;
        }
    }

    private static Element child(Element parent, String localName) {
        return parent == null ? null : XmlDocuments.firstChild(parent, Xades.XADES, localName);
    }

    /** Whether a failure comes from an algorithm or transform this helper does not know. */
    static boolean unsupported(Throwable failure) {
        for (Throwable t = failure; t != null; t = t.getCause() == t ? null : t.getCause()) {
            if (t instanceof NoSuchAlgorithmException) {
                return true;
            }
            if (t instanceof XMLSecurityException) {
                String id = String.valueOf(((XMLSecurityException) t).getMsgID());
                if (id.contains("NoSuchAlgorithm") || id.contains("UnknownTransform")
                        || id.contains("UnknownCanonicalizer")) {
                    return true;
                }
            }
        }
        return false;
    }
}

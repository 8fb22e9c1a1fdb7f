package digitalsignature.hsmservice;

import java.math.BigInteger;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.HashSet;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import javax.security.auth.x500.X500Principal;
import org.apache.xml.security.algorithms.JCEMapper;
import org.apache.xml.security.algorithms.SignatureAlgorithm;
import org.apache.xml.security.c14n.Canonicalizer;
import org.apache.xml.security.exceptions.XMLSecurityException;
import org.apache.xml.security.keys.KeyInfo;
import org.apache.xml.security.keys.content.X509Data;
import org.apache.xml.security.signature.Reference;
import org.apache.xml.security.signature.SignedInfo;
import org.apache.xml.security.signature.XMLSignature;
import org.apache.xml.security.transforms.Transforms;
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
 *
 * A reference by Id covers whichever element carries that Id, wherever it was moved: each finding
 * tells those elements with their real place, and whether a reference covers the document element.
 * An Id that several elements carry makes any signature naming it invalid, as the one it covers
 * need not be the one a reader finds.
 */
final class XmlValidator {
    private XmlValidator() {
    }

    /** How a certificate compares with one xades:Cert reference. */
    private enum Match { SAME, DIFFERENT, UNSUPPORTED }

    /** One finding per ds:Signature, in document order. */
    static List<SignatureFinding> findings(byte[] input) throws HelperException {
        Xades.init();
        Document document = XmlDocuments.parse(input);
        XmlDocuments.Scan scan = XmlDocuments.scan(document, null);
        Map<Element, Integer> indexes = new IdentityHashMap<>();
        for (Element element : scan.signatures) {
            indexes.put(element, indexes.size());
        }
        List<SignatureFinding> findings = new ArrayList<>();
        for (Element element : scan.signatures) {
            SignatureFinding finding = new SignatureFinding();
            boolean namesDuplicateId = describeReferences(element, scan.duplicateIds, indexes, finding);
            examine(element, document, scan.duplicateIds, namesDuplicateId, finding);
            findings.add(finding);
        }
        return findings;
    }

    /**
     * What the signature's references name, read from its SignedInfo as written (whether they hold
     * is examine's part): whether one covers the document element, the elements named by Id with
     * where they really are, and the signature whose ds:SignatureValue one names (a counter-signature
     * is of the signature it signs, wherever it was put). Returns whether a reference names an Id
     * that several elements carry.
     */
    private static boolean describeReferences(Element signature, Set<String> duplicateIds,
                                              Map<Element, Integer> indexes, SignatureFinding finding) {
        int index = indexes.get(signature);
        boolean namesDuplicateId = false;
        finding.coversWholeDocument = false;
        finding.signedElements = new ArrayList<>();
        Set<Element> listed = Collections.newSetFromMap(new IdentityHashMap<>());
        Element signedInfo = XmlDocuments.firstChild(signature, Xades.DS, "SignedInfo");
        int seen = 0;
        for (Node n = signedInfo == null ? null : signedInfo.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (!isDs(n, "Reference")) {
                continue;
            }
            if (seen++ == SignatureFinding.MOST_SIGNED_ELEMENTS) {
                break;  // the library refuses a signature with that many references anyway
            }
            Element reference = (Element) n;
            if (!reference.hasAttributeNS(null, "URI")) {
                continue;
            }
            String uri = reference.getAttributeNS(null, "URI");
            if (uri.isEmpty() || "#xpointer(/)".equals(uri)) {
                finding.coversWholeDocument |= excludesOnlySignatures(reference);
                continue;
            }
            String id = referencedId(uri);
            if (id == null) {
                continue;
            }
            if (duplicateIds.contains(id)) {
                namesDuplicateId = true;
                continue;
            }
            Element target = signature.getOwnerDocument().getElementById(id);
            if (target == null) {
                continue;
            }
            Integer counterSigned = signedSignature(target, reference, indexes);
            if (finding.counterSignatureOf < 0 && counterSigned != null && counterSigned != index) {
                // The result lists a counter-signature's parent before it; a document placing one
                // before the signature it signs has it told without the link.
                finding.counterSignatureOf = counterSigned < index ? counterSigned : -1;
            }
            if (!isOwnSignedProperties(target, signature) && listed.add(target)) {
                finding.signedElements.add(new SignatureFinding.SignedElement(id, target.getNodeName(), path(target)));
            }
        }
        return namesDuplicateId;
    }

    /** The Id a same-document reference names ("#id" or "#xpointer(id('id'))"), as the library reads it; else null. */
    private static String referencedId(String uri) {
        if (!uri.startsWith("#") || uri.length() < 2) {
            return null;
        }
        String fragment = uri.substring(1);
        if (!fragment.startsWith("xpointer(")) {
            return fragment;
        }
        if (fragment.startsWith("xpointer(id(") && fragment.endsWith("))") && fragment.length() >= 16) {
            String quoted = fragment.substring(12, fragment.length() - 2);
            char quote = quoted.charAt(0);
            if ((quote == '\'' || quote == '"') && quoted.charAt(quoted.length() - 1) == quote) {
                return quoted.substring(1, quoted.length() - 1);
            }
        }
        return null;
    }

    /**
     * Whether a whole-document reference's transforms take out signatures and nothing else: the
     * enveloped-signature transform (or the XPath Filter 2.0 subtraction of every ds:Signature that
     * earlier signatures of ours used), with canonicalizations only beside it.
     */
    private static boolean excludesOnlySignatures(Element reference) {
        Element transforms = XmlDocuments.firstChild(reference, Xades.DS, "Transforms");
        boolean excludes = false;
        for (Node n = transforms == null ? null : transforms.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n.getNodeType() != Node.ELEMENT_NODE) {
                continue;
            }
            if (!isDs(n, "Transform")) {
                return false;
            }
            String algorithm = ((Element) n).getAttributeNS(null, "Algorithm");
            if (Transforms.TRANSFORM_ENVELOPED_SIGNATURE.equals(algorithm)
                    || (Transforms.TRANSFORM_XPATH2FILTER.equals(algorithm) && subtractsSignatures((Element) n))) {
                excludes = true;
            } else if (!CANONICALIZATIONS.contains(algorithm)) {
                return false;
            }
        }
        return excludes;
    }

    private static final Set<String> CANONICALIZATIONS = new HashSet<>(Arrays.asList(
            Canonicalizer.ALGO_ID_C14N_OMIT_COMMENTS, Canonicalizer.ALGO_ID_C14N_WITH_COMMENTS,
            Canonicalizer.ALGO_ID_C14N_EXCL_OMIT_COMMENTS, Canonicalizer.ALGO_ID_C14N_EXCL_WITH_COMMENTS,
            Canonicalizer.ALGO_ID_C14N11_OMIT_COMMENTS, Canonicalizer.ALGO_ID_C14N11_WITH_COMMENTS));

    private static final String XPATH_FILTER2 = "http://www.w3.org/2002/06/xmldsig-filter2";

    /** Exactly one XPath Filter 2.0 step, subtract //ds:Signature with ds the signature namespace. */
    private static boolean subtractsSignatures(Element transform) {
        Element step = null;
        for (Node n = transform.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n.getNodeType() != Node.ELEMENT_NODE) {
                continue;
            }
            if (step != null || !XPATH_FILTER2.equals(n.getNamespaceURI()) || !"XPath".equals(n.getLocalName())) {
                return false;
            }
            step = (Element) n;
        }
        return step != null && "subtract".equals(step.getAttributeNS(null, "Filter"))
                && "//ds:Signature".equals(step.getTextContent().trim())
                && Xades.DS.equals(XmlDocuments.declaredNamespace(step, "ds"));
    }

    /**
     * The index of the signature a reference's target is the value of (or, for a reference typed as
     * a countersigned signature, the signature itself); null when it is none of the document's.
     */
    private static Integer signedSignature(Element target, Element reference, Map<Element, Integer> indexes) {
        if (isDs(target, "SignatureValue") && target.getParentNode() != null) {
            return indexes.get(target.getParentNode());
        }
        if (isDs(target, "Signature") && Xades.COUNTERSIGNED_TYPE.equals(reference.getAttributeNS(null, "Type"))) {
            return indexes.get(target);
        }
        return null;
    }

    /** The signature's own xades:SignedProperties: part of the signature, not of the document. */
    private static boolean isOwnSignedProperties(Element target, Element signature) {
        if (!Xades.XADES.equals(target.getNamespaceURI()) || !"SignedProperties".equals(target.getLocalName())) {
            return false;
        }
        for (Node n = target.getParentNode(); n != null; n = n.getParentNode()) {
            if (n == signature) {
                return true;
            }
        }
        return false;
    }

    /**
     * Where an element is: its qualified name and those of its ancestors from the document element
     * down, each with its position among same-named siblings when it has any ("/a/b:c[2]").
     */
    static String path(Element element) {
        List<String> steps = new ArrayList<>();
        for (Node n = element; n != null && n.getNodeType() == Node.ELEMENT_NODE; n = n.getParentNode()) {
            int position = 0;
            int count = 0;
            for (Node sibling = n.getParentNode().getFirstChild(); sibling != null; sibling = sibling.getNextSibling()) {
                if (sibling.getNodeType() == Node.ELEMENT_NODE
                        && Objects.equals(sibling.getNamespaceURI(), n.getNamespaceURI())
                        && Objects.equals(sibling.getLocalName(), n.getLocalName())) {
                    count++;
                    if (sibling == n) {
                        position = count;
                    }
                }
            }
            steps.add(count > 1 ? n.getNodeName() + "[" + position + "]" : n.getNodeName());
        }
        StringBuilder path = new StringBuilder();
        for (int i = steps.size() - 1; i >= 0; i--) {
            path.append('/').append(steps.get(i));
        }
        return path.toString();
    }

    private static boolean isDs(Node node, String localName) {
        return node.getNodeType() == Node.ELEMENT_NODE && Xades.DS.equals(node.getNamespaceURI())
                && localName.equals(node.getLocalName());
    }

    private static void examine(Element element, Document document, Set<String> duplicateIds,
                                boolean namesDuplicateId, SignatureFinding finding) {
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
        Element signedProperties = signedProperties(signedInfo, document, duplicateIds);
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
        if (namesDuplicateId) {
            finding.fail(SignatureFinding.INVALID, SignatureFinding.DUPLICATE_ELEMENT_ID);
            return;
        }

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

    /**
     * The xades:SignedProperties that a reference of this SignedInfo covers; null when none is signed
     * (an Id several elements carry names none: the signing time is not read from a forger's copy).
     */
    private static Element signedProperties(SignedInfo signedInfo, Document document, Set<String> duplicateIds) {
        for (int i = 0; i < signedInfo.getLength(); i++) {
            String uri;
            try {
                uri = signedInfo.item(i).getURI();
            } catch (XMLSecurityException e) {
                continue;
            }
            if (uri == null || !uri.startsWith("#") || uri.length() < 2 || duplicateIds.contains(uri.substring(1))) {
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

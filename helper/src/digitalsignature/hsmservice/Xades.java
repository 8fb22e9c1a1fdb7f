package digitalsignature.hsmservice;

import java.io.IOException;
import java.security.cert.X509Certificate;
import java.time.Instant;
import java.time.format.DateTimeFormatter;
import java.time.temporal.ChronoUnit;
import java.util.Base64;
import java.util.Set;
import java.util.UUID;
import javax.security.auth.x500.X500Principal;
import org.apache.xml.security.algorithms.MessageDigestAlgorithm;
import org.apache.xml.security.c14n.Canonicalizer;
import org.apache.xml.security.exceptions.XMLSecurityException;
import org.apache.xml.security.signature.ObjectContainer;
import org.apache.xml.security.signature.XMLSignature;
import org.apache.xml.security.transforms.Transforms;
import org.apache.xml.security.utils.Constants;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

/**
 * One XAdES-BES signature being prepared: ds:Signature with its references, the signer's
 * certificate in KeyInfo and the SignedProperties in a ds:Object. The signature value itself is
 * left to the card: prepare() returns the canonical SignedInfo and writes the placeholder.
 */
final class Xades {
    static final String DS = Constants.SignatureSpecNS;
    static final String XADES = "http://uri.etsi.org/01903/v1.3.2#";
    static final String PLACEHOLDER = "31naimvzEfgF";
    static final String SIGNED_PROPERTIES_TYPE = "http://uri.etsi.org/01903#SignedProperties";
    static final String COUNTERSIGNED_TYPE = "http://uri.etsi.org/01903#CountersignedSignature";
    private static final String SHA256 = MessageDigestAlgorithm.ALGO_ID_DIGEST_SHA256;

    /** Root namespaces of the UBL documents (e-Fatura, e-Arşiv, e-İrsaliye, application responses). */
    static final String UBL_NAMESPACE_START = "urn:oasis:names:specification:ubl:schema:xsd:";

    private final Document document;
    private final SignerCertificate certificate;
    private final boolean ubl;
    private final Set<String> usedIds;
    private final XMLSignature signature;
    private final Element signatureValue;
    private final String id;

    /**
     * nested: the signature goes inside another one (a counter-signature). Its SignedInfo is then
     * canonicalized exclusively: Mono's SignedXml gets the inclusive form of a SignedInfo nested
     * that deep wrong. Elsewhere inclusively, as e-invoices do: Mono's exclusive form wrongly
     * carries an ancestor's xml:lang (or other xml: attribute) into what it checks.
     */
    Xades(Document document, SignerCertificate certificate, Set<String> usedIds, boolean nested)
            throws XMLSecurityException {
        this.document = document;
        this.certificate = certificate;
        this.usedIds = usedIds;
        this.ubl = isUbl(document);
        String method = certificate.keyType == SignerCertificate.KeyType.RSA
                ? XMLSignature.ALGO_ID_SIGNATURE_RSA_SHA256
                : XMLSignature.ALGO_ID_SIGNATURE_ECDSA_SHA384;
        signature = new XMLSignature(document, "", method, nested ? Canonicalizer.ALGO_ID_C14N_EXCL_OMIT_COMMENTS
                                                                  : Canonicalizer.ALGO_ID_C14N_OMIT_COMMENTS);
        id = newId("Signature");
        signature.setId(id);
        signatureValue = XmlDocuments.firstChild(signature.getElement(), DS, "SignatureValue");
        setId(signatureValue, newId("SignatureValue"));
    }

    /**
     * A UBL document answers to the Revenue Administration's signature rules, which accept only the
     * XAdES 1.3.2 SigningCertificate; every other document keeps SigningCertificateV2, the form of the
     * European baseline signatures.
     */
    static boolean isUbl(Document document) {
        Element root = document.getDocumentElement();
        return root != null && root.getNamespaceURI() != null
                && root.getNamespaceURI().startsWith(UBL_NAMESPACE_START);
    }

    static void init() {
        org.apache.xml.security.Init.init();
    }

    Element element() {
        return signature.getElement();
    }

    String id() {
        return id;
    }

    /** An Id not used anywhere in the document; Ids start with a letter, as NCNames must. */
    String newId(String kind) {
        String value;
        do {
            value = kind + "-" + UUID.randomUUID();
        } while (!usedIds.add(value));
        return value;
    }

    static void setId(Element element, String value) {
        element.setAttributeNS(null, "Id", value);
        element.setIdAttributeNS(null, "Id", true);
    }

    /**
     * The whole document without this signature: the enveloped-signature transform alone, whose
     * node-set every verifier canonicalizes with inclusive C14N 1.0 by default (an explicit C14N
     * transform after it gives the same bytes, and e-invoice rules allow one transform per
     * reference). Every XML-signature verifier knows it; the .NET API (SignedXml) refuses XPath
     * Filter 2.0 as an unknown transform and an XPath transform as unsafe, so other signatures
     * cannot be left out and a signature already in the document is covered as well.
     */
    Transforms envelopedTransforms() throws XMLSecurityException {
        Transforms transforms = new Transforms(document);
        transforms.addTransform(Transforms.TRANSFORM_ENVELOPED_SIGNATURE);
        return transforms;
    }

    /** For the references to one element: the signed properties, a countersigned value. */
    Transforms elementTransforms() throws XMLSecurityException {
        Transforms transforms = new Transforms(document);
        transforms.addTransform(Transforms.TRANSFORM_C14N_OMIT_COMMENTS);
        return transforms;
    }

    /** Adds a reference; returns its Id. */
    String addReference(String uri, Transforms transforms, String type) throws XMLSecurityException {
        String referenceId = newId("Reference");
        signature.addDocument(uri, transforms, SHA256, referenceId, type);
        return referenceId;
    }

    /**
     * Adds KeyInfo and the XAdES qualifying properties, with a reference to the signed ones.
     * dataObjectReference, when not null, is the Id of the reference whose format is described.
     */
    void addQualifyingProperties(String dataObjectReference) throws XMLSecurityException, HelperException, IOException {
        // The certificate, and its public key as ds:KeyValue for verifiers that look there.
        signature.addKeyInfo(certificate.x509());
        signature.addKeyInfo(certificate.x509().getPublicKey());
        String propertiesId = newId("SignedProperties");

        Element qualifying = xades("QualifyingProperties");
        qualifying.setAttributeNS(XmlDocuments.XMLNS_NS, "xmlns:xades", XADES);
        qualifying.setAttributeNS(null, "Target", "#" + id);
        Element signedProperties = append(qualifying, xades("SignedProperties"));
        setId(signedProperties, propertiesId);
        Element signatureProperties = append(signedProperties, xades("SignedSignatureProperties"));
        append(signatureProperties, xades("SigningTime")).setTextContent(
                DateTimeFormatter.ISO_INSTANT.format(Instant.now().truncatedTo(ChronoUnit.SECONDS)));
        Element cert = append(append(signatureProperties, xades(ubl ? "SigningCertificate" : "SigningCertificateV2")),
                              xades("Cert"));
        Element digest = append(cert, xades("CertDigest"));
        append(digest, ds("DigestMethod")).setAttributeNS(null, "Algorithm", SHA256);
        append(digest, ds("DigestValue")).setTextContent(base64(Sha256.of(certificate.encoded())));
        if (ubl) {
            Element issuerSerial = append(cert, xades("IssuerSerial"));
            X509Certificate x509 = certificate.x509();
            append(issuerSerial, ds("X509IssuerName"))
                    .setTextContent(x509.getIssuerX500Principal().getName(X500Principal.RFC2253));
            append(issuerSerial, ds("X509SerialNumber")).setTextContent(x509.getSerialNumber().toString());
        } else {
            append(cert, xades("IssuerSerialV2")).setTextContent(base64(certificate.issuerSerial()));
        }
        if (dataObjectReference != null) {
            Element format = append(append(signedProperties, xades("SignedDataObjectProperties")),
                                    xades("DataObjectFormat"));
            format.setAttributeNS(null, "ObjectReference", "#" + dataObjectReference);
            append(format, xades("MimeType")).setTextContent("text/xml");
        }

        ObjectContainer object = new ObjectContainer(document);
        object.appendChild(qualifying);
        signature.appendObject(object);
        signature.addDocument("#" + propertiesId, elementTransforms(), SHA256, null, SIGNED_PROPERTIES_TYPE);
    }

    /**
     * Computes the digests and returns the canonical SignedInfo, the bytes the card signs; the
     * signature value becomes the placeholder the agent replaces. Call once the signature is in
     * the document at its final place.
     */
    byte[] prepare() throws XMLSecurityException {
        XmlDocuments.declareNamespaces(signature.getElement());
        signature.getSignedInfo().generateDigestValues();
        byte[] signedInfo = signature.getSignedInfo().getCanonicalizedOctetStream();
        while (signatureValue.getFirstChild() != null) {
            signatureValue.removeChild(signatureValue.getFirstChild());
        }
        signatureValue.appendChild(document.createTextNode(PLACEHOLDER));
        return signedInfo;
    }

    private Element xades(String localName) {
        return document.createElementNS(XADES, "xades:" + localName);
    }

    private Element ds(String localName) {
        String prefix = signature.getElement().getPrefix();
        return document.createElementNS(DS, prefix == null ? localName : prefix + ":" + localName);
    }

    private static Element append(Element parent, Element child) {
        parent.appendChild(child);
        return child;
    }

    static String base64(byte[] data) {
        return Base64.getEncoder().encodeToString(data);
    }
}

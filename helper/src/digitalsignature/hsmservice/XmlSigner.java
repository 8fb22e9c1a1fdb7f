package digitalsignature.hsmservice;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import org.apache.xml.security.signature.Reference;
import org.apache.xml.security.signature.SignedInfo;
import org.apache.xml.security.signature.XMLSignature;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.Node;

/** XAdES-BES signing and counter-signing of XML documents, around a value the card signs. */
final class XmlSigner {
    private static final byte[] PLACEHOLDER = Xades.PLACEHOLDER.getBytes(StandardCharsets.US_ASCII);

    private XmlSigner() {
    }

    /**
     * An enveloped signature inside the element named by tag (first match), else the root. Refused
     * when it would break a signature already in the document.
     */
    static Result sign(Inputs.DocumentStream input, SignerCertificate certificate, String tag, String result)
            throws Exception {
        Xades.init();
        Document document = XmlDocuments.parse(input);
        XmlDocuments.Scan scan = XmlDocuments.scan(document, tag);
        refuseUnfinishedSignatures(scan);
        Element parent = document.getDocumentElement();
        if (tag != null) {
            parent = scan.tagged;
            if (parent == null) {
                throw new HelperException("TAG_NOT_FOUND");
            }
        }
        EarlierSignatures earlier = EarlierSignatures.record(scan.signatures);

        Xades signature = new Xades(document, certificate, scan.ids, false);
        parent.appendChild(signature.element());
        String reference = signature.addReference("", signature.envelopedTransforms(), null);
        signature.addQualifyingProperties(reference);
        return finish(document, signature, earlier, scan.signatures, result);
    }

    /** A XAdES counter-signature of the first signature in the document. */
    static Result counterSign(Inputs.DocumentStream input, SignerCertificate certificate, String result)
            throws Exception {
        Xades.init();
        Document document = XmlDocuments.parse(input);
        XmlDocuments.Scan scan = XmlDocuments.scan(document, null);
        List<Element> signatures = scan.signatures;
        if (signatures.isEmpty()) {
            throw new HelperException("NO_SIGNATURE_TO_COUNTER_SIGN");
        }
        Element countersigned = signatures.get(0);
        Element value = XmlDocuments.firstChild(countersigned, Xades.DS, "SignatureValue");
        if (value == null) {
            throw new HelperException("NO_SIGNATURE_TO_COUNTER_SIGN");
        }
        refuseUnfinishedSignatures(scan);
        EarlierSignatures earlier = EarlierSignatures.record(scan.signatures);

        Xades signature = new Xades(document, certificate, scan.ids, true);
        String valueId = value.getAttributeNS(null, "Id");
        if (valueId.isEmpty()) {
            valueId = signature.newId("SignatureValue");
            Xades.setId(value, valueId);
        }
        Element properties = unsignedSignatureProperties(countersigned, signature);
        Element holder = document.createElementNS(properties.getNamespaceURI(), "xades:CounterSignature");
        properties.appendChild(holder);
        holder.appendChild(signature.element());
        XmlDocuments.declareNamespaces(holder);
        signature.addReference("#" + valueId, signature.elementTransforms(), Xades.COUNTERSIGNED_TYPE);
        signature.addQualifyingProperties(null);
        return finish(document, signature, earlier, signatures, result);
    }

    /**
     * Writes the document straight to the result file, so that no copy of it is held beside the tree,
     * and checks what was written; on any failure the file is removed, so nothing is left behind.
     */
    private static Result finish(Document document, Xades signature, EarlierSignatures earlier,
                                 List<Element> earlierElements, String resultPath) throws Exception {
        byte[] signedInfo = signature.prepare();
        Path result;
        OutputStream file;
        try {
            result = Paths.get(resultPath);
            file = Files.newOutputStream(result);
        } catch (IOException | InvalidPathException | SecurityException e) {
            throw new HelperException("RESULT_NOT_WRITABLE", e);
        }
        boolean kept = false;
        try {
            int placeholders;
            try (Bytes.Counter out = new Bytes.Counter(file, PLACEHOLDER)) {
                XmlDocuments.serialize(document, out);
                out.flush();
                placeholders = out.found();
            } catch (IOException e) {
                throw new HelperException("RESULT_NOT_WRITABLE", e);
            }
            // The agent fills the first placeholder it finds: it must be this signature's, alone.
            if (placeholders != 1) {
                throw new HelperException("DOCUMENT_HOLDS_PLACEHOLDER");
            }
            checkWritten(document, result, signature.id(), signedInfo, earlier, earlierElements);
            kept = true;
        } finally {
            if (!kept) {
                discard(file, result);
            }
        }
        return Result.written(signedInfo);
    }

    /** Closes (again) and removes a result file that is not to be kept; the failure itself is what counts. */
    private static void discard(OutputStream file, Path result) {
        try {
            file.close();
        } catch (IOException e) {
            // Removed below all the same.
        }
        try {
            Files.deleteIfExists(result);
        } catch (IOException | SecurityException e) {
            // The agent removes its whole folder afterwards.
        }
    }

    /**
     * Reads the written document back and checks that it is the tree the digests were computed
     * over; then, on that tree, that it yields the same SignedInfo under the secure validation
     * verifiers use and that the references to single elements hold; so a signature that the card
     * signs can never be invalid. The whole-document reference is not digested again: the same tree
     * gives the same canonical form. Also checks that every signature already in the document is
     * still intact.
     */
    private static void checkWritten(Document signed, Path output, String signatureId, byte[] signedInfo,
                                     EarlierSignatures earlier, List<Element> earlierElements) throws Exception {
        // The written bytes give back this very tree, so what holds for it holds for them.
        if (!WrittenTree.matches(signed, output)) {
            throw new HelperException("SIGNATURE_ERROR");
        }
        Element element = signed.getElementById(signatureId);
        if (element == null) {
            throw new HelperException("SIGNATURE_ERROR");
        }
        XMLSignature signature = new XMLSignature(element, "", true);
        SignedInfo writtenInfo = signature.getSignedInfo();
        if (!Arrays.equals(signedInfo, writtenInfo.getCanonicalizedOctetStream())) {
            throw new HelperException("SIGNATURE_ERROR");
        }
        for (int i = 0; i < writtenInfo.getLength(); i++) {
            Reference reference = writtenInfo.item(i);
            if (!reference.getURI().isEmpty() && !reference.verify()) {
                throw new HelperException("SIGNATURE_ERROR");
            }
        }
        earlier.refuseBroken(earlierElements, element);
    }

    /** A signature whose value was never filled in would take the agent's replacement. */
    private static void refuseUnfinishedSignatures(XmlDocuments.Scan scan) throws HelperException {
        for (Element value : scan.signatureValues) {
            if (Xades.PLACEHOLDER.equals(value.getTextContent().trim())) {
                throw new HelperException("UNFINISHED_SIGNATURE");
            }
        }
    }

    /**
     * The UnsignedSignatureProperties of a signature, created where missing. A plain XML-DSig
     * signature gets a ds:Object with QualifyingProperties to hold them.
     */
    private static Element unsignedSignatureProperties(Element signature, Xades ids) {
        Document document = signature.getOwnerDocument();
        Element qualifying = null;
        for (Element object : XmlDocuments.elements(signature, Xades.DS, "Object")) {
            if (object.getParentNode() != signature) {
                continue;
            }
            for (Node n = object.getFirstChild(); n != null && qualifying == null; n = n.getNextSibling()) {
                if (n.getNodeType() == Node.ELEMENT_NODE && "QualifyingProperties".equals(n.getLocalName())
                        && String.valueOf(n.getNamespaceURI()).startsWith("http://uri.etsi.org/01903/")) {
                    qualifying = (Element) n;
                }
            }
            if (qualifying != null) {
                break;
            }
        }
        if (qualifying == null) {
            String signatureId = signature.getAttributeNS(null, "Id");
            if (signatureId.isEmpty()) {
                signatureId = ids.newId("Signature");
                Xades.setId(signature, signatureId);
            }
            String dsPrefix = signature.getPrefix();
            Element object = document.createElementNS(Xades.DS, dsPrefix == null ? "Object" : dsPrefix + ":Object");
            signature.appendChild(object);
            qualifying = document.createElementNS(Xades.XADES, "xades:QualifyingProperties");
            qualifying.setAttributeNS(null, "Target", "#" + signatureId);
            object.appendChild(qualifying);
        }
        String xades = qualifying.getNamespaceURI();
        Element unsigned = XmlDocuments.firstChild(qualifying, xades, "UnsignedProperties");
        if (unsigned == null) {
            unsigned = document.createElementNS(xades, "xades:UnsignedProperties");
            qualifying.appendChild(unsigned);
        }
        Element properties = XmlDocuments.firstChild(unsigned, xades, "UnsignedSignatureProperties");
        if (properties == null) {
            properties = document.createElementNS(xades, "xades:UnsignedSignatureProperties");
            unsigned.insertBefore(properties, unsigned.getFirstChild());
        }
        XmlDocuments.declareNamespaces(qualifying);
        return properties;
    }
}

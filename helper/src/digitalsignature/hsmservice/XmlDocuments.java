package digitalsignature.hsmservice;

import java.io.ByteArrayInputStream;
import java.io.BufferedWriter;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import javax.xml.XMLConstants;
import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.parsers.ParserConfigurationException;
import org.w3c.dom.Attr;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NamedNodeMap;
import org.w3c.dom.Node;
import org.xml.sax.ErrorHandler;
import org.xml.sax.InputSource;
import org.xml.sax.SAXException;
import org.xml.sax.SAXParseException;

/** Parsing, walking and writing XML documents. */
final class XmlDocuments {
    static final String XMLNS_NS = XMLConstants.XMLNS_ATTRIBUTE_NS_URI;
    private static final String[] ID_ATTRIBUTES = {"Id", "ID", "id"};

    private XmlDocuments() {
    }

    static Document parse(byte[] content) throws HelperException {
        return parse(new ByteArrayInputStream(content), null);
    }

    /** Parses the document as it is read, so that its bytes are not held beside the tree. */
    static Document parse(Inputs.DocumentStream content) throws HelperException {
        return parse(content, content);
    }

    /**
     * Parses without DTDs: a DOCTYPE could pull in external content or expand entities without
     * bound. file, when not null, tells a failure to read the document from a parse error.
     */
    private static Document parse(InputStream content, Inputs.DocumentStream file) throws HelperException {
        DocumentBuilder builder;
        try {
            DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
            factory.setNamespaceAware(true);
            factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
            factory.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
            factory.setXIncludeAware(false);
            // Every node gets visited anyway; building them at once is faster than on demand.
            factory.setFeature("http://apache.org/xml/features/dom/defer-node-expansion", false);
            builder = factory.newDocumentBuilder();
        } catch (ParserConfigurationException e) {
            throw new IllegalStateException(e);
        }
        // The default handler prints to stderr, which belongs to the error code alone.
        builder.setErrorHandler(new ErrorHandler() {
            @Override
            public void warning(SAXParseException e) {
            }

            @Override
            public void error(SAXParseException e) throws SAXException {
                throw e;
            }

            @Override
            public void fatalError(SAXParseException e) throws SAXException {
                throw e;
            }
        });
        builder.setEntityResolver((publicId, systemId) -> new InputSource(new ByteArrayInputStream(new byte[0])));
        try {
            return builder.parse(content);
        } catch (SAXException e) {
            if (file != null && file.failed()) {
                throw new HelperException("DOCUMENT_UNREADABLE", e);
            }
            String message = String.valueOf(e.getMessage());
            if (message.contains("disallow-doctype-decl")) {
                throw new HelperException("DOCTYPE_NOT_ALLOWED", e);
            }
            throw new HelperException("NOT_AN_XML_DOCUMENT", e);
        } catch (IOException e) {
            // The parser reports undecodable bytes as an IOException too.
            throw new HelperException(file != null && file.failed() ? "DOCUMENT_UNREADABLE" : "NOT_AN_XML_DOCUMENT", e);
        }
    }

    /** All elements below and including root, in document order, without recursion. */
    static List<Element> elements(Node root) {
        List<Element> found = new ArrayList<>();
        Node node = root;
        while (node != null) {
            if (node.getNodeType() == Node.ELEMENT_NODE) {
                found.add((Element) node);
            }
            node = next(root, node);
        }
        return found;
    }

    static List<Element> elements(Node root, String namespace, String localName) {
        List<Element> found = new ArrayList<>();
        for (Element element : elements(root)) {
            if (localName.equals(element.getLocalName()) && namespace.equals(element.getNamespaceURI())) {
                found.add(element);
            }
        }
        return found;
    }

    /** The node after this one in document order, staying below root; null at the end. */
    private static Node next(Node root, Node node) {
        Node child = node.getFirstChild();
        if (child != null && node.getNodeType() != Node.ATTRIBUTE_NODE) {
            return child;
        }
        for (Node current = node; current != null && current != root; current = current.getParentNode()) {
            Node sibling = current.getNextSibling();
            if (sibling != null) {
                return sibling;
            }
        }
        return null;
    }

    static Element firstChild(Element parent, String namespace, String localName) {
        for (Node n = parent.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n.getNodeType() == Node.ELEMENT_NODE && localName.equals(n.getLocalName())
                    && namespace.equals(n.getNamespaceURI())) {
                return (Element) n;
            }
        }
        return null;
    }

    /** What one walk over a document finds; see scan. */
    static final class Scan {
        /** The values of the Id attributes (see scan). */
        final Set<String> ids = new HashSet<>();
        /** The values among them that more than one Id attribute carries. */
        final Set<String> duplicateIds = new HashSet<>();
        /** Every ds:Signature, in document order. */
        final List<Element> signatures = new ArrayList<>();
        /** Every ds:SignatureValue, in document order. */
        final List<Element> signatureValues = new ArrayList<>();
        /** The first element named tag, when one was asked for. */
        Element tagged;
    }

    /**
     * Walks the document once. Marks every Id attribute (Id, ID, id) as an XML ID, so that
     * same-document references ("#id") resolve, and collects the values in use, the signatures
     * and, when tag is not null, the first element whose local name (or prefixed name, for a tag
     * holding a colon) is tag. A value used twice is marked twice: the signature library's secure
     * validation then refuses any reference to it.
     */
    static Scan scan(Document document, String tag) {
        Scan scan = new Scan();
        boolean qualified = tag != null && tag.indexOf(':') >= 0;
        Node root = document;
        Node node = root;
        while (node != null) {
            if (node.getNodeType() == Node.ELEMENT_NODE) {
                Element element = (Element) node;
                if (element.hasAttributes()) {
                    NamedNodeMap attributes = element.getAttributes();
                    for (int i = 0, n = attributes.getLength(); i < n; i++) {
                        Attr attribute = (Attr) attributes.item(i);
                        if (attribute.getNamespaceURI() == null && isIdName(attribute.getLocalName())) {
                            element.setIdAttributeNode(attribute, true);
                            if (!scan.ids.add(attribute.getValue())) {
                                scan.duplicateIds.add(attribute.getValue());
                            }
                        }
                    }
                }
                String localName = element.getLocalName();
                if (Xades.DS.equals(element.getNamespaceURI())) {
                    if ("Signature".equals(localName)) {
                        scan.signatures.add(element);
                    } else if ("SignatureValue".equals(localName)) {
                        scan.signatureValues.add(element);
                    }
                }
                if (tag != null && scan.tagged == null
                        && tag.equals(qualified ? element.getNodeName() : localName)) {
                    scan.tagged = element;
                }
            }
            node = next(root, node);
        }
        return scan;
    }

    private static boolean isIdName(String name) {
        for (String id : ID_ATTRIBUTES) {
            if (id.equals(name)) {
                return true;
            }
        }
        return false;
    }

    /** The namespace bound to prefix (null: the default namespace) by declarations in scope. */
    static String declaredNamespace(Element element, String prefix) {
        for (Node n = element; n != null && n.getNodeType() == Node.ELEMENT_NODE; n = n.getParentNode()) {
            Attr declaration = prefix == null ? ((Element) n).getAttributeNodeNS(XMLNS_NS, "xmlns")
                                              : ((Element) n).getAttributeNodeNS(XMLNS_NS, prefix);
            if (declaration != null) {
                return declaration.getValue();
            }
        }
        return prefix != null && prefix.equals("xml") ? XMLConstants.XML_NS_URI : null;
    }

    /**
     * Adds the namespace declarations that created elements lack. Canonicalization and the
     * writer only see declaration attributes, so an element without one would be signed and
     * written with an unbound prefix.
     */
    static void declareNamespaces(Element root) {
        for (Element element : elements(root)) {
            String namespace = element.getNamespaceURI();
            if (namespace == null) {
                continue;
            }
            String prefix = element.getPrefix();
            if (!namespace.equals(declaredNamespace(element, prefix))) {
                String name = prefix == null ? "xmlns" : "xmlns:" + prefix;
                element.setAttributeNS(XMLNS_NS, name, namespace);
            }
        }
    }

    /**
     * Writes the document as UTF-8 to out (left open). Every node is written so that parsing the
     * output gives the same tree back (escaping carriage returns, tabs and line feeds where a parser
     * would normalize them), so digests computed over the tree hold for the written bytes.
     *
     * The JDK's writers (LSSerializer, the identity Transformer) and Santuario's (XMLUtils.outputDOM,
     * physical canonicalization) were tried against this contract and give other bytes: none puts the
     * line breaks after the declaration and between top-level nodes; LSSerializer and the Transformer
     * write a carriage return inside CDATA as it is, which a parser reads back as a line feed (the
     * signed text changes), and the Transformer adds standalone="no" and keeps the input's declared
     * encoding; the canonical writer drops the declaration, writes CDATA as text, empty elements as
     * start and end tags and character references in hex. So the writer stays ours.
     */
    static void serialize(Document document, OutputStream out) throws IOException {
        Writer writer = new BufferedWriter(new OutputStreamWriter(out, StandardCharsets.UTF_8), 1 << 16);
        new DomWriter(writer, "1.1".equals(document.getXmlVersion())).write(document);
        writer.flush();
    }

    private static final class DomWriter {
        private final Writer out;
        private final boolean xml11;

        DomWriter(Writer out, boolean xml11) {
            this.out = out;
            this.xml11 = xml11;
        }

        void write(Document document) throws IOException {
            out.write("<?xml version=\"" + (xml11 ? "1.1" : "1.0") + "\" encoding=\"UTF-8\""
                      + (document.getXmlStandalone() ? " standalone=\"yes\"" : "") + "?>\n");
            for (Node top = document.getFirstChild(); top != null; top = top.getNextSibling()) {
                if (top.getNodeType() == Node.DOCUMENT_TYPE_NODE) {
                    continue;
                }
                writeTree(top);
                out.write('\n');
            }
        }

        private void writeTree(Node root) throws IOException {
            Node node = root;
            while (true) {
                Node child = open(node);
                if (child != null) {
                    node = child;
                    continue;
                }
                while (true) {
                    if (node == root) {
                        return;
                    }
                    Node sibling = node.getNextSibling();
                    if (sibling != null) {
                        node = sibling;
                        break;
                    }
                    node = node.getParentNode();
                    close(node);
                }
            }
        }

        /** Writes the start of a node; returns its first child when the node is left open. */
        private Node open(Node node) throws IOException {
            switch (node.getNodeType()) {
                case Node.ELEMENT_NODE: {
                    out.write('<');
                    out.write(node.getNodeName());
                    // Asking an element without attributes for its map would create an empty one.
                    NamedNodeMap attributes = node.hasAttributes() ? node.getAttributes() : null;
                    for (int i = 0, n = attributes == null ? 0 : attributes.getLength(); i < n; i++) {
                        Attr attribute = (Attr) attributes.item(i);
                        out.write(' ');
                        out.write(attribute.getName());
                        out.write("=\"");
                        escape(attribute.getValue(), true);
                        out.write('"');
                    }
                    Node child = node.getFirstChild();
                    out.write(child == null ? "/>" : ">");
                    return child;
                }
                case Node.TEXT_NODE:
                    escape(node.getNodeValue(), false);
                    return null;
                case Node.CDATA_SECTION_NODE: {
                    String data = node.getNodeValue();
                    if (data.contains("]]>") || needsCharacterReference(data)) {
                        escape(data, false);
                    } else {
                        out.write("<![CDATA[");
                        out.write(data);
                        out.write("]]>");
                    }
                    return null;
                }
                case Node.COMMENT_NODE:
                    out.write("<!--");
                    out.write(node.getNodeValue());
                    out.write("-->");
                    return null;
                case Node.PROCESSING_INSTRUCTION_NODE: {
                    String data = node.getNodeValue();
                    out.write("<?");
                    out.write(node.getNodeName());
                    if (data != null && !data.isEmpty()) {
                        out.write(' ');
                        out.write(data);
                    }
                    out.write("?>");
                    return null;
                }
                case Node.ENTITY_REFERENCE_NODE:
                    return node.getFirstChild();
                default:
                    return null;
            }
        }

        private void close(Node node) throws IOException {
            if (node.getNodeType() == Node.ELEMENT_NODE) {
                out.write("</");
                out.write(node.getNodeName());
                out.write('>');
            }
        }

        /** Characters that a CDATA section cannot carry through a parser unchanged. */
        private boolean needsCharacterReference(String text) {
            for (int i = 0; i < text.length(); i++) {
                char c = text.charAt(i);
                if (c != '&' && c != '<' && c != '>' && reference(c, false) != null) {
                    return true;
                }
            }
            return false;
        }

        private String reference(char c, boolean attribute) {
            switch (c) {
                case '&':
                    return "&amp;";
                case '<':
                    return "&lt;";
                case '>':
                    return "&gt;";
                case '"':
                    return attribute ? "&quot;" : null;
                case '\t':
                case '\n':
                    return attribute ? "&#" + (int) c + ";" : null;
                case '\r':
                    return "&#13;";
                default:
                    break;
            }
            if (c < 0x20 || (xml11 && ((c >= 0x7F && c <= 0x9F) || c == 0x2028))) {
                return "&#" + (int) c + ";";
            }
            return null;
        }

        private void escape(String text, boolean attribute) throws IOException {
            int start = 0;
            for (int i = 0; i < text.length(); i++) {
                String replacement = reference(text.charAt(i), attribute);
                if (replacement != null) {
                    out.write(text, start, i - start);
                    out.write(replacement);
                    start = i + 1;
                }
            }
            out.write(text, start, text.length() - start);
        }
    }
}

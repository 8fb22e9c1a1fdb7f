package digitalsignature.hsmservice;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Objects;
import javax.xml.XMLConstants;
import javax.xml.parsers.ParserConfigurationException;
import javax.xml.parsers.SAXParser;
import javax.xml.parsers.SAXParserFactory;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NamedNodeMap;
import org.w3c.dom.Node;
import org.xml.sax.Attributes;
import org.xml.sax.InputSource;
import org.xml.sax.SAXException;
import org.xml.sax.SAXParseException;
import org.xml.sax.ext.DefaultHandler2;

/**
 * Whether written bytes parse back into the very tree they were written from, as canonicalization
 * sees it: the same elements with the same names, namespaces and attributes (declarations
 * included), the same character data (adjacent text and CDATA taken as one run, as a parser joins
 * them), comments and processing instructions, in the same order. The bytes are read as a stream
 * of parser events against a walk of the tree, so no second tree is built.
 */
final class WrittenTree extends DefaultHandler2 {
    /** Ends the parse at the first difference. */
    private static final class Differs extends SAXException {
        private static final long serialVersionUID = 1L;

        Differs() {
            super("written document differs");
        }
    }

    private Node parent;
    private Node next;
    private final StringBuilder text = new StringBuilder();

    private WrittenTree(Document document) {
        parent = document;
        next = skipIgnored(document.getFirstChild());
    }

    static boolean matches(Document document, Path written) {
        WrittenTree comparison = new WrittenTree(document);
        try (InputStream in = Files.newInputStream(written)) {
            SAXParserFactory factory = SAXParserFactory.newInstance();
            factory.setNamespaceAware(true);
            factory.setFeature("http://xml.org/sax/features/namespace-prefixes", true);
            factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
            factory.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
            SAXParser parser = factory.newSAXParser();
            parser.setProperty("http://xml.org/sax/properties/lexical-handler", comparison);
            parser.parse(new InputSource(in), comparison);
            return comparison.next == null && comparison.parent == document;
        } catch (SAXException | IOException | ParserConfigurationException e) {
            return false;
        }
    }

    @Override
    public void startElement(String uri, String localName, String qName, Attributes attributes)
            throws SAXException {
        flushText();
        if (next == null || next.getNodeType() != Node.ELEMENT_NODE) {
            throw new Differs();
        }
        Element element = (Element) next;
        String namespace = element.getNamespaceURI();
        if (!qName.equals(element.getNodeName()) || !uri.equals(namespace == null ? "" : namespace)) {
            throw new Differs();
        }
        // Asking an element without attributes for its map would create an empty one.
        NamedNodeMap own = element.hasAttributes() ? element.getAttributes() : null;
        if ((own == null ? 0 : own.getLength()) != attributes.getLength()) {
            throw new Differs();
        }
        for (int i = 0; i < attributes.getLength(); i++) {
            Node attribute = own.getNamedItem(attributes.getQName(i));
            if (attribute == null || !attributes.getValue(i).equals(attribute.getNodeValue())) {
                throw new Differs();
            }
        }
        parent = element;
        next = skipIgnored(element.getFirstChild());
    }

    @Override
    public void endElement(String uri, String localName, String qName) throws SAXException {
        flushText();
        if (next != null || parent.getNodeType() != Node.ELEMENT_NODE) {
            throw new Differs();
        }
        next = skipIgnored(parent.getNextSibling());
        parent = parent.getParentNode();
    }

    @Override
    public void characters(char[] ch, int start, int length) {
        text.append(ch, start, length);
    }

    @Override
    public void ignorableWhitespace(char[] ch, int start, int length) {
        text.append(ch, start, length);
    }

    @Override
    public void comment(char[] ch, int start, int length) throws SAXException {
        flushText();
        if (next == null || next.getNodeType() != Node.COMMENT_NODE
                || !next.getNodeValue().contentEquals(new StringBuilder(length).append(ch, start, length))) {
            throw new Differs();
        }
        next = skipIgnored(next.getNextSibling());
    }

    @Override
    public void processingInstruction(String target, String data) throws SAXException {
        flushText();
        if (next == null || next.getNodeType() != Node.PROCESSING_INSTRUCTION_NODE
                || !target.equals(next.getNodeName()) || !data.equals(Objects.toString(next.getNodeValue(), ""))) {
            throw new Differs();
        }
        next = skipIgnored(next.getNextSibling());
    }

    @Override
    public void endDocument() throws SAXException {
        flushText();
    }

    @Override
    public void warning(SAXParseException e) {
    }

    @Override
    public void error(SAXParseException e) throws SAXException {
        throw e;
    }

    /** Character data read since the last other event against the tree's text run at the cursor. */
    private void flushText() throws SAXException {
        if (text.length() == 0) {
            return;
        }
        if (next == null || !isText(next)) {
            throw new Differs();
        }
        Node end = next;
        int offset = 0;
        while (end != null && isText(end)) {
            String value = end.getNodeValue();
            if (offset + value.length() > text.length() || !text.substring(offset, offset + value.length()).equals(value)) {
                throw new Differs();
            }
            offset += value.length();
            end = end.getNextSibling();
        }
        if (offset != text.length()) {
            throw new Differs();
        }
        text.setLength(0);
        next = skipIgnored(end);
    }

    /** Document types (never written) and empty text nodes (nothing to write) have no events. */
    private static Node skipIgnored(Node node) {
        Node n = node;
        while (n != null && (n.getNodeType() == Node.DOCUMENT_TYPE_NODE || (isText(n) && n.getNodeValue().isEmpty()))) {
            n = n.getNextSibling();
        }
        return n;
    }

    private static boolean isText(Node node) {
        short type = node.getNodeType();
        return type == Node.TEXT_NODE || type == Node.CDATA_SECTION_NODE;
    }
}

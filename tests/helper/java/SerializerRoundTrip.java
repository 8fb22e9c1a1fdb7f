package digitalsignature.hsmservice;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import org.w3c.dom.Attr;
import org.w3c.dom.Document;
import org.w3c.dom.NamedNodeMap;
import org.w3c.dom.Node;

/**
 * The helper's own XML writer, which signed documents go through: parse(serialize(doc)) must give
 * doc back as canonicalization sees it (the signed digests hold for the written bytes), keep
 * comments, processing instructions and CDATA sections, and write UTF-8 whatever the input's
 * encoding. Documents with a DOCTYPE are refused by the parser, so the writer never meets one.
 *
 * Run with the helper's jar and this class on the class path; exit 0 when every case holds.
 */
public final class SerializerRoundTrip {
    private static final String DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

    private static final class Case {
        final String name;
        final byte[] input;
        /** The CDATA sections expected in the output (a section that cannot carry its text becomes text). */
        final int cdata;
        /** The exact output, when the case pins it; else null. */
        final String written;
        /** Changes the parsed tree before it is written; may be null. */
        Consumer<Document> build;

        Case(String name, byte[] input, int cdata, String written) {
            this.name = name;
            this.input = input;
            this.cdata = cdata;
            this.written = written;
        }
    }

    private static int failures;

    private SerializerRoundTrip() {
    }

    public static void main(String[] args) throws Exception {
        List<Case> cases = new ArrayList<>();
        cases.add(new Case("comments and processing instructions around and inside the root",
                utf8("<?xml version=\"1.0\"?><!-- önce --><?hazirla veri=\"1\"?><r><!----><?bos?>x<!--"
                     + " iç - yorum --></r><!-- sonra -->"),
                0,
                DECLARATION + "<!-- önce -->\n<?hazirla veri=\"1\"?>\n<r><!----><?bos?>x<!-- iç - yorum --></r>\n"
                        + "<!-- sonra -->\n"));
        cases.add(new Case("CDATA with markup characters stays CDATA",
                utf8("<r>a<![CDATA[<b>&amp; ]] > \"'</b>]]>c<![CDATA[]]></r>"), 2,
                DECLARATION + "<r>a<![CDATA[<b>&amp; ]] > \"'</b>]]>c<![CDATA[]]></r>\n"));
        cases.add(new Case("sections split at their end mark, tabs and line ends in CDATA",
                utf8("<r><![CDATA[a]]]]><![CDATA[>b]]><s><![CDATA[c\r\nd]]></s><![CDATA[tab\tline\nok]]></r>"), 4,
                DECLARATION + "<r><![CDATA[a]]]]><![CDATA[>b]]><s><![CDATA[c\nd]]></s><![CDATA[tab\tline\nok]]></r>\n"));
        // A parser never yields these sections (it splits at the end mark and turns a carriage return
        // into a line feed), but code building a tree can.
        Case cannotCarry = new Case("CDATA built with its end mark or a carriage return becomes text",
                utf8("<r><s/></r>"), 0, DECLARATION + "<r>x]]&gt;y<s>c&#13;d</s></r>\n");
        cannotCarry.build = document -> {
            Node root = document.getDocumentElement();
            root.insertBefore(document.createCDATASection("x]]>y"), root.getFirstChild());
            root.getLastChild().appendChild(document.createCDATASection("c\rd"));
        };
        cases.add(cannotCarry);
        cases.add(new Case("namespaces: default, prefixed, redeclared, xml:lang, unqualified attributes",
                utf8("<r xmlns=\"urn:a\" xmlns:p=\"urn:p\" xml:lang=\"tr\" a=\"1\"><p:c p:x=\"2\" y=\"3\">"
                     + "<d xmlns=\"\"/><p:e xmlns:p=\"urn:q\" p:z=\"4\"/></p:c><f xmlns=\"urn:b\"/></r>"),
                0, null));
        cases.add(new Case("attributes with characters a parser would change or refuse",
                utf8("<r a=\"&amp;&lt;&gt;&quot;'\" b='\"' c=\"&#9;&#10;&#13;\" d=\"a\tb\nc\r\nd\" e=\"&#x85;]]&gt;\"/>"),
                0,
                DECLARATION + "<r a=\"&amp;&lt;&gt;&quot;'\" b=\"&quot;\" c=\"&#9;&#10;&#13;\" d=\"a b c d\" "
                        + "e=\"\u0085]]&gt;\"/>\n"));
        cases.add(new Case("text with carriage returns, tabs, line ends and markup characters",
                utf8("<r>a&#13;b\r\nc\rd\te&lt;f&gt;g&amp;h]]&gt;i\"j'</r>"), 0,
                DECLARATION + "<r>a&#13;b\nc\nd\te&lt;f&gt;g&amp;h]]&gt;i\"j'</r>\n"));
        cases.add(new Case("ISO-8859-9 input: Turkish letters in text, attributes, comments, PIs",
                bytes("<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<fatura tür=\"ığüşöçİĞÜŞÖÇ\">"
                      + "<!-- şirket --><?işlem ğ?>Ödeme: ÇAĞRI ışık</fatura>", "ISO-8859-9"),
                0,
                DECLARATION + "<fatura tür=\"ığüşöçİĞÜŞÖÇ\"><!-- şirket --><?işlem ğ?>Ödeme: ÇAĞRI ışık</fatura>\n"));
        cases.add(new Case("UTF-16 input with a byte order mark",
                bytes("\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><belge no=\"Ğ1\">Şu €, şu 𝄞</belge>",
                      "UTF-16BE"),
                0, DECLARATION + "<belge no=\"Ğ1\">Şu €, şu 𝄞</belge>\n"));
        cases.add(new Case("UTF-16LE input without a declaration",
                bytes("\uFEFF<r>ıİ<![CDATA[ğ<]]></r>", "UTF-16LE"), 1,
                DECLARATION + "<r>ıİ<![CDATA[ğ<]]></r>\n"));
        cases.add(new Case("standalone document",
                utf8("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><r/>"), 0,
                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<r/>\n"));
        cases.add(new Case("XML 1.1: control characters and line separators as references",
                utf8("<?xml version=\"1.1\"?><r a=\"&#1;&#x85;&#x2028;\">&#1;&#x7F;&#x85;&#x9F;&#x2028;\u00A0</r>"),
                0,
                "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n"
                        + "<r a=\"&#1;&#133;&#8232;\">&#1;&#127;&#133;&#159;&#8232;\u00A0</r>\n"));

        for (Case c : cases) {
            run(c);
        }
        System.out.println(failures == 0 ? "all " + cases.size() + " cases hold" : failures + " failure(s)");
        System.exit(failures == 0 ? 0 : 1);
    }

    private static void run(Case c) throws Exception {
        int failedBefore = failures;
        Document original = XmlDocuments.parse(c.input);
        if (c.build != null) {
            c.build.accept(original);
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        XmlDocuments.serialize(original, out);
        byte[] written = out.toByteArray();
        String text;
        try {
            text = StandardCharsets.UTF_8.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                           .onUnmappableCharacter(CodingErrorAction.REPORT).decode(ByteBuffer.wrap(written))
                           .toString();
        } catch (CharacterCodingException e) {
            fail(c, "output is not UTF-8");
            return;
        }
        if (!text.startsWith("<?xml version=\"1.") || !text.contains(" encoding=\"UTF-8\"")) {
            fail(c, "no UTF-8 declaration: " + text);
        }
        if (c.written != null && !c.written.equals(text)) {
            fail(c, "written as\n" + text + "\nexpected\n" + c.written);
        }
        Document reparsed = XmlDocuments.parse(written);
        String difference = difference(original, reparsed);
        if (difference != null) {
            fail(c, difference + "\nwritten:\n" + text);
        }
        int[] before = kinds(original);
        int[] after = kinds(reparsed);
        if (before[Node.COMMENT_NODE] != after[Node.COMMENT_NODE]
                || before[Node.PROCESSING_INSTRUCTION_NODE] != after[Node.PROCESSING_INSTRUCTION_NODE]) {
            fail(c, "comments or processing instructions lost");
        }
        if (after[Node.CDATA_SECTION_NODE] != c.cdata) {
            fail(c, after[Node.CDATA_SECTION_NODE] + " CDATA sections written, expected " + c.cdata);
        }
        if ("1.1".equals(original.getXmlVersion()) != "1.1".equals(reparsed.getXmlVersion())
                || original.getXmlStandalone() != reparsed.getXmlStandalone()) {
            fail(c, "version or standalone changed");
        }
        if (failures == failedBefore) {
            System.out.println("ok - " + c.name);
        }
    }

    /**
     * Where two trees differ as canonicalization sees them (adjacent text and CDATA as one run of
     * characters, attributes by name), or null.
     */
    private static String difference(Node a, Node b) {
        Node x = a.getFirstChild();
        Node y = b.getFirstChild();
        while (true) {
            StringBuilder textA = new StringBuilder();
            StringBuilder textB = new StringBuilder();
            for (; x != null && isText(x); x = x.getNextSibling()) {
                textA.append(x.getNodeValue());
            }
            for (; y != null && isText(y); y = y.getNextSibling()) {
                textB.append(y.getNodeValue());
            }
            if (!textA.toString().equals(textB.toString())) {
                return "text under " + a.getNodeName() + ": " + escape(textA) + " became " + escape(textB);
            }
            if (x == null || y == null) {
                return x == y ? null : "children of " + a.getNodeName() + " differ in number";
            }
            if (x.getNodeType() != y.getNodeType() || !x.getNodeName().equals(y.getNodeName())
                    || !String.valueOf(x.getNamespaceURI()).equals(String.valueOf(y.getNamespaceURI()))) {
                return x.getNodeName() + " became " + y.getNodeName();
            }
            if (x.getNodeType() == Node.ELEMENT_NODE) {
                String attributes = attributeDifference(x, y);
                if (attributes != null) {
                    return attributes;
                }
                String below = difference(x, y);
                if (below != null) {
                    return below;
                }
            } else if (!String.valueOf(x.getNodeValue()).equals(String.valueOf(y.getNodeValue()))) {
                return x.getNodeName() + ": " + escape(x.getNodeValue()) + " became " + escape(y.getNodeValue());
            }
            x = x.getNextSibling();
            y = y.getNextSibling();
        }
    }

    private static String attributeDifference(Node x, Node y) {
        NamedNodeMap own = x.getAttributes();
        NamedNodeMap other = y.getAttributes();
        if (own.getLength() != other.getLength()) {
            return "attributes of " + x.getNodeName() + " differ in number";
        }
        for (int i = 0; i < own.getLength(); i++) {
            Attr attribute = (Attr) own.item(i);
            Attr match = (Attr) other.getNamedItem(attribute.getName());
            if (match == null || !attribute.getValue().equals(match.getValue())
                    || !String.valueOf(attribute.getNamespaceURI()).equals(String.valueOf(match.getNamespaceURI()))) {
                return "attribute " + attribute.getName() + "=" + escape(attribute.getValue()) + " became "
                        + (match == null ? "nothing" : escape(match.getValue()));
            }
        }
        return null;
    }

    private static int[] kinds(Node root) {
        int[] counts = new int[16];
        for (Node n = root.getFirstChild(); n != null; n = n.getNextSibling()) {
            counts[n.getNodeType()]++;
            int[] below = kinds(n);
            for (int i = 0; i < counts.length; i++) {
                counts[i] += below[i];
            }
        }
        return counts;
    }

    private static boolean isText(Node node) {
        return node.getNodeType() == Node.TEXT_NODE || node.getNodeType() == Node.CDATA_SECTION_NODE;
    }

    private static String escape(CharSequence text) {
        StringBuilder shown = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            char ch = text.charAt(i);
            shown.append(ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) ? String.format("\\u%04x", (int) ch)
                                                                  : String.valueOf(ch));
        }
        return "\"" + shown + "\"";
    }

    private static byte[] utf8(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    private static byte[] bytes(String text, String charset) {
        return text.getBytes(Charset.forName(charset));
    }

    private static void fail(Case c, String detail) {
        failures++;
        System.out.println("FAIL - " + c.name + ": " + detail);
    }
}

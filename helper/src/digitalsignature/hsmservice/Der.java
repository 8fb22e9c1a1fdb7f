package digitalsignature.hsmservice;

import java.io.ByteArrayOutputStream;
import java.util.Arrays;

/**
 * DER for the few structures the helper reads and writes itself on the PDF path: the fields of the
 * signer's certificate and the CMS around the card's signature. Loading a general ASN.1 library and
 * the runtime's certificate factory costs more than a small document's whole signing.
 */
final class Der {
    static final int INTEGER = 0x02;
    static final int BIT_STRING = 0x03;
    static final int OCTET_STRING = 0x04;
    static final int NULL = 0x05;
    static final int OBJECT_IDENTIFIER = 0x06;
    static final int SEQUENCE = 0x30;
    static final int SET = 0x31;

    private Der() {
    }

    /** An encoding that is not the DER this reader takes. */
    static final class Malformed extends Exception {
        private static final long serialVersionUID = 1L;

        Malformed(String what) {
            super(what);
        }
    }

    /** One element: its tag and where its header and contents lie in the source. */
    static final class Element {
        final byte[] source;
        final int tag;
        final int start;
        final int contentStart;
        final int end;

        private Element(byte[] source, int tag, int start, int contentStart, int end) {
            this.source = source;
            this.tag = tag;
            this.start = start;
            this.contentStart = contentStart;
            this.end = end;
        }

        /** The whole element, header included. */
        byte[] encoded() {
            return Arrays.copyOfRange(source, start, end);
        }

        byte[] content() {
            return Arrays.copyOfRange(source, contentStart, end);
        }

        /** The elements inside a constructed one. */
        Reader children() throws Malformed {
            if ((tag & 0x20) == 0) {
                throw new Malformed("primitive element has no children");
            }
            return new Reader(source, contentStart, end);
        }

        boolean contentEquals(byte[] expected) {
            return Arrays.equals(content(), expected);
        }
    }

    /** Reads the elements of source[from, to) one after another. */
    static final class Reader {
        private final byte[] source;
        private int at;
        private final int end;

        Reader(byte[] source, int from, int to) {
            this.source = source;
            this.at = from;
            this.end = to;
        }

        /** The next element; its tag is read as one byte, as every tag of these structures is. */
        Element next() throws Malformed {
            int start = at;
            if (end - at < 2) {
                throw new Malformed("truncated header");
            }
            int tag = source[at++] & 0xff;
            if ((tag & 0x1f) == 0x1f) {
                throw new Malformed("multi-byte tag");
            }
            int first = source[at++] & 0xff;
            long length;
            if (first < 0x80) {
                length = first;
            } else {
                int count = first & 0x7f;
                if (count == 0 || count > 4) {
                    throw new Malformed(count == 0 ? "indefinite length" : "length too large");
                }
                if (end - at < count) {
                    throw new Malformed("truncated length");
                }
                length = 0;
                for (int i = 0; i < count; i++) {
                    length = (length << 8) | (source[at++] & 0xff);
                }
            }
            if (length > end - at) {
                throw new Malformed("element longer than its container");
            }
            int contentStart = at;
            at += (int) length;
            return new Element(source, tag, start, contentStart, at);
        }

        /** The next element, which must carry the tag. */
        Element next(int tag) throws Malformed {
            Element element = next();
            if (element.tag != tag) {
                throw new Malformed("tag " + element.tag + " where " + tag + " was expected");
            }
            return element;
        }

        /** The next element if it carries the tag; otherwise nothing is consumed. */
        Element nextIf(int tag) throws Malformed {
            if (at < end && (source[at] & 0xff) == tag) {
                return next();
            }
            return null;
        }
    }

    /** An element from its tag and the concatenation of the given contents. */
    static byte[] element(int tag, byte[]... contents) {
        int length = 0;
        for (byte[] part : contents) {
            length += part.length;
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream(length + 6);
        out.write(tag);
        if (length < 0x80) {
            out.write(length);
        } else {
            int count = length > 0xffffff ? 4 : length > 0xffff ? 3 : length > 0xff ? 2 : 1;
            out.write(0x80 | count);
            for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) {
                out.write(length >>> shift);
            }
        }
        for (byte[] part : contents) {
            out.write(part, 0, part.length);
        }
        return out.toByteArray();
    }

    /** Length of the tag and length octets of an element with this many content bytes. */
    static int headerLength(int contentLength) {
        return contentLength < 0x80 ? 2 : contentLength > 0xffffff ? 6 : contentLength > 0xffff ? 5
                : contentLength > 0xff ? 4 : 3;
    }

    static byte[] sequence(byte[]... contents) {
        return element(SEQUENCE, contents);
    }

    /**
     * A SET OF with its elements in DER order: compared as unsigned octet strings, the shorter one
     * padded with zeros at its end.
     */
    static byte[] setOf(int tag, byte[]... elements) {
        byte[][] sorted = elements.clone();
        for (int i = 1; i < sorted.length; i++) {
            for (int j = i; j > 0 && compare(sorted[j - 1], sorted[j]) > 0; j--) {
                byte[] swap = sorted[j];
                sorted[j] = sorted[j - 1];
                sorted[j - 1] = swap;
            }
        }
        return element(tag, sorted);
    }

    private static int compare(byte[] a, byte[] b) {
        for (int i = 0; i < Math.max(a.length, b.length); i++) {
            int x = i < a.length ? a[i] & 0xff : 0;
            int y = i < b.length ? b[i] & 0xff : 0;
            if (x != y) {
                return x - y;
            }
        }
        return 0;
    }

    /** The contents of an INTEGER in their shortest form, the form a number's own encoding has. */
    static byte[] minimalInteger(byte[] content) throws Malformed {
        if (content.length == 0) {
            throw new Malformed("empty integer");
        }
        int from = 0;
        while (from + 1 < content.length
                && ((content[from] == 0 && content[from + 1] >= 0) || (content[from] == -1 && content[from + 1] < 0))) {
            from++;
        }
        return Arrays.copyOfRange(content, from, content.length);
    }

    /** Bytes from hexadecimal text, for the fixed encodings written as constants. */
    static byte[] fromHex(String text) {
        byte[] bytes = new byte[text.length() / 2];
        for (int i = 0; i < bytes.length; i++) {
            bytes[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
        }
        return bytes;
    }
}

package digitalsignature.hsmservice;

import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.OutputStream;

/**
 * Searches for a byte sequence in a byte array. BouncyCastle's, PDFBox's and Santuario's byte
 * utilities compare and encode but do not search, so the helper's searches share this one.
 */
final class Bytes {
    private Bytes() {
    }

    /**
     * The first index in [from, to - pattern.length] where pattern occurs, or -1. With ignoreCase
     * the ASCII letters of content are compared in lower case, so pattern must be lower case.
     */
    static int indexOf(byte[] content, byte[] pattern, int from, int to, boolean ignoreCase) {
        outer:
        for (int i = from; i + pattern.length <= to; i++) {
            for (int j = 0; j < pattern.length; j++) {
                int c = content[i + j];
                if (ignoreCase && c >= 'A' && c <= 'Z') {
                    c += 'a' - 'A';
                }
                if (c != pattern[j]) {
                    continue outer;
                }
            }
            return i;
        }
        return -1;
    }

    /** The occurrences of pattern in content[from, to), overlapping ones included. */
    static int count(byte[] content, byte[] pattern, int from, int to) {
        int found = 0;
        for (int i = indexOf(content, pattern, from, to, false); i >= 0;
             i = indexOf(content, pattern, i + 1, to, false)) {
            found++;
        }
        return found;
    }

    /** Lower-case hexadecimal digits of the bytes, two for each, as ASCII. */
    static byte[] hex(byte[] bytes) {
        byte[] digits = new byte[2 * bytes.length];
        for (int i = 0; i < bytes.length; i++) {
            digits[2 * i] = (byte) Character.forDigit((bytes[i] >> 4) & 0xf, 16);
            digits[2 * i + 1] = (byte) Character.forDigit(bytes[i] & 0xf, 16);
        }
        return digits;
    }

    /**
     * The start of the first run of length bytes c, or -1. Every run that long covers one of the
     * probed positions, length apart, so a document without such runs costs one read in length.
     */
    static int firstRun(byte[] content, byte c, int length) {
        if (length <= 0) {
            throw new IllegalArgumentException("run length " + length);
        }
        int probe = length - 1;
        while (probe < content.length) {
            if (content[probe] != c) {
                probe += length;
                continue;
            }
            // The run through the probe: its start lies after the last position seen to differ.
            int start = probe;
            while (start > 0 && content[start - 1] == c) {
                start--;
            }
            int end = probe + 1;
            while (end < content.length && end - start < length && content[end] == c) {
                end++;
            }
            if (end - start >= length) {
                return start;
            }
            // content[end] differs: a run past it covers the position a length further on.
            probe = end + length;
        }
        return -1;
    }

    /** Passes bytes on and counts the occurrences of a pattern in all of them, across writes too. */
    static final class Counter extends FilterOutputStream {
        private final byte[] pattern;
        /** The last pattern.length - 1 bytes seen, then the piece being searched. */
        private final byte[] window;
        private int kept;
        private int found;

        Counter(OutputStream out, byte[] pattern) {
            super(out);
            this.pattern = pattern.clone();
            window = new byte[pattern.length - 1 + (1 << 16)];
        }

        int found() {
            return found;
        }

        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] bytes, int offset, int length) throws IOException {
            out.write(bytes, offset, length);
            int at = offset;
            int left = length;
            while (left > 0) {
                int piece = Math.min(left, window.length - kept);
                System.arraycopy(bytes, at, window, kept, piece);
                int end = kept + piece;
                // The kept bytes are fewer than a pattern, so no occurrence is counted twice.
                found += count(window, pattern, 0, end);
                kept = Math.min(end, pattern.length - 1);
                System.arraycopy(window, end - kept, window, 0, kept);
                at += piece;
                left -= piece;
            }
        }
    }

    /**
     * The runtime copies every read or write of a Java array through a native buffer of the same
     * size (a cached one for channels): a large document moved in one call is held twice more.
     * Slices of a megabyte keep that copy small.
     */
    private static final int SLICE = 1 << 20;

    /** The whole file, read in slices into one array of its size. */
    static byte[] readFile(java.io.File path) throws java.io.IOException {
        try (java.io.RandomAccessFile file = new java.io.RandomAccessFile(path, "r")) {
            long length = file.length();
            if (length > Integer.MAX_VALUE - 8) {
                throw new OutOfMemoryError("file too large");
            }
            byte[] content = new byte[(int) length];
            int done = 0;
            while (done < content.length) {
                int n = file.read(content, done, Math.min(SLICE, content.length - done));
                if (n < 0) {
                    return java.util.Arrays.copyOf(content, done);
                }
                done += n;
            }
            // A file that grew meanwhile is read to its end.
            java.io.ByteArrayOutputStream more = new java.io.ByteArrayOutputStream();
            byte[] buffer = new byte[65536];
            for (int n; (n = file.read(buffer)) > 0;) {
                more.write(buffer, 0, n);
            }
            if (more.size() == 0) {
                return content;
            }
            byte[] whole = java.util.Arrays.copyOf(content, content.length + more.size());
            System.arraycopy(more.toByteArray(), 0, whole, content.length, more.size());
            return whole;
        }
    }

    /** Writes the bytes in slices. */
    static void write(java.io.OutputStream out, byte[] content) throws java.io.IOException {
        for (int done = 0; done < content.length; done += SLICE) {
            out.write(content, done, Math.min(SLICE, content.length - done));
        }
    }
}

package digitalsignature.hsmservice;

import java.io.BufferedInputStream;
import java.io.File;
import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Paths;

/** Reads the input files named on the command line. */
final class Inputs {
    private Inputs() {
    }

    static byte[] document(Arguments arguments) throws HelperException {
        byte[] content = read(arguments.require('i', "DOCUMENT_MISSING"), "DOCUMENT_UNREADABLE");
        if (content.length == 0) {
            throw new HelperException("DOCUMENT_MISSING");
        }
        return content;
    }

    /**
     * The document as a stream, for the XML commands: the parser reads it as it builds the tree,
     * so its bytes are never held beside the tree. Checked like document(): present, not empty.
     */
    static DocumentStream documentStream(Arguments arguments) throws HelperException {
        String path = arguments.require('i', "DOCUMENT_MISSING");
        InputStream file;
        try {
            file = Files.newInputStream(Paths.get(path));
        } catch (IOException | InvalidPathException | SecurityException e) {
            throw new HelperException("DOCUMENT_UNREADABLE", e);
        }
        DocumentStream stream = new DocumentStream(file);
        boolean empty;
        try {
            empty = stream.isEmpty();
        } catch (IOException e) {
            stream.closeQuietly();
            throw new HelperException("DOCUMENT_UNREADABLE", e);
        }
        if (empty) {
            stream.closeQuietly();
            throw new HelperException("DOCUMENT_MISSING");
        }
        return stream;
    }

    /** A buffered document file that remembers whether reading it failed. */
    static final class DocumentStream extends FilterInputStream {
        private boolean failed;

        private DocumentStream(InputStream file) {
            super(new BufferedInputStream(file, 1 << 16));
        }

        boolean failed() {
            return failed;
        }

        boolean isEmpty() throws IOException {
            in.mark(1);
            boolean empty = read() < 0;
            in.reset();
            return empty;
        }

        @Override
        public int read() throws IOException {
            try {
                return in.read();
            } catch (IOException e) {
                failed = true;
                throw e;
            }
        }

        @Override
        public int read(byte[] buffer, int offset, int length) throws IOException {
            try {
                return in.read(buffer, offset, length);
            } catch (IOException e) {
                failed = true;
                throw e;
            }
        }

        @Override
        public long skip(long n) throws IOException {
            try {
                return in.skip(n);
            } catch (IOException e) {
                failed = true;
                throw e;
            }
        }

        void closeQuietly() {
            try {
                close();
            } catch (IOException e) {
                // Only read from: nothing is lost.
            }
        }
    }

    static SignerCertificate certificate(Arguments arguments) throws HelperException {
        byte[] content = read(arguments.require('r', "CERTIFICATE_MISSING"), "CERTIFICATE_UNREADABLE");
        if (content.length == 0) {
            throw new HelperException("CERTIFICATE_MISSING");
        }
        return SignerCertificate.decode(content);
    }

    /** The tag text, trimmed, or null when none was given. */
    static String tag(Arguments arguments) throws HelperException {
        String path = arguments.get('t');
        if (path == null || path.isEmpty()) {
            return null;
        }
        String tag = new String(read(path, "TAG_UNREADABLE"), StandardCharsets.UTF_8).trim();
        if (!tag.isEmpty() && tag.charAt(0) == '\uFEFF') {
            tag = tag.substring(1).trim();
        }
        return tag.isEmpty() ? null : tag;
    }

    private static byte[] read(String path, String failureCode) throws HelperException {
        try {
            // A path the system cannot take (a NUL inside) fails to open like a missing file.
            return Bytes.readFile(new File(path));
        } catch (IOException | SecurityException e) {
            throw new HelperException(failureCode, e);
        }
    }
}

package digitalsignature.hsmservice;

import java.io.IOException;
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
            return Files.readAllBytes(Paths.get(path));
        } catch (IOException | InvalidPathException | SecurityException e) {
            throw new HelperException(failureCode, e);
        }
    }
}

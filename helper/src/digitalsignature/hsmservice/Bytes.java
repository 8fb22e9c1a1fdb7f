package digitalsignature.hsmservice;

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

    /** The start of the first run of length bytes c, or -1; in one pass, whatever the length. */
    static int firstRun(byte[] content, byte c, int length) {
        int count = 0;
        for (int i = 0; i < content.length; i++) {
            count = content[i] == c ? count + 1 : 0;
            if (count == length) {
                return i - length + 1;
            }
        }
        return -1;
    }
}

package digitalsignature.hsmservice;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * The helper's byte search: the placeholder count made while the signed document is written, in
 * pieces of any size, must equal the count over the whole output, also when an occurrence spans two
 * writes; the case-blind search finds the upper-case hex PDFBox writes.
 *
 * Run with the helper's jar and this class on the class path; exit 0 when every case holds.
 */
public final class ByteSearch {
    private static int failures;

    private ByteSearch() {
    }

    public static void main(String[] args) throws Exception {
        byte[] placeholder = ascii(Xades.PLACEHOLDER);
        // Occurrences at both ends, next to each other, and around the counter's 64 KiB window.
        StringBuilder text = new StringBuilder(Xades.PLACEHOLDER).append("<a>");
        text.append(Xades.PLACEHOLDER).append(Xades.PLACEHOLDER);
        while (text.length() < (1 << 16) - 5) {
            text.append("x");
        }
        text.append(Xades.PLACEHOLDER);
        while (text.length() < (3 << 16)) {
            text.append("31naimvzEfg").append(text.length() % 7 == 0 ? Xades.PLACEHOLDER : "");
        }
        text.append(Xades.PLACEHOLDER);
        byte[] content = ascii(text.toString());
        int whole = Bytes.count(content, placeholder, 0, content.length);
        check("the whole content holds the occurrences put in", whole > 5);
        for (int piece : new int[] {1, 2, 11, 12, 13, 8192, 65535, 65536, 65537, content.length}) {
            ByteArrayOutputStream passed = new ByteArrayOutputStream();
            Bytes.Counter counter = new Bytes.Counter(passed, placeholder);
            for (int at = 0; at < content.length; at += piece) {
                counter.write(content, at, Math.min(piece, content.length - at));
            }
            counter.flush();
            check("written in pieces of " + piece + ": " + counter.found() + " of " + whole,
                  counter.found() == whole);
            check("written in pieces of " + piece + ": bytes passed on unchanged",
                  java.util.Arrays.equals(passed.toByteArray(), content));
        }
        check("overlapping occurrences count each", Bytes.count(ascii("aaaa"), ascii("aa"), 0, 4) == 3);
        check("search stops at the end given", Bytes.indexOf(ascii("xxab"), ascii("ab"), 0, 3, false) == -1);
        check("case-blind search takes upper-case hex",
              Bytes.indexOf(ascii("<0A1FBC>"), ascii("0a1fbc"), 0, 8, true) == 1);
        check("case-sensitive search does not", Bytes.indexOf(ascii("<0A1FBC>"), ascii("0a1fbc"), 0, 8, false) == -1);
        // Runs at either end, runs one short, runs that probes land in the middle of: the first
        // long enough run is found wherever it starts, as a byte-by-byte count finds it.
        String[] runs = {"", "7", "777", "7777", "x7777", "77x7777777", "777x777x7777", "x777", "7777x",
                         "xxx777", "xx777x7777", "777777777777", "x77x77x77x777", "xxxxxxx7777", "7x7x7x7x"};
        for (String run : runs) {
            for (int length = 1; length <= 5; length++) {
                check("first run of " + length + " in \"" + run + "\"",
                      Bytes.firstRun(ascii(run), (byte) '7', length) == countedRun(ascii(run), length));
            }
        }
        java.util.Random random = new java.util.Random(7);
        for (int round = 0; round < 2000; round++) {
            byte[] bytes = new byte[random.nextInt(300)];
            for (int i = 0; i < bytes.length; i++) {
                bytes[i] = random.nextInt(4) == 0 ? (byte) 'x' : (byte) '7';
            }
            int length = 1 + random.nextInt(12);
            if (Bytes.firstRun(bytes, (byte) '7', length) != countedRun(bytes, length)) {
                check("random run search, round " + round, false);
            }
        }
        System.out.println(failures == 0 ? "all cases hold" : failures + " failure(s)");
        System.exit(failures == 0 ? 0 : 1);
    }

    private static int countedRun(byte[] content, int length) {
        int count = 0;
        for (int i = 0; i < content.length; i++) {
            count = content[i] == '7' ? count + 1 : 0;
            if (count == length) {
                return i - length + 1;
            }
        }
        return -1;
    }

    private static void check(String name, boolean holds) {
        if (!holds) {
            failures++;
        }
        System.out.println((holds ? "ok - " : "FAIL - ") + name);
    }

    private static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }
}

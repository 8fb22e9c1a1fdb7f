package digitalsignature.hsmservice;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.Random;

/**
 * The helper's SHA-256 and SHA-384 against the standard's examples and the runtime's digests: every length around
 * the block and padding boundaries, data given in pieces of every size, a megabyte, and the digest
 * taken on a thread of its own and then continued.
 *
 * Run with the helper's jar and this class on the class path; exit 0 when every case holds.
 */
public final class Sha256Digest {
    private static int failures;

    private Sha256Digest() {
    }

    public static void main(String[] args) throws Exception {
        String[][] examples = {
            {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        };
        for (String[] example : examples) {
            check("the standard's example \"" + example[0] + "\"",
                  hex(Sha256.of(example[0].getBytes(StandardCharsets.US_ASCII))).equals(example[1]));
        }

        Random random = new Random(256);
        byte[] data = new byte[1 << 20];
        random.nextBytes(data);
        MessageDigest runtime = MessageDigest.getInstance("SHA-256");
        boolean lengths = true;
        for (int length = 0; length <= 200; length++) {
            byte[] prefix = Arrays.copyOf(data, length);
            lengths &= Arrays.equals(Sha256.of(prefix), runtime.digest(prefix));
        }
        check("every length from 0 to 200 bytes", lengths);
        check("a megabyte", Arrays.equals(Sha256.of(data), runtime.digest(data)));

        byte[] expected = runtime.digest(Arrays.copyOf(data, 100_003));
        for (int piece : new int[] {1, 3, 55, 56, 63, 64, 65, 127, 4096, 99_999}) {
            Sha256 digest = new Sha256();
            for (int at = 0; at < 100_003; at += piece) {
                digest.update(data, at, Math.min(piece, 100_003 - at));
            }
            check("in pieces of " + piece + " bytes", Arrays.equals(digest.digest(), expected));
        }

        // The PDF path: the original file on a thread of its own, then the update around a gap.
        byte[] update = Arrays.copyOfRange(data, 500_000, 500_300);
        Digest.Background<Sha256> original = new Digest.Background<>(new Sha256(), Arrays.copyOf(data, 400_000));
        Sha256 continued = original.join();
        continued.update(update, 0, 100);
        continued.update(update, 200, 100);
        runtime.update(data, 0, 400_000);
        runtime.update(update, 0, 100);
        runtime.update(update, 200, 100);
        check("taken on its own thread, then continued", Arrays.equals(continued.digest(), runtime.digest()));

        Sha256 finished = new Sha256();
        finished.digest();
        boolean refused;
        try {
            finished.update(data, 0, 1);
            refused = false;
        } catch (IllegalStateException e) {
            refused = true;
        }
        check("no data is taken after the digest", refused);

        checkSha384(data);

        System.out.println(failures == 0 ? "all cases hold" : failures + " failure(s)");
        System.exit(failures == 0 ? 0 : 1);
    }

    /** SHA-384, the ECDSA signatures' digest: 128-byte blocks and a 16-byte length field. */
    private static void checkSha384(byte[] data) throws Exception {
        String[][] examples = {
            {"", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
            {"abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
            {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
             + "mnopqrstnopqrstu",
             "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        };
        for (String[] example : examples) {
            check("SHA-384: the standard's example \"" + example[0] + "\"",
                  hex(Sha384.of(example[0].getBytes(StandardCharsets.US_ASCII))).equals(example[1]));
        }
        MessageDigest runtime = MessageDigest.getInstance("SHA-384");
        boolean lengths = true;
        for (int length = 0; length <= 300; length++) {
            byte[] prefix = Arrays.copyOf(data, length);
            lengths &= Arrays.equals(Sha384.of(prefix), runtime.digest(prefix));
        }
        check("SHA-384: every length from 0 to 300 bytes", lengths);
        check("SHA-384: a megabyte", Arrays.equals(Sha384.of(data), runtime.digest(data)));
        byte[] expected = runtime.digest(Arrays.copyOf(data, 100_003));
        for (int piece : new int[] {1, 7, 111, 112, 127, 128, 129, 255, 4096}) {
            Sha384 digest = new Sha384();
            for (int at = 0; at < 100_003; at += piece) {
                digest.update(data, at, Math.min(piece, 100_003 - at));
            }
            check("SHA-384: in pieces of " + piece + " bytes", Arrays.equals(digest.digest(), expected));
        }
        Digest continued = new Digest.Background<Digest>(Digest.forKey(SignerCertificate.KeyType.EC),
                                                         Arrays.copyOf(data, 300_000)).join();
        continued.update(data, 300_000, 77);
        runtime.update(data, 0, 300_077);
        check("SHA-384: taken on its own thread, then continued", Arrays.equals(continued.digest(), runtime.digest()));
    }

    private static String hex(byte[] bytes) {
        return new String(Bytes.hex(bytes), StandardCharsets.US_ASCII);
    }

    private static void check(String name, boolean holds) {
        if (!holds) {
            failures++;
        }
        System.out.println((holds ? "ok - " : "FAIL - ") + name);
    }
}

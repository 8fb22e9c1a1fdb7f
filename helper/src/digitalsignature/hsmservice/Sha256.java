package digitalsignature.hsmservice;

/**
 * SHA-256 (FIPS 180-4), for the PDF path. The runtime's own digest is reached through its provider
 * framework, whose start-up (the security properties, the provider list, the registration of every
 * service) costs more than a megabyte's digest; this class costs nothing to start.
 */
final class Sha256 extends Digest {
    static final int LENGTH = 32;

    private static final int[] K = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    };

    private final int[] state = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    };
    private final int[] w = new int[64];
    /** The bytes of an unfinished block. */
    private final byte[] pending = new byte[64];
    private int kept;
    private long total;
    private boolean finished;

    static byte[] of(byte[] data) {
        Sha256 digest = new Sha256();
        digest.update(data, 0, data.length);
        return digest.digest();
    }

    @Override
    void update(byte[] data, int offset, int length) {
        if (finished) {
            throw new IllegalStateException("digest already taken");
        }
        if (offset < 0 || length < 0 || length > data.length - offset) {
            throw new IndexOutOfBoundsException();
        }
        total += length;
        if (kept > 0) {
            int n = Math.min(length, 64 - kept);
            System.arraycopy(data, offset, pending, kept, n);
            kept += n;
            offset += n;
            length -= n;
            if (kept < 64) {
                return;
            }
            block(pending, 0);
            kept = 0;
        }
        // One call a block: the compiler takes the method over after a few hundred calls, where one
        // long call would run interpreted until its loop is replaced on the stack, far later.
        for (; length >= 64; offset += 64, length -= 64) {
            block(data, offset);
        }
        System.arraycopy(data, offset, pending, 0, length);
        kept = length;
    }

    @Override
    byte[] digest() {
        finished = true;
        long bits = total << 3;
        byte[] tail = new byte[kept < 56 ? 64 : 128];
        System.arraycopy(pending, 0, tail, 0, kept);
        tail[kept] = (byte) 0x80;
        for (int i = 0; i < 8; i++) {
            tail[tail.length - 1 - i] = (byte) (bits >>> (8 * i));
        }
        for (int at = 0; at < tail.length; at += 64) {
            block(tail, at);
        }
        byte[] out = new byte[LENGTH];
        for (int i = 0; i < LENGTH; i++) {
            out[i] = (byte) (state[i >> 2] >>> (24 - 8 * (i & 3)));
        }
        return out;
    }

    private static int bigSigma0(int x) {
        return Integer.rotateRight(x, 2) ^ Integer.rotateRight(x, 13) ^ Integer.rotateRight(x, 22);
    }

    private static int bigSigma1(int x) {
        return Integer.rotateRight(x, 6) ^ Integer.rotateRight(x, 11) ^ Integer.rotateRight(x, 25);
    }

    private static int ch(int x, int y, int z) {
        return (x & y) ^ (~x & z);
    }

    private static int maj(int x, int y, int z) {
        return (x & y) ^ (x & z) ^ (y & z);
    }

    private void block(byte[] data, int offset) {
        int[] w = this.w;
        for (int t = 0; t < 16; t++) {
            int i = offset + 4 * t;
            w[t] = (data[i] << 24) | ((data[i + 1] & 0xff) << 16) | ((data[i + 2] & 0xff) << 8) | (data[i + 3] & 0xff);
        }
        for (int t = 16; t < 64; t++) {
            int x = w[t - 15];
            int y = w[t - 2];
            int s0 = Integer.rotateRight(x, 7) ^ Integer.rotateRight(x, 18) ^ (x >>> 3);
            int s1 = Integer.rotateRight(y, 17) ^ Integer.rotateRight(y, 19) ^ (y >>> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        int a = state[0];
        int b = state[1];
        int c = state[2];
        int d = state[3];
        int e = state[4];
        int f = state[5];
        int g = state[6];
        int h = state[7];
        // Eight rounds a pass, each with the working variables' roles turned by one, so that no
        // round moves the eight values along.
        for (int t = 0; t < 64; t += 8) {
            h += bigSigma1(e) + ch(e, f, g) + K[t] + w[t];
            d += h;
            h += bigSigma0(a) + maj(a, b, c);
            g += bigSigma1(d) + ch(d, e, f) + K[t + 1] + w[t + 1];
            c += g;
            g += bigSigma0(h) + maj(h, a, b);
            f += bigSigma1(c) + ch(c, d, e) + K[t + 2] + w[t + 2];
            b += f;
            f += bigSigma0(g) + maj(g, h, a);
            e += bigSigma1(b) + ch(b, c, d) + K[t + 3] + w[t + 3];
            a += e;
            e += bigSigma0(f) + maj(f, g, h);
            d += bigSigma1(a) + ch(a, b, c) + K[t + 4] + w[t + 4];
            h += d;
            d += bigSigma0(e) + maj(e, f, g);
            c += bigSigma1(h) + ch(h, a, b) + K[t + 5] + w[t + 5];
            g += c;
            c += bigSigma0(d) + maj(d, e, f);
            b += bigSigma1(g) + ch(g, h, a) + K[t + 6] + w[t + 6];
            f += b;
            b += bigSigma0(c) + maj(c, d, e);
            a += bigSigma1(f) + ch(f, g, h) + K[t + 7] + w[t + 7];
            e += a;
            a += bigSigma0(b) + maj(b, c, d);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

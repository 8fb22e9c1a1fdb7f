package digitalsignature.hsmservice;

/**
 * A message digest of the PDF path's own: SHA-256 for RSA signatures, SHA-384 for ECDSA, as the
 * card hashes for each key type. The runtime's digests are reached through its provider framework,
 * whose start-up costs more than a small document's whole signing.
 */
abstract class Digest {
    abstract void update(byte[] data, int offset, int length);

    /** The digest; the object takes no more data after it. */
    abstract byte[] digest();

    /** The digest the card takes over the signed attributes of a signature with this key type. */
    static Digest forKey(SignerCertificate.KeyType keyType) {
        return keyType == SignerCertificate.KeyType.EC ? new Sha384() : new Sha256();
    }

    /**
     * The digest of some data, taken on a thread of its own while the caller goes on: for a small
     * document, the original file's digest takes about as long as the rest of the signing.
     */
    static final class Background<D extends Digest> {
        private final D digest;
        private final Thread thread;
        private Throwable failure;

        Background(final D digest, final byte[] data) {
            this.digest = digest;
            // A class, not a lambda: no bootstrap of the method-handle machinery at run time.
            thread = new Thread(new Runnable() {
                @Override
                public void run() {
                    try {
                        digest.update(data, 0, data.length);
                    } catch (Throwable t) {
                        failure = t;
                    }
                }
            }, "digest");
            thread.setDaemon(true);
            thread.start();
        }

        /** The digest once the data is taken, for more to follow. */
        D join() throws InterruptedException {
            thread.join();
            if (failure instanceof Error) {
                throw (Error) failure;
            }
            if (failure != null) {
                throw (RuntimeException) failure;
            }
            return digest;
        }
    }
}

package digitalsignature.hsmservice;

/**
 * The configuration of java.util.logging, named by Startup: instantiated in place of reading the
 * runtime's logging.properties, it configures nothing, so the root logger has no handler and no
 * record reaches stderr, the helper's error channel.
 */
public final class QuietLogging {
    public QuietLogging() {
        // Nothing to set up: no handlers is the point.
    }
}

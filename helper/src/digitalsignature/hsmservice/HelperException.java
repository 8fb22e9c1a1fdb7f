package digitalsignature.hsmservice;

/** A failure the agent shows to the user: the message is the error code printed on stderr. */
final class HelperException extends Exception {
    private static final long serialVersionUID = 1L;

    HelperException(String code) {
        super(code);
    }

    HelperException(String code, Throwable cause) {
        super(code, cause);
    }

    String code() {
        return getMessage();
    }
}

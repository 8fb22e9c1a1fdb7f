package digitalsignature.hsmservice;

/** What a command leaves for the agent: the result file and the data file. */
final class Result {
    /** Null when the command wrote the result file itself. */
    final byte[] document;
    final byte[] data;

    Result(byte[] document, byte[] data) {
        this.document = document;
        this.data = data;
    }

    /** For a command that wrote the result file itself. */
    static Result written(byte[] data) {
        return new Result(null, data);
    }
}

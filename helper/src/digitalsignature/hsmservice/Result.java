package digitalsignature.hsmservice;

/** What a command leaves for the agent: the result file and the data file. */
final class Result {
    final byte[] document;
    final byte[] data;

    Result(byte[] document, byte[] data) {
        this.document = document;
        this.data = data;
    }
}

package digitalsignature.hsmservice;

import java.nio.charset.StandardCharsets;
import java.util.List;

/** The validate command: PDF or XML, told apart by the content. */
final class Validator {
    private Validator() {
    }

    static Result validate(byte[] document) throws Exception {
        List<String> certificates = PdfSigner.looksLikePdf(document)
                ? PdfValidator.certificates(document)
                : XmlValidator.certificates(document);
        StringBuilder lines = new StringBuilder();
        for (String certificate : certificates) {
            lines.append(certificate).append('\n');
        }
        return new Result(lines.toString().getBytes(StandardCharsets.US_ASCII), new byte[0]);
    }
}

package digitalsignature.hsmservice;

import java.nio.charset.StandardCharsets;
import java.util.List;

/** The validate command: PDF or XML, told apart by the content; one line per signature (SignatureFinding). */
final class Validator {
    private Validator() {
    }

    static Result validate(byte[] document) throws Exception {
        List<SignatureFinding> findings = PdfSigner.looksLikePdf(document)
                ? PdfValidator.findings(document)
                : XmlValidator.findings(document);
        StringBuilder report = new StringBuilder(SignatureFinding.HEADER).append('\n');
        for (SignatureFinding finding : findings) {
            report.append(finding.line());
        }
        return new Result(report.toString().getBytes(StandardCharsets.US_ASCII), new byte[0]);
    }
}

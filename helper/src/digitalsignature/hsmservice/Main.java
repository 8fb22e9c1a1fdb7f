package digitalsignature.hsmservice;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.util.Locale;

/**
 * hsm-service: prepares signed documents around a value the agent's smart card signs, and
 * validates signed documents. Exit status 0 on success, 3 when memory ran out, otherwise 1
 * with the error code alone on stderr, which the agent passes on to the web page unchanged.
 */
public final class Main {
    static final int EXIT_FAILURE = 1;
    static final int EXIT_OUT_OF_MEMORY = 3;

    private Main() {
    }

    public static void main(String[] args) {
        // Before any library class loads: stderr is the error channel, so nothing may log there.
        Startup.configure();
        PrintStream err = System.err;
        int status = run(args, err);
        System.out.flush();
        err.flush();
        if (status == EXIT_OUT_OF_MEMORY) {
            Runtime.getRuntime().halt(status);
        }
        System.exit(status);
    }

    static int run(String[] args, PrintStream err) {
        String fallbackCode = "INVALID_COMMAND_LINE";
        try {
            Arguments arguments = Arguments.parse(args);
            String command = arguments.require('c', "COMMAND_MISSING");
            fallbackCode = "validate".equals(command) ? "VALIDATION_ERROR" : "SIGNATURE_ERROR";
            execute(command, arguments);
            return 0;
        } catch (Throwable failure) {
            if (causedByOutOfMemory(failure)) {
                return EXIT_OUT_OF_MEMORY;
            }
            String code;
            if (failure instanceof HelperException) {
                code = ((HelperException) failure).code();
            } else if (failure instanceof StackOverflowError) {
                code = "DOCUMENT_TOO_DEEP";
            } else {
                code = fallbackCode;
            }
            err.print(code);
            err.flush();
            return EXIT_FAILURE;
        }
    }

    private static void execute(String command, Arguments arguments) throws Exception {
        if (!"sign".equals(command) && !"sign-counter".equals(command) && !"validate".equals(command)) {
            throw new HelperException("UNSUPPORTED_COMMAND");
        }
        String resultPath = arguments.require('o', "RESULT_FILE_MISSING");
        String dataPath = arguments.require('m', "DATA_FILE_MISSING");
        Result outcome;
        switch (command) {
            case "sign":
                outcome = sign(arguments, resultPath);
                break;
            case "sign-counter":
                try (Inputs.DocumentStream document = Inputs.documentStream(arguments)) {
                    outcome = XmlSigner.counterSign(document, Inputs.certificate(arguments).withX509(), resultPath);
                }
                break;
            default:
                outcome = Validator.validate(Inputs.document(arguments));
                break;
        }
        if (outcome.document != null) {
            write(resultPath, outcome.document, "RESULT_NOT_WRITABLE");
        }
        write(dataPath, outcome.data, "DATA_NOT_WRITABLE");
    }

    private static Result sign(Arguments arguments, String result) throws Exception {
        String type = arguments.get('s');
        // The agent passes the page's text as given; the format is chosen whatever its case.
        String format = type == null ? "xml" : type.toLowerCase(Locale.ROOT);
        if (!"xml".equals(format) && !"pdf".equals(format)) {
            throw new HelperException("UNSUPPORTED_SIGNATURE_TYPE");
        }
        if ("pdf".equals(format)) {
            byte[] document = Inputs.document(arguments);
            return PdfSigner.sign(document, Inputs.certificate(arguments), result);
        }
        try (Inputs.DocumentStream document = Inputs.documentStream(arguments)) {
            // The XML library takes the runtime's certificate object: a certificate it refuses fails here.
            SignerCertificate certificate = Inputs.certificate(arguments).withX509();
            return XmlSigner.sign(document, certificate, Inputs.tag(arguments), result);
        }
    }

    private static void write(String path, byte[] content, String failureCode) throws HelperException {
        try {
            // Through java.io, loaded at start already: java.nio.file's classes cost a small PDF a millisecond.
            try (FileOutputStream out = new FileOutputStream(path)) {
                Bytes.write(out, content);
            }
        } catch (IOException | SecurityException e) {
            throw new HelperException(failureCode, e);
        }
    }

    static boolean causedByOutOfMemory(Throwable failure) {
        for (Throwable t = failure; t != null; t = t.getCause()) {
            if (t instanceof OutOfMemoryError) {
                return true;
            }
            if (t.getCause() == t) {
                break;
            }
        }
        return false;
    }
}

package digitalsignature.hsmservice;

import java.util.HashMap;
import java.util.Map;

/** The command line: pairs of a flag and its value, in any order. */
final class Arguments {
    private static final String FLAGS = "scirtom";

    private final Map<Character, String> values = new HashMap<>();

    static Arguments parse(String[] args) throws HelperException {
        Arguments parsed = new Arguments();
        for (int i = 0; i < args.length; i += 2) {
            String flag = args[i];
            if (flag.length() != 2 || flag.charAt(0) != '-' || FLAGS.indexOf(flag.charAt(1)) < 0) {
                throw new HelperException("UNKNOWN_OPTION");
            }
            if (i + 1 >= args.length) {
                throw new HelperException("OPTION_VALUE_MISSING");
            }
            if (parsed.values.put(flag.charAt(1), args[i + 1]) != null) {
                throw new HelperException("DUPLICATE_OPTION");
            }
        }
        return parsed;
    }

    /** The value of a flag, or null when it was not given. */
    String get(char flag) {
        return values.get(flag);
    }

    String require(char flag, String missingCode) throws HelperException {
        String value = values.get(flag);
        if (value == null || value.isEmpty()) {
            throw new HelperException(missingCode);
        }
        return value;
    }
}

package digitalsignature.hsmservice;

import java.util.Locale;
import java.util.logging.LogManager;

/** Settings that must precede every library class: no logging output, fixed locale. */
final class Startup {
    private Startup() {
    }

    static void configure() {
        System.setProperty("org.apache.commons.logging.Log", "org.apache.commons.logging.impl.NoOpLog");
        // Santuario reads this once, when its first class loads: Base64 text without line breaks.
        System.setProperty("org.apache.xml.security.ignoreLineBreaks", "true");
        LogManager.getLogManager().reset();
        // Parser messages are recognised by their text (the DOCTYPE refusal): keep them unlocalized.
        Locale.setDefault(Locale.ROOT);
    }
}

package digitalsignature.hsmservice;

import java.util.Locale;

/** Settings that must precede every library class: no logging output, fixed locale. */
final class Startup {
    private Startup() {
    }

    static void configure() {
        System.setProperty("org.apache.commons.logging.Log", "org.apache.commons.logging.impl.NoOpLog");
        // Santuario reads this once, when its first class loads: Base64 text without line breaks.
        System.setProperty("org.apache.xml.security.ignoreLineBreaks", "true");
        // java.util.logging stays unloaded unless a library reaches for it (about 200 classes);
        // if one does, QuietLogging is its whole configuration: no handlers, so nothing printed.
        System.setProperty("java.util.logging.config.class", QuietLogging.class.getName());
        // Parser messages are recognised by their text (the DOCTYPE refusal): keep them unlocalized.
        Locale.setDefault(Locale.ROOT);
    }
}

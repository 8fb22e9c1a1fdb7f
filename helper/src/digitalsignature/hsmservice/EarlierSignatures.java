package digitalsignature.hsmservice;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.apache.xml.security.signature.Reference;
import org.apache.xml.security.signature.SignedInfo;
import org.apache.xml.security.signature.XMLSignature;
import org.w3c.dom.Element;
import org.w3c.dom.Node;

/**
 * What the signatures already in a document cover, recorded before a new signature goes in, so
 * that a result which would break one of them is refused instead of returned. A signature stays
 * valid when its SignedInfo is unchanged and every reference that held before still holds: the
 * value depends on the SignedInfo alone. Whether a reference still holds depends only on where the
 * new signature is put and on the earlier signature's own transforms (an enveloped reference over
 * the subtree receiving it breaks; one that excludes signatures, or covers another subtree, holds).
 */
final class EarlierSignatures {
    static final String WOULD_BREAK = "EXISTING_SIGNATURE_WOULD_BREAK";

    private static final class State {
        final byte[] signedInfo;
        final boolean[] held;

        State(byte[] signedInfo, boolean[] held) {
            this.signedInfo = signedInfo;
            this.held = held;
        }
    }

    private final List<State> states = new ArrayList<>();

    private EarlierSignatures() {
    }

    /** Records the ds:Signature elements of a document, in document order; Ids must be registered. */
    static EarlierSignatures record(List<Element> signaturesInDocument) {
        EarlierSignatures earlier = new EarlierSignatures();
        for (Element element : signaturesInDocument) {
            earlier.states.add(state(element));
        }
        return earlier;
    }

    /**
     * Compares the signatures of the written document (Ids registered), in document order, with
     * the record. added is the new signature: it and whatever it holds are left out, so the
     * remaining signatures line up with the record.
     */
    void refuseBroken(List<Element> written, Element added) throws HelperException {
        List<Element> signatures = new ArrayList<>();
        for (Element element : written) {
            if (!inside(element, added)) {
                signatures.add(element);
            }
        }
        if (signatures.size() != states.size()) {
            throw new HelperException("SIGNATURE_ERROR");
        }
        for (int i = 0; i < states.size(); i++) {
            State before = states.get(i);
            if (before == null || !anyHeld(before.held)) {
                continue;
            }
            State after = state(signatures.get(i));
            if (after == null || !Arrays.equals(before.signedInfo, after.signedInfo)) {
                throw new HelperException(WOULD_BREAK);
            }
            for (int r = 0; r < before.held.length; r++) {
                if (before.held[r] && (r >= after.held.length || !after.held[r])) {
                    throw new HelperException(WOULD_BREAK);
                }
            }
        }
    }

    /** Null for a signature the library cannot even read: there is nothing of it to keep. */
    private static State state(Element element) {
        try {
            XMLSignature signature = new XMLSignature(element, "", true);
            SignedInfo signedInfo = signature.getSignedInfo();
            boolean[] held = new boolean[signedInfo.getLength()];
            for (int i = 0; i < held.length; i++) {
                held[i] = holds(signedInfo.item(i));
            }
            return new State(signedInfo.getCanonicalizedOctetStream(), held);
        } catch (Exception e) {
            return null;
        }
    }

    /** A reference that cannot be resolved here (another document, say) is not ours to break. */
    private static boolean holds(Reference reference) {
        try {
            return reference.verify();
        } catch (Exception e) {
            return false;
        }
    }

    private static boolean anyHeld(boolean[] held) {
        for (boolean h : held) {
            if (h) {
                return true;
            }
        }
        return false;
    }

    private static boolean inside(Node node, Node ancestor) {
        for (Node n = node; n != null; n = n.getParentNode()) {
            if (n == ancestor) {
                return true;
            }
        }
        return false;
    }
}

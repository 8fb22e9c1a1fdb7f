package digitalsignature.hsmservice;

import java.security.cert.CertificateEncodingException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.List;
import org.apache.xml.security.exceptions.XMLSecurityException;
import org.apache.xml.security.keys.KeyInfo;
import org.apache.xml.security.keys.content.X509Data;
import org.apache.xml.security.signature.XMLSignature;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

/** Lists the certificates of the intact XML signatures of a document. */
final class XmlValidator {
    private XmlValidator() {
    }

    /** One Base64 certificate per intact ds:Signature, in document order. */
    static List<String> certificates(byte[] input) throws HelperException {
        Xades.init();
        Document document = XmlDocuments.parse(input);
        List<String> certificates = new ArrayList<>();
        // Document order puts every counter-signature right after the signature holding it.
        for (Element element : XmlDocuments.scan(document, null).signatures) {
            String certificate = signer(element);
            if (certificate != null) {
                certificates.add(certificate);
            }
        }
        return certificates;
    }

    /**
     * The certificate, from the signature's KeyInfo, whose key verifies the signature value
     * when every reference digest also holds; null for a broken signature.
     */
    private static String signer(Element element) {
        try {
            XMLSignature signature = new XMLSignature(element, "", true);
            KeyInfo keyInfo = signature.getKeyInfo();
            if (keyInfo == null) {
                return null;
            }
            for (int i = 0; i < keyInfo.lengthX509Data(); i++) {
                X509Data data = keyInfo.itemX509Data(i);
                for (int j = 0; j < data.lengthCertificate(); j++) {
                    X509Certificate certificate = data.itemCertificate(j).getX509Certificate();
                    if (certificate != null && signature.checkSignatureValue(certificate)) {
                        return Xades.base64(certificate.getEncoded());
                    }
                }
            }
            return null;
        } catch (XMLSecurityException | CertificateEncodingException | IllegalArgumentException e) {
            // What Santuario throws for a damaged or forged signature (Base64 it cannot decode included);
            // anything else is a fault of ours and goes to the error channel instead of reading as unsigned.
            return null;
        }
    }
}

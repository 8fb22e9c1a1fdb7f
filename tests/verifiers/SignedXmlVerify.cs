// Checks every ds:Signature of an XML document with the .NET XML-signature API (SignedXml), as
// the receivers of our documents do: the key from ds:X509Certificate, CheckSignature(cert, true).
// Prints one line per signature; exit status 0 only when there is at least one and all are valid.
using System;
using System.Security.Cryptography.X509Certificates;
using System.Security.Cryptography.Xml;
using System.Xml;

static class SignedXmlVerify
{
    static int Main(string[] args)
    {
        if (args.Length != 1) {
            Console.Error.WriteLine("usage: SignedXmlVerify.exe FILE");
            return 2;
        }
        var document = new XmlDocument();
        document.PreserveWhitespace = true;
        // No DTD: our documents carry none, and a verifier must not fetch or expand one.
        var settings = new XmlReaderSettings();
        settings.DtdProcessing = DtdProcessing.Prohibit;
        settings.XmlResolver = null;
        using (var reader = XmlReader.Create(args[0], settings)) {
            document.Load(reader);
        }
        var names = new XmlNamespaceManager(document.NameTable);
        names.AddNamespace("ds", SignedXml.XmlDsigNamespaceUrl);
        XmlNodeList signatures = document.SelectNodes("//ds:Signature", names);
        if (signatures.Count == 0) {
            Console.WriteLine("no signature");
            return 1;
        }
        int invalid = 0;
        foreach (XmlElement element in signatures) {
            string id = element.GetAttribute("Id");
            string verdict;
            try {
                var certificate = element.SelectSingleNode("ds:KeyInfo/ds:X509Data/ds:X509Certificate", names);
                if (certificate == null) {
                    throw new Exception("no ds:X509Certificate");
                }
                var signed = new SignedXml(document);
                signed.LoadXml(element);
                var x509 = new X509Certificate2(Convert.FromBase64String(certificate.InnerText.Trim()));
                verdict = signed.CheckSignature(x509, true) ? "valid" : "invalid";
            } catch (Exception e) {
                verdict = "error " + e.GetType().Name + ": " + e.Message;
            }
            if (verdict != "valid") {
                invalid++;
            }
            Console.WriteLine(id + " " + verdict);
        }
        return invalid == 0 ? 0 : 1;
    }
}

"""Shared fixture of the helper tests: runs hsm-service.jar as the agent does, signs its data
the way the card does (software keys made with openssl), fills the placeholder as the agent
does, and tallies the checks."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "helper"))
from sample_documents import tiny_pdf, xml_document  # noqa: E402,F401  (the tests take them from here)

SKIP = 77
XML_PLACEHOLDER = b"31naimvzEfgF"
DS = "http://www.w3.org/2000/09/xmldsig#"


def signedxml_verifier():
    """The compiled SignedXml verifier and mono, or a clean skip where Mono is not installed."""
    verifier = os.environ.get("VARNO_SIGNEDXML_VERIFIER", "")
    if shutil.which("mono") is None or not os.path.isfile(verifier):
        print("SKIP: Mono or the SignedXml verifier is missing")
        sys.exit(SKIP)
    return verifier


def require_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} not found")
            sys.exit(SKIP)


class Harness:
    def __init__(self, jar):
        if not os.path.isfile(jar):
            print(f"SKIP: {jar} not built")
            sys.exit(SKIP)
        self.jar = jar
        self.dir = tempfile.mkdtemp(prefix="helper-test-")
        self.passed = 0
        self.failed = 0
        self.counter = 0
        self.signedxml = os.environ.get("VARNO_SIGNEDXML_VERIFIER", "")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        print(f"{self.passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {name} {detail}".rstrip())
        return condition

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    # ---- keys -----------------------------------------------------------------------------

    def openssl(self, *args, data=None):
        return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout

    def make_ca(self):
        self.ca_key = self.path("ca.key")
        self.ca_pem = self.path("ca.pem")
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key,
                     "-out", self.ca_pem, "-days", "30", "-subj", "/CN=Varno Test CA")

    def make_signer(self, name, key_spec, subject):
        """key_spec: rsa:BITS, ec (P-384), ec:P-256 or ed25519. Returns a dict with key, pem, b64 paths."""
        key = self.path(f"{name}.key")
        if key_spec.startswith("ec"):
            curve = key_spec.split(":")[1] if ":" in key_spec else "P-384"
            self.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out", key)
        elif key_spec == "ed25519":
            self.openssl("genpkey", "-algorithm", "ed25519", "-out", key)
        else:
            self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt",
                         "rsa_keygen_bits:" + key_spec.split(":")[1], "-out", key)
        csr = self.path(f"{name}.csr")
        pem = self.path(f"{name}.pem")
        self.openssl("req", "-new", "-utf8", "-key", key, "-out", csr, "-subj", subject)
        self.openssl("x509", "-req", "-in", csr, "-CA", self.ca_pem, "-CAkey", self.ca_key,
                     "-set_serial", str(1000 + self.counter), "-days", "30", "-out", pem)
        self.counter += 1
        der = self.openssl("x509", "-in", pem, "-outform", "DER")
        b64 = self.write(f"{name}.b64", base64.b64encode(der))
        half = {"ec": 48, "ec:P-384": 48, "ec:P-256": 32, "ec:P-521": 66}.get(key_spec)
        return {"name": name, "type": key_spec.split(":")[0], "key": key, "pem": pem, "b64": b64,
                "cert": base64.b64encode(der).decode(), "half": half}

    def card_sign(self, signer, data):
        """What the card returns: RSA PKCS#1 v1.5 over SHA-256, or ECDSA over SHA-384 as r||s."""
        if signer["type"] == "rsa":
            return self.openssl("dgst", "-sha256", "-sign", signer["key"], data=data)
        der = self.openssl("dgst", "-sha384", "-sign", signer["key"], data=data)
        return der_ecdsa_to_raw(der, signer["half"])

    # ---- the helper -------------------------------------------------------------------------

    def run(self, args, jvm=()):
        completed = subprocess.run(["java", *jvm, "-jar", self.jar, *args], capture_output=True,
                                   stdin=subprocess.DEVNULL)
        return completed.returncode, completed.stdout, completed.stderr

    def helper(self, command, document=None, signer=None, sig_type=None, tag=None):
        """Runs one command with files like the agent's. Returns (rc, stderr, result, data)."""
        self.counter += 1
        result = self.path(f"result{self.counter}")
        data = self.path(f"data{self.counter}")
        args = []
        if sig_type is not None:
            args += ["-s", sig_type]
        args += ["-c", command]
        if document is not None:
            args += ["-i", self.write(f"document{self.counter}", document)]
        if signer is not None:
            args += ["-r", signer["b64"]]
        if tag is not None:
            args += ["-t", self.write(f"tag{self.counter}", tag)]
        args += ["-o", result, "-m", data]
        rc, out, err = self.run(args)
        self.check(f"{command}: stdout silent", out == b"", repr(out[:200]))
        if rc == 0:
            self.check(f"{command}: stderr silent on success", err == b"", repr(err[:300]))
        content = self.read(result) if os.path.exists(result) else None
        extra = self.read(data) if os.path.exists(data) else None
        for path in (result, data):
            if os.path.exists(path):
                os.remove(path)
        return rc, err.decode("utf-8", "replace"), content, extra

    def sign_xml(self, name, document, signer, tag=None, command="sign", sig_type=None):
        """Signs and fills like the agent; returns the signed document or None."""
        rc, err, result, data = self.helper(command, document, signer, sig_type=sig_type, tag=tag)
        if not self.check(f"{name}: {command} succeeds", rc == 0 and result is not None, f"rc={rc} {err}"):
            return None
        self.check(f"{name}: one placeholder", result.count(XML_PLACEHOLDER) == 1)
        value = base64.b64encode(self.card_sign(signer, data))
        return result.replace(XML_PLACEHOLDER, value, 1)

    def sign_pdf(self, name, document, signer):
        """Signs and fills like the agent; returns (signed, (prepared, data, placeholder hex length))."""
        rc, err, result, data = self.helper("sign", document, signer, sig_type="pdf")
        if not self.check(f"{name}: sign pdf succeeds", rc == 0 and result is not None, f"rc={rc} {err}"):
            return None, None
        signature = self.card_sign(signer, data)
        if signer["type"] == "ec":
            return self.fill_ecdsa(name, result, signature), (result, data, 2 * max_ecdsa_der(signer["half"]))
        value = signature.hex().encode()
        at = result.find(b"7" * len(value))
        if not self.check(f"{name}: placeholder run present", at >= 0):
            return None, None
        return result[:at] + value + result[at + len(value):], (result, data, len(value))

    def fill_ecdsa(self, name, result, raw):
        """The agent's ECDSA fill, written again here: the DER value replaces the curve's longest one at
        the end of the CMS, every enclosing length is written again, and zeros pad the /Contents gap."""
        reserved = max_ecdsa_der(len(raw) // 2)
        run = b"7" * (2 * reserved)
        at = result.find(run)
        start = result.rfind(b"<", 0, at) + 1
        end = result.index(b">", at)
        if not self.check(f"{name}: placeholder closes the CMS in /Contents",
                          at > 0 and re.fullmatch(rb"[0-9a-fA-F]*", result[start:at]) is not None
                          and result[at + len(run):end].strip(b"0") == b""):
            return None
        cms = bytes.fromhex(result[start:at + len(run)].decode())
        # ContentInfo, [0], SignedData, SET OF SignerInfo, SignerInfo: each holds the next as its last element.
        heads = []
        element = cms
        for _ in range(5):
            tag, content = der_split(element)
            children = []
            rest = content
            while rest:
                child_tag, child_content = der_split(rest)
                size = len(der_element(child_tag, child_content))
                children.append(rest[:size])
                rest = rest[size:]
            heads.append((tag, b"".join(children[:-1])))
            element = children[-1]
        tag, content = der_split(element)
        self.check(f"{name}: the value's OCTET STRING holds the placeholder",
                   tag == 0x04 and content == b"\x77" * reserved)
        rebuilt = der_element(0x04, ecdsa_der(raw))
        for tag, before in reversed(heads):
            rebuilt = der_element(tag, before + rebuilt)
        hex_cms = rebuilt.hex().encode()
        return result[:start] + hex_cms + b"0" * (end - start - len(hex_cms)) + result[end:]

    def cms_verify(self, document):
        """openssl cms -verify of the last signature's CMS over the bytes its /ByteRange names."""
        ranges = re.findall(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]", document)
        start, length, gap_end, tail = map(int, ranges[-1])
        der = bytes.fromhex(document[start + length + 1:gap_end - 1].decode())
        tag, content = der_split(der)
        cms = self.write("cms.der", der[:len(der_element(tag, content))])
        signed = self.write("signed.bin", document[start:start + length] + document[gap_end:gap_end + tail])
        completed = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", cms,
                                    "-content", signed, "-CAfile", self.ca_pem, "-purpose", "any",
                                    "-out", self.path("cms.out")], capture_output=True)
        return completed.returncode == 0, completed.stderr.decode("utf-8", "replace")

    def findings(self, name, document):
        """The validate result file, one dict a signature: its nine tab-separated fields by name."""
        rc, err, result, _ = self.helper("validate", document)
        if not self.check(f"{name}: validate succeeds", rc == 0 and result is not None, f"rc={rc} {err}"):
            return None
        lines = result.decode("ascii").split("\n")
        if not self.check(f"{name}: result file has its header and ends with a line feed",
                          lines[0] == "VARNO-VALIDATION 1" and lines[-1] == "", result[:200]):
            return None
        rows = [line.split("\t") for line in lines[1:-1]]
        if not self.check(f"{name}: every line has its {len(FINDING_FIELDS)} fields",
                          all(len(row) == len(FINDING_FIELDS) for row in rows), result[:200]):
            return None
        return [dict(zip(FINDING_FIELDS, row)) for row in rows]

    def validate(self, name, document):
        """The certificates of the valid signatures, in order."""
        found = self.findings(name, document)
        return None if found is None else [f["certificate"] for f in found if f["status"] == "valid"]

    # ---- verifiers ----------------------------------------------------------------------------

    def xmlsec_verify(self, document, node_id=None, extra=()):
        path = self.write("verify.xml", document)
        args = ["xmlsec1", "--verify", "--id-attr:Id", "SignedProperties",
                "--id-attr:Id", "SignatureValue", "--id-attr:Id", "Signature", "--trusted-pem", self.ca_pem, *extra]
        if node_id:
            args += ["--node-id", node_id]
        completed = subprocess.run(args + [path], capture_output=True)
        return completed.returncode == 0, completed.stderr.decode("utf-8", "replace")

    def signedxml_verify(self, document):
        """Mono's SignedXml over every ds:Signature: {Id: "valid" | "invalid" | "error ..."}."""
        path = self.write("verify-signedxml.xml", document)
        completed = subprocess.run(["mono", self.signedxml, path], capture_output=True)
        verdicts = {}
        for line in completed.stdout.decode("utf-8", "replace").splitlines():
            signature_id, _, verdict = line.partition(" ")
            verdicts[signature_id] = verdict
        return verdicts

    def all_verify(self, name, document, without_signedxml=(), xmlsec_extra=()):
        """xmlsec1 for every signature, and SignedXml for every one not named in without_signedxml
        (EC signers: Mono cannot read an EC public key from a certificate)."""
        ids = [i.decode() for i in signature_ids(document)]
        self.check(f"{name}: holds signatures", ids != [])
        verdicts = self.signedxml_verify(document)
        for signature_id in ids:
            ok, log = self.xmlsec_verify(document, node_id=signature_id, extra=xmlsec_extra)
            self.check(f"{name}: xmlsec1 verifies {signature_id}", ok, log)
            if signature_id not in without_signedxml:
                self.check(f"{name}: SignedXml verifies {signature_id}", verdicts.get(signature_id) == "valid",
                           str(verdicts.get(signature_id)))

    def pdfsig(self, document):
        """Number of signatures and the number pdfsig finds valid."""
        path = self.write("verify.pdf", document)
        out = subprocess.run(["pdfsig", path], capture_output=True).stdout.decode("utf-8", "replace")
        return len(re.findall(r"^Signature #\d+:", out, re.M)), out.count("Signature is Valid."), out


FINDING_FIELDS = ("status", "reason", "certificate", "signingTime", "counterSignatureOf", "coversWholeDocument",
                  "certificateValidAtSigningTime", "keyUsageAllowsSigning", "signedElements")


def signed_elements(field):
    """A finding's signedElements as [(id, element, path)], None when absent ("-")."""
    if field == "-":
        return None
    return [tuple(base64.b64decode(part).decode("utf-8") for part in entry.split("."))
            for entry in field.split(",") if field]


def der_ecdsa_to_raw(der, size):
    def integer(at):
        assert der[at] == 0x02
        length = der[at + 1]
        return int.from_bytes(der[at + 2:at + 2 + length], "big"), at + 2 + length
    at = 2 if der[1] < 0x80 else 3
    r, at = integer(at)
    s, _ = integer(at)
    return r.to_bytes(size, "big") + s.to_bytes(size, "big")


def der_element(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(octets)]) + octets + content


def der_split(encoding):
    """(tag, content) of the element that starts encoding."""
    first = encoding[1]
    if first < 0x80:
        return encoding[0], encoding[2:2 + first]
    count = first & 0x7F
    length = int.from_bytes(encoding[2:2 + count], "big")
    return encoding[0], encoding[2 + count:2 + count + length]


def ecdsa_der(raw):
    def integer(half):
        value = half.lstrip(b"\0") or b"\0"
        return der_element(0x02, (b"\0" if value[0] & 0x80 else b"") + value)
    half = len(raw) // 2
    return der_element(0x30, integer(raw[:half]) + integer(raw[half:]))


def max_ecdsa_der(half):
    return len(ecdsa_der(b"\xff" * (2 * half)))


def signature_ids(document):
    """Ids of the ds:Signature elements, in document order."""
    return re.findall(rb'<ds:Signature\b[^>]*?\sId="([^"]+)"', document)

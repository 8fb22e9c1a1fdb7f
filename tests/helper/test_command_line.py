"""The command line as the agent uses it: each failure exits 1 with its code alone on stderr
(no line break, no other output, no result files); running out of memory exits 3 silently."""

import os
import sys

from helpertest import Harness, require_tools

require_tools("java", "openssl")
h = Harness(sys.argv[1])
h.make_ca()
rsa = h.make_signer("rsa", "rsa:2048", "/CN=Komut")
doc = h.write("doc.xml", b"<r>belge</r>")
empty = h.write("empty", b"")
garbage = h.write("garbage.b64", b"bu bir sertifika degil")
truncated = h.write("truncated.b64", open(rsa["b64"], "rb").read()[:200])
missing = h.path("no-such-file")
folder = h.dir
result = h.path("result")
data = h.path("data")
out = ["-o", result, "-m", data]
# The XML result is written as it is made and removed on failure: never what was there before.
result_folder = h.path("result-folder")
os.mkdir(result_folder)

CASES = [
    ("no arguments", [], "COMMAND_MISSING"),
    ("unknown option", ["-x", "1", "-c", "sign"] + out, "UNKNOWN_OPTION"),
    ("option without value", ["-c", "sign", "-o", result, "-m"], "OPTION_VALUE_MISSING"),
    ("option twice", ["-c", "sign", "-c", "validate"] + out, "DUPLICATE_OPTION"),
    ("unknown command", ["-c", "encrypt"] + out, "UNSUPPORTED_COMMAND"),
    ("no result file", ["-c", "sign", "-i", doc, "-r", rsa["b64"], "-m", data], "RESULT_FILE_MISSING"),
    ("no data file", ["-c", "sign", "-i", doc, "-r", rsa["b64"], "-o", result], "DATA_FILE_MISSING"),
    ("sign without document", ["-c", "sign", "-r", rsa["b64"]] + out, "DOCUMENT_MISSING"),
    ("empty document", ["-c", "sign", "-i", empty, "-r", rsa["b64"]] + out, "DOCUMENT_MISSING"),
    ("missing document file", ["-c", "sign", "-i", missing, "-r", rsa["b64"]] + out, "DOCUMENT_UNREADABLE"),
    ("document is a folder", ["-c", "validate", "-i", folder] + out, "DOCUMENT_UNREADABLE"),
    ("sign without certificate", ["-c", "sign", "-i", doc] + out, "CERTIFICATE_MISSING"),
    ("empty certificate", ["-c", "sign", "-i", doc, "-r", empty] + out, "CERTIFICATE_MISSING"),
    ("missing certificate file", ["-c", "sign", "-i", doc, "-r", missing] + out, "CERTIFICATE_UNREADABLE"),
    ("certificate not Base64", ["-c", "sign", "-i", doc, "-r", garbage] + out, "CERTIFICATE_INVALID"),
    ("certificate cut short", ["-c", "sign", "-i", doc, "-r", truncated] + out, "CERTIFICATE_INVALID"),
    ("missing tag file", ["-c", "sign", "-i", doc, "-r", rsa["b64"], "-t", missing] + out, "TAG_UNREADABLE"),
    ("counter-sign without document", ["-c", "sign-counter", "-r", rsa["b64"]] + out, "DOCUMENT_MISSING"),
    ("validate without document", ["-c", "validate"] + out, "DOCUMENT_MISSING"),
    ("unknown signature type", ["-s", "cades", "-c", "sign", "-i", doc, "-r", rsa["b64"]] + out,
     "UNSUPPORTED_SIGNATURE_TYPE"),
    ("result not writable", ["-c", "sign", "-i", doc, "-r", rsa["b64"], "-o", os.path.join(missing, "r"),
                             "-m", data], "RESULT_NOT_WRITABLE"),
    ("result is a folder", ["-c", "sign", "-i", doc, "-r", rsa["b64"], "-o", result_folder, "-m", data],
     "RESULT_NOT_WRITABLE"),
]
ed = h.make_signer("ed", "ed25519", "/CN=Edwards")
CASES.append(("unsupported key", ["-c", "sign", "-i", doc, "-r", ed["b64"]] + out, "UNSUPPORTED_KEY_TYPE"))

for name, args, code in CASES:
    rc, stdout, stderr = h.run(args)
    h.check(f"{name}: exit 1 with {code}", rc == 1 and stderr == code.encode(), f"rc={rc} stderr={stderr!r}")
    h.check(f"{name}: stdout silent", stdout == b"")
    h.check(f"{name}: no result file", not os.path.exists(result))

h.check("a result path naming a folder leaves the folder alone", os.path.isdir(result_folder))

# Flags in any order; -s absent means xml; success leaves both files and says nothing.
rc, stdout, stderr = h.run(["-m", data, "-r", rsa["b64"], "-o", result, "-i", doc, "-c", "sign"])
h.check("any order: success", rc == 0 and stdout == b"" and stderr == b"", f"rc={rc} {stderr!r}")
h.check("any order: xml result", os.path.exists(result) and b"31naimvzEfgF" in h.read(result))
h.check("any order: data file", os.path.exists(data) and h.read(data).startswith(b"<ds:SignedInfo"))
rc, _, _ = h.run(["-c", "validate", "-i", doc] + out)
h.check("validate: the header alone for an unsigned document",
        rc == 0 and h.read(result) == b"VARNO-VALIDATION 1\n")
h.check("validate: data file written", os.path.exists(data))
os.remove(result)

# Out of memory: a 6 MB document in a 16 MB heap.
rows = b"".join(b'<satir no="%d">Uzun bir sat\xc4\xb1r %d</satir>' % (i, i) for i in range(150000))
big = h.write("big.xml", b"<liste>" + rows + b"</liste>")
for command in ("sign", "validate"):
    rc, stdout, stderr = h.run(["-c", command, "-i", big, "-r", rsa["b64"]] + out, jvm=["-Xmx16m"])
    h.check(f"out of memory in {command}: exit 3, silent", rc == 3 and stdout == b"" and stderr == b"",
            f"rc={rc} stderr={stderr[:300]!r}")

h.close()

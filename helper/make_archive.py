"""Makes the helper's class-data-sharing archive: runs every helper command once on small
documents, recording the classes each run loads, and dumps them all into one archive.

    python3 make_archive.py JAVA JAR ARCHIVE [CLASS_LIST]

The archive serves only the JDK build that made it and the jar at this very path; any other
runtime ignores it (the agent tells the JVM to do so silently). Exit status 0 also when the JDK
cannot make an archive: the helper then simply runs without one. CLASS_LIST, when given, keeps the
list of classes the archive was made from, so that an installed copy of the jar can get its own
archive from the runtime found there (java -Xshare:dump -XX:SharedClassListFile=CLASS_LIST ...).
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile

from sample_documents import tiny_pdf

PLACEHOLDER = b"31naimvzEfgF"


def certificate(work, name, key_options):
    key, pem = os.path.join(work, name + ".key"), os.path.join(work, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", *key_options, "-nodes", "-keyout", key, "-out", pem,
                    "-days", "2", "-subj", "/CN=Varno archive training"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], check=True, capture_output=True).stdout
    path = os.path.join(work, name + ".b64")
    with open(path, "wb") as f:
        f.write(base64.b64encode(der))
    return path


def main():
    java, jar, archive = sys.argv[1:4]
    class_list = sys.argv[4] if len(sys.argv) > 4 else None
    work = tempfile.mkdtemp(prefix="hsm-archive-")
    try:
        rsa = certificate(work, "rsa", ["rsa:2048"])
        ec = certificate(work, "ec", ["ec", "-pkeyopt", "ec_paramgen_curve:P-384"])
        path = lambda name: os.path.join(work, name)  # noqa: E731
        with open(path("doc.xml"), "wb") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<fatura xmlns="urn:varno:ornek">'
                    '<satir Id="s1" no="1"><ad>Ürün ığüşöç</ad><tutar>3.50</tutar></satir>'
                    '<!-- not --><satir no="2"><![CDATA[a < b]]></satir></fatura>'.encode())
        with open(path("doc.pdf"), "wb") as f:
            f.write(tiny_pdf())

        lists = []

        def run(*arguments):
            listing = path("classes-%d.lst" % len(lists))
            lists.append(listing)
            subprocess.run([java, "-XX:DumpLoadedClassList=" + listing, "-XX:+UseSerialGC", "-jar", jar,
                            *arguments, "-o", path("result"), "-m", path("data")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

        def filled(value):
            with open(path("result"), "rb") as f:
                return f.read().replace(PLACEHOLDER, value, 1)

        run("-c", "sign", "-i", path("doc.xml"), "-r", ec, "-t", "satir")
        run("-c", "sign", "-i", path("doc.xml"), "-r", rsa)
        with open(path("signed.xml"), "wb") as f:
            f.write(filled(base64.b64encode(b"\x01" * 256)))
        run("-c", "sign-counter", "-i", path("signed.xml"), "-r", rsa)
        run("-c", "validate", "-i", path("signed.xml"))
        run("-s", "pdf", "-c", "sign", "-i", path("doc.pdf"), "-r", rsa)
        with open(path("result"), "rb") as f:
            prepared = f.read()
        with open(path("signed.pdf"), "wb") as f:
            f.write(prepared.replace(b"7" * 512, b"01" * 256, 1))
        run("-c", "validate", "-i", path("signed.pdf"))

        # Every class any command loaded, first occurrence first.
        seen, merged = set(), []
        for listing in lists:
            if not os.path.exists(listing):
                continue
            with open(listing, encoding="utf-8") as f:
                for line in f:
                    if line.startswith("#") or line in seen:
                        continue
                    seen.add(line)
                    merged.append(line)
        if not merged:
            print("no class list recorded; the helper runs without an archive")
            if class_list:
                open(class_list, "w").close()
            return
        with open(path("classes.lst"), "w", encoding="utf-8") as f:
            f.writelines(merged)
        if class_list:
            shutil.copyfile(path("classes.lst"), class_list)
        if os.path.exists(archive):
            os.remove(archive)
        dump = subprocess.run([java, "-Xshare:dump", "-XX:SharedClassListFile=" + path("classes.lst"),
                               "-XX:SharedArchiveFile=" + archive, "-cp", jar],
                              capture_output=True, text=True)
        if dump.returncode != 0:
            if os.path.exists(archive):
                os.remove(archive)
            print("this JDK made no archive; the helper runs without one:\n" + dump.stdout[-2000:])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

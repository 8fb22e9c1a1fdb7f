"""Makes the helper's class-data-sharing archives: runs every helper command once on small
documents, recording the classes each run loads, and dumps them all into one archive, and those of
the PDF signing alone into a second one. The runtime relocates an archive's every pointer at each
start, so PDF signing, which loads a quarter of the classes, starts faster from an archive of its own.

    python3 make_archive.py JAVA JAR ARCHIVE PDF_ARCHIVE [CLASS_LIST PDF_CLASS_LIST]

The archive serves only the JDK build that made it and the jar at this very path; any other
runtime ignores it (the agent tells the JVM to do so silently). Exit status 0 also when the JDK
cannot make an archive: the helper then simply runs without one. CLASS_LIST and PDF_CLASS_LIST,
when given, keep the lists of classes the archives were made from, so that an installed copy of the
jar can get its own archives from the runtime found there (java -XX:+UseG1GC -Xshare:dump
-XX:SharedClassListFile=CLASS_LIST ...). The dump runs with G1: only then does the archive hold the
runtime's module graph, which a run with G1 then maps instead of building it.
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


def make(java, jar, work, lists, archive, class_list):
    """Dumps the classes of the runs recorded in lists into archive, keeping their list in class_list."""
    # Every class any of the runs loaded, first occurrence first.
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
    if os.path.exists(archive):
        os.remove(archive)
    if not merged:
        print("no class list recorded; the helper runs without " + os.path.basename(archive))
        if class_list:
            open(class_list, "w").close()
        return
    merged_list = os.path.join(work, os.path.basename(archive) + ".lst")
    with open(merged_list, "w", encoding="utf-8") as f:
        f.writelines(merged)
    if class_list:
        shutil.copyfile(merged_list, class_list)
    dump = subprocess.run([java, "-XX:+UseG1GC", "-Xshare:dump", "-XX:SharedClassListFile=" + merged_list,
                           "-XX:SharedArchiveFile=" + archive, "-cp", jar],
                          capture_output=True, text=True)
    if dump.returncode != 0:
        if os.path.exists(archive):
            os.remove(archive)
        print("this JDK made no archive; the helper runs without one:\n" + dump.stdout[-2000:])


def main():
    java, jar, archive, pdf_archive = sys.argv[1:5]
    class_list, pdf_class_list = (sys.argv[5:7] + [None, None])[:2]
    work = tempfile.mkdtemp(prefix="hsm-archive-")
    try:
        rsa = certificate(work, "rsa", ["rsa:2048"])
        ec = certificate(work, "ec", ["ec", "-pkeyopt", "ec_paramgen_curve:P-384"])
        path = lambda name: os.path.join(work, name)  # noqa: E731
        with open(path("doc.xml"), "wb") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<fatura xmlns="urn:varno:ornek">'
                    '<satir Id="s1" no="1"><ad>Ürün ığüşöç</ad><tutar>3.50</tutar></satir>'
                    '<!-- not --><satir no="2"><![CDATA[a < b]]></satir></fatura>'.encode())
        # A UBL document takes the Turkish e-invoice form of the signature, with classes of its own.
        with open(path("ubl.xml"), "wb") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<Invoice xmlns="urn:oasis:names:specification:ubl:'
                    'schema:xsd:Invoice-2" xmlns:ext="urn:oasis:names:specification:ubl:schema:xsd:'
                    'CommonExtensionComponents-2"><ext:UBLExtensions><ext:UBLExtension><ext:ExtensionContent/>'
                    '</ext:UBLExtension></ext:UBLExtensions><ID>Ürün ığüşöç</ID></Invoice>'.encode())
        for name, tag in [("ubl.tag", b"ext:ExtensionContent"), ("satir.tag", b"satir")]:
            with open(path(name), "wb") as f:
                f.write(tag)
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

        run("-c", "sign", "-i", path("doc.xml"), "-r", ec, "-t", path("satir.tag"))
        run("-c", "sign", "-i", path("doc.xml"), "-r", rsa)
        run("-c", "sign", "-i", path("ubl.xml"), "-r", rsa, "-t", path("ubl.tag"))
        with open(path("signed.xml"), "wb") as f:
            f.write(filled(base64.b64encode(b"\x01" * 256)))
        run("-c", "sign-counter", "-i", path("signed.xml"), "-r", rsa)
        run("-c", "validate", "-i", path("signed.xml"))
        run("-s", "pdf", "-c", "sign", "-i", path("doc.pdf"), "-r", ec)
        run("-s", "pdf", "-c", "sign", "-i", path("doc.pdf"), "-r", rsa)
        pdf_signing = lists[-2:]
        with open(path("result"), "rb") as f:
            prepared = f.read()
        with open(path("signed.pdf"), "wb") as f:
            f.write(prepared.replace(b"7" * 512, b"01" * 256, 1))
        run("-c", "validate", "-i", path("signed.pdf"))

        make(java, jar, work, lists, archive, class_list)
        make(java, jar, work, pdf_signing, pdf_archive, pdf_class_list)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

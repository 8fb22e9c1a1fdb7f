#!/usr/bin/env python3
"""Every error code the agent's own code and its Java helper raise has its Turkish text in the message
bundle.

The codes are read from where they are raised or declared under src/: each upper-case code literal
("SMART_CARD_NOT_FOUND", including named constants such as PIN_FINAL_TRY_NOT_CONFIRMED) and each
PKCS#11 return-value name of the module wrapper's table; and under helper/src/, each such literal of
the helper's Java sources (HelperException codes, the codes of Main's exit handling and the options'
own), which the agent passes on to the page unchanged. The texts are the registry's rows
(src/app/errors/ErrorCodes.cpp) as scripts/make-error-table.py reads them (the api tier checks that
reading against the compiled registry).
A new code without a text fails here, unless it is listed below as answered without one.
"""

import importlib.util
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = os.path.join(ROOT, "src")
HELPER_SOURCES = os.path.join(ROOT, "helper", "src")
REGISTRY = os.path.join(SOURCES, "app", "errors", "ErrorCodes.cpp")
# The helper's vocabulary of a validated signature's reasons: values of the answer, not error codes.
HELPER_REASONS = "SignatureFinding.java"

# Codes answered with an empty text since the first release; pages may rely on that answer.
WITHOUT_TEXT = {
    "DIGEST_LENGTH_INVALID": "the card gave a digest of the wrong length",
    "NOT_IMPLEMENTED_YET": "a service type other than the local one",
    "UNSUPPORTED_KEY_TYPE": "a key neither RSA nor EC",
    "VIEWER_NOT_STARTED": "no program could open the certificate",
}

CODE = re.compile(r'"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"')
RETURN_VALUE = re.compile(r"RETURN_VALUE\((CKR_[A-Z0-9_]+)\)")
# Key-usage names are values of the certificate object, not error codes.
KEY_USAGE = re.compile(r'\{\s*KU_[A-Z_]+\s*,\s*"([A-Z_]+)"\s*\}')
# The reasons of a validated signature's entry are values of the answer too.
REASON = re.compile(r'\breason = "([A-Z_]+)"')
# Names of environment variables read (XDG_CONFIG_HOME) are no error codes either.
ENVIRONMENT = re.compile(r'getenv\("([A-Z_]+)"\)')


def load_generator():
    path = os.path.join(ROOT, "scripts", "make-error-table.py")
    found = importlib.util.spec_from_file_location("make_error_table", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def raised_codes():
    """code -> the first source file that raises or declares it."""
    codes = {}
    for folder, _, files in os.walk(SOURCES):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if not name.endswith((".cpp", ".h")) or path == REGISTRY:
                continue
            with open(path, encoding="utf-8") as f:
                source = re.sub(r"//[^\n]*", "", f.read())
            usages = set(KEY_USAGE.findall(source)) | set(REASON.findall(source)) | set(ENVIRONMENT.findall(source))
            for code in CODE.findall(source) + RETURN_VALUE.findall(source):
                if code not in usages:
                    codes.setdefault(code, os.path.relpath(path, ROOT))
    return codes


def helper_codes():
    """code -> the first helper source file that raises or names it."""
    codes = {}
    for folder, _, files in sorted(os.walk(HELPER_SOURCES)):
        for name in sorted(files):
            if not name.endswith(".java") or name == HELPER_REASONS:
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                source = re.sub(r"/\*.*?\*/|//[^\n]*", "", f.read(), flags=re.S)
            for code in CODE.findall(source):
                codes.setdefault(code, os.path.relpath(path, ROOT))
    return codes


def main():
    texts = dict(load_generator().read_bundle())
    codes = raised_codes()
    failures = []
    if len(codes) < 20:
        failures.append(f"only {len(codes)} codes found under src/: the reading is broken")
    from_helper = helper_codes()
    if len(from_helper) < 20 or "NOT_A_PDF_DOCUMENT" not in from_helper:
        failures.append(f"only {len(from_helper)} codes found under helper/src/: the reading is broken")
    for code, where in from_helper.items():
        codes.setdefault(code, where)
    for code, where in sorted(codes.items()):
        if code in WITHOUT_TEXT:
            if texts.get(code):
                failures.append(f"{code} ({where}) has a text now: take it off the list of codes without one")
        elif not texts.get(code):
            failures.append(f"{code} ({where}) has no Turkish text in {os.path.relpath(REGISTRY, ROOT)}")
    for code in sorted(set(WITHOUT_TEXT) - set(codes)):
        failures.append(f"{code} is listed as answered without a text but is no longer raised")
    for failure in failures:
        print("not ok -", failure)
    if not failures:
        print(f"ok - all {len(codes)} codes raised under src/ and helper/src/ have their text "
              f"({len(WITHOUT_TEXT)} answered without one by design)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

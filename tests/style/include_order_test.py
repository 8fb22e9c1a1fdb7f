#!/usr/bin/env python3
"""Each library under src/ includes only the libraries below it in the dependency order:

    common <- platform <- card <- signing <- service <- app (the entry, MainApp)
    ui knows common only; the error model (app/errors) is usable by every layer.

The certificate viewer (ui/viewer) is a library of its own, built on platform (temporary files,
opening a file) and used by the service's route that shows a certificate; the window and the tray
(ui) never include it. Checks every #include "folder/..." of every .cpp and .h under src/.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = os.path.join(ROOT, "src")

# Library -> the libraries it may include besides itself. The most specific folder names the library.
FOLDERS = {
    "app/errors": "errors",
    "ui/viewer": "viewer",
    "common": "common",
    "platform": "platform",
    "card": "card",
    "cardhost": "cardhost",
    "signing": "signing",
    "service": "service",
    "ui": "ui",
    "app": "app",
}
ALLOWED = {
    "errors": set(),
    "common": {"errors"},
    "platform": {"common", "errors"},
    "card": {"platform", "common", "errors"},
    "cardhost": {"card", "platform", "common", "errors"},
    "signing": {"card", "platform", "common", "errors"},
    "viewer": {"platform", "common", "errors"},
    "service": {"signing", "card", "viewer", "platform", "common", "errors"},
    "ui": {"common", "errors"},
    "app": {"service", "ui", "viewer", "signing", "card", "platform", "common", "errors"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def library_of(relative):
    """The library of a path relative to src/ ("card/Client.h"), or None when outside them all."""
    for folder in sorted(FOLDERS, key=len, reverse=True):
        if relative == folder or relative.startswith(folder + "/"):
            return FOLDERS[folder]
    return None


def main():
    failures = []
    files = 0
    for folder, _, names in os.walk(SOURCES):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, SOURCES).replace(os.sep, "/")
            source_library = library_of(relative)
            if source_library is None:
                failures.append(f"src/{relative} lies in no library of the dependency order")
                continue
            files += 1
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if "/" not in included:
                    continue  # a header beside the source: the same library
                target = library_of(included)
                if target is None:
                    if os.path.exists(os.path.join(SOURCES, included)):
                        failures.append(f"src/{relative}: {included} lies in no library")
                    continue  # generated or third-party header
                if target != source_library and target not in ALLOWED[source_library]:
                    failures.append(f"src/{relative}: {source_library} may not include {included} ({target})")
    if files == 0:
        failures.append("no sources found under src/")
    for failure in failures:
        print("not ok -", failure)
    if not failures:
        print(f"ok - {files} sources include only what the dependency order allows")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

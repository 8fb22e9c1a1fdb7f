"""A private desktop for the agent's certificate viewer: XDG folders of its own (programs, mimeapps.list,
and the system's MIME database but none of its programs) with recording programs registered for chosen
MIME types. A recording program copies the file it is given into record/<name>/."""

import os
import time


class RecordingDesktop:
    def __init__(self, root, programs):
        """programs: {name: [MIME types]}; each becomes the default program for its types."""
        self.root = root
        for folder in ("data/applications", "config", "system", "bin", "record"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        os.symlink("/usr/share/mime", os.path.join(root, "system", "mime"))
        defaults = ["[Default Applications]"]
        for name, types in programs.items():
            out = os.path.join(root, "record", name)
            os.makedirs(out)
            command = os.path.join(root, "bin", name)
            with open(command, "w") as f:
                # The copy gets its name only once it is whole.
                f.write(f"#!/bin/sh\ncp \"$1\" '{out}/.$$' && mv '{out}/.$$' '{out}/$$'\n")
            os.chmod(command, 0o755)
            with open(os.path.join(root, "data", "applications", f"varno-test-{name}.desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec='{command}' %f\n"
                        f"MimeType={';'.join(types)};\nNoDisplay=true\n")
            defaults += [f"{t}=varno-test-{name}.desktop" for t in types]
        with open(os.path.join(root, "config", "mimeapps.list"), "w") as f:
            f.write("\n".join(defaults) + "\n")

    def environment(self):
        return {"XDG_DATA_HOME": os.path.join(self.root, "data"),
                "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
                "XDG_DATA_DIRS": os.path.join(self.root, "system")}

    def take(self, name, count, limit=10.0):
        """The contents of the files the program received (waiting up to `limit` for `count` of them),
        which are then forgotten."""
        folder = os.path.join(self.root, "record", name)
        deadline = time.monotonic() + limit
        while True:
            copies = [os.path.join(folder, n) for n in os.listdir(folder) if not n.startswith(".")]
            if len(copies) >= count or time.monotonic() > deadline:
                contents = []
                for copy in copies:
                    with open(copy, "rb") as f:
                        contents.append(f.read())
                    os.remove(copy)
                return contents
            time.sleep(0.05)

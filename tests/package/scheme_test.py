#!/usr/bin/env python3
"""The varno-imza: URL scheme of the installed package: the desktop's default handler for it is our
entry, `gio open varno-imza:start` starts the agent, and a second `gio open` while it serves starts a
copy that ends by itself, with no window of its own and no error box.

Run under dbus-run-session and xvfb-run in a private network namespace (its own 127.0.0.1:14100), after
the package is installed. Prints "ok - ..." / "not ok - ..." lines.
"""

import ctypes
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from agentcheck import Report, call, port_open, wait_for  # noqa: E402

AGENT = "/usr/lib/varno-imza/varno-imza"
ENTRY = "varno-imza-link.desktop"
PR_SET_CHILD_SUBREAPER = 36
report = Report(limit=800)


def agents():
    """The running processes of the installed agent."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == AGENT:
                found.append(int(pid))
        except OSError:
            pass
    return found


def window_titles():
    """The _NET_WM_NAME of every viewable top-level window (GTK sets no WM_NAME for a title with "İ")."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    titles = []
    for line in tree.splitlines():
        window = line.strip().split(" ", 1)[0]
        if not window.startswith("0x"):
            continue
        if "IsViewable" not in subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout:
            continue
        name = subprocess.run(["xprop", "-id", window, "_NET_WM_NAME"], capture_output=True, text=True).stdout
        if "=" in name:
            titles.append(name.split("=", 1)[1].strip().strip('"'))
    return titles


def ended_children(keep):
    """Children (this process adopts what `gio open` leaves) that have ended, other than `keep`."""
    ended = []
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid == 0:
            return ended
        if pid != keep:
            ended.append((pid, os.waitstatus_to_exitcode(status)))


def gio_open(home):
    """`gio open varno-imza:start`; its status and error output. The agent it starts inherits gio's
    output, so that goes to a file, not to a pipe that would stay open while the agent runs."""
    errors = os.path.join(home, "gio.err")
    with open(errors, "w") as stderr:
        status = subprocess.run(["gio", "open", "varno-imza:start"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=stderr).returncode
    with open(errors) as stderr:
        return subprocess.CompletedProcess([], status, "", stderr.read())


def main():
    # The agent that `gio open` starts is not gio's to wait for: it comes to this process, which can
    # then tell how a copy ended.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    home = tempfile.mkdtemp(prefix="varno-scheme-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               NO_AT_BRIDGE="1")
    os.environ.update(env)

    handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/varno-imza"],
                             capture_output=True, text=True)
    report(handler.stdout.strip() == ENTRY, f"xdg-mime names {ENTRY} as the handler of varno-imza:",
           handler.stdout + handler.stderr)

    report(not agents() and not port_open(), "no agent runs before the link is opened", agents())
    opened = gio_open(home)
    report(opened.returncode == 0, "gio open varno-imza:start", opened.stderr)
    served = wait_for(lambda: port_open() and call("GET", "/version", timeout=5)[0] == 200, 30)
    first = agents()
    report(served and len(first) == 1, "the link started the installed agent, which answers GET /version",
           {"agents": first})
    if not served or len(first) != 1:
        return
    status, version = call("GET", "/version")
    report(status == 200 and version.get("name") == "Varno İmza", "it is Varno İmza", version)
    report(wait_for(lambda: window_titles().count("Varno İmza") == 1, 20), "its window shows", window_titles())

    opened = gio_open(home)
    report(opened.returncode == 0, "gio open varno-imza:start again while the agent serves", opened.stderr)
    ended = []
    wait_for(lambda: ended.extend(ended_children(first[0])) or ended, 30)
    report(len(ended) == 1 and ended[0][1] == 0, "the second copy ended by itself, with status 0", ended)
    titles = window_titles()
    report(titles.count("Varno İmza") == 1 and "Error occured" not in titles,
           "still one agent window, and no error box", titles)
    report(agents() == first and call("GET", "/version")[0] == 200, "the first agent still serves", agents())

    for pid in first:
        os.kill(pid, 15)
    wait_for(lambda: not agents(), 20)
    ended_children(None)
    subprocess.run(["rm", "-rf", home])


main()
sys.exit(1 if report.failures else 0)

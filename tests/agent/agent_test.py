#!/usr/bin/env python3
"""The whole agent on a virtual desktop: the real varno-imza with a tray host (trayer), a
notification service (dunst, watched with dbus-monitor) and the user's clicks and keys (xdotool).

Run inside `dbus-run-session -- xvfb-run -a` (see run.sh). Arguments:
  --agent PATH            the varno-imza executable
  --lifecycle-test PATH   gui_app_lifecycle_test (reads the error box of a second copy in-process)
  --artifacts DIR         where the screenshots go

Each step prints "ok - ..." or "not ok - ..."; the exit status is 1 when any step failed.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xclient  # noqa: E402
from agentcheck import PORT, Report, port_open, wait_for  # noqa: E402

WINDOW_TITLE = "Varno İmza"
BALLOON_TEXT = "Arka planda çalışıyor"
FRAME_SIZE = (690, 426)

report = Report(limit=None)
processes = []
workdir = tempfile.mkdtemp(prefix="varno-agent-test-")


def start(name, command, **kwargs):
    log = open(os.path.join(workdir, name + ".log"), "wb")
    env = dict(os.environ, NO_AT_BRIDGE="1")
    env.update(kwargs.pop("env", {}))
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env, **kwargs)
    processes.append(process)
    return process


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


# --- the X side -----------------------------------------------------------------------------

def top_windows():
    """Children of the root window: (id, name, instance, class, width, height, x, y)."""
    out = run("xwininfo", "-root", "-children").stdout
    windows = []
    for line in out.splitlines():
        m = re.match(r'\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"(.*)" "(.*)")?\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)',
                     line)
        if m:
            windows.append((int(m.group(1), 16), m.group(2) or "", m.group(3) or "", m.group(4) or "",
                            int(m.group(5)), int(m.group(6)), int(m.group(7)), int(m.group(8))))
    return windows


def is_viewable(window):
    return "IsViewable" in run("xwininfo", "-id", str(window)).stdout


def find_window(title, viewable=True):
    for w in top_windows():
        if w[1] == title and w[2] == "varno-imza" and (not viewable or is_viewable(w[0])):
            return w[0]
    return None


def agent_popups():
    """Viewable windows of the agent other than its main window (menus, the error box)."""
    return [w for w in top_windows() if w[2] == "varno-imza" and w[1] != WINDOW_TITLE and is_viewable(w[0])]


def tray_icon():
    """The agent's icon window, embedded in trayer's panel."""
    tree = run("xwininfo", "-root", "-tree").stdout
    inside_panel = False
    for line in tree.splitlines():
        if '("panel" "trayer")' in line:
            inside_panel = True
            continue
        if inside_panel and '("varno-imza" "Varno-imza")' in line:
            return int(line.split()[0], 16)
    return None


def geometry(window):
    out = run("xwininfo", "-id", str(window)).stdout
    values = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out)}
    return values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"]


def xdotool(*args):
    return run("xdotool", *args)


def open_tray_menu():
    icon = tray_icon()
    if icon is None:
        return False
    before = {w[0] for w in agent_popups()}
    xdotool("mousemove", "--window", str(icon), "6", "12", "click", "3")
    return wait_for(lambda: {w[0] for w in agent_popups()} - before, limit=10)


def screenshot(window, path):
    result = run("import", "-window", str(window), path)
    return result.returncode == 0 and os.path.exists(path)


# --- the notification side ------------------------------------------------------------------

def notify_calls(monitor_log):
    """The (summary, body) of every Notify call that dbus-monitor saw."""
    with open(monitor_log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    calls = []
    for block in re.split(r"\n(?=method call )", text):
        if "member=Notify" not in block:
            continue
        strings = re.findall(r'^\s+string "(.*)"$', block, re.M)
        # app_name, app_icon, summary, body
        if len(strings) >= 4:
            calls.append((strings[2], strings[3]))
    return calls


# --- the HTTP side --------------------------------------------------------------------------

def ask_unknown_path():
    """Status, parsed body and headers of a GET to a path that has no route."""
    try:
        urllib.request.urlopen("http://127.0.0.1:%d/bilinmeyen" % PORT, timeout=10)
        return None
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode("utf-8")), e.headers
    except (urllib.error.URLError, OSError):
        return None


def answers_404():
    answer = ask_unknown_path()
    return (answer is not None and answer[0] == 404
            and answer[1] == {"error": {"errorCode": "RESOURCE_NOT_FOUND", "errorMessage": "Kaynak bulunamadı"}}
            and answer[2].get("Access-Control-Allow-Origin") == "*")


# --- the scenario ---------------------------------------------------------------------------

def start_agent(name, agent):
    process = start(name, [agent])
    window = wait_for(lambda: find_window(WINDOW_TITLE))
    return process, window


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--lifecycle-test", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    if not report(not port_open(), "port %d is free before the test" % PORT):
        return

    monitor_log = os.path.join(workdir, "notifications.txt")
    monitor = subprocess.Popen(
        ["dbus-monitor", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
        stdout=open(monitor_log, "wb"), stderr=subprocess.DEVNULL)
    processes.append(monitor)
    start("dunst", ["dunst"])
    start("trayer", ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                     "--transparent", "false", "--SetDockType", "true"])
    has_owner = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
    report(wait_for(lambda: "boolean true" in run(*has_owner).stdout), "dunst serves notifications")
    report(wait_for(lambda: any(w[3] == "trayer" and w[1] == "panel" for w in top_windows())), "trayer runs")

    # Start-up: the window is shown at once, at its place and size, the icon sits in the tray and
    # the service answers.
    first, window = start_agent("agent-first", args.agent)
    if not report(window is not None, "the agent shows its window at start-up"):
        return
    report(geometry(window) == (50, 50) + FRAME_SIZE, "the window is at (50, 50) with 690 x 426",
           str(geometry(window)))
    report(wait_for(tray_icon) is not None, "the icon is in the tray")
    report(wait_for(answers_404), "the service answers an unknown path with the 404 JSON error")
    time.sleep(0.5)  # let the log rows paint before the picture
    shot = os.path.join(args.artifacts, "main-window.png")
    report(screenshot(window, shot), "screenshot of the window kept as " + shot)
    screenshot("root", os.path.join(args.artifacts, "desktop.png"))

    # The close box hides the window and sends the notification; the service keeps answering.
    seen = len(notify_calls(monitor_log))
    xclient.send_close_request(window)
    report(wait_for(lambda: not is_viewable(window)), "the close box hides the window")
    report(first.poll() is None, "the agent keeps running after the close box")
    report(wait_for(lambda: notify_calls(monitor_log)[seen:] == [(WINDOW_TITLE, BALLOON_TEXT)]),
           "hiding sends the notification \"Varno İmza\" / \"Arka planda çalışıyor\"",
           str(notify_calls(monitor_log)[seen:]))
    report(answers_404(), "the service answers while the window is hidden")

    # The tray menu: "&Varno İmza" (mnemonic V) shows the window again.
    report(bool(open_tray_menu()), "a right click on the tray icon opens the menu")
    popups = agent_popups()
    if popups:
        screenshot(popups[0][0], os.path.join(args.artifacts, "tray-menu.png"))
        # Two items of one line each, no separator.
        report(len(popups) == 1 and 40 <= popups[0][5] <= 90, "the menu is two items high", str(popups))
    xdotool("key", "v")
    report(wait_for(lambda: is_viewable(window)), "\"&Varno İmza\" shows the window again")

    # "Kapat" behaves like the close box.
    seen = len(notify_calls(monitor_log))
    x, y, width, height = geometry(window)
    xdotool("mousemove", "--window", str(window), str(width - 80), str(height - 22), "click", "1")
    report(wait_for(lambda: not is_viewable(window)), "\"Kapat\" hides the window")
    report(wait_for(lambda: notify_calls(monitor_log)[seen:] == [(WINDOW_TITLE, BALLOON_TEXT)]),
           "\"Kapat\" sends the notification too", str(notify_calls(monitor_log)[seen:]))
    report(answers_404(), "the service answers after \"Kapat\"")

    # Keyboard walk: the first item is the one that shows the window, and a third step down wraps
    # back to it, so the menu holds exactly two items.
    open_tray_menu()
    xdotool("key", "Down", "Down", "Down", "Return")
    report(wait_for(lambda: is_viewable(window)), "three steps down in the menu land on \"&Varno İmza\" again")
    report(first.poll() is None, "the agent still runs")

    # A second copy: the port is taken, so it shows "Error occured" and ends after OK; the first copy
    # is not affected.
    second = start("agent-second", [args.agent])
    box = wait_for(lambda: find_window("Error occured"))
    if report(box is not None, "a second copy shows the box \"Error occured\""):
        screenshot(box, os.path.join(args.artifacts, "error-box.png"))
        xdotool("windowfocus", "--sync", str(box))
        xdotool("key", "--window", str(box), "Return")
        try:
            second.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        report(second.poll() == 0, "after OK the second copy ends", "exit status %s" % second.poll())
    report(first.poll() is None and answers_404(), "the first copy keeps serving")
    report(is_viewable(window), "the first copy's window is untouched")

    # What the box says, read in-process from the same application object while the real agent
    # holds the port.
    lifecycle = run(args.lifecycle_test, "--gtest_filter=AppLifecycle.StartupErrorIsShownThenTheAgentEnds",
                    env=dict(os.environ, VARNO_TEST_PORT=str(PORT), VARNO_TEST_PORT_TAKEN="1", NO_AT_BRIDGE="1"),
                    timeout=120)
    report(lifecycle.returncode == 0,
           "the box reads \"Address already in use: 127.0.0.1:14100\" over the window (in-process copy)",
           lifecycle.stdout[-2000:])
    report(first.poll() is None and answers_404(), "the first copy keeps serving after the in-process copy")

    # "&Çıkış" (mnemonic Ç) ends the agent: the icon leaves the tray and the port closes.
    report(bool(open_tray_menu()), "the menu opens again")
    xdotool("key", "ccedilla")
    try:
        first.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pass
    report(first.poll() == 0, "\"&Çıkış\" ends the agent", "exit status %s" % first.poll())
    report(wait_for(lambda: tray_icon() is None), "the icon leaves the tray")
    report(not port_open(), "the port is closed after quitting")

    # A restart right after quitting, although the first copy served requests, binds at once.
    third, window = start_agent("agent-restart", args.agent)
    report(window is not None and wait_for(answers_404, limit=10), "a restart right after quitting serves at once")
    report(find_window("Error occured") is None, "the restart shows no error box")
    # The last item of the menu is "&Çıkış".
    if open_tray_menu():
        xdotool("key", "Up", "Return")
    try:
        third.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pass
    report(third.poll() == 0, "the last menu item ends the restarted agent", "exit status %s" % third.poll())


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # a broken step must still clean up and fail the test
        report(False, "the scenario ran to its end", repr(e))
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if report.failures:
            for name in os.listdir(workdir):
                if name.endswith(".log"):
                    with open(os.path.join(workdir, name), errors="replace") as f:
                        print("--- %s\n%s" % (name, f.read()[-3000:]))
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(1 if report.failures else 0)

"""The card holder at the agent's final-try dialog, on the virtual display: watches for the dialog and
answers every one that appears the same way, with the keys a person would press (Escape refuses; Tab
moves from the focused "Vazgeç" to "PIN kodunu dene", space presses it)."""

import subprocess
import threading
import time

TITLE = "Son PIN denemesi"
KEYS = {"refuse": ["Escape"], "confirm": ["Tab", "space"]}


def visible_dialogs():
    """The mapped windows with the dialog's title. Found by _NET_WM_NAME (xwininfo shows it): where
    Xlib cannot convert the title to the locale, as "İ" under C.UTF-8, GTK sets no WM_NAME, and
    `xdotool search --name` finds nothing."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    windows = [line.split()[0] for line in tree.splitlines() if TITLE in line and line.split()[0].startswith("0x")]
    return [int(w, 16) for w in windows if "IsViewable" in
            subprocess.run(["xwininfo", "-id", w], capture_output=True, text=True).stdout]


class FinalTryAnswers:
    """Within a `with` block, answers each final-try dialog with `answer` ("refuse", "confirm", or None
    to leave it open); `shown` counts the dialogs seen."""

    def __init__(self, answer):
        self.answer = answer
        self.shown = 0
        self.handled = set()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def watch(self):
        while not self.stop.is_set():
            for window in visible_dialogs():
                if window in self.handled:
                    continue
                self.handled.add(window)
                self.shown += 1
                if self.answer:
                    # Real key strokes (XTEST) to the modal dialog, which has the keyboard once it is
                    # mapped: keys sent to a window with XSendEvent leave GTK's modal state so that the
                    # next dialog ends at once.
                    time.sleep(0.3)
                    subprocess.run(["xdotool", "key", *KEYS[self.answer]], capture_output=True, timeout=10)
            time.sleep(0.1)

"""What the tests of the running agent share: "ok - ..." / "not ok - ..." lines with a tally, calls to
its HTTP service on 127.0.0.1:14100, starting it until it serves and ending it, and the files of the
SoftHSM token that serves as its card."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

PORT = 14100
BASE = f"http://127.0.0.1:{PORT}"


class Report:
    """Prints one line a check and remembers the failed ones; `detail` shows with a failure only,
    cut to `limit` characters (None: whole)."""

    def __init__(self, limit=500):
        self.limit = limit
        self.failures = []

    def __call__(self, ok, what, detail=""):
        shown = "" if ok or not detail else ": " + str(detail)[:self.limit]
        print(("ok - " if ok else "not ok - ") + what + shown, flush=True)
        if not ok:
            self.failures.append(what)
        return ok

    def finish(self, success):
        """Prints the summary (`success` when nothing failed) and ends the test with its status."""
        print(f"{len(self.failures)} failed" if self.failures else success)
        sys.exit(1 if self.failures else 0)

    def run(self, main, work, success):
        """Runs the test's `main`, removes its `work` folder whatever happens, and finishes."""
        try:
            main()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.finish(success)


def skip_without(*tools):
    """Ends the test as skipped (status 77) when one of the programs is not installed."""
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            sys.exit(77)


def wait_for(condition, limit=20.0, step=0.1):
    """Polls `condition` until it gives a true value or `limit` seconds have passed; returns its last value."""
    deadline = time.monotonic() + limit
    while True:
        result = condition()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(step)


def call(method, path, body=None, timeout=120):
    """One request with a JSON body; the status and the parsed answer (None when it is empty)."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(BASE + path, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            status, text = answer.status, answer.read()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read()
    return status, json.loads(text) if text else None


def port_open():
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def start_agent(command, log_path, env=None, limit=30):
    """Starts the agent (without the accessibility bus, which a virtual display lacks), its output
    going to `log_path`, and waits until it answers. Returns the process and whether it answers; it
    does not when it ended or `limit` seconds passed."""
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command if isinstance(command, list) else [command], stdout=log,
                                   stderr=subprocess.STDOUT, env=dict(env or os.environ, NO_AT_BRIDGE="1"))

    def answers():
        try:
            return call("OPTIONS", "/", timeout=5)[0] == 200
        except OSError:
            return process.poll() is not None

    return process, bool(wait_for(answers, limit, step=0.2)) and process.poll() is None


def end(process, limit=20):
    """The exit status once the process has ended by itself within `limit` seconds; otherwise it is
    killed and the answer is None."""
    try:
        return process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


class Token:
    """The files of the SoftHSM token folder (tests/fixtures/make-softhsm-token.sh)."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def pin(self):
        with open(self.path("pin")) as f:
            return f.read().strip()

    def certificate_b64(self, name):
        """A certificate file of the token (DER) in base64, as the agent lists it."""
        with open(self.path(name), "rb") as f:
            return base64.b64encode(f.read()).decode()

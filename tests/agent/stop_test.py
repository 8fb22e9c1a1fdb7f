#!/usr/bin/env python3
"""How the real varno-imza ends, and what it leaves: SIGTERM, SIGINT and SIGHUP stop it in order (exit
status 0, port freed); SIGTERM while a large document is being signed ends the Java helper and leaves no
file of ours; a killed agent takes its helper with it, and the next start removes what it left; the
start-up sweep removes only what ended copies of the agent left; SIGTERM while a vendor module hangs in a
card call answers the request and ends the agent and its card host within seconds.

Run inside `dbus-run-session` under `xvfb-run -a`, with LD_LIBRARY_PATH and SOFTHSM2_CONF pointing at the
SoftHSM fixture. Arguments: AGENT TOKEN_FOLDER FAULT_MODULE_FOLDER. Each step prints "ok - ..." or "not ok - ..."; exit 1 on
any failure.
"""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from agentcheck import Report, Token, call, end, port_open, skip_without, start_agent, wait_for  # noqa: E402

agent, token, fault_modules = sys.argv[1], Token(sys.argv[2]), sys.argv[3]
work = tempfile.mkdtemp(prefix="varno-stop-")
temp = os.path.join(work, "tmp")  # the agent's temporary folder
os.makedirs(temp)
report = Report()


def start(name):
    return start_agent(agent, os.path.join(work, name + ".log"), env=dict(os.environ, TMPDIR=temp))[0]


def ours():
    return sorted(n for n in os.listdir(temp) if n.startswith("varno-imza-"))


def entries(names):
    """The agent's entries among `names`, without the lock file by which it marks them as in use."""
    return [n for n in names if not n.endswith(".lock")]


def state(pid):
    """The process state letter from /proc ("Z" for a zombie, "T" when stopped); None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def running(pid):
    """True for a live process; a zombie or a missing one is not running."""
    return state(pid) not in (None, "Z")


def signing_helper():
    """The pid of the Java helper that signs for our agent (its arguments name our temporary folder)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if b"hsm-service.jar" in b" ".join(arguments) and b"sign" in arguments and \
                any(a.startswith(temp.encode()) for a in arguments):
            return int(entry)
    return None


def card_hosts(parent):
    """The card host processes that `parent` started."""
    hosts = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, rest = f.read().rsplit(")", 1)
        except (OSError, ValueError):
            continue
        if name.endswith("(varno-imza-card") and int(rest.split()[1]) == parent:
            hosts.append(int(entry))
    return hosts


def dead_pid():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def sweep_at_start():
    """What ended copies left goes; what a running process holds, other names and other places stay."""
    dead, alive = dead_pid(), os.getpid()
    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "keep"), "w") as f:
        f.write("canary")
    stale_folder = os.path.join(temp, f"varno-imza-{dead}-aB3xYz")
    os.makedirs(os.path.join(stale_folder, "deep"))
    for name in ("document", "certificate", "deep/result"):
        with open(os.path.join(stale_folder, name), "w") as f:
            f.write("belge")
    os.symlink(outside, os.path.join(stale_folder, "link"))
    stale = [f"varno-imza-{dead}-aB3xYz", f"varno-imza-{dead}-Qw12er.cer", f"varno-imza-{dead}-link"]
    with open(os.path.join(temp, stale[1]), "w") as f:
        f.write("MIIB")
    os.symlink(os.path.join(outside, "keep"), os.path.join(temp, stale[2]))
    kept = [f"varno-imza-{alive}-Zx98cv", f"varno-imza-{alive}-Zx98cv.cer", "varno-imza-x1-abc",
            f"varno-imza-{dead}", f"other-{dead}-abc"]
    os.makedirs(os.path.join(temp, kept[0]))
    for name in kept[1:]:
        open(os.path.join(temp, name), "w").close()
    # Copies that hold a lock on "varno-imza-<pid>-<tag>.lock" are told by it, not by their number: one
    # running in another PID namespace (its number has ended here) keeps its entries, and one that
    # ended while its number now runs here loses them, lock file included.
    elsewhere = [f"varno-imza-{dead}-Run001-aB3xYz", f"varno-imza-{dead}-Run001-Qw12er.cer",
                 f"varno-imza-{dead}-Run001.lock"]
    ended = [f"varno-imza-{alive}-End001-aB3xYz", f"varno-imza-{alive}-End001-Qw12er.cer",
             f"varno-imza-{alive}-End001.lock"]
    for names in (elsewhere, ended):
        os.makedirs(os.path.join(temp, names[0]))
        for name in names[1:]:
            open(os.path.join(temp, name), "w").close()
    held = os.open(os.path.join(temp, elsewhere[2]), os.O_RDWR)
    fcntl.flock(held, fcntl.LOCK_EX)
    kept += elsewhere

    process = start("sweep")
    left = sorted(os.listdir(temp))
    report(left == sorted(kept), "start-up removes only what ended copies left", left)
    os.close(held)
    with open(os.path.join(outside, "keep")) as f:
        report(f.read() == "canary", "links are removed, never followed")
    process.send_signal(signal.SIGTERM)
    end(process)
    for name in kept:
        path = os.path.join(temp, name)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def each_signal_stops_in_order():
    for name in ("SIGTERM", "SIGINT", "SIGHUP"):
        process = start(name)
        if not report(process.poll() is None and port_open(), f"the agent runs before {name}"):
            end(process, 0)
            continue
        process.send_signal(getattr(signal, name))
        status = end(process)
        report(status == 0, f"{name} ends the agent in order (exit status 0)", status)
        report(not port_open(), f"after {name} the port is free")
    report(ours() == [], "the stopped agents left nothing in the temporary folder", ours())


def large_document():
    items = "".join(f'<kalem no="{i}">Çay ve şeker {i}</kalem>' for i in range(400000))
    return '<?xml version="1.0" encoding="UTF-8"?><fatura>' + items + "</fatura>"


def sign_in_background(document, results):
    rsa, pin = token.certificate_b64("rsa-cert.der"), token.pin()

    def run():
        try:
            results.append(call("POST", "/signature?hsmtype=akis", {
                "certificate": {"keyId": "AQ==", "value": rsa}, "document": document, "pin": pin}, timeout=300))
        except OSError as error:
            results.append(("no answer", str(error)))

    thread = threading.Thread(target=run)
    thread.start()
    return thread


def frozen(pid):
    """Stops the helper where it is, so that it cannot finish the document before the agent is stopped
    or killed (both end it with SIGKILL, which a stopped process still takes). False when it had
    already ended."""
    try:
        os.kill(pid, signal.SIGSTOP)
    except ProcessLookupError:
        return False
    return wait_for(lambda: state(pid) in ("T", "Z", None), 10) and state(pid) == "T"


def signing_agent(name, document):
    """An agent started under `name` that a caller has sign `document`: the process, the caller's thread,
    its results and the pid of the Java helper; None (reported) when no helper starts."""
    process = start(name)
    results = []
    thread = sign_in_background(document, results)
    helper = wait_for(signing_helper, 90)
    if report(helper is not None and frozen(helper), "the Java helper signs the large document"):
        return process, thread, results, helper
    process.kill()
    thread.join()
    return None


def sigterm_while_signing(document):
    signing = signing_agent("signing", document)
    if signing is None:
        return
    process, thread, results, helper = signing
    folders = ours()
    process.send_signal(signal.SIGTERM)
    status = end(process, 40)
    thread.join(60)
    report(status == 0, "SIGTERM during signing ends the agent in order", status)
    report(not running(helper), "the helper does not outlive the agent")
    report(results and results[0][0] == 500 and results[0][1]["error"]["errorCode"] == "SERVICE_STOPPING",
           "the caller is told that the request was given up (SERVICE_STOPPING)", results)
    report(len(entries(folders)) == 1 and not set(entries(folders)) & set(ours()),
           "the helper's folder with the document is gone", (folders, ours()))
    report(ours() == [], "nothing named varno-imza-* is left, the agent's lock file included", ours())

    process = start("after-sigterm")
    report(ours() == [] and process.poll() is None, "the next start finds nothing to sweep", ours())
    process.send_signal(signal.SIGTERM)
    end(process)


def sigkill_while_signing(document):
    signing = signing_agent("killed", document)
    if signing is None:
        return
    process, thread, _, helper = signing
    process.kill()
    process.wait()
    thread.join(60)
    report(wait_for(lambda: not running(helper), 10), "a killed agent takes its helper with it")
    left = ours()
    report(len(entries(left)) == 1 and len(left) == 2,
           "the killed agent could not remove the helper's folder (nor its lock file)", left)

    process = start("after-sigkill")
    report(process.poll() is None and ours() == [], "the next start removes the killed copy's folder", ours())
    process.send_signal(signal.SIGTERM)
    report(end(process) == 0, "and stops in order again")


def sigterm_while_the_card_hangs():
    script, calls = os.path.join(work, "hang.script"), os.path.join(work, "hang.calls")
    with open(script, "w") as f:
        f.write("rv C_GetSlotList * hang\n")
    env = dict(os.environ, TMPDIR=temp, FAKEP11_SCRIPT=script, FAKEP11_LOG=calls,
               LD_LIBRARY_PATH=fault_modules + ":" + os.environ.get("LD_LIBRARY_PATH", ""))
    process = start_agent(agent, os.path.join(work, "hang.log"), env=env)[0]
    results = []

    def run():
        try:
            results.append(call("GET", "/certificate?hsmtype=gemsafe", timeout=60))
        except OSError as error:
            results.append(("no answer", str(error)))

    thread = threading.Thread(target=run)
    thread.start()

    def hung():
        try:
            with open(calls) as f:
                return "C_GetSlotList hang" in f.read()
        except OSError:
            return False

    hosts = card_hosts(process.pid) if wait_for(hung, 20) else []
    if not report(len(hosts) == 1, "the card host hangs in C_GetSlotList", hosts):
        process.kill()
        thread.join()
        return
    started = time.monotonic()
    process.send_signal(signal.SIGTERM)
    status = end(process, 40)
    took = time.monotonic() - started
    thread.join(60)
    report(status == 0 and took < 8, "SIGTERM during a hung card call ends the agent in order within seconds",
           (status, round(took, 1)))
    report(results and results[0][0] == 500 and results[0][1]["error"]["errorCode"] == "SERVICE_STOPPING",
           "the caller of the hung card call is told SERVICE_STOPPING", results)
    report(not running(hosts[0]), "the card host does not outlive the agent")


def main():
    if not report(not port_open(), "port 14100 is free before the test"):
        return
    sweep_at_start()
    each_signal_stops_in_order()
    document = large_document()
    sigterm_while_signing(document)
    sigkill_while_signing(document)
    sigterm_while_the_card_hangs()


if __name__ == "__main__":
    skip_without("java", "xvfb-run")
    report.run(main, work, "the agent stops in order and leaves nothing")

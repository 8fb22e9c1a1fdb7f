"""The real PKCS#11 stack of a card holder's machine, made of real parts: pcscd with vpcd as its reader
driver, our PIV card (piv_card.py) in that reader, OpenSC's opensc-pkcs11.so as the vendor module, and
the real varno-imza that loads it.

The caller runs inside a private network namespace with `lo` up (run.sh): vpcd's port and the agent's
14100 are then its own. pcscd runs in a private mount namespace where a folder of ours is bound over
/run, so its fixed socket path /run/pcscd/pcscd.comm lands in that folder, where the module finds it
through PCSCLITE_CSOCK_NAME.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from agentcheck import call, end, port_open, start_agent, wait_for  # noqa: E402,F401

OPENSC_MODULE = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
VPCD_PORT = 35963
PIN, PUK = "123456", "12345678"
TOOLS = ("pcscd", "unshare", "mount", "openssl", "python3", "opensc-tool")
# The first of vpcd's two readers: the one on VPCD_PORT.
READER = "Virtual PCD 00 00"


def missing_parts():
    """What the tier needs and this machine lacks, as a reason to skip; None when all is there."""
    if os.geteuid() != 0:
        return "the real-card tier needs root for its namespaces"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    for path in (OPENSC_MODULE, VPCD_DRIVER):
        if not os.path.exists(path):
            return f"{path} is not installed"
    try:
        import cryptography  # noqa: F401
    except ImportError:
        return "python3-cryptography is not installed"
    return None


class Stack:
    """One reader with at most one card in it, and the agent. `work` is a fresh folder; the cards
    are copied from `cards` (make-cards.sh) so that every run starts with full PIN counters."""

    def __init__(self, work, cards):
        self.work = work
        self.cards = os.path.join(work, "cards")
        shutil.copytree(cards, self.cards)
        self.run = os.path.join(work, "run")
        os.makedirs(os.path.join(self.run, "pcscd"))
        self.readers = os.path.join(work, "reader.conf.d")
        os.makedirs(self.readers)
        with open(os.path.join(self.readers, "vpcd"), "w") as f:
            f.write(f'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:0x{VPCD_PORT:04X}\n'
                    f"LIBPATH {VPCD_DRIVER}\nCHANNELID 0x{VPCD_PORT:04X}\n")
        self.apdu_log = os.path.join(work, "apdu.log")
        self.pcscd = self.card = self.agent = None
        self.card_name = None
        # The agent's module folder: the default card type's file name is OpenSC's module.
        self.modules = os.path.join(work, "lib")
        os.makedirs(self.modules)
        os.symlink(OPENSC_MODULE, os.path.join(self.modules, "libakisp11.so"))
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        self.temp = os.path.join(work, "tmp")
        os.makedirs(self.temp)

    # --- the reader ---------------------------------------------------------------------------

    @property
    def socket(self):
        return os.path.join(self.run, "pcscd", "pcscd.comm")

    def start_reader(self):
        if os.path.exists(self.socket):
            os.remove(self.socket)
        log = open(os.path.join(self.work, "pcscd.log"), "ab")
        self.pcscd = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /run && exec pcscd --foreground --config "$1"', self.run, self.readers],
            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        if not wait_for(lambda: os.path.exists(self.socket) or self.pcscd.poll() is not None, limit=10):
            raise RuntimeError("pcscd did not start")
        if self.pcscd.poll() is not None:
            raise RuntimeError("pcscd ended at start-up")

    def stop_reader(self):
        if self.pcscd and self.pcscd.poll() is None:
            self.pcscd.terminate()
            end(self.pcscd, 10)
        self.pcscd = None

    # --- the card -----------------------------------------------------------------------------

    def card_folder(self, name=None):
        return os.path.join(self.cards, name or self.card_name)

    def state(self, name=None):
        """The card's own state: PIN and PUK with their counters."""
        with open(os.path.join(self.card_folder(name), "card.json")) as f:
            return json.load(f)

    def set_tries(self, tries, name=None):
        """Sets the PIN counter of a card that is not in the reader."""
        state = self.state(name)
        state["pin_tries"] = tries
        with open(os.path.join(self.card_folder(name), "card.json"), "w") as f:
            json.dump(state, f)

    def at_signature(self, what):
        """Steers the card in the reader at its next signature: "freeze", "pull" or None."""
        path = os.path.join(self.card_folder(), "at-signature")
        if what is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "w") as f:
                f.write(what)

    def apdus(self, since=0):
        """Command APDUs in the log lines from `since` on."""
        return sum(1 for line in self.apdu_lines()[since:] if " > " in line)

    def apdu_lines(self):
        try:
            with open(self.apdu_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pins_sent(self, since=0):
        """PIN and PUK tries that reached the card (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER
        with data) in the APDU log lines from `since` on."""
        return sum(1 for line in self.apdu_lines()[since:] if " > " in line and "bytes>" in line)

    def insert(self, name="card-a", wait=True):
        """Puts a card in the reader; with `wait`, until pcscd has powered it (about a second)."""
        self.remove()
        self.card_name = name
        with open(self.apdu_log, "a") as f:
            f.write("# insert %s\n" % name)
        before = self.powered()
        self.card = subprocess.Popen([sys.executable, os.path.join(HERE, "piv_card.py"), self.card_folder(),
                                      "--port", str(VPCD_PORT), "--log", self.apdu_log])
        if wait:
            self.wait_powered(before)

    def powered(self):
        """How often pcscd has powered a card so far."""
        return sum(1 for line in self.apdu_lines() if line.endswith("power on"))

    def wait_powered(self, before):
        """Waits until pcscd powers the card once more than `before` times."""
        if not wait_for(lambda: self.powered() > before or self.card.poll() is not None, limit=30):
            raise RuntimeError("pcscd did not power the card")
        time.sleep(0.2)  # pcscd reports the card once it has read the ATR

    def remove(self):
        """Takes the card out of the reader (ends the emulator, frozen or not) and, with pcscd up, waits
        until pcscd has seen the reader empty: a card put in before that is taken for the same card
        still in the reader, and never powered."""
        taken = self.card is not None
        if self.card and self.card.poll() is None:
            self.card.terminate()
            end(self.card, 5)
        self.card = None
        if self.card_name:
            self.at_signature(None)
        if taken and self.pcscd and self.pcscd.poll() is None:
            if not wait_for(lambda: self.reader_has_card() is False, limit=30):
                raise RuntimeError("pcscd did not see the card go")

    def reader_has_card(self):
        """What pcscd says of the reader: True or False, None when it cannot tell."""
        listed = subprocess.run(["opensc-tool", "--list-readers"], capture_output=True, text=True, timeout=10,
                                env=dict(os.environ, PCSCLITE_CSOCK_NAME=self.socket))
        for line in listed.stdout.splitlines():
            fields = line.split()
            if line.endswith(READER) and len(fields) > 1:
                return fields[1] == "Yes"
        return None

    def card_gone(self):
        return self.card is None or self.card.poll() is not None

    # --- the agent ----------------------------------------------------------------------------

    def environment(self):
        return dict(os.environ, LD_LIBRARY_PATH=self.modules, PCSCLITE_CSOCK_NAME=self.socket, HOME=self.home,
                    TMPDIR=self.temp, NO_AT_BRIDGE="1")

    def start_agent(self, agent):
        self.agent, answers = start_agent(agent, os.path.join(self.work, "agent.log"), env=self.environment())
        if not answers:
            raise RuntimeError("the agent does not answer")
        return self.agent

    def stop_agent(self, limit=20):
        """Stops the agent with SIGTERM; its exit status, or None when it had to be killed."""
        if self.agent is None:
            return None
        status = None
        if self.agent.poll() is None:
            self.agent.send_signal(signal.SIGTERM)
        status = end(self.agent, limit)
        self.agent = None
        return status

    def temp_files(self):
        return sorted(os.listdir(self.temp))

    def close(self):
        """Ends every process of the stack, whatever state it is in."""
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        self.remove()
        self.stop_reader()

    def log_tail(self, name, size=3000):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()[-size:]
        except OSError:
            return ""


def timed_call(method, path, body=None, limit=120):
    """One request: (status, answer, seconds); status and answer are None when no answer came within
    `limit` seconds or the connection closed without one."""
    started = time.monotonic()
    try:
        status, answer = call(method, path, body, timeout=limit)
    except (OSError, ValueError):
        status, answer = None, None
    return status, answer, time.monotonic() - started


def error_code(answer):
    try:
        return answer["error"]["errorCode"]
    except (TypeError, KeyError):
        return None


class InFlight:
    """A request running on its own thread; `result()` waits for (status, answer, seconds)."""

    def __init__(self, method, path, body=None, limit=120):
        import threading
        self.value = None
        self.thread = threading.Thread(target=self._run, args=(method, path, body, limit), daemon=True)
        self.thread.start()

    def _run(self, *args):
        self.value = timed_call(*args)

    def done(self):
        return not self.thread.is_alive()

    def result(self, limit=None):
        self.thread.join(limit)
        return self.value


def signed_info_request(key_id, pin=PIN, data=b"<ds:SignedInfo>imza</ds:SignedInfo>"):
    import base64
    return {"certificate": {"keyId": key_id}, "signedInfo": base64.b64encode(data).decode(), "pin": pin,
            "base64": True}


def run_tier(main, needs=(), success="all real-card cases ok"):
    """Runs a tier's `main(stack, args)` with the reader up and card-a in it, and ends every process
    afterwards. Arguments: AGENT CARDS_FOLDER. Skips (77) when a part is missing."""
    import argparse
    import tempfile
    from agentcheck import Report
    reason = missing_parts()
    for tool in needs:
        if reason is None and shutil.which(tool) is None:
            reason = f"{tool} is not installed"
    if reason:
        print("SKIP: " + reason)
        sys.exit(77)
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("cards")
    args = parser.parse_args()
    report = Report()
    work = tempfile.mkdtemp(prefix="varno-realcard-")
    stack = Stack(work, args.cards)
    try:
        stack.start_reader()
        stack.insert("card-a")
        stack.start_agent(args.agent)
        main(stack, args, report)
    except Exception as e:  # a broken step must still clean up and fail the test
        report(False, "the scenario ran to its end", repr(e))
    finally:
        stack.close()
        if report.failures:
            for name in ("agent.log", "pcscd.log", "apdu.log"):
                print(f"--- {name}\n{stack.log_tail(name)}")
        shutil.rmtree(work, ignore_errors=True)
    report.finish(success)

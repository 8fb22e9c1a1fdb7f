#!/usr/bin/env python3
"""What a card holder's card does to the agent: a key that wants its
PIN before every signature, a card that stops answering, pages that pile up card requests, quitting
while the card hangs, and the codes after a confirmed wrong last try and a card pulled mid-signature.

Run by run.sh (private network namespace, virtual display). Arguments: AGENT CARDS_FOLDER.
"""

import base64
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from dialog import FinalTryAnswers  # noqa: E402
from realcard_test import SIGNED_INFO, WRONG_PIN, Cases  # noqa: E402
from stack import InFlight, error_code, run_tier, signed_info_request, timed_call, wait_for  # noqa: E402
from verify import signature_verifies, xml_verifies  # noqa: E402

# The codes the agent answers with.
CODES = {
    "busy": "SMART_CARD_BUSY",  # behind a card held past the stall bound, or beyond the queue behind a slow one
    "card stopped answering": "SMART_CARD_NOT_RESPONDING",  # the card or its module missed its deadline
    "stopping": "SERVICE_STOPPING",
    "locked": "CKR_PIN_LOCKED",
    "removed": ("SMART_CARD_NOT_FOUND", "CKR_DEVICE_REMOVED", "CKR_TOKEN_NOT_PRESENT"),
}
# Bounds in seconds: hangs, not speed targets.
AT_ONCE = 5  # a request that needs no card, or that is refused as busy
FROZEN_CARD_ANSWERED = 65  # the deadline of a signature on a card that stopped answering, with a margin
QUIT_WITHIN = 5  # "the same few seconds as with a helper"
PILED_UP = 20  # card requests sent at once: more than the 16 HTTP workers


class HolderFaults(Cases):
    def wait_frozen(self, since):
        """Whether the card froze after APDU log line `since` (the log keeps the earlier freezes)."""
        return wait_for(lambda: any(line.endswith("frozen") for line in self.stack.apdu_lines()[since:]), limit=20)

    def freeze_a_signature(self):
        """A signing request whose card froze at the signature step."""
        self.use("card-a", tries=3)
        self.stack.at_signature("freeze")
        since = len(self.stack.apdu_lines())
        frozen = InFlight("POST", "/signature/signedinfo", signed_info_request("AQ=="), limit=FROZEN_CARD_ANSWERED)
        self.report(self.wait_frozen(since), "the card freezes at the signature step")
        return frozen

    def unfreeze(self):
        """Takes the frozen card out (that unblocks the module) and puts it back."""
        self.stack.remove()
        self.use("card-a")

    def always_authenticate(self):
        ca = os.path.join(self.stack.cards, "ca.pem")
        self.use("card-a", tries=3)
        status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("Ag=="))
        ok, detail = False, answer
        if status == 200:
            ok, detail = signature_verifies(self.certificate("card-a", "Ag=="), SIGNED_INFO,
                                            base64.b64decode(answer["signedDocument"]))
        self.report(ok, "the 9c key (PIN before every signature) signs a SignedInfo that verifies", detail)
        status, answer, _ = timed_call("POST", "/signature", self.document_body("card-a", "Ag==", "xml"))
        ok, detail = (xml_verifies(answer["signedDocument"].encode(), ca) if status == 200 else (False, answer))
        self.report(ok, "the 9c key signs an XML document that passes xmlsec1", detail)

        # On the last try the holder is asked once; the key's own login then finds a full counter.
        self.use("card-a", tries=1)
        with FinalTryAnswers("confirm") as holder:
            status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("Ag=="))
        self.report(status == 200 and holder.shown == 1 and self.stack.state()["pin_tries"] == 3,
                    "the 9c key on the last try signs after one confirmation",
                    (status, answer, holder.shown, self.stack.state()["pin_tries"]))
        self.use("card-a", tries=1)
        mark = len(self.stack.apdu_lines())
        with FinalTryAnswers("refuse") as holder:
            status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("Ag==", WRONG_PIN))
        self.report(error_code(answer) == "PIN_FINAL_TRY_NOT_CONFIRMED" and self.stack.pins_sent(mark) == 0,
                    "the 9c key on the last try, refused, spends no try", (status, answer))

    def smaller_codes(self):
        self.use("card-a", tries=1)
        with FinalTryAnswers("confirm"):
            status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("AQ==", WRONG_PIN))
        self.report(status == 500 and error_code(answer) == CODES["locked"] and self.stack.state()["pin_tries"] == 0,
                    "a confirmed last try with a wrong PIN answers " + CODES["locked"], (status, answer))

        self.use("card-a", tries=3)
        self.stack.at_signature("pull")
        status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("AQ=="))
        self.report(status == 500 and error_code(answer) in CODES["removed"],
                    "a card pulled during its own signature answers a card-removed code", (status, answer))

    def frozen_card(self):
        self.use("card-a", tries=3)  # the card pulled by the case before is back
        signed = timed_call("POST", "/signature", self.document_body("card-a", "AQ==", "xml"))[1]
        signed = (signed or {}).get("signedDocument", "")
        frozen = self.freeze_a_signature()
        for method, path, body, expected in (
                ("OPTIONS", "/certificate", None, {200}),
                ("POST", "/signature/validate", {"document": signed}, {200}),
                ("GET", "/certificate", None, {200, CODES["busy"], CODES["card stopped answering"]})):
            status, answer, seconds = timed_call(method, path, body, limit=AT_ONCE + 10)
            self.report(seconds < AT_ONCE and (status in expected or error_code(answer) in expected),
                        f"{method} {path} of another page answers at once while the card is frozen",
                        (status, answer, round(seconds, 1)))
        status, answer, seconds = frozen.result()
        self.report(status == 500 and error_code(answer) == CODES["card stopped answering"],
                    "the request on the frozen card answers " + CODES["card stopped answering"],
                    (status, answer, round(seconds, 1)))
        self.unfreeze()
        self.report(self.lists("card-a")[0], "after the frozen card is replaced the agent lists again")

    def piled_up(self):
        frozen = self.freeze_a_signature()
        pages = [InFlight("GET", "/certificate", limit=AT_ONCE + 20) for _ in range(PILED_UP)]
        time.sleep(0.5)
        for method, path, body in (("OPTIONS", "/certificate", None), ("POST", "/signature/validate",
                                                                         {"document": "<a/>"})):
            status, answer, seconds = timed_call(method, path, body, limit=AT_ONCE + 10)
            self.report(status == 200 and seconds < AT_ONCE,
                        f"{method} {path} answers at once while {PILED_UP} listings wait for a frozen card",
                        (status, answer, round(seconds, 1)))
        busy = sum(1 for page in pages
                   if page.result(AT_ONCE) and error_code(page.value[1]) == CODES["busy"] and page.value[2] < AT_ONCE)
        # Those beyond the queue are refused at once, those in it once the holder passes the stall bound.
        self.report(busy == PILED_UP,
                    f"every listing is refused with {CODES['busy']} within the stall bound", f"{busy} of {PILED_UP}")
        self.unfreeze()
        for page in pages + [frozen]:
            page.result()

        # The final-try dialog does not hold the card: listing goes on while the holder decides.
        self.use("card-a", tries=1)
        with FinalTryAnswers(None) as holder:
            signing = InFlight("POST", "/signature/signedinfo", signed_info_request("AQ=="))
            wait_for(lambda: holder.shown, limit=10)
            status, answer, seconds = timed_call("GET", "/certificate", limit=AT_ONCE + 10)
        self.report(holder.shown == 1 and status == 200 and seconds < AT_ONCE,
                    "listing answers at once while the final-try dialog is open", (status, answer, round(seconds, 1)))
        with FinalTryAnswers("refuse"):
            signing.result()

    def quit_with_frozen_card(self):
        frozen = self.freeze_a_signature()
        agent = self.stack.agent
        started = time.monotonic()
        agent.send_signal(signal.SIGTERM)
        status, answer, _ = frozen.result()
        self.report(status == 500 and error_code(answer) == CODES["stopping"],
                    "quitting answers the request on the frozen card " + CODES["stopping"], (status, answer))
        ended = wait_for(lambda: agent.poll() is not None, limit=30)
        seconds = time.monotonic() - started
        self.report(ended and seconds < QUIT_WITHIN, f"the agent ends within {QUIT_WITHIN} s with a frozen card",
                    f"{seconds:.1f} s")


def main(stack, args, report):
    faults = HolderFaults(stack, report)
    faults.always_authenticate()
    faults.smaller_codes()
    faults.frozen_card()
    faults.piled_up()
    faults.quit_with_frozen_card()


if __name__ == "__main__":
    run_tier(main, needs=("xmlsec1", "java", "xdotool", "xwininfo"))

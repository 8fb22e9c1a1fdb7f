#!/usr/bin/env python3
"""The real varno-imza on a card holder's stack: OpenSC's PKCS#11 module, pcscd, the vpcd reader and our
PIV card emulator (real APDUs, the PIN counter kept on the card). What works here must keep working:
signatures that verify, the final-try guard, locked cards and impossible PINs that cost no try, a removed
card answered at once, and recovery from re-insertion, a card swap and a pcscd restart without
restarting the agent.

Run by run.sh (private network namespace, virtual display). Arguments: AGENT CARDS_FOLDER.
"""

import base64
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "helper"))
sys.path.insert(0, HERE)
from dialog import FinalTryAnswers  # noqa: E402
from sample_documents import tiny_pdf  # noqa: E402
from stack import PIN, InFlight, error_code, run_tier, signed_info_request, timed_call, wait_for  # noqa: E402
from verify import pdf_verifies, signature_verifies, xml_verifies  # noqa: E402

SIGNED_INFO = b"<ds:SignedInfo>imza</ds:SignedInfo>"
WRONG_PIN = "000000"
# Certificates of each card by keyId (Base64 of CKA_ID: 01 is slot 9a, 02 is 9c, 04 is 9e).
CARDS = {"card-a": {"AQ==": "9a", "Ag==": "9c", "BA==": "9e"}, "card-b": {"AQ==": "9a"}}
UBL = ('<?xml version="1.0" encoding="UTF-8"?>\n<Invoice xmlns="urn:oasis:names:specification:ubl:schema:'
       'xsd:Invoice-2"><ID>GIB2026000000042</ID><Note>Çay ve şeker</Note></Invoice>\n')


class Cases:
    def __init__(self, stack, report):
        self.stack, self.report = stack, report

    def certificate(self, card, key_id):
        with open(os.path.join(self.stack.card_folder(card), CARDS[card][key_id] + ".der"), "rb") as f:
            return f.read()

    def use(self, card, tries=None):
        """Puts `card` in the reader, its PIN counter first set to `tries` when given."""
        if tries is not None or self.stack.card_name != card or self.stack.card_gone():
            self.stack.remove()
            if tries is not None:
                self.stack.set_tries(tries, card)
            self.stack.insert(card)

    def lists(self, card):
        """Whether GET /certificate lists exactly the certificates of `card`, with their keyIds."""
        status, answer, _ = timed_call("GET", "/certificate")
        listed = {c["keyId"]: c["value"] for c in (answer or {}).get("certificate", [])}
        expected = {k: base64.b64encode(self.certificate(card, k)).decode() for k in CARDS[card]}
        return status == 200 and listed == expected, answer

    def document_body(self, card, key_id, kind, pin=PIN, document=None):
        value = base64.b64encode(self.certificate(card, key_id)).decode()
        if kind == "pdf":
            return {"certificate": {"keyId": key_id, "value": value}, "signatureType": "pdf", "base64": True,
                    "pin": pin, "document": base64.b64encode(tiny_pdf("Varno")).decode()}
        return {"certificate": {"keyId": key_id, "value": value}, "document": document or UBL, "pin": pin}

    # --- signatures ---------------------------------------------------------------------------

    def signatures_verify(self):
        # Keys that sign after one login, each checked by openssl against its card's certificate.
        for card, key_id, kind in (("card-a", "AQ==", "RSA-2048"), ("card-b", "AQ==", "EC P-384"),
                                   ("card-a", "BA==", "EC P-256")):
            self.use(card)
            status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request(key_id))
            ok, detail = False, answer
            if status == 200:
                ok, detail = signature_verifies(self.certificate(card, key_id), SIGNED_INFO,
                                                base64.b64decode(answer["signedDocument"]))
            self.report(ok, f"{kind} ({card}, {key_id}) signs a SignedInfo that openssl verifies", detail)

        ca = os.path.join(self.stack.cards, "ca.pem")
        # The EC keys' PDFs carry the card's r||s as DER in the CMS, written by the agent.
        for card, key_id, kind, check in (("card-a", "AQ==", "xml", lambda d: xml_verifies(d, ca)),
                                          ("card-a", "AQ==", "pdf", pdf_verifies),
                                          ("card-b", "AQ==", "xml", lambda d: xml_verifies(d, ca)),
                                          ("card-b", "AQ==", "pdf", pdf_verifies),
                                          ("card-a", "BA==", "pdf", pdf_verifies)):
            self.use(card)
            status, answer, _ = timed_call("POST", "/signature", self.document_body(card, key_id, kind))
            ok, detail = False, answer
            if status == 200:
                signed = answer["signedDocument"]
                ok, detail = check(base64.b64decode(signed) if kind == "pdf" else signed.encode())
            self.report(ok, f"POST /signature ({kind}, {card}, {key_id}) passes "
                        f"{'pdfsig' if kind == 'pdf' else 'xmlsec1'}", detail)

    # --- the PIN counter ----------------------------------------------------------------------

    def final_try_guard(self):
        signed = timed_call("POST", "/signature", self.document_body("card-a", "AQ==", "xml"))[1]
        signed = (signed or {}).get("signedDocument", UBL)
        endpoints = (
            ("/signature/signedinfo", lambda pin: signed_info_request("AQ==", pin)),
            ("/signature", lambda pin: self.document_body("card-a", "AQ==", "xml", pin)),
            ("/signaturecounter", lambda pin: dict(self.document_body("card-a", "AQ==", "xml", pin, signed),
                                                   service="local")),
        )
        # On the last try nothing reaches the card unless the holder confirms.
        for path, body in endpoints:
            self.use("card-a", tries=1)
            mark = len(self.stack.apdu_lines())
            with FinalTryAnswers("refuse") as holder:
                status, answer, _ = timed_call("POST", path, body(WRONG_PIN))
            self.report(status == 500 and error_code(answer) == "PIN_FINAL_TRY_NOT_CONFIRMED" and holder.shown == 1
                        and self.stack.pins_sent(mark) == 0 and self.stack.state()["pin_tries"] == 1,
                        f"{path} on the last try, refused: PIN_FINAL_TRY_NOT_CONFIRMED and no try spent",
                        (status, answer, holder.shown, self.stack.state()["pin_tries"]))

        self.use("card-a", tries=1)
        with FinalTryAnswers("confirm") as holder:
            status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("AQ=="))
        self.report(status == 200 and holder.shown == 1 and self.stack.state()["pin_tries"] == 3,
                    "the last try, confirmed with the right PIN, signs and the card counts three tries again",
                    (status, answer, holder.shown, self.stack.state()["pin_tries"]))

        # Four pages with a wrong PIN at once: two tries go, the last one stays with the holder.
        self.use("card-a", tries=3)
        with FinalTryAnswers("refuse") as holder:
            pages = [InFlight("POST", "/signature/signedinfo", signed_info_request("AQ==", WRONG_PIN))
                     for _ in range(4)]
            codes = sorted(str(error_code(page.result()[1])) for page in pages)
        self.report(codes == ["CKR_PIN_INCORRECT"] * 2 + ["PIN_FINAL_TRY_NOT_CONFIRMED"] * 2
                    and self.stack.state()["pin_tries"] == 1,
                    "four concurrent wrong PINs spend two tries and never lock the card",
                    (codes, self.stack.state()["pin_tries"], holder.shown))

    def pins_that_cost_nothing(self):
        self.use("card-a", tries=0)
        mark = len(self.stack.apdu_lines())
        status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("AQ=="))
        self.report(status == 500 and error_code(answer) == "CKR_PIN_LOCKED" and self.stack.pins_sent(mark) == 0,
                    "a locked card answers CKR_PIN_LOCKED and gets no try", (status, answer))
        self.report(self.lists("card-a")[0], "a locked card still lists its certificates")

        self.use("card-a", tries=3)
        for pin in ("", "123", "123456789", "12345678901234567890"):
            mark = len(self.stack.apdu_lines())
            status, answer, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("AQ==", pin))
            self.report(status == 500 and self.stack.pins_sent(mark) == 0 and self.stack.state()["pin_tries"] == 3,
                        f"a PIN of {len(pin)} digits is refused without a try", (status, answer))

    # --- the card comes and goes --------------------------------------------------------------

    def removed_card(self):
        self.stack.remove()
        for method, path, body in (("GET", "/certificate", None),
                                   ("POST", "/signature/signedinfo", signed_info_request("AQ=="))):
            status, answer, seconds = timed_call(method, path, body, limit=20)
            # A bound for a hang, not a speed target (about 10 ms here).
            self.report(status == 500 and error_code(answer) == "SMART_CARD_NOT_FOUND" and seconds < 5,
                        f"{method} {path} without a card answers SMART_CARD_NOT_FOUND at once",
                        (status, answer, seconds))

    def recovery(self):
        agent = self.stack.agent.pid

        def restart_pcscd():
            before = self.stack.powered()
            self.stack.stop_reader()
            status, answer, _ = timed_call("GET", "/certificate", limit=20)
            self.report(status == 500, "without pcscd the listing answers an error", (status, answer))
            self.stack.start_reader()
            self.stack.wait_powered(before)  # the card comes back into the new reader by itself

        for name, card, disrupt in (("re-insertion", "card-a", lambda: self.stack.insert("card-a")),
                                    ("a card swap", "card-b", lambda: self.stack.insert("card-b")),
                                    ("a pcscd restart", "card-b", restart_pcscd)):
            if disrupt != restart_pcscd:
                self.stack.remove()
            disrupt()
            ok, answer = self.lists(card)
            status, signature, _ = timed_call("POST", "/signature/signedinfo", signed_info_request("AQ=="))
            if status == 200:
                ok = ok and signature_verifies(self.certificate(card, "AQ=="), SIGNED_INFO,
                                               base64.b64decode(signature["signedDocument"]))[0]
            self.report(ok and status == 200 and self.stack.agent.pid == agent and self.stack.agent.poll() is None,
                        f"after {name} the same agent lists and signs with {card}", (answer, signature))

    def pulled_mid_document(self):
        self.use("card-a", tries=3)
        self.stack.at_signature("pull")
        status, answer, _ = timed_call("POST", "/signature", self.document_body("card-a", "AQ==", "xml"))
        self.report(status == 500 and wait_for(self.stack.card_gone, limit=5) and self.stack.temp_files() == [],
                    "a card pulled mid-document gives an error and leaves nothing behind",
                    (status, answer, self.stack.temp_files()))
        self.use("card-a")
        self.report(self.lists("card-a")[0], "the card put back lists again")


def main(stack, args, report):
    cases = Cases(stack, report)
    report(cases.lists("card-a")[0], "GET /certificate lists card-a's three certificates with their keyIds")
    cases.signatures_verify()
    cases.final_try_guard()
    cases.pins_that_cost_nothing()
    cases.removed_card()
    cases.recovery()
    cases.pulled_mid_document()


if __name__ == "__main__":
    run_tier(main, needs=("xmlsec1", "pdfsig", "java", "xdotool", "xwininfo"))

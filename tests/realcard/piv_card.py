#!/usr/bin/env python3
"""A PIV smart card in a virtual reader: connects to vpcd's TCP port as the card and answers APDUs the
way a PIV card does, enough for OpenSC's PIV driver to see a "Personal Identity Verification Card".

Usage: piv_card.py STATE_FOLDER [--port 35963] [--log FILE]

The card lives in STATE_FOLDER (made by make-cards.sh): card.json holds the PIN, the PUK and their retry
counters, the CHUID's GUID and the slots (key and certificate files). Counters are written back at once,
so a "re-inserted" card (this program started again) keeps them. The connection is the card being in
the reader: ending the program removes the card.

STATE_FOLDER/at-signature steers the card at GENERAL AUTHENTICATE: "freeze" never answers (a card that
stops answering), "pull" leaves the reader (the file is removed, so the card works when re-inserted).

Every APDU is one line of the log: "> INS CLA..." and "< SW" with the milliseconds the card took; the
data of PIN commands is not written.
"""

import argparse
import functools
import json
import operator
import os
import socket
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, utils

PIV_AID = bytes.fromhex("A000000308000010000100")
# T=1, historical bytes "VARNOPIV"; the check byte is the XOR of T0 up to the last byte.
_ATR_BODY = bytes.fromhex("888001") + b"VARNOPIV"
ATR = b"\x3b" + _ATR_BODY + bytes([functools.reduce(operator.xor, _ATR_BODY)])

OK = b"\x90\x00"
WRONG_DATA = b"\x6a\x80"
NOT_FOUND = b"\x6a\x82"
WRONG_P1P2 = b"\x6a\x86"
INS_NOT_SUPPORTED = b"\x6d\x00"
CLA_NOT_SUPPORTED = b"\x6e\x00"
SECURITY_NOT_SATISFIED = b"\x69\x82"
BLOCKED = b"\x69\x83"
CONDITIONS_NOT_SATISFIED = b"\x69\x85"
WRONG_LENGTH = b"\x67\x00"

# GET DATA tags of the objects this card holds.
CHUID_TAG = bytes.fromhex("5FC102")
DISCOVERY_TAG = bytes.fromhex("7E")
CERTIFICATE_TAGS = {"9a": "5FC105", "9c": "5FC10A", "9d": "5FC10B", "9e": "5FC101"}
# Algorithm identifiers of GENERAL AUTHENTICATE.
ALGORITHMS = {"rsa2048": 0x07, "p256": 0x11, "p384": 0x14}
# Who may use a slot's key: "pin" after VERIFY, "always" only right after a VERIFY, "none" freely.
SLOT_POLICY = {"9a": "pin", "9c": "always", "9d": "pin", "9e": "none"}
PIN_REFERENCES = {0x80: "pin", 0x81: "puk"}


def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n <= 0xFF:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return tag + length + value


def parse_tlv(data):
    """The top-level (tag, value) pairs of BER-TLV data with one- or two-byte tags."""
    items, i = [], 0
    while i < len(data):
        tag = data[i:i + 1]
        if data[i] & 0x1F == 0x1F:
            tag = data[i:i + 2]
        i += len(tag)
        n = data[i]
        i += 1
        if n & 0x80:
            count = n & 0x7F
            n = int.from_bytes(data[i:i + count], "big")
            i += count
        items.append((tag, data[i:i + n]))
        i += n
    return items


class Apdu:
    """A command APDU, short or extended (ISO 7816-4 cases 1 to 4)."""

    def __init__(self, raw):
        if len(raw) < 4:
            raise ValueError("short APDU")
        self.cla, self.ins, self.p1, self.p2 = raw[0], raw[1], raw[2], raw[3]
        self.data, self.le = b"", 0
        body = raw[4:]
        if len(body) == 1:
            self.le = body[0] or 256
        elif len(body) > 1 and body[0] != 0:
            n = body[0]
            self.data = body[1:1 + n]
            if len(body) == n + 2:
                self.le = body[-1] or 256
            elif len(body) != n + 1:
                raise ValueError("length mismatch")
        elif len(body) == 3:
            self.le = int.from_bytes(body[1:3], "big") or 65536
        elif len(body) > 3:
            n = int.from_bytes(body[1:3], "big")
            self.data = body[3:3 + n]
            if len(body) == n + 5:
                self.le = int.from_bytes(body[-2:], "big") or 65536
            elif len(body) != n + 3:
                raise ValueError("length mismatch")
        self.extended = len(body) > 1 and body[0] == 0


class Removed(Exception):
    """The card leaves the reader."""


class Card:
    def __init__(self, folder, log):
        self.folder, self.log = folder, log
        with open(os.path.join(folder, "card.json")) as f:
            self.state = json.load(f)
        self.keys, self.certificates = {}, {}
        for slot, entry in self.state["slots"].items():
            with open(os.path.join(folder, entry["key"]), "rb") as f:
                self.keys[slot] = serialization.load_pem_private_key(f.read(), None)
            with open(os.path.join(folder, entry["certificate"]), "rb") as f:
                self.certificates[slot] = f.read()
        self.power_off()

    def power_off(self):
        self.selected = False
        self.verified = False
        self.verified_just_now = False  # the last completed command was a successful PIN VERIFY
        self.chain = None  # (INS, P1, P2, data so far) of a command chain
        self.pending = b""  # response bytes still to be fetched with GET RESPONSE

    def save(self):
        path = os.path.join(self.folder, "card.json")
        with open(path + ".new", "w") as f:
            json.dump(self.state, f, indent=1)
        os.replace(path + ".new", path)

    # --- objects ------------------------------------------------------------------------------

    def data_object(self, tag):
        if tag == DISCOVERY_TAG:
            return tlv(b"\x7e", tlv(b"\x4f", PIV_AID) + tlv(b"\x5f\x2f", b"\x40\x00"))
        if tag == CHUID_TAG:
            fascn = bytes.fromhex("D4E739DA739CED39CE739D836858210842108421C84210C3EB")
            guid = bytes.fromhex(self.state["guid"])
            return tlv(b"\x53", tlv(b"\x30", fascn) + tlv(b"\x34", guid) + tlv(b"\x35", b"20991231")
                       + tlv(b"\x3e", b"") + tlv(b"\xfe", b""))
        for slot, hex_tag in CERTIFICATE_TAGS.items():
            if tag == bytes.fromhex(hex_tag) and slot in self.certificates:
                return tlv(b"\x53", tlv(b"\x70", self.certificates[slot]) + tlv(b"\x71", b"\x00")
                           + tlv(b"\xfe", b""))
        return None

    # --- PIN ----------------------------------------------------------------------------------

    def check_reference(self, which, value):
        """Compares an 8-byte padded PIN or PUK with the card's, spending a try when it is wrong.
        Returns the status word to answer, or None when it matched."""
        tries_key = which + "_tries"
        if self.state[tries_key] == 0:
            return BLOCKED
        if len(value) != 8:
            return WRONG_DATA
        if value == self.state[which].encode().ljust(8, b"\xff"):
            if self.state[tries_key] != self.state["max_tries"]:
                self.state[tries_key] = self.state["max_tries"]
                self.save()
            return None
        self.state[tries_key] -= 1
        self.save()
        if which == "pin":
            self.verified = False
        return bytes([0x63, 0xC0 | self.state[tries_key]])

    def verify(self, apdu):
        if apdu.p1 == 0xFF and not apdu.data:
            self.verified = False
            return OK
        which = PIN_REFERENCES.get(apdu.p2)
        if apdu.p1 != 0 or which is None:
            return WRONG_P1P2
        if not apdu.data:
            if self.state[which + "_tries"] == 0:
                return BLOCKED
            if which == "pin" and self.verified:
                return OK
            return bytes([0x63, 0xC0 | self.state[which + "_tries"]])
        failed = self.check_reference(which, apdu.data)
        if failed:
            return failed
        if which == "pin":
            self.verified = True
            self.verified_just_now = True
        return OK

    def change_reference(self, apdu):
        which = PIN_REFERENCES.get(apdu.p2)
        if apdu.p1 != 0 or which is None:
            return WRONG_P1P2
        if len(apdu.data) != 16:
            return WRONG_DATA
        failed = self.check_reference(which, apdu.data[:8])
        if failed:
            return failed
        self.state[which] = apdu.data[8:].rstrip(b"\xff").decode()
        self.save()
        return OK

    def reset_retry_counter(self, apdu):
        if apdu.p1 != 0 or apdu.p2 != 0x80:
            return WRONG_P1P2
        if len(apdu.data) != 16:
            return WRONG_DATA
        failed = self.check_reference("puk", apdu.data[:8])
        if failed:
            return failed
        self.state["pin"] = apdu.data[8:].rstrip(b"\xff").decode()
        self.state["pin_tries"] = self.state["max_tries"]
        self.save()
        return OK

    # --- keys ---------------------------------------------------------------------------------

    def at_signature(self):
        path = os.path.join(self.folder, "at-signature")
        try:
            with open(path) as f:
                what = f.read().strip()
        except OSError:
            return
        if what == "freeze":
            self.log("frozen")
            while True:
                time.sleep(3600)
        if what == "pull":
            os.remove(path)
            self.log("pulled")
            raise Removed()

    def general_authenticate(self, apdu, pin_just_verified):
        slot = "%02x" % apdu.p2
        key = self.keys.get(slot)
        if key is None:
            return NOT_FOUND
        if ALGORITHMS[self.state["slots"][slot]["algorithm"]] != apdu.p1:
            return WRONG_P1P2
        policy = SLOT_POLICY[slot]
        if (policy == "pin" and not self.verified) or (policy == "always" and not pin_just_verified):
            return SECURITY_NOT_SATISFIED
        try:
            (template_tag, template), = parse_tlv(apdu.data)
            fields = dict(parse_tlv(template))
        except (ValueError, IndexError):
            return WRONG_DATA
        if template_tag != b"\x7c" or fields.get(b"\x82") != b"" or b"\x81" not in fields:
            return WRONG_DATA
        challenge = fields[b"\x81"]
        self.at_signature()
        if isinstance(key, rsa.RSAPrivateKey):
            numbers = key.private_numbers()
            size = key.key_size // 8
            if len(challenge) != size:
                return WRONG_LENGTH
            value = int.from_bytes(challenge, "big")
            n = numbers.public_numbers.n
            if value >= n:
                return WRONG_DATA
            signature = pow(value, numbers.d, n).to_bytes(size, "big")
        else:
            digest = {32: hashes.SHA256(), 48: hashes.SHA384(), 64: hashes.SHA512()}.get(len(challenge))
            if digest is None:
                return WRONG_LENGTH
            signature = key.sign(challenge, ec.ECDSA(utils.Prehashed(digest)))
        if policy == "always":
            self.verified = False
        return tlv(b"\x7c", tlv(b"\x82", signature)) + OK

    # --- dispatch -----------------------------------------------------------------------------

    def respond(self, raw):
        """The response APDU to one command APDU."""
        try:
            apdu = Apdu(raw)
        except ValueError:
            return WRONG_LENGTH
        pin_just_verified, self.verified_just_now = self.verified_just_now, False
        if apdu.ins == 0xC0 and apdu.cla & 0xF0 == 0:
            if not self.pending:
                return CONDITIONS_NOT_SATISFIED
            return self.chunk(apdu.le)
        self.pending = b""
        if apdu.cla & 0xEF != 0:
            return CLA_NOT_SUPPORTED
        if apdu.cla & 0x10:
            if self.chain and self.chain[:3] != (apdu.ins, apdu.p1, apdu.p2):
                self.chain = None
            previous = self.chain[3] if self.chain else b""
            self.chain = (apdu.ins, apdu.p1, apdu.p2, previous + apdu.data)
            # A chain keeps a VERIFY "right before" the command it carries.
            self.verified_just_now = pin_just_verified
            return OK
        if self.chain:
            if self.chain[:3] == (apdu.ins, apdu.p1, apdu.p2):
                apdu.data = self.chain[3] + apdu.data
            self.chain = None
        answer = self.command(apdu, pin_just_verified)
        body, status = answer[:-2], answer[-2:]
        limit = 65536 if apdu.extended else (apdu.le or 256)
        if len(body) > limit:
            self.pending = body
            return self.chunk(limit)
        return answer

    def chunk(self, limit):
        part, self.pending = self.pending[:limit], self.pending[limit:]
        if self.pending:
            return part + bytes([0x61, min(len(self.pending), 256) & 0xFF])
        return part + OK

    def command(self, apdu, pin_just_verified):
        if apdu.ins == 0xA4:
            if apdu.p1 == 0x04 and len(apdu.data) >= 5 and PIV_AID.startswith(apdu.data):
                self.selected = True
                algorithms = b"".join(tlv(b"\x80", bytes([a])) for a in ALGORITHMS.values())
                template = (tlv(b"\x4f", PIV_AID[5:]) + tlv(b"\x79", tlv(b"\x4f", PIV_AID[:5]))
                            + tlv(b"\xac", algorithms + tlv(b"\x06", b"\x00")))
                return tlv(b"\x61", template) + OK
            return NOT_FOUND
        if not self.selected:
            return INS_NOT_SUPPORTED
        if apdu.ins == 0xCB:
            if (apdu.p1, apdu.p2) != (0x3F, 0xFF):
                return WRONG_P1P2
            fields = parse_tlv(apdu.data) if apdu.data else []
            if len(fields) != 1 or fields[0][0] != b"\x5c":
                return WRONG_DATA
            found = self.data_object(fields[0][1])
            return found + OK if found is not None else NOT_FOUND
        if apdu.ins == 0x20:
            return self.verify(apdu)
        if apdu.ins == 0x24:
            return self.change_reference(apdu)
        if apdu.ins == 0x2C:
            return self.reset_retry_counter(apdu)
        if apdu.ins == 0x87:
            return self.general_authenticate(apdu, pin_just_verified)
        return INS_NOT_SUPPORTED


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1) if path else None

    def __call__(self, line):
        if self.file:
            self.file.write("%.3f %s\n" % (time.time(), line))


def shown(raw):
    """The APDU as hex for the log, without the data of PIN commands."""
    if len(raw) > 5 and raw[1] in (0x20, 0x24, 0x2C):
        return raw[:5].hex() + " <%d bytes>" % (len(raw) - 5)
    return raw.hex()


def receive(connection, n):
    data = b""
    while len(data) < n:
        # vpcd writes the length and the APDU separately: without a quick ACK each one waits for
        # the peer's delayed ACK, about 40-100 ms per APDU.
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        part = connection.recv(n - len(data))
        if not part:
            raise ConnectionError("the reader closed the connection")
        data += part
    return data


def send(connection, payload):
    connection.sendall(len(payload).to_bytes(2, "big") + payload)


def serve(card, connection, log):
    while True:
        n = int.from_bytes(receive(connection, 2), "big")
        message = receive(connection, n)
        if n == 1:
            if message[0] == 4:
                send(connection, ATR)
            elif message[0] in (0, 1, 2):
                card.power_off()
                log("power %s" % {0: "off", 1: "on", 2: "reset"}[message[0]])
            continue
        started = time.monotonic()
        response = card.respond(message)
        log("> %s < %s %.1fms" % (shown(message), response[-2:].hex(), (time.monotonic() - started) * 1000))
        send(connection, response)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("state")
    parser.add_argument("--port", type=int, default=35963)
    parser.add_argument("--log")
    args = parser.parse_args()
    log = Log(args.log)
    card = Card(args.state, log)
    while True:
        try:
            connection = socket.create_connection(("127.0.0.1", args.port))
        except OSError:
            time.sleep(0.05)  # the reader is not there (yet, or any more): wait for it
            continue
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        log("inserted")
        try:
            serve(card, connection, log)
        except Removed:
            connection.close()
            return 0
        except (ConnectionError, OSError):
            card.power_off()
            log("reader gone")
        connection.close()


if __name__ == "__main__":
    sys.exit(main())

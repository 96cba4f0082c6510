#!/usr/bin/env python3
"""Plays the host against a connector built on one of the kits and checks what the kit does.

    kits/tests/scripted_host.py CONNECTOR [ARGS...]

CONNECTOR is a kit test connector (kits/tests/*_kit_connector.*): it takes its behaviour from the
configuration in host.initialize. Each case below starts it afresh, as the host would, and checks
the frames it writes: the hello, the stop that comes in the same write as a receipt (also in a
second launch after a crash, where the host counts the first launch's receipts; after a receipt
that fills the kit's read; after a receipt written in pieces; after 100,000 observations back to
back), pings while the
connector's own code is busy, frames of exactly 64 KiB and one byte more in both directions, and
the escaping of every string field, and calls out of the lifecycle's order. The last line says 'N passed, N failed'.
"""
import json
import os
import select
import subprocess
import sys
import time
import uuid

LIMIT = 65536
IDENTITY = {
    "packageId": "acme.kit",
    "packageVersion": "1.0.0-ü",
    "manifestDigest": "sha256:" + "ab" * 32,
    "contributionId": "acme.kit.connector",
    "executableDigest": "sha256:" + "cd" * 32,
}
PROTOCOL = {"type": "kit.test", "contractVersion": 1, "payloadSchemaDigest": "sha256:" + "ef" * 32}
# Every kind of character a string field must carry: quotes, reverse solidus, control
# characters (also DEL), a slash, and text beyond ASCII up to a character outside the BMP.
NASTY = 'q"uote \\back\\slash \x01\x08\t\n\r\x1f\x7f / é ü 日本 🎉 </script>'


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Connector:
    """One launch: the process, the session id, and a reader of its frames."""

    def __init__(self, command, configuration, pad_initialize_to=None):
        self.session = "sidecar_session_" + str(uuid.uuid4())
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.buffer = b""
        message = {
            "type": "host.initialize", "sessionId": self.session, "protocolVersion": 1,
            "expectedIdentity": IDENTITY, "observationProtocols": [PROTOCOL],
            "configuration": dict(configuration), "grantedResources": [], "networkBrokers": [],
            "limits": {"maximumMessageBytes": LIMIT},
        }
        frame = self.encode(message)
        if pad_initialize_to is not None:
            # Grow the configuration until the frame has exactly the wanted length.
            message["configuration"]["padding"] = ""
            base = len(self.encode(message))
            message["configuration"]["padding"] = "p" * (pad_initialize_to - base)
            frame = self.encode(message)
            check(len(frame) == pad_initialize_to, "padding the initialize frame")
        self.send_raw(frame + b"\n")

    @staticmethod
    def encode(message):
        return json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, *messages):
        """Writes the messages in one write, so the connector reads them together."""
        self.send_raw(b"".join(self.encode(m) + b"\n" for m in messages))

    def receipt(self, event_id, disposition="spooled"):
        return {"type": "host.observation.receipt", "sessionId": self.session,
                "sourceEventId": event_id, "disposition": disposition}

    def stop(self):
        return {"type": "host.stop", "sessionId": self.session,
                "reason": "Vorhal test boundary reached"}

    def read(self, timeout=10.0):
        """The next frame as (raw bytes, message); None when the connector closed its output."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            check(len(self.buffer) <= LIMIT, "a frame passes 64 KiB")
            left = deadline - time.monotonic()
            check(left > 0, "no frame within %.0f s" % timeout)
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                check(self.buffer == b"", "half a frame before the end of output")
                return None
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\n", 1)
        check(len(raw) <= LIMIT, "a frame of %d bytes" % len(raw))
        message = json.loads(raw.decode("utf-8"))
        check(message.get("sessionId") == self.session, "sessionId echoed")
        return raw, message

    def expect(self, type_, **members):
        got = self.read()
        check(got is not None, "expected %s, the connector closed its output" % type_)
        raw, message = got
        check(message["type"] == type_, "expected %s, got %s" % (type_, raw[:200]))
        for key, value in members.items():
            check(message.get(key) == value, "%s: %s is %r" % (type_, key, message.get(key)))
        return raw, message

    def handshake(self):
        raw, hello = self.expect("connector.hello", protocolVersion=1)
        check(hello["identity"] == IDENTITY, "the identity is echoed")
        check(self.encode(IDENTITY) in raw, "the identity is echoed byte for byte")
        self.send({"type": "host.start", "sessionId": self.session})
        self.expect("connector.status", status="starting")
        self.expect("connector.status", status="ready")

    def finish(self):
        """After host.stop: "stopping", "stopped", nothing more, exit status 0."""
        self.expect("connector.status", status="stopping")
        self.expect("connector.status", status="stopped")
        check(self.read() is None, "nothing after stopped")
        check(self.proc.wait(timeout=10) == 0, "exit status 0")

    def kill(self):
        self.proc.kill()
        self.proc.wait()


def observation(connector):
    _, message = connector.expect("connector.observation")
    check(message["observation"]["protocol"] == PROTOCOL, "the protocol identity is echoed")
    return message["observation"]


def case_stop_in_the_same_read(command):
    c = Connector(command, {"mode": "publish", "count": 5})
    c.handshake()
    c.expect("connector.sources")
    c.send(c.receipt(observation(c)["sourceEventId"]))
    c.send(c.receipt(observation(c)["sourceEventId"]), c.stop())
    c.finish()


def case_stop_with_the_first_receipt_after_a_restart(command):
    # The first launch gets one receipt and dies; the host keeps counting, so in the second
    # launch the stop comes with the first receipt.
    first = Connector(command, {"mode": "publish", "count": 3})
    first.handshake()
    first.expect("connector.sources")
    first.send(first.receipt(observation(first)["sourceEventId"]))
    observation(first)
    first.kill()
    second = Connector(command, {"mode": "publish", "count": 3})
    second.handshake()
    second.expect("connector.sources")
    event = observation(second)["sourceEventId"]
    check(event == "e1", "the second launch starts over")
    second.send(second.receipt(event, "duplicate"), second.stop())
    second.finish()


def sized_receipt(c, event_id, size):
    """A "rejected" receipt of exactly `size` bytes, line feed included."""
    receipt = dict(c.receipt(event_id, "rejected"), detail="")
    receipt["detail"] = "d" * (size - 1 - len(c.encode(receipt)))
    frame = c.encode(receipt) + b"\n"
    check(len(frame) == size, "sizing the receipt")
    return frame


def case_stop_after_a_receipt_that_fills_a_read(command):
    # The receipt's line feed is the last byte of a read of 4 or 8 KiB (the kits' buffers), so
    # the stop is still in the pipe when the receipt is handled: the kit must look there.
    for size in (4096, 8192):
        c = Connector(command, {"mode": "publish", "count": 5})
        c.handshake()
        c.expect("connector.sources")
        c.send_raw(sized_receipt(c, observation(c)["sourceEventId"], size) +
                   c.encode(c.stop()) + b"\n")
        c.finish()


def case_stop_with_a_receipt_written_in_pieces(command):
    # A long outbox meets a full pipe: the host writes the start of the receipt first and the
    # rest of it with the stop in one write later; a receipt is only read once it is whole.
    c = Connector(command, {"mode": "publish", "count": 5})
    c.handshake()
    c.expect("connector.sources")
    frame = sized_receipt(c, observation(c)["sourceEventId"], 6000)
    c.send_raw(frame[:5000])
    time.sleep(0.05)
    c.send_raw(frame[5000:] + c.encode(c.stop()) + b"\n")
    c.finish()


def case_many_observations_back_to_back(command):
    # Receipts at once, the last with the stop: every observation is published, none after it,
    # and nothing in the kit waits between them.
    count = 100000
    c = Connector(command, {"mode": "publish", "count": count})
    c.handshake()
    c.expect("connector.sources")
    started = time.monotonic()
    for n in range(1, count + 1):
        event = observation(c)["sourceEventId"]
        check(event == "e%d" % n, "observation %d in order" % n)
        if n < count:
            c.send(c.receipt(event))
        else:
            c.send(c.receipt(event), c.stop())
    c.finish()
    print("     %d observations in %.2f s" % (count, time.monotonic() - started))


def case_ping_while_the_connector_works(command):
    c = Connector(command, {"mode": "publish", "count": 2, "sleepMs": 1500})
    c.handshake()
    c.expect("connector.sources")
    c.send(c.receipt(observation(c)["sourceEventId"]))
    # The connector's own code now sleeps 1.5 s; the pong must come before its next observation.
    nonce = "ping_" + str(uuid.uuid4())
    c.send({"type": "host.ping", "sessionId": c.session, "nonce": nonce})
    c.expect("connector.pong", nonce=nonce)
    c.send(c.receipt(observation(c)["sourceEventId"]), c.stop())
    c.finish()


def case_frames_of_64_kib(command):
    c = Connector(command, {"mode": "frames"})
    c.handshake()
    raw, _ = c.expect("connector.observation")
    c.send(c.receipt("pad"))
    raw, message = c.expect("connector.observation")
    check(len(raw) == LIMIT, "a frame of exactly 64 KiB is written (got %d)" % len(raw))
    c.send(c.receipt("pad"))
    # One byte more is refused by the kit: nothing is written but the health that says so.
    c.expect("connector.health", status="oversize", summary="refused")
    c.send(c.stop())
    c.finish()

    # From the host: a frame of exactly 64 KiB is read, one byte more ends the connector.
    c = Connector(command, {"mode": "publish", "count": 1}, pad_initialize_to=LIMIT)
    c.handshake()
    c.expect("connector.sources")
    c.send(c.receipt(observation(c)["sourceEventId"]), c.stop())
    c.finish()
    c = Connector(command, {"mode": "publish", "count": 1}, pad_initialize_to=LIMIT + 1)
    check(c.read() is None, "no hello after an initialize of 64 KiB and one byte")
    check(c.proc.wait(timeout=10) != 0, "a non-zero exit status")


def case_lifecycle_order(command):
    # Health and "degraded" before "ready", and "ready" twice, are refused by the kit: the host
    # sees "starting", "ready", the sources and the observation, nothing else.
    c = Connector(command, {"mode": "order", "count": 1})
    c.handshake()
    c.expect("connector.sources")
    c.send(c.receipt(observation(c)["sourceEventId"]), c.stop())
    c.finish()


def case_escaping(command):
    c = Connector(command, {"mode": "escape", "text": NASTY})
    c.handshake()
    frames = []
    raw, sources = c.expect("connector.sources")
    frames.append(raw)
    source = sources["sources"][0]
    check(source == {"sourceId": NASTY, "sourceType": NASTY, "displayName": NASTY,
                     "metadata": {NASTY: NASTY}}, "source fields: %r" % source)
    raw, health = c.expect("connector.health", status=NASTY, summary=NASTY)
    frames.append(raw)
    raw, _ = c.expect("connector.status", status="degraded", detail=NASTY)
    frames.append(raw)
    raw, message = c.expect("connector.observation")
    frames.append(raw)
    o = message["observation"]
    check(o["sourceEventId"] == NASTY and o["sourceId"] == NASTY, "observation fields")
    check(o["payload"] == {NASTY: NASTY, "list": [NASTY]}, "payload: %r" % o["payload"])
    for raw in frames:
        check(all(b >= 0x20 for b in raw), "no raw control character in a frame")
    c.send(c.receipt(NASTY), c.stop())
    c.finish()


CASES = [
    case_stop_in_the_same_read,
    case_stop_with_the_first_receipt_after_a_restart,
    case_stop_after_a_receipt_that_fills_a_read,
    case_stop_with_a_receipt_written_in_pieces,
    case_many_observations_back_to_back,
    case_ping_while_the_connector_works,
    case_frames_of_64_kib,
    case_lifecycle_order,
    case_escaping,
]


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    command = argv[1:]
    passed = failed = 0
    for case in CASES:
        try:
            case(command)
            passed += 1
            print("ok   " + case.__name__)
        except (Failure, OSError, ValueError, KeyError, subprocess.TimeoutExpired) as e:
            failed += 1
            print("FAIL %s: %s" % (case.__name__, e))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

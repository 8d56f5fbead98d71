#!/usr/bin/python3
# Clients of the visualizer that do what the protocol allows and the page never does, all at once
# beside one client that only watches a topic: odd subscriptions, binary frames of every opcode,
# empty and largest messages, requests cut into fragments, a ping flood, a client that never reads,
# clients that come and go mid-broadcast, a slow reader, and a client that floods the server with
# large requests while a newcomer asks to be served. Written from RFC 6455 on a plain socket
# (the framing of odd_client.py). Usage: journeys.py PORT TOPIC SECONDS
# Prints JSON lines: {"event": "watching"} once the watcher has its first frame, one
# {"journey": name, ...} per journey with what the server answered, then {"event": "watched",
# "frames": n} and {"event": "done"}.
import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "visualizer"))
from odd_client import PATIENCE, Reader, frame, handshake, masked_fast  # noqa: E402

PORT = int(sys.argv[1])
TOPIC = sys.argv[2]
SECONDS = float(sys.argv[3])
# The largest message the server takes.
LARGEST = 32000000
printLock = threading.Lock()


def emit(record):
    with printLock:
        print(json.dumps(record), flush=True)


def fnv1a(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


class Connection:
    """One client: its socket, what the greeting advertised, and everything read so far."""

    def __init__(self, greet=True):
        self.sock, rest = handshake(PORT)
        # The server's frames, read with the plain client's framing (no compression is offered here).
        self.reader = Reader(self.sock, rest)
        self.statuses = []
        self.failures = []
        self.responses = []
        self.messages = []
        self.pongs = 0
        self.close_code = None
        self.channels = {}
        self.services = {}
        self.markers = 0
        self.marker_texts = set()
        if greet:
            self.pump(lambda c: self.channels.get(TOPIC) is not None and "libraryVersion" in self.services)

    def send(self, data):
        self.sock.sendall(data)

    def text(self, obj):
        self.send(frame(1, json.dumps(obj).encode()))

    @property
    def ended(self):
        return self.reader.ended

    def _frame(self, deadline):
        return self.reader.next_frame(deadline)

    def _take(self, opcode, payload):
        if opcode == 1:
            message = json.loads(payload)
            op = message.get("op")
            if op == "status":
                self.statuses.append(message)
            elif op == "serviceCallFailure":
                self.failures.append(message)
            elif op == "advertise":
                for channel in message["channels"]:
                    self.channels[channel["topic"]] = channel["id"]
            elif op == "advertiseServices":
                for service in message["services"]:
                    self.services[service["name"]] = service["id"]
        elif opcode == 2:
            if payload[0] == 1:
                subscription, timestamp = struct.unpack("<IQ", payload[1:13])
                self.messages.append((subscription, time.monotonic()))
            elif payload[0] == 3:
                self.responses.append(struct.unpack("<II", payload[1:9]))
        elif opcode == 10:
            self.pongs += 1
        elif opcode == 8:
            self.close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
            try:
                self.send(frame(8, payload[:2]))
            except OSError:
                pass

    def pump(self, done, seconds=PATIENCE):
        """Reads until done(self) holds, the server ends the connection, or the time is up."""
        deadline = time.monotonic() + seconds
        while not done(self) and time.monotonic() < deadline and not self.ended:
            got = self._frame(deadline)
            if got is not None:
                self._take(*got)
        return done(self)

    def marker(self):
        """Sends a request that only a status answers and reads until that status came: every
        request sent before it was handled by then."""
        self.markers += 1
        name = "marker%d" % self.markers
        self.text({"op": name})
        expected = "Unknown operation: %d" % fnv1a(name)
        self.marker_texts.add(expected)
        return self.pump(lambda c: any(s["message"] == expected for s in c.statuses))

    def subscribe(self, subscription, channel):
        self.text({"op": "subscribe", "subscriptions": [{"id": subscription, "channelId": channel}]})

    def other_statuses(self):
        return [s for s in self.statuses if s["message"] not in self.marker_texts]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def journey(name):
    def wrap(function):
        def run():
            try:
                emit(dict(function(), journey=name))
            except Exception as e:  # a journey that breaks reports why instead of hanging the run
                emit({"journey": name, "error": "%s: %s" % (type(e).__name__, e)})
        run.name = name
        return run
    return wrap


@journey("unknown-channel")
def unknown_channel():
    c = Connection()
    c.subscribe(1, 4000000000)
    answered = c.marker()
    got = c.pump(lambda c: c.messages, 1.0)
    c.close()
    return {"statuses": c.other_statuses(), "answered": answered, "messages": len(c.messages) if got else 0}


@journey("subscribe-twice")
def subscribe_twice():
    c = Connection()
    channel = c.channels[TOPIC]
    c.subscribe(5, channel)
    c.subscribe(5, channel)
    c.subscribe(6, channel)
    c.marker()
    c.pump(lambda c: len(c.messages) >= 3)
    ids = sorted(set(s for s, _ in c.messages))
    c.text({"op": "unsubscribe", "subscriptionIds": [5]})
    c.marker()
    after = len(c.messages)
    c.pump(lambda c: False, 1.0)
    late = len(c.messages) - after
    c.text({"op": "unsubscribe", "subscriptionIds": [5]})
    c.marker()
    c.close()
    return {"statuses": c.other_statuses(), "ids": ids, "afterUnsubscribe": late, "channel": channel}


@journey("unsubscribe-unknown")
def unsubscribe_unknown():
    c = Connection()
    c.text({"op": "unsubscribe", "subscriptionIds": [77]})
    c.text({"op": "subscribe", "subscriptions": []})
    c.text({"op": "unsubscribe", "subscriptionIds": []})
    c.marker()
    c.close()
    return {"statuses": c.other_statuses()}


@journey("binary-opcodes")
def binary_opcodes():
    c = Connection()
    c.send(frame(2, b""))
    for opcode in range(256):
        c.send(frame(2, bytes([opcode]) + b"\0" * 12))
    c.send(frame(2, b"\x02\x01\x00\x00\x00"))
    # A call of a service that exists, with an encoding length past the frame's end.
    service = c.services["libraryVersion"]
    c.send(frame(2, struct.pack("<BIII", 2, service, 9, 100) + b"json"))
    answered = c.marker()
    c.close()
    return {"statuses": [s["message"] for s in c.other_statuses()], "levels": sorted(set(s["level"] for s in c.other_statuses())),
            "failures": c.failures, "answered": answered}


@journey("service-payloads")
def service_payloads():
    """Every advertised service called with payloads the page never sends: each call is answered,
    with a response or a failure."""
    c = Connection()
    payloads = [(b"json", b""), (b"json", b"null"), (b"json", b"[]"), (b"json", b"5"), (b"", b"{}"), (b"binary", b"\xff\xfe"),
                (b"json", b'{"key": 5}'), (b"json", b'{"key": "ab"}'), (b"json", b'{"key": "\xff"}'), (b"x" * 1000, b"{}")]
    calls = {}
    for name, service in sorted(c.services.items()):
        for encoding, payload in payloads:
            call = len(calls) + 1
            calls[call] = name
            c.send(frame(2, struct.pack("<BIII", 2, service, call, len(encoding)) + encoding + payload))
    c.pump(lambda c: len(c.responses) + len(c.failures) >= len(calls))
    answered = set(call for _, call in c.responses) | set(f["callId"] for f in c.failures)
    c.close()
    return {"calls": len(calls), "unanswered": sorted("%s #%d" % (calls[k], k) for k in set(calls) - answered),
            "statuses": c.other_statuses()}


@journey("text-limits")
def text_limits():
    c = Connection()
    c.send(frame(1, b""))
    pad = b'{"op":"largest","pad":"'
    largest = pad + b" " * (LARGEST - len(pad) - 2) + b'"}'
    assert len(largest) == LARGEST
    c.send(masked_fast(1, largest))
    c.send(masked_fast(2, b"\x02" + b"\0" * (LARGEST - 1)))
    answered = c.marker()
    over = Connection()
    try:
        over.send(masked_fast(1, largest + b" "))
    except OSError:
        pass  # the server may close as soon as it read the frame's length, before the rest is sent
    over.pump(lambda o: o.close_code is not None)
    over.close()
    c.close()
    return {"statuses": [s["message"][:60] for s in c.other_statuses()], "failures": [f["message"] for f in c.failures], "answered": answered,
            "overClose": over.close_code}


@journey("fragments")
def fragments():
    c = Connection()
    request = json.dumps({"op": "subscribe", "subscriptions": [{"id": 9, "channelId": c.channels[TOPIC]}]}).encode()
    parts = [request[i:i + 1] for i in range(len(request))]
    data = b"".join(frame(1 if i == 0 else 0, part, fin=i == len(parts) - 1) for i, part in enumerate(parts))
    service = c.services["libraryVersion"]
    call = struct.pack("<BIII", 2, service, 42, 4) + b"json" + b"{}"
    pieces = [call[i:i + 3] for i in range(0, len(call), 3)]
    # The call's fragments carry pings between them.
    data += b"".join(frame(2 if i == 0 else 0, piece, fin=i == len(pieces) - 1) + frame(9, b"between") for i, piece in enumerate(pieces))
    c.send(data)
    got = c.pump(lambda c: c.messages and c.responses and c.pongs >= len(pieces))
    c.close()
    return {"ok": got, "ids": sorted(set(s for s, _ in c.messages)), "responses": c.responses, "pongs": c.pongs, "statuses": c.other_statuses()}


@journey("ping-flood")
def ping_flood():
    c = Connection()
    ping = frame(9, b"p" * 125)
    sent = 0
    end = time.monotonic() + SECONDS / 2
    # Pings as fast as the socket takes them, nothing read meanwhile.
    c.sock.settimeout(PATIENCE)
    while time.monotonic() < end:
        c.send(ping * 100)
        sent += 100
    answered = c.marker()
    c.close()
    return {"sent": sent, "pongs": c.pongs, "answered": answered, "close": c.close_code}


@journey("never-reads")
def never_reads():
    c = Connection()
    c.subscribe(1, c.channels[TOPIC])
    # Requests whose answers wait unread beside the frames.
    for i in range(200):
        c.text({"op": "subscribe", "subscriptions": [{"id": 1, "channelId": c.channels[TOPIC]}]})
    time.sleep(SECONDS)
    answered = c.marker()
    c.close()
    return {"answered": answered, "messages": len(c.messages), "ended": c.ended}


@journey("churn")
def churn():
    outcomes = {"greeted": 0, "framed": 0, "failed": 0}
    lock = threading.Lock()

    def one(i):
        try:
            c = Connection()
            with lock:
                outcomes["greeted"] += 1
            c.subscribe(1, c.channels[TOPIC])
            if i % 3 == 0:
                c.close()  # gone at once, its subscription unanswered
                return
            if c.pump(lambda c: c.messages):
                with lock:
                    outcomes["framed"] += 1
            if i % 3 == 1:
                c.send(frame(8, struct.pack("!H", 1000)))
                c.pump(lambda c: c.ended or c.close_code is not None, 5.0)
            c.close()
        except Exception:
            with lock:
                outcomes["failed"] += 1

    end = time.monotonic() + SECONDS
    i = 0
    while time.monotonic() < end:
        threads = [threading.Thread(target=one, args=(i + k,)) for k in range(8)]
        i += len(threads)
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    outcomes["clients"] = i
    return outcomes


@journey("slow")
def slow():
    c = Connection()
    c.subscribe(1, c.channels[TOPIC])
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        got = c._frame(time.monotonic() + 1.0)
        if got is not None:
            c._take(*got)
        time.sleep(0.25)
    c.close()
    return {"messages": len(c.messages), "dropReports": sum(1 for s in c.statuses if s["message"].startswith("Message dropped"))}


@journey("flood")
def flood():
    """A client sends requests of 8 MB as fast as its socket takes them and reads nothing meanwhile;
    a newcomer connects mid-flood, subscribes and asks for an answer. The newcomer is served, and
    every request of the flood is answered once the flooder reads (each is an unknown op)."""
    c = Connection()
    count = 24
    big = masked_fast(1, b'{"op":"flood","pad":"' + b" " * (8 << 20) + b'"}')
    flooding = threading.Event()
    flooding.set()
    newcomer = {}

    def newcome():
        n = Connection()
        n.subscribe(1, n.channels[TOPIC])
        newcomer["answered"] = n.marker()
        newcomer["whileFlooding"] = flooding.is_set()
        newcomer["framed"] = bool(n.pump(lambda n: n.messages))
        newcomer["statuses"] = n.other_statuses()
        n.close()

    other = threading.Thread(target=newcome)
    c.sock.settimeout(PATIENCE)
    for i in range(count):
        c.send(big)
        if i == 3:
            other.start()
    flooding.clear()
    expected = "Unknown operation: %d" % fnv1a("flood")
    c.pump(lambda c: sum(1 for s in c.statuses if s["message"] == expected) >= count)
    other.join()
    answers = sum(1 for s in c.statuses if s["message"] == expected)
    c.close()
    return dict(newcomer, sent=count, floodAnswers=answers)


JOURNEYS = [unknown_channel, subscribe_twice, unsubscribe_unknown, binary_opcodes, service_payloads, text_limits, fragments, ping_flood, never_reads, churn, slow, flood]


def main():
    watcher = Connection()
    watcher.subscribe(1, watcher.channels[TOPIC])
    watcher.pump(lambda c: c.messages)
    emit({"event": "watching"})
    first = len(watcher.messages)
    # ZELVIO_JOURNEYS names the journeys to take (all by default), to look at one alone.
    only = [n for n in os.environ.get("ZELVIO_JOURNEYS", "").split(",") if n]
    threads = [threading.Thread(target=j) for j in JOURNEYS if not only or j.name in only]
    for t in threads:
        t.start()
    gaps = []
    last = time.monotonic()
    while any(t.is_alive() for t in threads):
        before = len(watcher.messages)
        watcher.pump(lambda c: len(c.messages) > before, 0.5)
        if watcher.ended:
            break
        if len(watcher.messages) > before:
            now = time.monotonic()
            gaps.append(now - last)
            last = now
    emit({"event": "watched", "frames": len(watcher.messages) - first, "longestGap": max(gaps) if gaps else None, "ended": watcher.ended})
    for t in threads:
        t.join()
    watcher.close()
    emit({"event": "done"})


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# Browser-like clients of a remote connection that publishes a camera's streams: one that
# subscribes to every topic, unsubscribes and subscribes again under new ids; two that watch; one
# that subscribes and then reads nothing for a while. Written from RFC 6455 on a plain socket (the
# framing of ../visualizer/odd_client.py); each topic's first message is decoded by protoc with the
# schema its channel advertised. Usage: published_streams.py PORT SECONDS TOPIC...
# Prints JSON lines: {"event": "stalling"} when the stalled client stops reading, {"event":
# "stalled"} when it reads again, one {"client": name, ...} per client, then {"event": "done"}.
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "visualizer"))
from odd_client import PATIENCE, Reader, frame, handshake  # noqa: E402

PORT = int(sys.argv[1])
SECONDS = float(sys.argv[2])
TOPICS = sys.argv[3:]
printLock = threading.Lock()


def emit(record):
    with printLock:
        print(json.dumps(record), flush=True)


def fnv1a(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


class Client:
    """One connection: the channels the greeting advertised and every frame read since."""

    def __init__(self):
        self.sock, rest = handshake(PORT)
        self.reader = Reader(self.sock, rest)
        self.channels = {}  # topic -> channel object
        self.subscriptions = {}  # subscription id -> topic
        self.messages = []  # (topic, subscription id, receive time, payload size)
        self.first_payloads = {}
        self.statuses = []
        self.bytes = 0
        self.pump(lambda c: all(t in c.channels for t in TOPICS))

    def text(self, obj):
        self.sock.sendall(frame(1, json.dumps(obj).encode()))

    def take(self, opcode, payload):
        self.bytes += len(payload)
        if opcode == 1:
            message = json.loads(payload)
            if message.get("op") == "advertise":
                for channel in message["channels"]:
                    self.channels[channel["topic"]] = channel
            elif message.get("op") == "status":
                self.statuses.append(message)
        elif opcode == 2 and payload[0] == 1:
            subscription = struct.unpack("<I", payload[1:5])[0]
            topic = self.subscriptions.get(subscription)
            self.messages.append((topic, subscription, time.monotonic(), len(payload) - 13))
            if topic is not None and topic not in self.first_payloads:
                self.first_payloads[topic] = bytes(payload[13:])

    def pump(self, done, seconds=PATIENCE):
        deadline = time.monotonic() + seconds
        while not done(self) and time.monotonic() < deadline and not self.reader.ended:
            got = self.reader.next_frame(deadline)
            if got is not None:
                self.take(*got)
        return done(self)

    def subscribe(self, first_id):
        subscriptions = []
        for i, topic in enumerate(TOPICS):
            self.subscriptions[first_id + i] = topic
            subscriptions.append({"id": first_id + i, "channelId": self.channels[topic]["id"]})
        self.text({"op": "subscribe", "subscriptions": subscriptions})

    def unsubscribe(self, ids):
        self.text({"op": "unsubscribe", "subscriptionIds": ids})

    def marker(self, name):
        """Reads until the status answering an unknown op came: what was sent before is handled."""
        self.text({"op": name})
        expected = "Unknown operation: %d" % fnv1a(name)
        return self.pump(lambda c: any(s["message"] == expected for s in c.statuses))

    def counts(self, since=0.0, ids=None):
        counts = {t: 0 for t in TOPICS}
        for topic, subscription, at, _ in self.messages:
            if at >= since and topic is not None and (ids is None or subscription in ids):
                counts[topic] += 1
        return counts

    def other_statuses(self):
        return [s["message"] for s in self.statuses if not s["message"].startswith("Unknown operation")]


def decoded(client):
    """Each topic's first message decoded by protoc with the schema of its channel: the message
    name and the decoder's verdict."""
    result = {}
    with tempfile.TemporaryDirectory() as folder:
        for topic, payload in client.first_payloads.items():
            channel = client.channels[topic]
            schema = os.path.join(folder, topic + ".fds")
            with open(schema, "wb") as f:
                f.write(base64.b64decode(channel["schema"]))
            run = subprocess.run(["protoc", "--descriptor_set_in=" + schema, "--decode=" + channel["schemaName"]], input=payload,
                                 capture_output=True)
            result[topic] = {"schemaName": channel["schemaName"], "encoding": channel["encoding"], "ok": run.returncode == 0,
                             # The top-level fields protoc printed (nested ones are indented).
                             "fields": sorted(set(line.split(":")[0].split("{")[0].strip() for line in run.stdout.decode(errors="replace").splitlines()
                                                  if line and not line.startswith(" ") and line != "}")),
                             "error": run.stderr.decode(errors="replace")[:300]}
    return result


def switcher(results):
    c = Client()
    c.subscribe(1)
    first = c.pump(lambda c: all(n >= 2 for n in c.counts().values()))
    c.unsubscribe(list(range(1, 1 + len(TOPICS))))
    c.marker("unsubscribed")
    quiet_from = time.monotonic()
    c.pump(lambda c: False, 1.0)
    after_unsubscribe = sum(c.counts(since=quiet_from).values())
    c.subscribe(11)
    again = c.pump(lambda c: all(n >= 2 for n in c.counts(ids=set(range(11, 11 + len(TOPICS)))).values()))
    stale = sum(1 for topic, subscription, at, _ in c.messages if at >= quiet_from and subscription < 11)
    results["switcher"] = {"first": first, "afterUnsubscribe": after_unsubscribe, "again": again, "staleIds": stale,
                           "decoded": decoded(c), "statuses": c.other_statuses()}
    c.sock.close()


def watcher(name, stall_window, results):
    c = Client()
    c.subscribe(1)
    c.pump(lambda c: False, 0.1)
    stall_window["started"].wait(PATIENCE)
    began = time.monotonic()
    c.pump(lambda c: stall_window["ended"].is_set(), SECONDS + PATIENCE)
    results[name] = {"during": c.counts(since=began), "seconds": time.monotonic() - began, "statuses": c.other_statuses()}
    c.sock.close()


def stalled(stall_window, results):
    c = Client()
    c.subscribe(1)
    c.pump(lambda c: all(n >= 1 for n in c.counts().values()))
    emit({"event": "stalling"})
    stall_window["started"].set()
    time.sleep(SECONDS)
    emit({"event": "stalled"})
    before = len(c.messages)
    # What waited for it (in the server and in the sockets' buffers) comes first, then the answer
    # to the marker, then the streams as they are published from now on.
    answered = c.marker("reading again")
    waited = len(c.messages) - before
    waited_bytes = sum(size for _, _, _, size in c.messages[before:])
    stall_window["ended"].set()
    answered_at = time.monotonic()
    later = c.pump(lambda c: all(n >= 1 for n in c.counts(since=answered_at).values()))
    results["stalled"] = {"answered": answered, "waited": waited, "waitedBytes": waited_bytes, "later": later,
                          "largest": max(size for _, _, _, size in c.messages), "statuses": c.other_statuses()}
    c.sock.close()


def main():
    results = {}
    stall_window = {"started": threading.Event(), "ended": threading.Event()}
    threads = [threading.Thread(target=switcher, args=(results,)), threading.Thread(target=stalled, args=(stall_window, results))]
    threads += [threading.Thread(target=watcher, args=("watcher%d" % i, stall_window, results)) for i in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, result in sorted(results.items()):
        emit(dict(result, client=name))
    emit({"event": "done"})


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# Clients of a remote connection that publishes a live camera's frames, written from RFC 6455 on
# a plain socket (the framing of ../visualizer/odd_client.py): each frame's ImgFrame message is
# read field by field from the protobuf wire format (its sequence number, field 3, and its pixels,
# field 11) and its pixels hashed with SHA-256, so the test compares them with the application's own
# frames. Times are CLOCK_MONOTONIC, the clock of the test's steady_clock.
# Usage: live_clients.py PORT TOPIC JOURNEY [SECONDS]
#   stall: a fast client reads all along; a second one, with a small receive buffer, stops reading
#          for SECONDS and then reads again until frames published after that came.
#   churn: a watcher reads all along; on "go" (a JSON string on standard input) clients come and go in
#          every way a client leaves, three rounds; on "newcomer" one more comes and reads.
#   stop:  on "start", slow clients that stop reading; on "read" they read again until the server
#          ended them.
#   many:  ten clients read all along for SECONDS.
# Prints JSON lines: events ({"event": ...}) at each step and one {"client": name, ...} per client.
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "visualizer"))
from odd_client import PATIENCE, frame  # noqa: E402

PORT = int(sys.argv[1])
TOPIC = sys.argv[2]
JOURNEY = sys.argv[3]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
# The clients of the "many" journey.
MANY = 10
printLock = threading.Lock()


def emit(record):
    with printLock:
        print(json.dumps(record), flush=True)


def varint(data, at):
    value = 0
    shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7
        if shift > 63:
            raise ValueError("varint too long")


def image_fields(message):
    """The sequence number and the SHA-256 of the pixels of an ImgFrame message (protobuf)."""
    sequence = None
    digest = None
    at = 0
    while at < len(message):
        key, at = varint(message, at)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(message, at)
            if field == 3:
                sequence = value if value < (1 << 63) else value - (1 << 64)
        elif wire == 1:
            at += 8
        elif wire == 5:
            at += 4
        elif wire == 2:
            length, at = varint(message, at)
            if field == 11:
                digest = hashlib.sha256(message[at:at + length]).hexdigest()
            at += length
        else:
            raise ValueError("wire type %d" % wire)
        if at > len(message):
            raise ValueError("field past the message's end")
    return sequence, digest


class Client:
    """One connection: the channel the greeting advertised and every frame read since."""

    def __init__(self, receive_buffer=None, greet=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            # Set before the connection so the window is never larger (the kernel doubles it).
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(("127.0.0.1", PORT))
        self.receive_buffer = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        self.buffer = bytearray()
        self.ended = False
        self.close_code = None
        self.channel = None
        self.frames = []  # [sequence, sha256, receive time]
        self.statuses = []
        self.subscribed = False
        if greet:
            self.upgrade()
            self.pump(lambda c: c.channel is not None)

    def upgrade(self, cut=None):
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n"
                   % (PORT, key)).encode()
        if cut is not None:
            self.sock.sendall(request[:cut])
            return
        self.sock.sendall(request)
        deadline = time.monotonic() + PATIENCE
        while b"\r\n\r\n" not in self.buffer:
            if not self._more(deadline):
                raise RuntimeError("no handshake answer")
        end = self.buffer.index(b"\r\n\r\n")
        if b" 101 " not in bytes(self.buffer[:end]).split(b"\r\n")[0]:
            raise RuntimeError("handshake refused")
        del self.buffer[:end + 4]

    def _more(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            return False
        except OSError:
            chunk = b""
        if not chunk:
            self.ended = True
            return False
        self.buffer += chunk
        return True

    def _need(self, n, deadline):
        while len(self.buffer) < n:
            if not self._more(deadline):
                return False
        return True

    def next_frame(self, deadline):
        if not self._need(2, deadline):
            return None
        size = self.buffer[1] & 0x7F
        at = 2
        if size == 126:
            if not self._need(4, deadline):
                return None
            size = struct.unpack_from("!H", self.buffer, 2)[0]
            at = 4
        elif size == 127:
            if not self._need(10, deadline):
                return None
            size = struct.unpack_from("!Q", self.buffer, 2)[0]
            at = 10
        if not self._need(at + size, deadline):
            return None
        opcode = self.buffer[0] & 0x0F
        payload = bytes(self.buffer[at:at + size])
        del self.buffer[:at + size]
        return opcode, payload

    def take(self, opcode, payload):
        if opcode == 1:
            message = json.loads(payload)
            if message.get("op") == "advertise":
                for channel in message["channels"]:
                    if channel["topic"] == TOPIC:
                        self.channel = channel["id"]
            elif message.get("op") == "status":
                self.statuses.append(message["message"])
        elif opcode == 2 and payload and payload[0] == 1:
            sequence, digest = image_fields(memoryview(payload)[13:])
            self.frames.append([sequence, digest, time.monotonic()])
        elif opcode == 8:
            self.close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
            try:
                self.sock.sendall(frame(8, payload[:2]))
            except OSError:
                pass

    def pump(self, done, seconds=PATIENCE):
        """Reads until done(self) holds, the server ends the connection, or the time is up."""
        deadline = time.monotonic() + seconds
        while not done(self) and time.monotonic() < deadline and not self.ended:
            got = self.next_frame(deadline)
            if got is not None:
                self.take(*got)
        return done(self)

    def subscribe(self):
        self.sock.sendall(frame(1, json.dumps({"op": "subscribe", "subscriptions": [{"id": 1, "channelId": self.channel}]}).encode()))
        self.subscribed = True

    def frames_at_least(self, n):
        return self.pump(lambda c: len(c.frames) >= n)

    def report(self, name, **extra):
        record = {"client": name, "frames": self.frames, "ended": self.ended, "closeCode": self.close_code,
                  "statuses": self.statuses, "receiveBuffer": self.receive_buffer}
        record.update(extra)
        emit(record)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Reading(threading.Thread):
    """A client read on a thread of its own until told to stop."""

    def __init__(self, client):
        super().__init__()
        self.client = client
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set() and not self.client.ended:
            got = self.client.next_frame(time.monotonic() + 0.2)
            if got is not None:
                self.client.take(*got)

    def stop(self):
        self.stopping.set()
        self.join()


def commands():
    """The test's commands, one a line on standard input, as a queue of events."""
    events = {}
    lock = threading.Lock()

    def read():
        for line in sys.stdin:
            try:
                name = json.loads(line)
            except ValueError:
                continue
            with lock:
                events.setdefault(name, threading.Event()).set()

    threading.Thread(target=read, daemon=True).start()

    def wait(name):
        with lock:
            event = events.setdefault(name, threading.Event())
        return event.wait(PATIENCE)

    return wait


def stall():
    fast = Client()
    # A small receive buffer: what waits for the stalled client is mostly what the server holds.
    stalled = Client(receive_buffer=128 * 1024)
    fast.subscribe()
    stalled.subscribe()
    if not (fast.frames_at_least(3) and stalled.frames_at_least(3)):
        emit({"event": "error", "error": "no frames before the stall"})
        return
    reading = Reading(fast)
    reading.start()
    stall_start = time.monotonic()
    emit({"event": "stalling", "at": stall_start})
    time.sleep(SECONDS)
    resume = time.monotonic()
    # The newest frame the fast client had when the stalled one reads again: frames after it were
    # published after the stall, two of them are enough.
    newest = fast.frames[-1][0] if fast.frames else None
    stalled.pump(lambda c: newest is not None and sum(1 for f in c.frames if f[0] > newest) >= 2)
    reading.stop()
    emit({"event": "read", "at": time.monotonic()})
    fast.report("fast")
    stalled.report("stalled", stallStart=stall_start, resume=resume)
    fast.close()
    stalled.close()


# Every way a client leaves a connection that streams: the leave itself and what it saw of the end.
def leave_handshake(c):
    c.sock.sendall(frame(8, struct.pack("!H", 1000)))
    c.pump(lambda c: c.ended, PATIENCE)
    return {"sawClose": c.close_code, "sawEnd": c.ended}


def leave_reset(c):
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return {}


def leave_drop(c):
    return {}


def leave_half_open(c):
    c.sock.shutdown(socket.SHUT_WR)
    c.pump(lambda c: c.ended, PATIENCE)
    return {"sawEnd": c.ended}


def leave_unread_reset(c):
    # Frames pile up in both sockets' buffers and the server's queue before the reset.
    time.sleep(1.0)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return {}


def leave_mid_frame(c):
    request = frame(1, json.dumps({"op": "unsubscribe", "subscriptionIds": [1]}).encode())
    c.sock.sendall(request[:len(request) // 2])
    return {}


LEAVES = {"handshake": leave_handshake, "reset": leave_reset, "drop": leave_drop, "half-open": leave_half_open,
          "unread-reset": leave_unread_reset, "mid-frame": leave_mid_frame}


def come_and_go(way, results, lock):
    try:
        if way == "mid-handshake":
            c = Client(greet=False)
            c.upgrade(cut=40)
            c.close()
            outcome = {"frames": []}
        else:
            c = Client()
            c.subscribe()
            got = c.frames_at_least(1)
            outcome = LEAVES[way](c)
            c.close()
            outcome["frames"] = c.frames if got else []
    except Exception as e:  # a client that breaks reports why
        outcome = {"error": "%s: %s" % (type(e).__name__, e)}
    with lock:
        results.setdefault(way, []).append(outcome)


def churn():
    wait = commands()
    watcher = Client()
    watcher.subscribe()
    watcher.frames_at_least(1)
    watching = Reading(watcher)
    watching.start()
    # One client comes and goes before the test counts: what the server makes once is made.
    first = Client()
    first.subscribe()
    first.frames_at_least(1)
    leave_handshake(first)
    first.close()
    emit({"event": "warm"})
    if not wait("go"):
        emit({"event": "error", "error": "no go"})
        return
    results = {}
    lock = threading.Lock()
    for _ in range(3):
        threads = [threading.Thread(target=come_and_go, args=(way, results, lock)) for way in list(LEAVES) + ["mid-handshake"]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    emit({"event": "gone", "ways": results})
    if not wait("newcomer"):
        emit({"event": "error", "error": "no newcomer"})
        return
    newcomer = Client()
    newcomer.subscribe()
    newcomer.frames_at_least(2)
    leave_handshake(newcomer)
    newcomer.close()
    watching.stop()
    newcomer.report("newcomer")
    watcher.report("watcher")
    watcher.close()


def stop():
    wait = commands()
    if not wait("start"):
        emit({"event": "error", "error": "no start"})
        return
    slow = [Client(receive_buffer=128 * 1024) for _ in range(4)]
    for c in slow:
        c.subscribe()
    got = all(c.frames_at_least(1) for c in slow)
    # One more that never finishes its handshake.
    unfinished = Client(greet=False)
    unfinished.upgrade(cut=40)
    # Time for the frames to fill what holds them.
    time.sleep(1.0)
    emit({"event": "stalled", "framed": got})
    if not wait("read"):
        emit({"event": "error", "error": "no read"})
        return
    for i, c in enumerate(slow):
        c.pump(lambda c: c.ended)
        c.report("slow%d" % i)
        c.close()
    unfinished.pump(lambda c: c.ended)
    emit({"client": "unfinished", "ended": unfinished.ended})
    unfinished.close()


def many():
    clients = [Client() for _ in range(MANY)]
    for c in clients:
        c.subscribe()
    if not all(c.frames_at_least(1) for c in clients):
        emit({"event": "error", "error": "a client got no frame"})
        return
    readers = [Reading(c) for c in clients]
    for r in readers:
        r.start()
    emit({"event": "reading", "at": time.monotonic()})
    time.sleep(SECONDS)
    end = time.monotonic()
    for r in readers:
        r.stop()
    emit({"event": "read", "at": end})
    for i, c in enumerate(clients):
        c.report("many%d" % i)
        c.close()


def main():
    try:
        {"stall": stall, "churn": churn, "stop": stop, "many": many}[JOURNEY]()
    except Exception as e:  # a journey that breaks reports why instead of hanging the run
        emit({"event": "error", "error": "%s: %s" % (type(e).__name__, e)})
    emit({"event": "done"})


if __name__ == "__main__":
    main()

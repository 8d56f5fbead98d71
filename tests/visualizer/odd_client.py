#!/usr/bin/python3
# A WebSocket client written from RFC 6455 and RFC 7692 on a plain socket, for what well-behaved
# client libraries never send: bad frames, bombs, fragments with control frames between them,
# frames cut off by a close. Usage: odd_client.py PORT CASE; prints one JSON line with what the
# server did: the close code it sent (or null), whether the socket ended, and the text and pong
# payloads that came before.
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

PATIENCE = 30.0 * float(os.environ.get("ZELVIO_TEST_TIME_FACTOR", "1"))


def handshake(port, deflate=False):
    sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [
        "GET / HTTP/1.1",
        "Host: 127.0.0.1:%d" % port,
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Key: " + key,
        "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Protocol: foxglove.websocket.v1",
    ]
    if deflate:
        lines.append("Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover")
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("no handshake answer")
        head += chunk
    answer, rest = head.split(b"\r\n\r\n", 1)
    if b" 101 " not in answer.split(b"\r\n")[0]:
        raise RuntimeError("handshake refused: " + answer.decode(errors="replace"))
    if deflate and b"permessage-deflate" not in answer:
        raise RuntimeError("deflate not negotiated")
    return sock, rest


def frame(opcode, payload, fin=True, rsv=0, mask=True, length=None):
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    size = len(payload) if length is None else length
    maskbit = 0x80 if mask else 0
    if size < 126:
        head = struct.pack("!BB", first, maskbit | size)
    elif size < 65536:
        head = struct.pack("!BBH", first, maskbit | 126, size)
    else:
        head = struct.pack("!BBQ", first, maskbit | 127, size)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def masked_fast(opcode, payload, fin=True, rsv=0):
    # A zero masking key leaves the payload as it is: large frames need no byte loop.
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    size = len(payload)
    if size < 126:
        head = struct.pack("!BB", first, 0x80 | size)
    elif size < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, size)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, size)
    return head + b"\0\0\0\0" + payload


def deflated(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = packer.compress(data) + packer.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


class Reader:
    """Reads the server's frames until it closes; collects texts, pongs and the close code."""

    def __init__(self, sock, rest):
        self.sock = sock
        self.buffer = rest
        self.texts = []
        self.pongs = []
        self.close_code = None
        self.ended = False
        # The server may keep its compression context across messages: one inflater for all.
        self.inflater = zlib.decompressobj(-15)

    def _need(self, n, deadline):
        while len(self.buffer) < n:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, BlockingIOError):
                return False
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
                return False
            self.buffer += chunk
        return True

    def next_frame(self, deadline):
        if not self._need(2, deadline):
            return None
        first, second = self.buffer[0], self.buffer[1]
        size = second & 0x7F
        at = 2
        if size == 126:
            if not self._need(4, deadline):
                return None
            size = struct.unpack("!H", self.buffer[2:4])[0]
            at = 4
        elif size == 127:
            if not self._need(10, deadline):
                return None
            size = struct.unpack("!Q", self.buffer[2:10])[0]
            at = 10
        if not self._need(at + size, deadline):
            return None
        payload = self.buffer[at:at + size]
        self.buffer = self.buffer[at + size:]
        if first & 0x40:
            payload = self.inflater.decompress(payload + b"\x00\x00\xff\xff")
        return first & 0x0F, payload

    def until(self, done, seconds=PATIENCE):
        """Reads frames until done(self) holds, the server closes, or the time is up."""
        deadline = time.monotonic() + seconds
        while not done(self) and time.monotonic() < deadline:
            got = self.next_frame(deadline)
            if got is None:
                if self.ended:
                    return
                continue
            opcode, payload = got
            if opcode == 1:
                self.texts.append(payload.decode())
            elif opcode == 10:
                self.pongs.append(payload.decode(errors="replace"))
            elif opcode == 8:
                self.close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                # Answer the close, then wait for the server to end the connection.
                try:
                    self.sock.sendall(frame(8, payload[:2]))
                except OSError:
                    pass
                self.until(lambda r: False, 5.0 * float(os.environ.get("ZELVIO_TEST_TIME_FACTOR", "1")))
                return

    def report(self, case, **extra):
        result = {"case": case, "close": self.close_code, "ended": self.ended, "texts": self.texts, "pongs": self.pongs}
        result.update(extra)
        print(json.dumps(result), flush=True)


def greeted(reader):
    return any('"serverInfo"' in t for t in reader.texts)


def status_count(reader):
    return sum(1 for t in reader.texts if '"op":"status"' in t)


def send_and_close(port, case, data, deflate=False):
    sock, rest = handshake(port, deflate)
    reader = Reader(sock, rest)
    reader.until(greeted)
    sock.sendall(data)
    reader.until(lambda r: False)
    reader.report(case)


def protocol_case(port, case):
    """Frames the protocol forbids, and frames too large: each must end in a close frame."""
    # {"op":"x"} keeps every text frame a whole, valid request where only its framing is wrong.
    request = b'{"op":"x"}'
    frames = {
        "unmasked": lambda: frame(1, request, mask=False),
        "reserved-opcode": lambda: frame(3, request),
        "reserved-bits": lambda: frame(1, request, rsv=2),
        "orphan-continuation": lambda: frame(0, request),
        "oversized-control": lambda: frame(9, b"p" * 126),
        "fragmented-control": lambda: frame(9, b"p", fin=False),
        "text-not-utf8": lambda: frame(1, b'{"op":"\xff"}'),
        "close-code-invalid": lambda: frame(8, struct.pack("!H", 999)),
        "declared-length-huge": lambda: frame(2, b"", length=1 << 40),
        "data-inside-fragments": lambda: frame(1, b'{"op":', fin=False) + frame(2, b'"x"}'),
    }
    send_and_close(port, case, frames[case]())


def deflate_bomb(port, case):
    """64 MiB of zeros sent as about 64 KiB of deflate data: larger, unpacked, than any message
    the server takes, while the frame itself is small."""
    sock, rest = handshake(port, deflate=True)
    reader = Reader(sock, rest)
    reader.until(greeted)
    packed = deflated(b"\0" * (64 << 20))
    if case == "deflate-bomb-fragmented":
        # The same bomb as eight fragments of one message.
        step = (len(packed) + 7) // 8
        parts = [packed[i:i + step] for i in range(0, len(packed), step)]
        data = b"".join(
            masked_fast(2 if i == 0 else 0, part, fin=i == len(parts) - 1, rsv=4 if i == 0 else 0) for i, part in enumerate(parts))
    else:
        data = masked_fast(2, packed, rsv=4)
    sock.sendall(data)
    reader.until(lambda r: False)
    reader.report(case, packedBytes=len(packed))


def deflated_request(port, case):
    """A compressed request the server must unpack and answer: small, and one just under the
    bound of a message the server takes."""
    sock, rest = handshake(port, deflate=True)
    reader = Reader(sock, rest)
    reader.until(greeted)
    padding = b" " * (int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    sock.sendall(masked_fast(1, deflated(b'{"op":"deflated"' + padding + b"}"), rsv=4))
    reader.until(lambda r: status_count(r) >= 1)
    reader.report(case)


def fragments_with_control_frames(port, case):
    """One request in three fragments with a ping and a pong between them: the ping is answered
    at once, and the request is read whole and answered."""
    sock, rest = handshake(port)
    reader = Reader(sock, rest)
    reader.until(greeted)
    sock.sendall(frame(1, b'{"op":', fin=False) + frame(9, b"between") + frame(0, b'"frag', fin=False) + frame(10, b"unasked") +
                 frame(0, b'mented"}'))
    reader.until(lambda r: status_count(r) >= 1 and r.pongs)
    reader.report(case)


def cut_mid_frame(port, case):
    """Subscribes, then sends the first ten bytes of a 1000-byte frame and closes the socket."""
    sock, rest = handshake(port)
    reader = Reader(sock, rest)
    reader.until(lambda r: any('"advertise"' in t for t in r.texts))
    channel = json.loads(next(t for t in reader.texts if '"advertise"' in t))["channels"][0]["id"]
    sock.sendall(frame(1, json.dumps({"op": "subscribe", "subscriptions": [{"id": 1, "channelId": channel}]}).encode()))
    time.sleep(0.2)
    sock.sendall(frame(1, b"x" * 1000)[:16])
    sock.close()
    print(json.dumps({"case": case, "sent": True}), flush=True)


def silent(port, case):
    """Connects and sends nothing, or only half a handshake: the server ends the connection."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    if case == "half-handshake":
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")
    reader = Reader(sock, b"")
    start = time.monotonic()
    reader.until(lambda r: False)
    reader.report(case, seconds=time.monotonic() - start)


def many(port, case):
    """Opens N connections at once, all before reading any answer; each must be greeted."""
    count = int(sys.argv[3])
    sockets = []
    for _ in range(count):
        sockets.append(handshake(port))
    greetedCount = 0
    for sock, rest in sockets:
        reader = Reader(sock, rest)
        reader.until(greeted)
        greetedCount += 1 if greeted(reader) else 0
    print(json.dumps({"case": case, "greeted": greetedCount}), flush=True)
    for sock, _ in sockets:
        sock.close()


def flood(port, case):
    """Subscribes (the test's handler then holds the server's worker) and sends twenty requests of
    8 MB each from a thread of their own; reports how many of them were sent after a while, and
    waits for a line on standard input. Then waits for the rest to be sent, sends one small
    request and reports how many of the twenty were answered once the small one is."""
    sock, rest = handshake(port)
    reader = Reader(sock, rest)
    reader.until(lambda r: any('"advertise"' in t for t in r.texts))
    channel = json.loads(next(t for t in reader.texts if '"advertise"' in t))["channels"][0]["id"]
    sock.sendall(frame(1, json.dumps({"op": "subscribe", "subscriptions": [{"id": 1, "channelId": channel}]}).encode()))
    big = masked_fast(1, b'{"op":"flood","pad":"' + b" " * (8 << 20) + b'"}')
    # The sends go through a socket object of their own (on a duplicate of the descriptor), so the
    # reader's short time-outs do not cut them short.
    sender_sock = socket.socket(fileno=os.dup(sock.fileno()))
    sender_sock.settimeout(PATIENCE * 4)
    sent = [0]

    def send_all():
        for _ in range(20):
            sender_sock.sendall(big)
            sent[0] += 1

    sender = threading.Thread(target=send_all)
    sender.start()
    time.sleep(2.0 * float(os.environ.get("ZELVIO_TEST_TIME_FACTOR", "1")))
    print(json.dumps({"case": case, "sent": sent[0]}), flush=True)
    sys.stdin.readline()
    # The server reads on as its worker answers; this side reads the answers meanwhile.
    reader.until(lambda r: not sender.is_alive(), PATIENCE)
    sender.join()
    sock.sendall(frame(1, b'{"op":"last"}'))
    # The statuses name the FNV-1a hash of the op: 3269925851 for "flood", 1675745305 for "last".
    reader.until(lambda r: any("1675745305" in t for t in r.texts))
    reader.report(case + "-answered", flood=sum(1 for t in reader.texts if "3269925851" in t), last=any("1675745305" in t for t in reader.texts))


def unread_replies(port, case):
    """Calls service 1 N times without reading (each answer is 1 MiB) and reports once the calls
    are sent; after a line on standard input it reads what came, makes one more call once 32 MiB
    were read, and reports, when that call is answered, how many answers and bytes came before."""
    count = int(sys.argv[3])
    sock, rest = handshake(port)
    call = lambda call_id: frame(2, struct.pack("<BIII", 2, 1, call_id, 4) + b"json" + b"{}")
    for call_id in range(count):
        sock.sendall(call(call_id))
    print(json.dumps({"case": case, "sent": count}), flush=True)
    sys.stdin.readline()
    reader = Reader(sock, rest)
    last = count + 1000
    answers = 0
    size = 0
    sent_last = False
    answered_last = False
    deadline = time.monotonic() + PATIENCE
    while not answered_last and time.monotonic() < deadline:
        got = reader.next_frame(deadline)
        if got is None:
            break
        opcode, payload = got
        if opcode != 2 or payload[0] != 3:
            continue
        if struct.unpack("<I", payload[5:9])[0] == last:
            answered_last = True
            continue
        answers += 1
        size += len(payload)
        if not sent_last and size >= 32 << 20:
            sock.sendall(call(last))
            sent_last = True
    reader.report(case + "-read", answers=answers, bytes=size, last=answered_last)


CASES = {
    "unmasked": protocol_case,
    "reserved-opcode": protocol_case,
    "reserved-bits": protocol_case,
    "orphan-continuation": protocol_case,
    "oversized-control": protocol_case,
    "fragmented-control": protocol_case,
    "text-not-utf8": protocol_case,
    "close-code-invalid": protocol_case,
    "declared-length-huge": protocol_case,
    "data-inside-fragments": protocol_case,
    "deflate-bomb": deflate_bomb,
    "deflate-bomb-fragmented": deflate_bomb,
    "deflated-request": deflated_request,
    "fragments-with-control-frames": fragments_with_control_frames,
    "cut-mid-frame": cut_mid_frame,
    "silent": silent,
    "half-handshake": silent,
    "many": many,
    "flood": flood,
    "unread-replies": unread_replies,
}

if __name__ == "__main__":
    CASES[sys.argv[2]](int(sys.argv[1]), sys.argv[2])
